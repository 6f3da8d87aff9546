// The XML reader against xmllint: the same verdict on malformed and edge-case documents, except
// where the reader refuses on purpose what xmllint takes (an entity declaration, a reference to an
// entity nobody declared, XML 1.1, an encoding other than UTF-8, UTF-16, ISO-8859-1 and ASCII).
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/xml.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform;

namespace {

// Two outcomes only, so our reader's result and xmllint's exit status can be compared with one
// equality.
enum class Verdict { Accepted, Refused };

// How xmllint judges the document: its exit status when it parses it from its input, without the
// network.
Verdict xmllint(const std::string& document) {
  // "-" makes xmllint read the document from its standard input, and "--noout" keeps it from
  // printing the tree. Any nonzero exit status counts as a refusal, including a failure of the
  // program itself.
  const auto result = testsupport::runProgram("xmllint", {"--noout", "--nonet", "-"}, 60000, document);
  return result.exitCode == 0 ? Verdict::Accepted : Verdict::Refused;
}

// The element tree, whole and a child at a time, and the property-list reader on the same bytes
// give one verdict (the property list only where the document is one).
Verdict ours(const std::string& document, std::string& error) {
  // Only the whole-document parse fills the caller's error. The verdict returned is also taken
  // from this parse.
  const bool whole = parseXml(document, &error).has_value();
  std::string childrenError;
  // Callbacks that accept every root and every child make the child-at-a-time reader run to the
  // end. Its verdict must then equal the whole parse's. A mismatch is recorded as a test failure,
  // but it does not change the returned verdict.
  const bool children = parseXmlChildren(
      document, [](const XmlElement&) { return true; }, [](XmlElement&&) { return true; }, &childrenError);
  EXPECT_EQ(whole, children) << document << "\n" << error << "\n" << childrenError;
  return whole ? Verdict::Accepted : Verdict::Refused;
}

// Words for failure messages, so a disagreement reads as "accepted"/"refused" rather than an enum
// value.
const char* name(Verdict v) { return v == Verdict::Accepted ? "accepted" : "refused"; }

// One document with the verdict our reader must give. xmllintDiffers marks the cases where xmllint
// is expected to accept what we refuse. reason, when non-null, is a fragment our error text must
// contain.
struct Case {
  std::string document;
  Verdict expected;       // ours
  bool xmllintDiffers;    // refused on purpose, where xmllint accepts
  const char* reason;     // a fragment of our error
};

// Checks our verdict first, then xmllint's. For the UTF-7 case {Refused, true, "UTF-7"}: ours must
// refuse, the error must hold "line " and "UTF-7", and xmllint must accept. With xmllintDiffers
// false, xmllint must give the same verdict as ours.
void check(const Case& c) {
  std::string error;
  const Verdict v = ours(c.document, error);
  EXPECT_EQ(v, c.expected) << "document: " << c.document << "\nours: " << name(v) << " " << error;
  if (v == Verdict::Refused) {
    // Every refusal, whatever its cause, must name a line.
    EXPECT_NE(error.find("line "), std::string::npos) << c.document << ": " << error;
    if (c.reason) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.document << ": " << error;
    }
  }
  // xmllint runs even when our verdict was already wrong, so one failing case reports both sides.
  const Verdict peer = xmllint(c.document);
  EXPECT_EQ(peer, c.xmllintDiffers ? Verdict::Accepted : c.expected)
      << "document: " << c.document << "\nxmllint: " << name(peer) << ", ours: " << name(v) << " " << error;
}

}  // namespace

