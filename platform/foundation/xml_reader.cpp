#include "platform/foundation/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace platform {
namespace {

std::string_view view(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }
std::string_view view(const xmlChar* s, int length) {
  return {reinterpret_cast<const char*>(s), static_cast<std::size_t>(std::max(length, 0))};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// The encodings libxml2 converts by itself; anything else (UTF-7, EBCDIC, the other tables of
// iconv) is refused rather than read through whatever the system's converter makes of it.
bool knownEncoding(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "UTF-8",    "UTF8",       "UTF-16",     "UTF16",  "UTF-16LE", "UTF-16BE", "ISO-8859-1",
      "ISO_8859-1", "ISO-LATIN-1", "ISO LATIN 1", "LATIN1", "US-ASCII", "ASCII"};
  return std::any_of(kNames.begin(), kNames.end(), [name](std::string_view n) { return equalsIgnoringCase(n, name); });
}

std::string withoutLineEnd(const char* message) {
  std::string_view m = view(reinterpret_cast<const xmlChar*>(message));
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

// An element's attributes beyond this make libxml2 grow its list of them past this capacity: the
// reading is then cut off before the rest of the tag is parsed (libxml2 2.9 checks for repeated
// names against every earlier attribute of the tag, which costs the square of their number).
// The list holds a name and a value per attribute and doubles as it grows.
constexpr int kAttributeListCapacityBound = 4 * (static_cast<int>(kXmlMaxAttributes) + 2);

// A document handed over by a source is read from it in pieces of this size.
constexpr std::size_t kReadPieceBytes = 256 * 1024;

}  // namespace

std::string_view trimXmlSpace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

struct XmlReader::Callbacks {
  static XmlReader& of(void* data) { return *static_cast<XmlReader*>(data); }
  static xmlParserCtxtPtr context(XmlReader& r) { return static_cast<xmlParserCtxtPtr>(r.context_); }
  static bool done(const XmlReader& r) { return r.stopped_ || r.failed_; }

