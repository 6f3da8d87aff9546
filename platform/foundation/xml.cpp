/*
 * Builds, escapes, reads and writes the XML element tree. parseXml, parseXmlChildren and
 * readXmlFile all go through readDocument, which runs an XmlReader whose callbacks feed a
 * TreeBuilder. TreeBuilder either keeps the whole tree or hands each child of the root to a
 * callback and drops it. writeXml emits the declaration, the DOCTYPE as stored, then the root
 * through the recursive writeElement, escaping all text and attribute values with
 * appendXmlEscaped. writeXmlFile only joins writeXml to writeFileAtomically.
 */
#include "platform/foundation/xml.h"

#include "platform/foundation/atomic_file.h"

#include "platform/foundation/xml_reader.h"

#include <fmt/format.h>

#include <functional>

namespace platform {
namespace {

// The size bound (256 MiB) handed to readFileBounded by readXmlFile.
constexpr std::size_t kMaxXmlFileBytes = 256u * 1024u * 1024u;

bool allSpace(std::string_view s) { return trimXmlSpace(s).empty(); }

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid (overlong
// forms, surrogates and values past U+10FFFF are invalid).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // Two traced rejections. C0 80 gives len 2 and cp 0, which is below min 0x80, so the overlong
    // form returns 0. ED A0 80 builds cp 0x0D, then 0x360, then 0xD800, a surrogate, so it also
    // returns 0.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid. The escaper then writes U+FFFD for its
  // lead byte alone and goes on from the next byte.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendIndent(std::string& out, std::string_view indent, int level) {
  for (int i = 0; i < level; ++i) out.append(indent);
}

// Pretty-printed, except inside an element that has both text and children: there every added
// line break and indent would join its text when the file is read again, so that part is written
// on one line as it stands.
void writeElement(std::string& out, const XmlElement& e, std::string_view indent, int level, bool inLine = false) {
  // inLine drops both the indent and the line end, so a whole subtree under mixed content stays on
  // one line.
  if (!inLine) appendIndent(out, indent, level);
  const char* lineEnd = inLine ? "" : "\n";
  out += '<';
  out += e.name;
  for (const auto& [name, value] : e.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    appendXmlEscaped(out, value, true);
    out += '"';
  }
  if (e.children.empty()) {
    if (e.text.empty()) {
      out += "/>";
      out += lineEnd;
      return;
    }
    out += '>';
    appendXmlEscaped(out, e.text);
    out += "</";
    out += e.name;
    out += '>';
    out += lineEnd;
    return;
  }
  out += '>';
  // Example: an element a with text "x" and child b is written as <a>x<b/></a>. The joined text
  // always comes before the children, wherever it stood in the source. Text that is only white
  // space is not written at all when there are children.
  const bool mixed = !e.text.empty() && !allSpace(e.text);
  if (mixed) appendXmlEscaped(out, e.text);
  const bool childrenInLine = inLine || mixed;
  if (!childrenInLine) out += '\n';
  for (const auto& child : e.children) writeElement(out, child, indent, level + 1, childrenInLine);
  if (!childrenInLine) appendIndent(out, indent, level);
  out += "</";
  out += e.name;
  out += '>';
  out += lineEnd;
}

}  // namespace

// ---- element

std::optional<std::string> XmlElement::attribute(std::string_view attr) const {
  // With repeated names the first attribute found wins.
  for (const auto& [name, value] : attributes)
    if (name == attr) return value;
  return std::nullopt;
}

void XmlElement::setAttribute(std::string attr, std::string value) {
  for (auto& [name, existing] : attributes)
    if (name == attr) {
      existing = std::move(value);
      return;
    }
  attributes.emplace_back(std::move(attr), std::move(value));
}

// The pointer points into children, so a later add to this element may leave it dangling.
const XmlElement* XmlElement::child(std::string_view childName) const {
  for (const auto& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

XmlElement* XmlElement::child(std::string_view childName) {
  for (auto& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::childrenNamed(std::string_view childName) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children)
    if (c.name == childName) out.push_back(&c);
  return out;
}

std::string XmlElement::childText(std::string_view childName, std::string_view fallback) const {
  const XmlElement* c = child(childName);
  return c ? c->text : std::string(fallback);
}

// The reference stays valid only until the next add to this element, because push_back may
// reallocate children.
XmlElement& XmlElement::add(XmlElement element) {
  children.push_back(std::move(element));
  return children.back();
}

XmlElement& XmlElement::add(std::string childName, std::string text) {
  return add(XmlElement(std::move(childName), std::move(text)));
}

// ---- escaping

void appendXmlEscaped(std::string& out, std::string_view text, bool inAttribute) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the escaped characters is copied a run at a time.
    const std::size_t run = i;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>' || (inAttribute && c == '"')) break;
      ++i;
    }
    out.append(text.data() + run, i - run);
    if (i >= text.size()) break;
    char32_t cp = 0;
    const std::size_t len = utf8SequenceAt(text, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++i;
      continue;
    }
    // Valid multi-byte characters are copied unchanged, except U+FFFE and U+FFFF, which are
    // dropped.
    if (len > 1) {
      if (cp != 0xFFFE && cp != 0xFFFF) out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // Here len is 1, so c is an ASCII byte that stopped the run: a control character or one of the
    // escaped characters.
    const char c = text[i++];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      case '"': out += "&quot;"; break;  // only stops the run inside an attribute
      case '\t':
        if (inAttribute) out += "&#9;"; else out += c;
        break;
      case '\n':
        if (inAttribute) out += "&#10;"; else out += c;
        break;
      default:
        break;  // other control characters are left out
    }
  }
}

