#pragma once
// The tokens of an XML document, read one at a time, for the element tree and the property-list
// reader. A UTF-8 document whose prolog is plain (an XML declaration naming UTF-8 or no encoding,
// comments, processing instructions, a DOCTYPE without an internal subset) is read by our own
// byte reader, which holds names and most text as views of the input and checks everything XML 1.0
// asks of a well-formed document. Any other document (another encoding, a byte-order mark of
// UTF-16, a DOCTYPE with declarations, or a prolog the byte reader does not take) is read by
// QXmlStreamReader, which loads no DTD and fetches nothing. The two give the same tokens, except
// that names follow the fifth edition of XML 1.0, as libxml2 does, where Qt keeps the older and
// narrower character tables, and that a reference to an undeclared entity in an attribute value
// is refused, as XML asks, where Qt keeps it as text.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid (overlong
// forms, surrogates and values past U+10FFFF are invalid).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp);

// text without the XML white space (space, tab, line feed, carriage return) at either end.
std::string_view trimXmlSpace(std::string_view text);

class XmlTokenReader {
 public:
  enum class Token { None, DocType, StartElement, EndElement, Characters, EndDocument, Invalid };
  // Automatic: the byte reader where it applies; QtOnly: QXmlStreamReader for every document.
  enum class Engine { Automatic, QtOnly };

  explicit XmlTokenReader(std::string_view bytes, Engine engine = Engine::Automatic);
  ~XmlTokenReader();
  XmlTokenReader(const XmlTokenReader&) = delete;
  XmlTokenReader& operator=(const XmlTokenReader&) = delete;

  // The next token. An empty element gives a start and an end. Comments, processing
  // instructions and the XML declaration give none. After EndDocument or Invalid, the same again.
  Token next();
  Token token() const { return token_; }

  // StartElement and EndElement: the name as written (prefix included).
  std::string_view name() const { return name_; }
  // StartElement: the attributes in the order written, values with references replaced and
  // white space normalized as XML asks.
  const std::vector<std::pair<std::string_view, std::string_view>>& attributes() const { return attributes_; }
  // Characters: the text with references replaced and line ends made "\n" (CDATA included);
  // DocType: the whole declaration as written.
  std::string_view text() const { return text_; }
  // DocType: whether it declares entities, and the name of the first one declared with a system
  // or public identifier (empty when none).
  bool declaresEntities() const { return declaresEntities_; }
  const std::string& externalEntity() const { return externalEntity_; }
  // Invalid: why.
  const std::string& errorString() const { return error_; }
  // The line of the current token (from 1).
  long lineNumber() const;
  // True when QXmlStreamReader reads this document.
  bool readByQt() const { return qt_ != nullptr; }

 private:
  struct Qt;
  Token fail(std::string why, const char* at);
  bool readProlog();
  Token readStartTag();
  Token readEndTag();
  bool readComment(const char*& p);
  bool readProcessingInstruction(const char*& p);
  bool readName(const char*& p) const;
  bool readElementName(const char*& p);  // into name_
  Token readText();
  bool appendReference(const char*& p, std::string& out);
  Token nextFromQt();

  std::string_view bytes_;
  const char* p_ = nullptr;    // the next byte to read
  const char* end_ = nullptr;
  const char* tokenAt_ = nullptr;
  Token token_ = Token::None;
  std::string_view name_;
  std::string_view text_;
  std::vector<std::pair<std::string_view, std::string_view>> attributes_;
  std::string textBuffer_;
  std::string attributeBuffer_;
  std::string docType_;
  bool declaresEntities_ = false;
  std::string externalEntity_;
  std::string error_;
  std::vector<std::string_view> open_;
  bool sawRoot_ = false;
  bool pendingEnd_ = false;  // an empty element's end comes next
  bool prologDone_ = false;
  bool haveDocType_ = false;
  std::unique_ptr<Qt> qt_;
  long qtLine_ = 0;
};

}  // namespace platform
