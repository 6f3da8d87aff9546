/*
 * Tokenizes an XML document held in memory, one token for each call to next(), using one of two
 * engines. The byte reader walks the UTF-8 input with its own checks and hands out names, text and
 * attribute values as views of the input wherever nothing had to be rewritten. Qt's
 * QXmlStreamReader takes the whole document from its start when readProlog refuses the prolog, or
 * at once when the reader is made QtOnly. The byte reader keeps one position p_, the start of the
 * current token tokenAt_ for line numbers, and a stack open_ of open element names that checks
 * each end tag and supplies the pending end of an empty-element tag. Views may point into
 * textBuffer_, attributeBuffer_ or the Qt strings, which a later call rewrites. Once a token is
 * EndDocument or Invalid, every later next() returns it again.
 */
#include "platform/foundation/xml_tokens.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// These are the only four white-space characters XML allows between markup; form feed and vertical
// tab are not among them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for the code points XML allows in a document: tab, line feed, carriage return, and the
// ranges that leave out other control characters, the surrogates, 0xFFFE and 0xFFFF.
bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Code points that may begin a name. readName uses kAsciiName.start instead for bytes below 0x80,
// and that table holds the same ASCII characters.
bool isNameStart(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Code points that may follow the first one in a name: isNameStart's characters plus digits, '-',
// '.', 0xB7 and two further ranges.
bool isNameChar(char32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The ASCII characters that may start a name, and those that may follow.
struct AsciiNameTable {
  // Indexed by the ASCII byte and filled at compile time by the constexpr constructor, so
  // readName's common case costs one table lookup.
  bool start[128] = {};
  bool inside[128] = {};
  constexpr AsciiNameTable() {
    for (int c = 0; c < 128; ++c) {
      start[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_';
      inside[c] = start[c] || c == '-' || c == '.' || (c >= '0' && c <= '9');
    }
  }
};
constexpr AsciiNameTable kAsciiName;

// Bytes that stand for themselves in character data: tab, line feed and printable ASCII other
// than '<', '&' and ']' (which may end "]]>").
struct PlainTextTable {
  // Indexed by the byte as unsigned char. Bytes 0x80 and above stay false, so readText checks them
  // as UTF-8. Carriage return also stays false, so readText can rewrite it to "\n".
  bool plain[256] = {};
  constexpr PlainTextTable() {
    plain[static_cast<unsigned char>('\t')] = plain[static_cast<unsigned char>('\n')] = true;
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '<' && c != '&' && c != ']';
  }
};
constexpr PlainTextTable kPlainText;

bool startsWith(const char* p, const char* end, std::string_view s) {
  // The length check comes first, so memcmp never reads past end; p may equal end.
  return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

// Encodes c as one to four UTF-8 bytes; its only caller passes values isXmlChar has accepted.
// Example: 0xE9 gives 0xC3 (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

constexpr const char* kBadCharacter = "a character XML does not allow, or text that is not UTF-8";

// The length of the character at p (p < end) when it is valid UTF-8 and allowed in XML, else 0.
std::size_t xmlCharacterAt(const char* p, const char* end) {
  char32_t cp = 0;
  // The view runs up to end, so a sequence cut off by the end of the input decodes to 0 and counts
  // as bad.
  const std::size_t len = utf8SequenceAt(std::string_view(p, static_cast<std::size_t>(end - p)), 0, cp);
  return len != 0 && isXmlChar(cp) ? len : 0;
}

// The first character in [p, end) that is not valid UTF-8 or not allowed in XML, or end.
const char* firstBadCharacter(const char* p, const char* end) {
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    // Printable ASCII passes a byte at a time without decoding. Tab, line feed and carriage return
    // go through xmlCharacterAt, which allows them; other control bytes decode to code points that
    // isXmlChar refuses.
    if (c >= 0x20 && c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = xmlCharacterAt(p, end);
    if (len == 0) return p;
    p += len;
  }
  return end;
}

// The start of a UTF-8 sequence cut off by the end of the input. Qt's reader ignores one after the
// root element, and so do we.
bool isCutCharacter(const char* p, const char* end) {
  const auto n = end - p;
  const auto lead = static_cast<unsigned char>(*p);
  // need is the sequence length the lead byte announces, and 0 for ASCII or a byte that cannot
  // lead. So n >= need rules out ASCII and whole sequences. Example: a final 0xE2 0x82 gives n = 2
  // < need = 3.
  const long need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n >= need) return false;
  // Each byte after the lead must be a continuation byte (10xxxxxx); otherwise the bytes are bad
  // rather than cut off.
  for (long k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

// Example: " \ta b\n" becomes "a b". Text made only of white space becomes an empty view.
std::string_view trimXmlSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// i must be below s.size(), because byte(i) is read before any bound check. Returns the sequence
// length with cp set, or 0 for a bad lead byte, a sequence running past s, a byte that is not a
// continuation, an overlong form, a surrogate, or a value above 0x10FFFF.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // This length check comes before the continuation loop, so no byte past s is read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For 0xC3 0xA9, cp starts at 3 and becomes (3 << 6) |
    // 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min rejects overlong forms: 0xC0 0x80 decodes to 0, which is below min 0x80, so the result is
  // 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// ---- Qt's reader, for the documents the byte reader leaves to it

struct XmlTokenReader::Qt {
  // fromRawData does not copy, so the input bytes must outlive this reader.
  explicit Qt(std::string_view bytes)
      : reader(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))) {
    reader.setNamespaceProcessing(false);  // names and xmlns attributes stay exactly as written
  }
  QXmlStreamReader reader;
  // Owned copies that name_, text_ and the attribute views point into until the next token
  // replaces them.
  std::string name, text;
  std::vector<std::string> attributeTexts;
};

XmlTokenReader::XmlTokenReader(std::string_view bytes, Engine engine)
    : bytes_(bytes), p_(bytes.data()), end_(bytes.data() + bytes.size()), tokenAt_(bytes.data()) {
  // Otherwise the Qt reader is made only if readProlog refuses the document.
  if (engine == Engine::QtOnly) qt_ = std::make_unique<Qt>(bytes_);
}

XmlTokenReader::~XmlTokenReader() = default;

XmlTokenReader::Token XmlTokenReader::nextFromQt() {
  auto& r = qt_->reader;
  attributes_.clear();
  // Skips token types that produce nothing until it reaches one that maps to a Token.
  for (;;) {
    const auto type = r.readNext();
    // Stored after every readNext, so lineNumber() reports Qt's position while qt_ is set.
    qtLine_ = static_cast<long>(r.lineNumber());
    switch (type) {
      case QXmlStreamReader::DTD: {
        qt_->text = r.text().toString().toStdString();
        text_ = qt_->text;
        // Any entity declaration sets declaresEntities_. The first declaration with a system or
        // public identifier is recorded in externalEntity_, and the search stops there.
        const auto entities = r.entityDeclarations();
        declaresEntities_ = !entities.isEmpty();
        for (const auto& entity : entities)
          if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty()) {
            externalEntity_ = entity.name().toString().toStdString();
            break;
          }
        return token_ = Token::DocType;
      }
      case QXmlStreamReader::StartElement: {
        qt_->name = r.qualifiedName().toString().toStdString();
        name_ = qt_->name;
        const auto attributes = r.attributes();
        auto& texts = qt_->attributeTexts;
        texts.clear();
        texts.reserve(2 * static_cast<std::size_t>(attributes.size()));  // the views below stay valid
        // reserve keeps the vector from reallocating. Moving a std::string may carry its
        // characters to a new address and leave earlier views dangling. Each attribute adds two
        // strings, the name and then the value.
        for (const auto& a : attributes) {
          texts.push_back(a.qualifiedName().toString().toStdString());
          texts.push_back(a.value().toString().toStdString());
          attributes_.emplace_back(texts[texts.size() - 2], texts.back());
        }
        return token_ = Token::StartElement;
      }
      case QXmlStreamReader::EndElement:
        qt_->name = r.qualifiedName().toString().toStdString();
        name_ = qt_->name;
        return token_ = Token::EndElement;
      case QXmlStreamReader::Characters:
        qt_->text = r.text().toString().toStdString();
        text_ = qt_->text;
        return token_ = Token::Characters;
      case QXmlStreamReader::EntityReference:
        // Qt reports a reference it could not expand as a token of its own. It becomes Invalid
        // here, with the same wording appendReference uses.
        error_ = "unresolved entity '" + r.name().toString().toStdString() + "'";
        return token_ = Token::Invalid;
      case QXmlStreamReader::EndDocument:
        return token_ = Token::EndDocument;
      case QXmlStreamReader::Invalid:
        error_ = r.errorString().toStdString();
        return token_ = Token::Invalid;
      default:
        break;  // the start of the document, comments, processing instructions
    }
  }
}

// ---- the byte reader

long XmlTokenReader::lineNumber() const {
  // While qt_ is set, the line is the one Qt reported with its last token.
  if (qt_) return qtLine_;
  // Counts line feeds before tokenAt_, the start of the current token: after two "\n" the line is
  // 3.
  return 1 + static_cast<long>(std::count(bytes_.data(), tokenAt_, '\n'));
}

XmlTokenReader::Token XmlTokenReader::fail(std::string why, const char* at) {
  // Moving p_ to end_ and setting Invalid makes the failure final, because next() returns Invalid
  // from then on. at is clamped so that lineNumber never counts past the input.
  error_ = std::move(why);
  tokenAt_ = std::min(at, end_);
  p_ = end_;
  return token_ = Token::Invalid;
}

bool XmlTokenReader::readName(const char*& p) const {
  // first stays true until a character is taken, so false means p has not moved and no name is
  // there.
  bool first = true;
  while (p < end_) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      // A byte ends the name when it may not start one and either nothing has been taken yet or it
      // may not follow either. So "a1" reads both bytes, and "1a" reads none.
      if (!kAsciiName.start[c] && (first || !kAsciiName.inside[c])) break;
      ++p;
      first = false;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8SequenceAt(std::string_view(p, static_cast<std::size_t>(end_ - p)), 0, cp);
    // A bad UTF-8 sequence ends the name like any other character that is not allowed in it.
    if (len == 0 || !(first ? isNameStart(cp) : isNameChar(cp))) break;
    p += len;
    first = false;
  }
  return !first;
}

bool XmlTokenReader::readElementName(const char*& p) {
  const char* start = p;
  if (!readName(p)) return false;
  // Here name_ views the input itself, which is why readStartTag can push it on open_ and compare
  // it later.
  name_ = std::string_view(start, static_cast<std::size_t>(p - start));
  return true;
}

// At "<!--": moves past "-->". "--" may not stand inside a comment.
bool XmlTokenReader::readComment(const char*& p) {
  const char* body = p + 4;
  const char* q = body;
  for (;;) {
    // Only the first "--" is looked at, and it must be followed by '>'. So "<!-- a--b -->" is
    // refused while "<!-- a-b -->" passes. The check end_ - q < 3 keeps q[1] and q[2] inside the
    // input.
    q = static_cast<const char*>(std::memchr(q, '-', static_cast<std::size_t>(end_ - q)));
    if (!q || end_ - q < 3) return false;
    if (q[1] == '-') break;
    ++q;
  }
  if (q[2] != '>' || firstBadCharacter(body, q) != q) return false;
  p = q + 3;
  return true;
}

// At "<?": moves past "?>". The target "xml" (in any case) is only the declaration's.
bool XmlTokenReader::readProcessingInstruction(const char*& p) {
  const char* q = p + 2;
  const char* target = q;
  if (!readName(q)) return false;
  // Setting the 0x20 bit lowercases an ASCII letter, so "xml", "XML" and "Xml" are all refused as
  // targets.
  if (q - target == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
    return false;
  // A target alone, as in "<?go?>", closes at once; otherwise white space must separate the target
  // from the content.
  if (startsWith(q, end_, "?>")) {
    p = q + 2;
    return true;
  }
  if (q >= end_ || !isSpace(*q)) return false;
  const char* close = q;
  // The first "?>" after the target ends the instruction; its content is checked only for allowed
  // characters.
  for (;;) {
    close = static_cast<const char*>(std::memchr(close, '?', static_cast<std::size_t>(end_ - close)));
    if (!close || end_ - close < 2) return false;
    if (close[1] == '>') break;
    ++close;
  }
  if (firstBadCharacter(q, close) != close) return false;
  p = close + 2;
  return true;
}

// The prolog, up to the root's "<". False leaves the document to Qt's reader: another
// encoding, a DOCTYPE with an internal subset, or anything the byte reader does not take.
bool XmlTokenReader::readProlog() {
  // Works on a local position; p_ moves to the root's '<' only on success.
  const char* p = p_;
  // Skips a UTF-8 byte order mark.
  if (startsWith(p, end_, "\xEF\xBB\xBF")) p += 3;
  // Reads a value in either kind of quote, up to the same quote. It fails if the value is
  // unclosed, holds '<', or holds a character XML does not allow, and readProlog then leaves the
  // document to Qt.
  const auto quoted = [this](const char*& q, std::string_view& value) {
    if (q >= end_ || (*q != '"' && *q != '\'')) return false;
    const char quote = *q++;
    const char* close = static_cast<const char*>(std::memchr(q, quote, static_cast<std::size_t>(end_ - q)));
    if (!close) return false;
    value = std::string_view(q, static_cast<std::size_t>(close - q));
    q = close + 1;
    return value.find('<') == std::string_view::npos && firstBadCharacter(value.data(), close) == close;
  };
  // Only "<?xml" followed by white space is the declaration. "<?xml?>" falls through to
  // readProcessingInstruction, which refuses the target.
  if (startsWith(p, end_, "<?xml") && end_ - p > 5 && isSpace(p[5])) {
    // version="1.0" [encoding="UTF-8"] [standalone="yes"|"no"]
    const char* q = p + 5;
    int field = 0;
    static constexpr std::string_view kFields[] = {"version", "encoding", "standalone"};
    for (;;) {
      const char* afterSpace = skipSpace(q, end_);
      if (startsWith(afterSpace, end_, "?>")) {
        q = afterSpace + 2;
        break;
      }
      // Each field needs white space before it.
      if (afterSpace == q) return false;
      q = afterSpace;
      const char* nameStart = q;
      while (q < end_ && *q >= 'a' && *q <= 'z') ++q;
      const std::string_view name(nameStart, static_cast<std::size_t>(q - nameStart));
      // field holds the next field allowed, and a name is matched by moving forward through
      // kFields. So the fields come in order, each at most once, with version first. Example:
      // after version, "standalone" moves field from 1 to 2 and matches; an "encoding" after it
      // finds field already at 3 and is refused.
      while (field < 3 && kFields[field] != name) {
        if (field == 0) return false;  // the version comes first
        ++field;
      }
      if (field == 3) return false;
      q = skipSpace(q, end_);
      if (q >= end_ || *q != '=') return false;
      q = skipSpace(q + 1, end_);
      std::string_view value;
      if (!quoted(q, value)) return false;
      if (field == 0 && value != "1.0") return false;
      // Only UTF-8 is accepted, with "utf" in any case; any other encoding leaves the document to
      // Qt.
      if (field == 1 && !(value.size() == 5 && (value[0] | 0x20) == 'u' && (value[1] | 0x20) == 't' &&
                          (value[2] | 0x20) == 'f' && value[3] == '-' && value[4] == '8'))
        return false;
      if (field == 2 && value != "yes" && value != "no") return false;
      ++field;
    }
    // A declaration with no fields is refused.
    if (field == 0) return false;
    p = q;
  }
  // Between the declaration and the root come white space, comments, processing instructions and
  // at most one DOCTYPE. Anything else, such as '[' opening an internal subset, returns false.
  for (;;) {
    p = skipSpace(p, end_);
    if (p >= end_) return false;
    if (startsWith(p, end_, "<!--")) {
      if (!readComment(p)) return false;
    } else if (startsWith(p, end_, "<?")) {
      if (!readProcessingInstruction(p)) return false;
    } else if (startsWith(p, end_, "<!DOCTYPE")) {
      // <!DOCTYPE name [SYSTEM "id" | PUBLIC "id" "id"] >, without an internal subset.
      if (haveDocType_) return false;
      const char* start = p;
      const char* q = skipSpace(p + 9, end_);
      if (q == p + 9 || !readName(q)) return false;
      const char* afterSpace = skipSpace(q, end_);
      std::string_view id;
      // afterSpace > q means an external identifier needs white space before SYSTEM or PUBLIC.
      if (afterSpace > q && (startsWith(afterSpace, end_, "SYSTEM") || startsWith(afterSpace, end_, "PUBLIC"))) {
        const bool pub = *afterSpace == 'P';
        q = skipSpace(afterSpace + 6, end_);
        if (q == afterSpace + 6 || !quoted(q, id)) return false;
        if (pub) {
          // PUBLIC takes a public identifier made of the characters listed here, then a system
          // identifier after white space.
          constexpr std::string_view kPublicIdPunctuation = " \r\n-'()+,./:=?;!*#@$_%";
          for (const char c : id)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  kPublicIdPunctuation.find(c) != std::string_view::npos))
              return false;
          const char* beforeSystem = q;
          q = skipSpace(q, end_);
          if (q == beforeSystem || !quoted(q, id)) return false;
        }
        // The system identifier: the characters of a plain address only (Qt's reader, which
        // takes the rest, refuses some that XML allows).
        constexpr std::string_view kAddressPunctuation = "-._~:/?#@!$()*+,;= ";
        for (const char c : id)
          if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kAddressPunctuation.find(c) != std::string_view::npos))
            return false;
        afterSpace = skipSpace(q, end_);
      }
      if (afterSpace >= end_ || *afterSpace != '>') return false;
      p = afterSpace + 1;
      if (std::memchr(start, '\r', static_cast<std::size_t>(p - start))) return false;  // Qt makes its line ends "\n"
      haveDocType_ = true;
      // docType_ holds the DOCTYPE exactly as written; next() hands it out as the first token's
      // text.
      docType_.assign(start, p);
    } else if (*p == '<' && p + 1 < end_) {
      // The root's name is checked but not consumed; p_ stops at its '<' so that readStartTag
      // reads it.
      const char* q = p + 1;
      if (!readName(q)) return false;
      p_ = p;
      return true;
    } else {
      return false;
    }
  }
}