  static int read(void* data, char* buffer, int length) {
    XmlReader& r = of(data);
    if (done(r)) return 0;
    const xmlParserCtxtPtr ctxt = context(r);
    if (ctxt && ctxt->maxatts > kAttributeListCapacityBound) {
      // Not xmlStopParser: it would free the buffer being filled. The end of the input stops it.
      r.fail(r.lineNumber(), fmt::format("an element with more than {} attributes", kXmlMaxAttributes), false);
      return -1;
    }
    const std::size_t wanted = static_cast<std::size_t>(std::max(length, 0));
    if (!r.buffered_) return r.readSource(buffer, wanted);
    // libxml2 asks for a few kilobytes at a time: the source is read in large pieces instead (a
    // large settings file is read before the program may start).
    if (r.bufferAt_ == r.bufferEnd_) {
      r.buffer_.resize(kReadPieceBytes);
      const int n = r.readSource(r.buffer_.data(), r.buffer_.size());
      if (n <= 0) return n;
      r.bufferAt_ = 0;
      r.bufferEnd_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(wanted, r.bufferEnd_ - r.bufferAt_);
    std::memcpy(buffer, r.buffer_.data() + r.bufferAt_, n);
    r.bufferAt_ += n;
    return static_cast<int>(n);
  }

  static void startDocument(void* data) {
    XmlReader& r = of(data);
    const xmlParserCtxtPtr ctxt = context(r);
    if (view(ctxt->version) != "1.0") {
      r.refuse(fmt::format("XML version {}: only XML 1.0 is read", view(ctxt->version)));
      return;
    }
    const std::string_view declared[] = {view(ctxt->encoding), ctxt->input ? view(ctxt->input->encoding) : ""};
    for (const std::string_view name : declared)
      if (!name.empty() && !knownEncoding(name)) {
        r.refuse(fmt::format("the encoding {} is not read (UTF-8, UTF-16 and ISO-8859-1 are)", name));
        return;
      }
    if (ctxt->input && ctxt->input->buf && ctxt->input->buf->encoder) {
      const std::string_view name = view(reinterpret_cast<const xmlChar*>(ctxt->input->buf->encoder->name));
      if (!knownEncoding(name)) r.refuse(fmt::format("the encoding {} is not read (UTF-8, UTF-16 and ISO-8859-1 are)", name));
    }
  }

  static void internalSubset(void* data, const xmlChar* name, const xmlChar* publicId, const xmlChar* systemId) {
    XmlReader& r = of(data);
    if (done(r)) return;
    std::string declaration = "<!DOCTYPE " + std::string(view(name));
    const auto quoted = [](std::string_view id) {
      const char quote = id.find('"') == std::string_view::npos ? '"' : '\'';
      return quote + std::string(id) + quote;
    };
    if (publicId) declaration += " PUBLIC " + quoted(view(publicId)) + " " + quoted(view(systemId));
    else if (systemId) declaration += " SYSTEM " + quoted(view(systemId));
    declaration += '>';
    r.handler_->docType(declaration);
  }

  static void entityDecl(void* data, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
    of(data).refuse(fmt::format("entity '{}' declared: entity declarations are not allowed", view(name)));
  }

  static void unparsedEntityDecl(void* data, const xmlChar* name, const xmlChar*, const xmlChar*, const xmlChar*) {
    entityDecl(data, name, 0, nullptr, nullptr, nullptr);
  }

  static void reference(void* data, const xmlChar* name) {
    of(data).refuse(fmt::format("unresolved entity '{}'", view(name)));
  }

  static void startElement(void* data, const xmlChar* name, const xmlChar** attributes) {
    XmlReader& r = of(data);
    if (done(r)) return;
    r.textRun_ = 0;
    if (++r.depth_ > r.maxDepth_) {
      r.refuse(fmt::format("elements nested deeper than {}", r.maxDepth_));
      return;
    }
    if (view(name).size() > kXmlMaxNameBytes) {
      r.refuse(fmt::format("a name longer than {} bytes", kXmlMaxNameBytes));
      return;
    }
    r.attributes_.clear();
    std::size_t count = 0;
    while (attributes && attributes[2 * count]) ++count;
    if (count > kXmlMaxAttributes) {
      r.refuse(fmt::format("an element with more than {} attributes", kXmlMaxAttributes));
      return;
    }
    if (r.values_.size() < count) r.values_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Without entity substitution libxml2 hands every "&" of a value over as "&#38;" (and no
      // other reference is left in it: any other is refused).
      std::string_view value = view(attributes[2 * i + 1]);
      if (view(attributes[2 * i]).size() > kXmlMaxNameBytes || value.size() > kXmlMaxTextBytes) {
        r.refuse(fmt::format("an attribute name longer than {} bytes or a value longer than {}", kXmlMaxNameBytes,
                             kXmlMaxTextBytes));
        return;
      }
      if (value.find('&') != std::string_view::npos) {
        std::string& decoded = r.values_[i];
        decoded.clear();
        for (std::size_t at; (at = value.find("&#38;")) != std::string_view::npos; value.remove_prefix(at + 5))
          decoded.append(value.substr(0, at)).push_back('&');
        decoded.append(value);
        value = decoded;
      }
      r.attributes_.emplace_back(view(attributes[2 * i]), value);
    }
    r.handler_->startElement(view(name), r.attributes_);
  }

  static void endElement(void* data, const xmlChar* name) {
    XmlReader& r = of(data);
    if (done(r)) return;
    r.textRun_ = 0;
    --r.depth_;
    r.handler_->endElement(view(name));
  }

  static void characters(void* data, const xmlChar* text, int length) {
    XmlReader& r = of(data);
    if (done(r)) return;
    r.textRun_ += static_cast<std::size_t>(std::max(length, 0));
    if (r.textRun_ > kXmlMaxTextBytes) {
      r.refuse(fmt::format("character data longer than {} bytes", kXmlMaxTextBytes));
      return;
    }
    r.handler_->characters(view(text, length));
  }

  // libxml2 has filled in the parser's last error before it calls these.
  static void error(void* data, const char*, ...) {
    XmlReader& r = of(data);
    if (done(r) || !context(r)) return;
    const xmlError& e = context(r)->lastError;
    // Warnings do not refuse a document, except the one for a reference to an entity nobody
    // declared (XML lets a document with an external DTD hold one; its text is unknown here).
    if (e.level < XML_ERR_ERROR && e.code != XML_WAR_UNDECLARED_ENTITY) return;
    // Names are read as written, without namespaces: what libxml2 says against a colon (in a
    // processing instruction's target, say) is a namespace rule, not XML's, and xmllint keeps
    // such a document too.
    if (e.domain == XML_FROM_NAMESPACE) return;
    r.fail(e.line > 0 ? e.line : r.lineNumber(), e.message ? withoutLineEnd(e.message) : "not well formed");
  }
};

int XmlReader::readSource(char* buffer, std::size_t size) {
  std::string why;
  const std::ptrdiff_t n = (*source_)(buffer, std::min<std::size_t>(size, INT_MAX), &why);
  if (n < 0) {
    fail(lineNumber(), why.empty() ? std::string("the document could not be read") : why, false);
    return -1;
  }
  return static_cast<int>(n);
}

long XmlReader::lineNumber() const {
  const auto* ctxt = static_cast<const xmlParserCtxt*>(context_);
  return ctxt && ctxt->input ? std::max(1, ctxt->input->line) : 1;
}

void XmlReader::fail(long line, const std::string& why, bool stopParser) {
  if (stopped_ || failed_) return;
  failed_ = true;
  error_ = fmt::format("line {}: {}", line, why);
  if (stopParser && context_) xmlStopParser(static_cast<xmlParserCtxtPtr>(context_));
}

void XmlReader::refuse(const std::string& why) { fail(lineNumber(), why); }

void XmlReader::stop() {
  if (stopped_ || failed_) return;
  stopped_ = true;
  if (context_) xmlStopParser(static_cast<xmlParserCtxtPtr>(context_));
}

bool XmlReader::read(std::string_view bytes, Handler& handler) {
  std::size_t offset = 0;
  const Source source = [bytes, &offset](char* buffer, std::size_t size, std::string*) {
    const std::size_t n = std::min(size, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    offset += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  return readFrom(source, handler, false);
}

bool XmlReader::read(const Source& source, Handler& handler) { return readFrom(source, handler, true); }

bool XmlReader::readFrom(const Source& source, Handler& handler, bool buffered) {
  static const bool initialized = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialized;

  handler_ = &handler;
  source_ = &source;
  buffered_ = buffered;
  bufferAt_ = bufferEnd_ = 0;
  textRun_ = 0;
  depth_ = 0;
  stopped_ = failed_ = false;
  error_.clear();

  // Only the callbacks below: no tree, no entity resolver, no loader of external subsets. The
  // first form of the interface (SAX1) reads names as written, without namespaces.
  xmlSAXHandlerV1 sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = 1;
  sax.startDocument = &Callbacks::startDocument;
  sax.internalSubset = &Callbacks::internalSubset;
  sax.entityDecl = &Callbacks::entityDecl;
  sax.unparsedEntityDecl = &Callbacks::unparsedEntityDecl;
  sax.reference = &Callbacks::reference;
  sax.startElement = &Callbacks::startElement;
  sax.endElement = &Callbacks::endElement;
  sax.characters = &Callbacks::characters;
  sax.ignorableWhitespace = &Callbacks::characters;
  sax.cdataBlock = &Callbacks::characters;
  sax.warning = &Callbacks::error;
  sax.error = &Callbacks::error;
  sax.fatalError = &Callbacks::error;

  // The input is handed over in the small reads libxml2 asks for, so that the reading can be cut
  // off in the middle of an oversized start tag.
  xmlParserCtxtPtr ctxt =
      xmlCreateIOParserCtxt(reinterpret_cast<xmlSAXHandlerPtr>(&sax), this, &Callbacks::read, nullptr, this, XML_CHAR_ENCODING_NONE);
  if (!ctxt) {
    error_ = "line 1: out of memory";
    return false;
  }
  // Network off; no DTD loaded, no default attributes, no entity substituted (no NOENT, DTDLOAD
  // or DTDATTR). libxml2's own fixed bounds (256 levels, 10 MB of text) are lifted for the ones
  // above: entities, which they mostly guard against, are refused outright.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_HUGE);
  context_ = ctxt;
  xmlParseDocument(ctxt);
  if (!failed_ && !stopped_ && !ctxt->wellFormed) fail(lineNumber(), "not well formed");
  context_ = nullptr;
  handler_ = nullptr;
  source_ = nullptr;
  buffer_ = {};
  // libxml2 keeps the entities of an internal subset in a document of its own even in this mode
  // (after our refusal too); the context does not free it.
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return !failed_;
}

}  // namespace platform
