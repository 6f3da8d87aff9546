#pragma once
// The one reader of XML documents and property lists, on libxml2's SAX interface. It loads
// nothing outside the document (no DTD, no external entity, no network), substitutes no entity
// but the five predefined ones and character references, and refuses:
//   - a document libxml2 finds not well formed (the line of the fault is in the reason);
//   - a version other than 1.0, and an encoding other than UTF-8, UTF-16, ISO-8859-1 or US-ASCII;
//   - any entity declaration, and a reference to an entity that is not predefined;
//   - elements nested deeper than the reader's depth (each user gives its own; the element tree
//     and the property-list reader allow 512), an element with more than kXmlMaxAttributes
//     attributes, a name longer than kXmlMaxNameBytes, and an attribute value or a run of
//     character data (CDATA included) longer than kXmlMaxTextBytes. The callers bound the whole
//     document (the size of the file they read).
// Names and attributes are given as written (prefixes included, xmlns attributes among the
// others, in their order): namespaces are not processed. Comments and processing instructions
// give nothing.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

inline constexpr std::size_t kXmlMaxAttributes = 256;
inline constexpr std::size_t kXmlMaxNameBytes = 50'000;
inline constexpr std::size_t kXmlMaxTextBytes = 10'000'000;

using XmlAttributeViews = std::vector<std::pair<std::string_view, std::string_view>>;

// text without the XML white space (space, tab, line feed, carriage return) at either end.
std::string_view trimXmlSpace(std::string_view text);

class XmlReader {
 public:
  // What the reader finds, in document order. Character data may come in several pieces; line
  // ends are "\n", references are replaced, CDATA sections are text like any other.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The DOCTYPE, rebuilt as "<!DOCTYPE name>" with its public and system identifiers (an
    // internal subset, which may hold only declarations other than entities, is left out).
    virtual void docType(std::string_view) {}
    virtual void startElement(std::string_view name, const XmlAttributeViews& attributes) = 0;
    virtual void endElement(std::string_view name) = 0;
    virtual void characters(std::string_view text) = 0;
  };

  explicit XmlReader(int maxDepth) : maxDepth_(maxDepth) {}
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Reads the document into handler; false when it is refused (error() says why, "line N: …").
  // A handler that stops the reading makes it true; one that refuses, false.
  bool read(std::string_view bytes, Handler& handler);
  // The same with the document's bytes handed over by source a piece at a time (at most the size
  // given into the buffer given; 0 at the end, negative with why set on a read error), so that a
  // long document is never held whole.
  using Source = std::function<std::ptrdiff_t(char* buffer, std::size_t size, std::string* why)>;
  bool read(const Source& source, Handler& handler);
  const std::string& error() const { return error_; }

  // From a handler's call: end the reading here (the document counts as read), or refuse the
  // document with a reason (the line being read is added).
  void stop();
  void refuse(const std::string& why);
  // The line being read (from 1).
  long lineNumber() const;

 private:
  struct Callbacks;
  friend struct Callbacks;
  void fail(long line, const std::string& why, bool stopParser = true);
  bool readFrom(const Source& source, Handler& handler, bool buffered);
  // Up to size bytes of the source into buffer; 0 at the end, -1 after failing the reading.
  int readSource(char* buffer, std::size_t size);

  const int maxDepth_;
  Handler* handler_ = nullptr;
  void* context_ = nullptr;  // the libxml2 parser while reading
  const Source* source_ = nullptr;
  // The source's bytes not yet handed to libxml2 (a source is read in large pieces).
  bool buffered_ = false;
  std::vector<char> buffer_;
  std::size_t bufferAt_ = 0;
  std::size_t bufferEnd_ = 0;
  std::size_t textRun_ = 0;
  int depth_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
  std::string error_;
  XmlAttributeViews attributes_;
  std::vector<std::string> values_;  // attribute values that had to be rewritten
};

}  // namespace platform
