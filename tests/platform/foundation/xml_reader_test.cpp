/*
 * Drives XmlReader through a Recorder that writes each callback into a string, so whole event
 * sequences are compared with one expected string. Small cases check names, attributes, text
 * normalization and the rebuilt DOCTYPE. Bound cases check the depth, attribute-count, name-length
 * and text-length limits and the line each refusal names. Another case checks that a handler can
 * stop or refuse midway and that a reader can be reused. Seeded random damage to realistic
 * documents then checks every verdict against libxml2's.
 */
#include "platform/foundation/xml_reader.h"

#include "support/xml_verdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace platform;

namespace {

// The reader's events written out: S[name a=v …], E[name], T[text joined], D[doctype].
class Recorder : public XmlReader::Handler {
 public:
  // The reader is kept so startElement can call stop() or refuse() on it from inside a callback.
  explicit Recorder(XmlReader& reader) : reader_(reader) {}
  std::string out;
  std::string stopAt;    // stop the reading at the start of this element
  std::string refuseAt;  // refuse the document at the start of this element

  // The DOCTYPE is recorded exactly as the reader rebuilds it.
  void docType(std::string_view d) override { out += "D[" + std::string(d) + "]"; }
  // Buffered text is flushed first so it appears before the tag it preceded. The stop/refuse
  // checks come after the S[...] entry is written, so the element that stops the reading is still
  // recorded.
  void startElement(std::string_view name, const XmlAttributeViews& attributes) override {
    flush();
    out += "S[" + std::string(name);
    for (const auto& [attr, value] : attributes) out += " " + std::string(attr) + "=" + std::string(value);
    out += "]";
    if (name == stopAt) reader_.stop();
    if (name == refuseAt) reader_.refuse("refused by the handler");
  }
  void endElement(std::string_view name) override {
    flush();
    out += "E[" + std::string(name) + "]";
  }
  // Text may arrive in several calls, such as before and after a reference or CDATA section. It is
  // joined here so each run between tags becomes one T[...].
  void characters(std::string_view text) override { text_ += text; }
  // Emits the pending text run, if any, and empties the buffer.
  void flush() {
    if (!text_.empty()) out += "T[" + text_ + "]";
    text_.clear();
  }

 private:
  XmlReader& reader_;
  std::string text_;
};

// The verdict, the recorded events and the reader's error for one document.
struct Result {
  bool accepted;
  std::string events;
  std::string error;
};

// Passed to every reader as its nesting limit; the bound cases expect "deeper than 20" from it.
constexpr int kDepth = 20;

// A fresh reader and recorder per document. The final flush records text left after the last tag.
Result read(const std::string& text, const std::string& stopAt = {}, const std::string& refuseAt = {}) {
  XmlReader reader(kDepth);
  Recorder recorder(reader);
  recorder.stopAt = stopAt;
  recorder.refuseAt = refuseAt;
  const bool accepted = reader.read(text, recorder);
  recorder.flush();
  return {accepted, recorder.out, reader.error()};
}

// depth 2 gives "<e><e></e></e>".
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

std::string withAttributes(std::size_t count) {
  std::string s = "<list>\n<e";
  for (std::size_t i = 0; i < count; ++i) s += " a" + std::to_string(i) + "=\"" + std::to_string(i % 10) + "\"";
  return s + "/>\n</list>";
}

}  // namespace