// Each document here is refused by our reader, and the error must point at the right line where a
// reason is given.
TEST(XmlReaderPeer, RefusesWhatTheTwoOldReadersLetThrough) {
  // Without xmllint on the machine the test is skipped, not failed.
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  const std::string event = "<scheduledrecordings>\n<event a$b=\"1\"/>\n</scheduledrecordings>\n";
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + event, Verdict::Refused, false, "line 3"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + event, Verdict::Refused, false, "line 3"},
      {"<!DOCTYPE a><!DOCTYPE b><a/>", Verdict::Refused, false, nullptr},
      {"<batchcapturelist/>\xc3", Verdict::Refused, false, nullptr},
      {"<batchcapturelist/>\n\xe2\x82", Verdict::Refused, false, nullptr},
      {"<?xml version=\"1.0\" encoding=\"UTF-7\"?><a ver$sion=\"1\"/>", Verdict::Refused, false, nullptr},
      {"<?xml version=\"1.0\" encoding=\"UTF-7\"?><a version=\"1\"/>", Verdict::Refused, true, "UTF-7"},
      {"<!DOCTYPE a [<!ENTITY e \"hi\">]><a>&e;</a>", Verdict::Refused, true, "entity 'e'"},
      {"<!DOCTYPE a [<!ENTITY e \"hi\">]><a/>", Verdict::Refused, true, "entity 'e'"},
      {"<!DOCTYPE a [<!ENTITY % p \"\">]><a/>", Verdict::Refused, true, "entity 'p'"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"x\" NDATA n>]><a/>", Verdict::Refused, true, "entity 'e'"},
      {"<!DOCTYPE a [\n<!ENTITY x \"&#60;b/&#62;\">\n]>\n<a x='&x;'/>", Verdict::Refused, false, "line 2"},
      {"<!DOCTYPE a SYSTEM \"a.dtd\"><a>&undeclared;</a>", Verdict::Refused, true, "undeclared"},
      {"<!DOCTYPE a SYSTEM \"a.dtd\"><a b=\"&undeclared;\"/>", Verdict::Refused, true, "undeclared"},
      {"<?xml version=\"1.1\"?><a/>", Verdict::Refused, true, "1.1"},
      {"<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<a>&#x1;</a>", Verdict::Refused, false, "1.1"},
  };
  // Every case goes through both readers and xmllint.
  for (const auto& c : cases) check(c);

  // The property-list reader takes the same road.
  const std::string plist = "<plist version=\"1.0\"><string>x</string></plist>";
  // Each text repeats, around a plist, a refusal shown above: a cut-off UTF-8 sequence, two
  // DOCTYPEs, an entity declaration, version 1.1 and UTF-7. Each must fail with a line in the
  // error.
  for (const std::string& text : {plist + "\xc3", "<!DOCTYPE plist><!DOCTYPE plist>" + plist,
                                   "<!DOCTYPE plist [<!ENTITY e \"x\">]>" + plist, "<?xml version=\"1.1\"?>" + plist,
                                   "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + plist}) {
    std::string error;
    // parsePlist's result is used only as a truth value here.
    EXPECT_FALSE(parsePlist(text, &error)) << text;
    EXPECT_NE(error.find("line "), std::string::npos) << text << ": " << error;
  }
}