XmlTokenReader::Token XmlTokenReader::next() {
  // Terminal tokens are sticky: a caller that keeps calling gets EndDocument or Invalid again.
  if (token_ == Token::EndDocument || token_ == Token::Invalid) return token_;
  if (qt_) return nextFromQt();
  attributes_.clear();
  if (!prologDone_) {
    prologDone_ = true;
    // The prolog is read once, on the first call. If it is refused, Qt reads the whole document
    // from the start.
    if (!readProlog()) {
      qt_ = std::make_unique<Qt>(bytes_);
      return nextFromQt();
    }
    // The DOCTYPE is a token of its own; the next call goes on to the root.
    if (haveDocType_) {
      text_ = docType_;
      return token_ = Token::DocType;
    }
  }
  // An empty-element tag such as "<a/>" gave StartElement on the last call; this call gives its
  // EndElement, with the name taken from open_.
  if (pendingEnd_) {
    pendingEnd_ = false;
    name_ = open_.back();
    open_.pop_back();
    return token_ = Token::EndElement;
  }
  for (;;) {
    if (open_.empty()) {
      // Before the root, the prolog has left p_ at the root's '<'.
      if (!sawRoot_) return readStartTag();
      // After the root: white space, comments and processing instructions only.
      p_ = skipSpace(p_, end_);
      tokenAt_ = p_;
      // A UTF-8 sequence cut off at the very end is ignored, like trailing white space.
      if (p_ >= end_ || isCutCharacter(p_, end_)) return token_ = Token::EndDocument;
      if (startsWith(p_, end_, "<!--")) {
        if (!readComment(p_)) return fail("a comment that is not closed by \"-->\"", p_);
        continue;
      }
      if (startsWith(p_, end_, "<?")) {
        if (!readProcessingInstruction(p_)) return fail("a processing instruction that is not well formed", p_);
        continue;
      }
      return fail("extra content at the end of the document", p_);
    }
    tokenAt_ = p_;
    if (p_ >= end_) return fail("the document ends before </" + std::string(open_.back()) + ">", p_);
    // Anything other than '<' starts text, and so does a CDATA section, which readText folds into
    // the character data.
    if (*p_ != '<' || startsWith(p_, end_, "<![CDATA[")) return readText();
    // open_ is not empty here, so readEndTag always has an innermost element to match.
    if (p_ + 1 < end_ && p_[1] == '/') return readEndTag();
    if (startsWith(p_, end_, "<!--")) {
      if (!readComment(p_)) return fail("a comment that is not closed by \"-->\" or holds \"--\"", p_);
      continue;
    }
    if (startsWith(p_, end_, "<?")) {
      if (!readProcessingInstruction(p_)) return fail("a processing instruction that is not well formed", p_);
      continue;
    }
    return readStartTag();
  }
}

