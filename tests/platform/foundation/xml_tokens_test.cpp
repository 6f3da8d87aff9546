/*
 * These tests check that XmlTokenReader's byte engine and its Qt engine read every document alike.
 * readAll renders a reader's token stream as a string, and expectSameAsQt compares that string
 * across the Automatic and QtOnly engines. The documents are a fixed list of constructs plus
 * thousands of randomly damaged copies of two realistic documents. Further tests check which
 * engine Automatic picks, what next() returns past the end, and the line number an error reports.
 */
#include "platform/foundation/xml_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::XmlTokenReader;
using Token = XmlTokenReader::Token;

namespace {

// What a reader makes of a document: its tokens written out (text joined between other tokens,
// as Qt may split it), and at the end "ok" or "refused".
std::string readAll(const std::string& bytes, XmlTokenReader::Engine engine, bool* byQt = nullptr) {
  // Each call builds a fresh reader, so the engines never share state and each document is read
  // from its first byte.
  XmlTokenReader reader(bytes, engine);
  std::string out, text;
  bool inText = false;
  // Adjacent Characters tokens are merged into one T[...] entry, so engines that split text at
  // different points still render the same string.
  const auto flushText = [&] {
    if (inText) out += "T[" + text + "]";
    text.clear();
    inText = false;
  };
  // The guard bounds a reader that never reaches an end or an error; that case returns the
  // distinct " endless" suffix rather than hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    const Token t = reader.next();
    if (t == Token::Characters) {
      text += reader.text();
      inText = true;
      continue;
    }
    // Pending text is flushed before any other token is rendered, which keeps text in document
    // order.
    flushText();
    switch (t) {
      case Token::DocType: {
        std::string_view d = reader.text();
        // Leading whitespace is trimmed so both engines render the same DocType text however they
        // treat whitespace after the keyword.
        while (!d.empty() && (d.front() == '\n' || d.front() == ' ' || d.front() == '\r' || d.front() == '\t'))
          d.remove_prefix(1);
        // The E suffix makes an internal entity subset visible in the comparison.
        out += "D[" + std::string(d) + "]" + (reader.declaresEntities() ? "E" : "");
        break;
      }
      case Token::StartElement:
        out += "S[" + std::string(reader.name());
        for (const auto& [name, value] : reader.attributes()) out += " " + std::string(name) + "=" + std::string(value);
        out += "]";
        break;
      case Token::EndElement:
        out += "E[" + std::string(reader.name()) + "]";
        break;
      case Token::EndDocument:
        if (byQt) *byQt = reader.readByQt();
        return out + " ok";
      default:
        // Any token not handled above, such as Invalid, ends the read as refused with the reader's
        // error text, and readByQt is recorded for that path too.
        if (byQt) *byQt = reader.readByQt();
        return out + " refused: " + reader.errorString();
    }
  }
  return out + " endless";
}

// Our byte reader and Qt's must agree on every document: the same tokens for what both take, and
// both refusing the rest (an error may come a token earlier or later, so a refused document's
// tokens are not compared).
void expectSameAsQt(const std::string& bytes) {
  const std::string ours = readAll(bytes, XmlTokenReader::Engine::Automatic);
  const std::string qt = readAll(bytes, XmlTokenReader::Engine::QtOnly);
  // Success is read off the rendered suffix: " ok" is appended only when EndDocument arrives.
  const bool oursOk = ours.size() >= 3 && ours.compare(ours.size() - 3, 3, " ok") == 0;
  const bool qtOk = qt.size() >= 3 && qt.compare(qt.size() - 3, 3, " ok") == 0;
  // Qt's reader keeps a reference to an undeclared entity inside an attribute value as text;
  // XML (and xmllint) refuse the document, and so do we.
  if (!oursOk && qtOk && ours.find("refused: unresolved entity") != std::string::npos) return;
  // Only acceptance is compared here; a refused document's tokens may legitimately differ by a
  // token.
  EXPECT_EQ(oursOk, qtOk) << "document: " << bytes << "\nours: " << ours << "\nQt:   " << qt;
  // For a document both engines take, the whole token rendering must match.
  if (oursOk && qtOk) EXPECT_EQ(ours, qt) << "document: " << bytes;
}

}  // namespace