// Each construct of the language, well formed or not, in the forms that broke readers before.
TEST(XmlReaderPeer, AgreesWithXmllintOnEachConstruct) {
  // Skipped rather than failed when xmllint is not installed.
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  // Short names keep the long case table below readable.
  const auto ok = Verdict::Accepted;
  const auto no = Verdict::Refused;
  // No case here sets xmllintDiffers, so xmllint must give our verdict on every one.
  const Case cases[] = {
      {"<?a:b x?><a/>", ok, false, nullptr},
      {"<a>x\r\ny\rz</a>", ok, false, nullptr},
      {"<a b=\"x\r\ny\tz\nw&#10;v\" c='1\"' d=\"&lt;&amp;&gt;&apos;&quot;&#x41;&#66;\"/>", ok, false, nullptr},
      {"<a>x\xff y</a>", no, false, nullptr},
      {"<a>x\x01y</a>", no, false, nullptr},
      {"<a>x]]>y</a>", no, false, nullptr},
      {"<a>x]]y]>z]</a>", ok, false, nullptr},
      {"<a><!-- a -- b --></a>", no, false, nullptr},
      {"<a><!-- a - b --></a>", ok, false, nullptr},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist/>",
       ok, false, nullptr},
      {"<!DOCTYPE   schedule  >\n<schedule/>", ok, false, nullptr},
      {"<!DOCTYPE s SYSTEM 'x.dtd'><s/>", ok, false, nullptr},
      {"<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\" ?><a/>", ok, false, nullptr},
      {"<?xml version='1.0' encoding='UTF-8'?><a/>", ok, false, nullptr},
      {"<?xml encoding=\"UTF-8\"?><a/>", no, false, nullptr},
      {"<a x=\"1\"y=\"2\"/>", no, false, nullptr},
      {"<a><?xml version=\"1.0\"?></a>", no, false, nullptr},
      {"<a/>x", no, false, nullptr},
      {"<a/><b/>", no, false, nullptr},
      {"<a x=\"<\"/>", no, false, nullptr},
      {"<a>a & b</a>", no, false, nullptr},
      {"<a>&#1;</a>", no, false, nullptr},
      {"<a>&#x110000;</a>", no, false, nullptr},
      {"<a>&#xD800;</a>", no, false, nullptr},
      {"<a>&#9;&#xA;&#13;</a>", ok, false, nullptr},
      {"<a>&foo;</a>", no, false, "foo"},
      {"<a x=\"&foo;\"/>", no, false, "foo"},
      {"<a>\xef\xbf\xbe</a>", no, false, nullptr},
      {"<a>\xed\xa0\x80</a>", no, false, nullptr},
      {"<a>\xc0\xaf</a>", no, false, nullptr},
      {"<a>\xf0\x9f\x8e\xac Z\xc3\xbcrich</a>", ok, false, nullptr},
      {"<1a/>", no, false, nullptr},
      {"<\xc3\xa9t\xc3\xa9 \xc3\xa0=\"1\"/>", ok, false, nullptr},
      {"<a></a  >", ok, false, nullptr},
      {"<a><![CDATA[x\r\ny<&]]></a>", ok, false, nullptr},
      {"<a>one<![CDATA[two]]>three<!-- c -->four</a>", ok, false, nullptr},
      {" <?xml version=\"1.0\"?><a/>", no, false, nullptr},
      {"\xef\xbb\xbf<a/>", ok, false, nullptr},
      {"\xef\xbb\xbf<?xml version=\"1.0\"?><a/>", ok, false, nullptr},
      {std::string("\xff\xfe<\0a\0/\0>\0", 10), ok, false, nullptr},  // UTF-16 with its byte-order mark
      {"", no, false, nullptr},
      {"   ", no, false, nullptr},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", ok, false, nullptr},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>x</a>", ok, false, nullptr},
      {"<?xml-stylesheet href=\"a\"?><a/>", ok, false, nullptr},
      {"<a/><!-- c -->\n<?pi x?>\n", ok, false, nullptr},
      {"<![CDATA[x]]><a/>", no, false, nullptr},
      {"<a>x > y</a>", ok, false, nullptr},
      {"<a x=\"1\" x=\"2\"/>", no, false, "x"},
      {"<x:a xmlns:x=\"u\" x:b=\"1\"/>", ok, false, nullptr},
      {"<a x:b=\"1\" c:d:e=\"2\"/>", ok, false, nullptr},
      {"<a x = \"1\" />", ok, false, nullptr},
      {"\n\n<a/>\n\n", ok, false, nullptr},
      {std::string("<a>x\0y</a>", 10), no, false, nullptr},
      {"<a>x\x7fy</a>", ok, false, nullptr},
      {"<a>x\xc2\x85y</a>", ok, false, nullptr},
      {"<!-- x ---><a/>", no, false, nullptr},
      {"<a><?pi?></a>", ok, false, nullptr},
      {"<a><?pi data ?></a>", ok, false, nullptr},
      {"<a><?XmL x?></a>", no, false, nullptr},
      {"<a><![CDATA[]]></a>", ok, false, nullptr},
      {"<a x/>", no, false, nullptr},
      {"<a></ a>", no, false, nullptr},
      {"<a><b></a></b>", no, false, nullptr},
      {"<a>", no, false, nullptr},
      {"<a><b/>", no, false, nullptr},
      {"<a x=\"1", no, false, nullptr},
      {"<a><!-- open", no, false, nullptr},
      {"<a><![CDATA[open", no, false, nullptr},
      {"<a>&amp", no, false, nullptr},
      {"<a>&#x;</a>", no, false, nullptr},
      {"<a>&#;</a>", no, false, nullptr},
      {"<a>&#12a;</a>", no, false, nullptr},
      {"<a/ >", no, false, nullptr},
      {"< a/>", no, false, nullptr},
      {"<a b=c/>", no, false, nullptr},
      {"<a>\t\n </a>", ok, false, nullptr},
      {"<a-b.c_d:e f-g=\"\"/>", ok, false, nullptr},
      {"<!DOCTYPE a><!DOCTYPE a><a/>", no, false, nullptr},
      {"<!DOCTYPE a PUBLIC \"p\"><a/>", no, false, nullptr},
      {"<!DOCTYPE a SYSTEM \"x\"y><a/>", no, false, nullptr},
      {"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", ok, false, nullptr},
      {"<!DOCTYPE a [%p;]><a/>", no, false, nullptr},
      {"<?pi?><!-- c --><a/>", ok, false, nullptr},
      {"<a>]</a>", ok, false, nullptr},
      {"<a>]]</a>", ok, false, nullptr},
      {"<a>\n<b>\n</c></a>", no, false, "line 3"},
  };
  // Each construct is judged by our readers and by xmllint.
  for (const auto& c : cases) check(c);
}