// At '&': appends what the reference stands for. False with error_ set when it is not one.
bool XmlTokenReader::appendReference(const char*& p, std::string& out) {
  const char* q = p + 1;
  if (q < end_ && *q == '#') {
    ++q;
    const bool hex = q < end_ && *q == 'x';
    if (hex) ++q;
    char32_t value = 0;
    const char* digits = q;
    // Digits stop once value passes 0x10FFFF, which keeps value well away from overflowing
    // char32_t: the most it can reach is 0x10FFFF * 16 + 15.
    while (q < end_ && value <= 0x10FFFF) {
      const char c = *q;
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
      ++q;
    }
    // Needs at least one digit, a ';' and a value XML allows. "&#x41;" appends 'A', while "&#0;",
    // "&#x;" and "&#x110000;" are refused; an upper-case 'X' is not read as hexadecimal.
    if (q == digits || q >= end_ || *q != ';' || !isXmlChar(value)) {
      error_ = "an invalid character reference";
      return false;
    }
    appendUtf8(out, value);
    p = q + 1;
    return true;
  }
  const char* name = q;
  // Named references must be one of the five predefined names; any other name is refused.
  if (!readName(q) || q >= end_ || *q != ';') {
    error_ = "'&' that starts no reference";
    return false;
  }
  const std::string_view entity(name, static_cast<std::size_t>(q - name));
  char c;
  if (entity == "lt") c = '<';
  else if (entity == "gt") c = '>';
  else if (entity == "amp") c = '&';
  else if (entity == "apos") c = '\'';
  else if (entity == "quot") c = '"';
  else {
    error_ = "unresolved entity '" + std::string(entity) + "'";
    return false;
  }
  out += c;
  p = q + 1;
  return true;
}