TEST(XmlTokens, ByteReaderAgreesWithQtOnEachConstruct) {
  const std::vector<std::string> cases = {
      "<a>x\r\ny\rz</a>",
      "<a b=\"x\r\ny\tz\nw&#10;v\" c='1\"' d=\"&lt;&amp;&gt;&apos;&quot;&#x41;&#66;\"/>",
      "<a>x\xff y</a>",
      "<a>x\x01y</a>",
      "<a>x]]>y</a>",
      "<a>x]]y]>z]</a>",
      "<a><!-- a -- b --></a>",
      "<a><!-- a - b --></a>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist/>",
      "<!DOCTYPE   schedule  >\n<schedule/>",
      "<!DOCTYPE s SYSTEM 'x.dtd'><s/>",
      "<?xml version=\"1.1\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\" ?><a/>",
      "<?xml version='1.0' encoding='UTF-8'?><a/>",
      "<?xml encoding=\"UTF-8\"?><a/>",
      "<a x=\"1\"y=\"2\"/>",
      "<a><?xml version=\"1.0\"?></a>",
      "<a/>x",
      "<a/><b/>",
      "<a x=\"<\"/>",
      "<a>a & b</a>",
      "<a>&#1;</a>",
      "<a>&#x110000;</a>",
      "<a>&#xD800;</a>",
      "<a>&#9;&#xA;&#13;</a>",
      "<a>&foo;</a>",
      "<a x=\"&foo;\"/>",
      "<a>\xef\xbf\xbe</a>",
      "<a>\xed\xa0\x80</a>",
      "<a>\xc0\xaf</a>",
      "<a>\xf0\x9f\x8e\xac Z\xc3\xbcrich</a>",
      "<1a/>",
      "<\xc3\xa9t\xc3\xa9 \xc3\xa0=\"1\"/>",
      "<a></a  >",
      "<a><![CDATA[x\r\ny<&]]></a>",
      "<a>one<![CDATA[two]]>three<!-- c -->four</a>",
      " <?xml version=\"1.0\"?><a/>",
      "\xef\xbb\xbf<a/>",
      "\xef\xbb\xbf<?xml version=\"1.0\"?><a/>",
      "",
      "   ",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>",
      "<?xml-stylesheet href=\"a\"?><a/>",
      "<a/><!-- c -->\n<?pi x?>\n",
      "<![CDATA[x]]><a/>",
      "<a>x > y</a>",
      "<a x=\"1\" x=\"2\"/>",
      "<x:a xmlns:x=\"u\" x:b=\"1\"/>",
      "<a x = \"1\" />",
      "<!DOCTYPE a [<!ENTITY e \"hi\">]><a>&e;</a>",
      "\n\n<a/>\n\n",
      std::string("<a>x\0y</a>", 10),
      "<a>x\x7fy</a>",
      "<a>x\xc2\x85y</a>",
      "<!-- x ---><a/>",
      "<a><?pi?></a>",
      "<a><?pi data ?></a>",
      "<a><?XmL x?></a>",
      "<a><![CDATA[]]></a>",
      "<a x/>",
      "<a></ a>",
      "<a><b></a></b>",
      "<a>",
      "<a><b/>",
      "<a x=\"1",
      "<a><!-- open",
      "<a><![CDATA[open",
      "<a>&amp",
      "<a>&#x;</a>",
      "<a>&#;</a>",
      "<a>&#12a;</a>",
      "<a/ >",
      "< a/>",
      "<a b=c/>",
      "<a>\t\n </a>",
      "<a-b.c_d:e f-g=\"\"/>",
      "<!DOCTYPE a><!DOCTYPE a><a/>",
      "<!DOCTYPE a PUBLIC \"p\"><a/>",
      "<!DOCTYPE a SYSTEM \"x\"y><a/>",
      "<?pi?><!-- c --><a/>",
      "<a>]</a>",
      "<a>]]</a>",
  };
  for (const auto& text : cases) expectSameAsQt(text);
}