TEST(XmlReader, GivesNamesAttributesAndTextAsWritten) {
  const struct {
    std::string text;
    std::string events;
  } cases[] = {
      // Attributes in their order, xmlns among them, prefixes kept, values normalized.
      {"<x:a b=\"1\" xmlns:x=\"u\" x:c=\"t\tn\nr\r\nq&#10;\" xmlns=\"d\"/>",
       "S[x:a b=1 xmlns:x=u x:c=t n r q\n xmlns=d]E[x:a]"},
      // Line ends made "\n", references replaced, CDATA as text, comments and instructions left out.
      {"<a>x\r\ny\rz<![CDATA[<&\r\n]]>&lt;&#x1F3AC;<!-- c --><?pi d?></a>", "S[a]T[x\ny\nz<&\n<\xf0\x9f\x8e\xac]E[a]"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"\xe9\">\xe9</a>", "S[a n=\xc3\xa9]T[\xc3\xa9]E[a]"},
      {"<a b=\"&amp;&#38;&amp;#38;&#x26;amp;\" c='&lt;&#60;'/>", "S[a b=&&&#38;&amp; c=<<]E[a]"},
      {std::string("\xfe\xff\0<\0a\0>\0\xe9\0<\0/\0a\0>", 18), "S[a]T[\xc3\xa9]E[a]"},
      // The DOCTYPE rebuilt from its parts; an internal subset without entities is left out.
      {"<!DOCTYPE  plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n 'http://www.apple.com/DTDs/PropertyList-1.0.dtd' ><plist/>",
       "D[<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">]S[plist]E[plist]"},
      {"<!DOCTYPE a SYSTEM 'say \"x\".dtd' [<!ELEMENT a ANY>]><a/>", "D[<!DOCTYPE a SYSTEM 'say \"x\".dtd'>]S[a]E[a]"},
  };
  // Each document must be accepted and produce exactly the expected events.
  for (const auto& c : cases) {
    const Result r = read(c.text);
    EXPECT_TRUE(r.accepted) << c.text << ": " << r.error;
    EXPECT_EQ(r.events, c.events) << c.text;
  }
}

// The bounds: each refused with its own reason and the line, the largest allowed read.
TEST(XmlReader, BoundsDepthAttributesAndText) {
  // Each limit is tested at its value (accepted) and one past it (refused). Text is split by a
  // CDATA section, which still counts as one run, and by an element, which starts a new run and so
  // stays within the limit.
  const struct {
    std::string text;
    bool accepted;
    const char* reason;
  } cases[] = {
      {nested(kDepth), true, nullptr},
      {nested(kDepth + 1), false, "line 1: elements nested deeper than 20"},
      {nested(100000), false, "nested deeper"},
      {withAttributes(kXmlMaxAttributes), true, nullptr},
      {withAttributes(kXmlMaxAttributes + 1), false, "line 2: an element with more than 256 attributes"},
      // One element of 160,000 attributes (1.8 MB): refused by the bound before libxml2 compares
      // each attribute's name with all the earlier ones.
      {withAttributes(160000), false, "line 2: an element with more than 256 attributes"},
      {"<" + std::string(kXmlMaxNameBytes, 'n') + "/>", true, nullptr},
      {"<" + std::string(kXmlMaxNameBytes + 1, 'n') + "/>", false, "line 1: a name longer than 50000 bytes"},
      {"<a " + std::string(kXmlMaxNameBytes + 1, 'n') + "='1'/>", false, "line 1: an attribute name longer"},
      {"<a\nb='" + std::string(kXmlMaxTextBytes, 'v') + "'/>", true, nullptr},
      {"<a\nb='" + std::string(kXmlMaxTextBytes + 1, 'v') + "'/>", false, "line 2: an attribute name longer"},
      {"<a>" + std::string(kXmlMaxTextBytes, 'x') + "</a>", true, nullptr},
      {"<a>\n" + std::string(kXmlMaxTextBytes, 'x') + "</a>", false, "line 2: character data longer than"},
      {"<a>" + std::string(kXmlMaxTextBytes / 2, 'x') + "<![CDATA[" + std::string(kXmlMaxTextBytes / 2 + 1, 'y') +
           "]]></a>",
       false, "character data longer than"},
      {"<a>" + std::string(kXmlMaxTextBytes / 2, 'x') + "<b/>" + std::string(kXmlMaxTextBytes / 2 + 1, 'y') + "</a>",
       true, nullptr},
  };
  // Only the first 80 bytes go into messages, since some documents are megabytes long.
  for (const auto& c : cases) {
    const Result r = read(c.text);
    EXPECT_EQ(r.accepted, c.accepted) << c.text.substr(0, 80) << ": " << r.error;
    if (c.reason) {
      EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    }
  }
}