// Character data up to the next tag, comment or processing instruction, CDATA sections included.
// A run without references, carriage returns or CDATA is a view of the input.
XmlTokenReader::Token XmlTokenReader::readText() {
  // run is the start of the input not yet copied into textBuffer_ once copying has begun.
  const char* start = p_;
  const char* p = p_;
  const char* run = p;
  bool buffered = false;
  // The first rewrite copies everything read so far, and later ones copy only the input since the
  // last rewrite. Example: "a&amp;b" copies "a", appends '&', sets run at "b", and the end appends
  // "b", giving "a&b".
  const auto toBuffer = [&] {
    if (!buffered) {
      textBuffer_.assign(start, p);
      buffered = true;
    } else {
      textBuffer_.append(run, p);
    }
  };
  while (p < end_) {
    while (p < end_ && kPlainText.plain[static_cast<unsigned char>(*p)]) ++p;
    if (p >= end_) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '<') {
      // A '<' that does not open a CDATA section ends the text, and the markup is left for the
      // next call.
      if (!startsWith(p, end_, "<![CDATA[")) break;
      toBuffer();
      const char* body = p + 9;
      const char* close = body;
      for (;;) {
        close = static_cast<const char*>(std::memchr(close, ']', static_cast<std::size_t>(end_ - close)));
        if (!close || end_ - close < 3) return fail("a CDATA section that is not closed", p);
        if (close[1] == ']' && close[2] == '>') break;
        ++close;
      }
      if (const char* bad = firstBadCharacter(body, close); bad != close)
        return fail(kBadCharacter, bad);
      // CDATA content is copied as written except for line ends: "\r\n" and a lone "\r" each
      // become "\n".
      for (const char* q = body; q < close; ++q) {
        if (*q != '\r') {
          textBuffer_ += *q;
        } else {
          textBuffer_ += '\n';
          if (q + 1 < close && q[1] == '\n') ++q;
        }
      }
      p = run = close + 3;
    } else if (c == '&') {
      toBuffer();
      if (!appendReference(p, textBuffer_)) return fail(error_, p);
      run = p;
    } else if (c == '\r') {
      toBuffer();
      textBuffer_ += '\n';
      // The same line-end rule applies outside CDATA: "\r\n" takes two bytes and a lone "\r" takes
      // one.
      p += p + 1 < end_ && p[1] == '\n' ? 2 : 1;
      run = p;
    } else if (c == ']') {
      // A lone ']' is plain text; only "]]>" is refused.
      if (end_ - p >= 3 && p[1] == ']' && p[2] == '>') return fail("\"]]>\" in text", p);
      ++p;
    } else {
      // Bytes 0x80 and above are decoded here, and so are control bytes other than tab and line
      // feed, which fail as characters XML does not allow.
      const std::size_t len = xmlCharacterAt(p, end_);
      if (len == 0) return fail(kBadCharacter, p);
      p += len;
    }
  }
  // text_ views textBuffer_ only when something was rewritten; otherwise it views the input
  // directly.
  if (buffered) {
    textBuffer_.append(run, p);
    text_ = textBuffer_;
  } else {
    text_ = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  p_ = p;
  return token_ = Token::Characters;
}