// Documents of the kinds the system reads, damaged at random: the two readers take and refuse
// the same ones and read the same tokens.
TEST(XmlTokens, ByteReaderAgreesWithQtOnDamagedDocuments) {
  // Each document is checked intact first, then 3000 mutated copies of it are checked.
  const std::string documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>Name &amp; reel</key>\n\t<string>Z\xc3\xbcrich \xe6\x9d\xb1 &lt;1&gt;</string>\n"
      "\t<!-- a comment -->\n\t<key>cr</key><string>a&#13;\r\nb\rc</string>\n"
      "\t<key>cdata</key><string><![CDATA[x<y]]></string>\n\t<e a='1' b=\"&quot;\tq\"/><?pi x?>\n</dict>\n</plist>\n",
      "<!-- exported --><?app v=\"2\"?>\r\n<batchcapturelist>\r\n\t<event>\r\n\t\t<uuid>0000-AB</uuid>\r\n"
      "\t\t<recordingname>Clip &#x1F3AC; 1</recordingname>\r\n\t\t<tcin>00:00:01:00</tcin><device/>\r\n"
      "\t</event>\r\n\t<event kind='x&amp;y' n=\"&#10;\"><reelname>R]]</reelname></event>\r\n</batchcapturelist>",
  };
  // sizeof pieces - 1 leaves out the terminating NUL, so only the listed bytes are injected,
  // including invalid UTF-8 lead and continuation bytes.
  const char pieces[] = "<>&;/!?-[]\"'= \r\n\t#x\xc3\xa9\xff\x80";
  // A fixed seed makes the damaged documents identical on every run, so any failure reproduces.
  std::uint32_t state = 4242;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The low 8 bits of the linear congruential state are dropped, because those bits cycle with
    // short periods.
    return state >> 8;
  };
  for (const auto& good : documents) {
    expectSameAsQt(good);
    for (int round = 0; round < 3000; ++round) {
      std::string text = good;
      // Rounds cycle through four damages: overwrite two bytes, erase one to four bytes, insert
      // one byte, or truncate.
      switch (round % 4) {
        case 0:
          for (int k = 0; k < 2; ++k) text[next() % text.size()] = pieces[next() % (sizeof pieces - 1)];
          break;
        case 1:
          text.erase(next() % text.size(), 1 + next() % 4);
          break;
        case 2:
          text.insert(next() % text.size(), 1, pieces[next() % (sizeof pieces - 1)]);
          break;
        default:
          // The new length is always below the full size and can be zero, so the empty document is
          // covered as well.
          text.resize(next() % text.size());
          break;
      }
      expectSameAsQt(text);
      // The loop stops at the first mismatch instead of reporting the same fault thousands of
      // times.
      if (HasFailure()) return;
    }
  }
}

TEST(XmlTokens, PlainDocumentsAreReadByTheByteReaderOthersByQt) {
  const struct {
    std::string text;
    bool byQt;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a>\n<a>x</a>", false},
      {"\xef\xbb\xbf<a/>", false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", true},
      {"<!DOCTYPE a [<!ENTITY e \"hi\">]><a>&e;</a>", true},
      {std::string("\xff\xfe<\0a\0/\0>\0", 10), true},  // UTF-16
  };
  // Automatic falls back to Qt only for the cases marked true, which here means a non-UTF-8
  // encoding, an internal entity subset, or a UTF-16 byte order mark.
  for (const auto& c : cases) {
    bool byQt = false;
    readAll(c.text, XmlTokenReader::Engine::Automatic, &byQt);
    EXPECT_EQ(byQt, c.byQt) << c.text;
  }
  // Past the end, either reader keeps answering the end (or the fault).
  for (const auto engine : {XmlTokenReader::Engine::Automatic, XmlTokenReader::Engine::QtOnly})
    for (const std::string text : {"<a/>", "<a>"}) {
      XmlTokenReader reader(text, engine);
      Token last = Token::None;
      // For "<a/>" the three tokens are StartElement, EndElement and EndDocument, so the fourth
      // call is already past the end. For "<a>" the reader hits Invalid on its second call and the
      // remaining calls land past the fault.
      for (int i = 0; i < 4; ++i) last = reader.next();
      // One more call must repeat the final token, so a caller looping past the end sees a stable
      // state.
      EXPECT_EQ(reader.next(), last);
      EXPECT_EQ(last, text == "<a/>" ? Token::EndDocument : Token::Invalid) << text;
    }
}

TEST(XmlTokens, ErrorsNameTheLineOfTheFault) {
  XmlTokenReader reader("<a>\n<b>\n</c></a>");
  Token t;
  while ((t = reader.next()) != Token::Invalid && t != Token::EndDocument) {
  }
  ASSERT_EQ(t, Token::Invalid);
  EXPECT_EQ(reader.lineNumber(), 3);
  // The message must quote the offending end tag.
  EXPECT_NE(reader.errorString().find("</c>"), std::string::npos) << reader.errorString();
}