std::string xmlEscape(std::string_view text, bool inAttribute) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  appendXmlEscaped(out, text, inAttribute);
  return out;
}

// ---- reading

namespace {

// The tree of a document as the reader reports it. With onChild, each child of the root is handed
// over whole when it ends and is not kept in the document.
class TreeBuilder : public XmlReader::Handler {
 public:
  // Either callback pointer may be null; parseXml passes both as null, so the full tree is kept.
  TreeBuilder(XmlReader& reader, const std::function<bool(const XmlElement&)>* onRoot,
              const std::function<bool(XmlElement&&)>* onChild)
      : reader_(reader), onRoot_(onRoot), onChild_(onChild) {}

  XmlDocument doc;

  void docType(std::string_view declaration) override { doc.docType = declaration; }

  void startElement(std::string_view name, const XmlAttributeViews& attributes) override {
    // Only the innermost open element's children ever grow, and each open element is the last
    // child of the one above it. So no pointer held in open_ moves when a child is added.
    XmlElement* e = open_.empty() ? &doc.root : &open_.back()->add(XmlElement());
    e->name = name;
    e->attributes.reserve(attributes.size());
    for (const auto& [attr, value] : attributes) e->attributes.emplace_back(attr, value);
    open_.push_back(e);
    // The root callback sees the name and attributes before any child exists. Returning false
    // stops the reader, which then ignores every later callback.
    if (open_.size() == 1 && onRoot_ && !(*onRoot_)(doc.root)) reader_.stop();
  }

  void endElement(std::string_view) override {
    XmlElement* e = open_.back();
    // Drops the indentation of a pretty-printed element. Text of an element without children is
    // kept as is, even when it is only white space.
    if (!e->children.empty() && allSpace(e->text)) e->text.clear();
    open_.pop_back();
    // After the pop, a size of 1 means the element that ended was a direct child of the root. It
    // is moved out, so the root never holds more than that one child.
    if (open_.size() == 1 && onChild_) {
      XmlElement child = std::move(doc.root.children.back());
      doc.root.children.pop_back();
      if (!(*onChild_)(std::move(child))) reader_.stop();
    }
  }

  void characters(std::string_view text) override {
    // Character data outside every element is ignored.
    if (!open_.empty()) open_.back()->text += text;
  }

 private:
  XmlReader& reader_;
  const std::function<bool(const XmlElement&)>* onRoot_;
  const std::function<bool(XmlElement&&)>* onChild_;
  std::vector<XmlElement*> open_;
};

std::optional<XmlDocument> readDocument(std::string_view bytes, const std::function<bool(const XmlElement&)>* onRoot,
                                        const std::function<bool(XmlElement&&)>* onChild, std::string* error) {
  XmlReader reader(kXmlMaxDepth);
  TreeBuilder tree(reader, onRoot, onChild);
  // error is set only on failure. A reading stopped by a callback still counts as success and
  // returns the tree built so far.
  if (!reader.read(bytes, tree)) {
    if (error) *error = reader.error();
    return std::nullopt;
  }
  return std::move(tree.doc);
}

}  // namespace

std::optional<XmlDocument> parseXml(std::string_view bytes, std::string* error) {
  return readDocument(bytes, nullptr, nullptr, error);
}

bool parseXmlChildren(std::string_view bytes, const std::function<bool(const XmlElement& root)>& onRoot,
                      const std::function<bool(XmlElement&& child)>& onChild, std::string* error) {
  // True also when a callback stopped the reading early.
  return readDocument(bytes, &onRoot, &onChild, error).has_value();
}

std::optional<XmlDocument> readXmlFile(const std::string& path, std::string* error) {
  auto bytes = readFileBounded(path, kMaxXmlFileBytes, error);
  if (!bytes) return std::nullopt;
  std::string reason;
  // A parse failure reads as "<path>: line N: reason". A failure to read the file keeps the
  // message readFileBounded gave.
  auto doc = parseXml(*bytes, &reason);
  if (!doc && error) *error = path + ": " + reason;
  return doc;
}

// ---- writing

std::string writeXml(const XmlDocument& doc, std::string_view indent) {
  // The declaration always says UTF-8, which matches what appendXmlEscaped writes.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (!doc.docType.empty()) {
    out += doc.docType;
    out += '\n';
  }
  writeElement(out, doc.root, indent, 0);
  return out;
}

bool writeXmlFile(const std::string& path, const XmlDocument& doc, std::string* error, unsigned mode,
                  std::string_view indent) {
  // The indent and the file mode are passed through unchanged; the default mode is 0644.
  return writeFileAtomically(path, writeXml(doc, indent), mode, error);
}

}  // namespace platform