XmlTokenReader::Token XmlTokenReader::readStartTag() {
  tokenAt_ = p_;
  const char* q = p_ + 1;
  // name_ is set here and is used in the messages below and pushed on open_ at the end.
  if (!readElementName(q)) return fail("'<' that starts no element", p_);
  // Values are views of the input unless something in them had to be replaced; those are
  // gathered in one buffer, and their views made once it stops growing.
  std::vector<std::pair<std::size_t, std::size_t>> replaced;  // (offset, size) in the buffer, by attribute
  std::string& buffer = attributeBuffer_;
  buffer.clear();
  // kInInput marks a value that stays a view of the input.
  constexpr std::size_t kInInput = static_cast<std::size_t>(-1);
  for (;;) {
    const char* afterSpace = skipSpace(q, end_);
    if (afterSpace >= end_) return fail("the document ends inside the tag <" + std::string(name_) + ">", afterSpace);
    if (*afterSpace == '>') {
      q = afterSpace + 1;
      break;
    }
    if (*afterSpace == '/') {
      if (afterSpace + 1 >= end_ || afterSpace[1] != '>') return fail("'/' not followed by '>'", afterSpace);
      q = afterSpace + 2;
      // "/>" sets pendingEnd_, so the next call yields the matching EndElement without reading any
      // input.
      pendingEnd_ = true;
      break;
    }
    // White space must come before each attribute, so a name straight after a closing quote is
    // refused.
    if (afterSpace == q) return fail("attributes that are not separated by white space", q);
    q = afterSpace;
    const char* attrStart = q;
    if (!readName(q)) return fail("an attribute without a name", q);
    const std::string_view attr(attrStart, static_cast<std::size_t>(q - attrStart));
    // Duplicates are found by comparing with every earlier attribute, so a tag with n attributes
    // costs up to n*(n-1)/2 comparisons.
    for (const auto& [existing, value] : attributes_)
      if (existing == attr) return fail("attribute '" + std::string(attr) + "' given twice", attrStart);
    q = skipSpace(q, end_);
    if (q >= end_ || *q != '=') return fail("attribute '" + std::string(attr) + "' without a value", q);
    q = skipSpace(q + 1, end_);
    if (q >= end_ || (*q != '"' && *q != '\'')) return fail("an attribute value that is not quoted", q);
    const char quote = *q++;
    const char* valueStart = q;
    bool inBuffer = false;
    std::size_t offset = 0;
    const char* run = q;
    // Same scheme as readText: the first rewrite copies the value so far into buffer and records
    // its offset, and run marks the input not yet copied.
    const auto toBuffer = [&] {
      if (!inBuffer) {
        offset = buffer.size();
        buffer.append(valueStart, q);
        inBuffer = true;
      } else {
        buffer.append(run, q);
      }
    };
    for (;;) {
      if (q >= end_) return fail("an attribute value that is not closed", valueStart);
      const auto c = static_cast<unsigned char>(*q);
      if (c == static_cast<unsigned char>(quote)) break;
      if (c == '<') return fail("'<' in an attribute value", q);
      if (c >= 0x20 && c < 0x80 && c != '&') {
        ++q;
      } else if (c == '&') {
        toBuffer();
        if (!appendReference(q, buffer)) return fail(error_, q);
        run = q;
      } else if (c == '\t' || c == '\n' || c == '\r') {
        toBuffer();
        buffer += ' ';
        q += c == '\r' && q + 1 < end_ && q[1] == '\n' ? 2 : 1;
        run = q;
      } else {
        const std::size_t len = xmlCharacterAt(q, end_);
        if (len == 0) return fail(kBadCharacter, q);
        q += len;
      }
    }
    if (inBuffer) {
      buffer.append(run, q);
      // replaced is indexed like attributes_, and resize fills earlier attributes with kInInput.
      // Example: a="x" b="y&amp;" leaves replaced = {{kInInput, 0}, {0, 2}}, and b's value becomes
      // "y&" taken from buffer.
      replaced.resize(attributes_.size() + 1, {kInInput, 0});
      replaced.back() = {offset, buffer.size() - offset};
      // The view can only be made once buffer stops growing, because appending may move its
      // characters.
      attributes_.emplace_back(attr, std::string_view());  // made a view of the buffer below
    } else {
      attributes_.emplace_back(attr, std::string_view(valueStart, static_cast<std::size_t>(q - valueStart)));
    }
    ++q;  // the closing quote
  }
  // Attributes past replaced.size() have values that view the input and need no change.
  for (std::size_t k = 0; k < replaced.size(); ++k)
    if (replaced[k].first != kInInput)
      attributes_[k].second = std::string_view(buffer).substr(replaced[k].first, replaced[k].second);
  p_ = q;
  // The name stays on open_ until its end tag, or until pendingEnd_ pops it on the next call.
  open_.push_back(name_);
  // From here on, open_ being empty means the root has closed, and next() reads only trailing
  // content.
  sawRoot_ = true;
  return token_ = Token::StartElement;
}

XmlTokenReader::Token XmlTokenReader::readEndTag() {
  tokenAt_ = p_;
  const char* q = p_ + 2;
  if (!readElementName(q)) return fail("\"</\" not followed by a name", q);
  q = skipSpace(q, end_);
  // White space may follow the name, but nothing else may come before '>'.
  if (q >= end_ || *q != '>') return fail("the end tag </" + std::string(name_) + " is not closed by '>'", q);
  // The end tag must name the innermost open element: in "<a><b></a>", "</a>" fails with a reason
  // that names <b>.
  if (open_.back() != name_)
    return fail("</" + std::string(name_) + "> does not close <" + std::string(open_.back()) + ">", p_);
  open_.pop_back();
  p_ = q + 1;
  return token_ = Token::EndElement;
}

}  // namespace platform
