#pragma once
// A small XML element tree for the documents the system reads and writes (schedules, batch
// lists, metadata, edit lists, object XML forms). Attribute order is kept as written.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;                  // character data directly inside this element (joined)
  std::vector<XmlElement> children;

  XmlElement() = default;
  explicit XmlElement(std::string n, std::string t = {}) : name(std::move(n)), text(std::move(t)) {}

  // Attributes: the value for name, or nullopt; setAttribute keeps an existing attribute's place.
  std::optional<std::string> attribute(std::string_view attr) const;
  void setAttribute(std::string attr, std::string value);

  // Children: the first child with that name (null when none), all children with that name.
  const XmlElement* child(std::string_view childName) const;
  XmlElement* child(std::string_view childName);
  std::vector<const XmlElement*> childrenNamed(std::string_view childName) const;
  // The text of the first child with that name, or fallback.
  std::string childText(std::string_view childName, std::string_view fallback = {}) const;
  // Appends a child and returns it.
  XmlElement& add(XmlElement element);
  XmlElement& add(std::string childName, std::string text = {});
};

struct XmlDocument {
  XmlElement root;
  std::string docType;  // the whole <!DOCTYPE …> declaration when present, written back as is
};

// Reads a document; on failure returns nullopt and, when error is given, a one-line reason
// with the line number. Loads and fetches nothing: a DOCTYPE that declares an external entity,
// an entity that is not declared, or elements nested deeper than kXmlMaxDepth are errors.
// Character data of an element that also has child elements is dropped when it is only white
// space (the indentation of a pretty-printed file).
inline constexpr int kXmlMaxDepth = 512;
std::optional<XmlDocument> parseXml(std::string_view bytes, std::string* error = nullptr);
std::optional<XmlDocument> readXmlFile(const std::string& path, std::string* error = nullptr);
// The same reading for a document whose root holds a long list: onRoot is given the root (without
// children) when it starts, then onChild each child of the root, whole, as soon as it ends; the
// children are not kept, so the document is never held in memory at once. Either callback stops
// the reading by returning false (the result is then true). False, with the reason when error is
// given, for a document parseXml refuses; children read before the fault have been handed over.
bool parseXmlChildren(std::string_view bytes, const std::function<bool(const XmlElement& root)>& onRoot,
                      const std::function<bool(XmlElement&& child)>& onChild, std::string* error = nullptr);

// Writes a document with an XML declaration (UTF-8), pretty-printed with the given indent.
std::string writeXml(const XmlDocument& doc, std::string_view indent = "\t");
// Escapes text for element content (&, <, > and carriage returns) or, with inAttribute, for a
// double-quoted attribute value (also ", tab and line feed). Characters XML 1.0 cannot carry
// (most control characters, U+FFFE, U+FFFF) are left out; invalid UTF-8 becomes U+FFFD.
std::string xmlEscape(std::string_view text, bool inAttribute = false);
// The same, appended to out.
void appendXmlEscaped(std::string& out, std::string_view text, bool inAttribute = false);

// Writes atomically (temporary file in the same folder, then rename) with the given mode.
bool writeXmlFile(const std::string& path, const XmlDocument& doc, std::string* error = nullptr,
                  unsigned mode = 0644, std::string_view indent = "\t");

}  // namespace platform