TEST(XmlReader, AHandlerStopsOrRefusesTheReading) {
  const std::string text = "<a>\n<b/>\n<c/>\n<d/>\n</a>";
  const Result stopped = read(text, "c");
  EXPECT_TRUE(stopped.accepted);
  EXPECT_EQ(stopped.events, "S[a]T[\n]S[b]E[b]T[\n]S[c]");
  const Result refused = read(text, {}, "c");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.error, "line 3: refused by the handler");
  EXPECT_EQ(refused.events, "S[a]T[\n]S[b]E[b]T[\n]S[c]");
  // A reader reads the next document afresh.
  XmlReader reader(kDepth);
  Recorder recorder(reader);
  EXPECT_FALSE(reader.read("<a>", recorder));
  EXPECT_TRUE(reader.read("<b/>", recorder)) << reader.error();
  EXPECT_TRUE(reader.error().empty());
}

// Documents of the kinds the system reads, damaged at random: the reader refuses every one
// libxml2's own reading (xmllint's) refuses, and takes every one it takes but those it refuses on
// purpose.
TEST(XmlReader, AgreesWithLibxml2OnDamagedDocuments) {
  // Three seed documents mixing a plist, CRLF line ends, references, CDATA, comments, instructions
  // and ISO-8859-1.
  const std::string documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>Name &amp; reel</key>\n\t<string>Z\xc3\xbcrich \xe6\x9d\xb1 &lt;1&gt;</string>\n"
      "\t<!-- a comment -->\n\t<key>cr</key><string>a&#13;\r\nb\rc</string>\n"
      "\t<key>cdata</key><string><![CDATA[x<y]]></string>\n\t<e a='1' b=\"&quot;\tq\"/><?pi x?>\n</dict>\n</plist>\n",
      "<!-- exported --><?app v=\"2\"?>\r\n<batchcapturelist>\r\n\t<event>\r\n\t\t<uuid>0000-AB</uuid>\r\n"
      "\t\t<recordingname>Clip &#x1F3AC; 1</recordingname>\r\n\t\t<tcin>00:00:01:00</tcin><device/>\r\n"
      "\t</event>\r\n\t<event kind='x&amp;y' n=\"&#10;\"><reelname>R]]</reelname></event>\r\n</batchcapturelist>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE s [<!ELEMENT s ANY>]>\n<s a=\"\xe9\">\xe9<b/></s>",
  };
  // Bytes to overwrite or insert. sizeof counts the terminating zero, so it is excluded below.
  const char pieces[] = "<>&;/!?-[]\"'= \r\n\t#x\xc3\xa9\xff\x80";
  // A fixed seed makes the damage the same on every run, so a failure can be repeated.
  std::uint32_t state = 4242;
  const auto next = [&] {
    // A linear congruential step. The low 8 bits, the least random, are dropped.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int refused = 0, accepted = 0;
  for (const auto& good : documents) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = good;
      // Four kinds of damage in turn: two bytes overwritten, one to four bytes erased, one byte
      // inserted, or the tail cut off.
      switch (round % 4) {
        case 0:
          for (int k = 0; k < 2; ++k) text[next() % text.size()] = pieces[next() % (sizeof pieces - 1)];
          break;
        case 1:
          // erase stops at the end of the string when fewer bytes remain.
          text.erase(next() % text.size(), 1 + next() % 4);
          break;
        case 2:
          text.insert(next() % text.size(), 1, pieces[next() % (sizeof pieces - 1)]);
          break;
        default:
          // The new length is below the old, so at least the last byte is lost.
          text.resize(next() % text.size());
          break;
      }
      const Result r = read(text);
      // libxml2's verdict on the same bytes.
      const bool libxml2 = testsupport::libxml2Accepts(text);
      // Anything we accept libxml2 must accept too.
      if (r.accepted) {
        EXPECT_TRUE(libxml2) << "accepted what libxml2 refuses: " << text;
        ++accepted;
      } else {
        // A refusal is fine when libxml2 also refuses, or when our error is one of the refusals
        // made on purpose.
        EXPECT_TRUE(!libxml2 || testsupport::refusedOnPurpose(r.error)) << r.error << "\n" << text;
        ++refused;
      }
      // Stops at the first disagreement instead of reporting thousands.
      if (HasFailure()) return;
    }
  }
  // 9000 rounds in all. Both counts above 1000 show the damage produces enough of each verdict for
  // the comparison to mean something.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}
