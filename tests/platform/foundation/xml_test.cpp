/*
 * Exercises the tree API: parseXml builds an XmlDocument with a DOCTYPE and a root of nested
 * XmlElements, and writeXml prints one back with a chosen indent. Round trips check that escaping
 * keeps values exact, including text beside child elements over repeated saves. xmlEscape's
 * cleaning of bytes XML cannot carry is checked, along with refusals that name a line, the nesting
 * limit, and file writes with their permission modes. Seeded damage to a written document checks
 * that parsing only accepts or errors. parseXmlChildren is shown handing over the root and then
 * each child to callbacks that can end the reading.
 */
#include "platform/foundation/xml.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace platform;

TEST(Xml, ReadsElementsAttributesInOrderAndText) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE schedule>\n"
      "<schedule z=\"1\" a=\"2\" m=\"&quot;x&amp;y&quot;\">\n"
      "  <event id=\"e1\"><name>Morning &lt;news&gt;</name><empty/></event>\n"
      "  <event id=\"e2\"><name><![CDATA[a<b]]></name></event>\n"
      "  <!-- comment -->\n"
      "</schedule>\n";
  std::string error;
  auto doc = parseXml(text, &error);
  ASSERT_TRUE(doc) << error;
  // The DOCTYPE is kept as its text.
  EXPECT_EQ(doc->docType, "<!DOCTYPE schedule>");
  const XmlElement& root = doc->root;
  EXPECT_EQ(root.name, "schedule");
  // Attributes stay in document order, not sorted: z before a.
  ASSERT_EQ(root.attributes.size(), 3u);
  EXPECT_EQ(root.attributes[0].first, "z");
  EXPECT_EQ(root.attributes[1].first, "a");
  EXPECT_EQ(root.attribute("m"), "\"x&y\"");
  // An absent attribute gives nullopt rather than an empty string.
  EXPECT_EQ(root.attribute("nope"), std::nullopt);
  // The root has child elements, and its whitespace-only text between them is not kept.
  EXPECT_TRUE(root.text.empty());  // indentation between children is dropped
  auto events = root.childrenNamed("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->attribute("id"), "e1");
  EXPECT_EQ(events[0]->childText("name"), "Morning <news>");
  ASSERT_NE(events[0]->child("empty"), nullptr);
  EXPECT_EQ(events[0]->child("empty")->text, "");
  EXPECT_EQ(events[1]->childText("name"), "a<b");
  // The second argument is returned when no such child exists.
  EXPECT_EQ(events[1]->childText("missing", "fallback"), "fallback");
}

TEST(Xml, KeepsWhiteSpaceOfTextOnlyElements) {
  auto doc = parseXml("<a><b>  two  spaces </b><c>\n</c></a>");
  ASSERT_TRUE(doc);
  // Without child elements, all text is kept, even a lone newline.
  EXPECT_EQ(doc->root.childText("b"), "  two  spaces ");
  EXPECT_EQ(doc->root.childText("c"), "\n");
}

TEST(Xml, WritesPrettyPrintedAndReadsBackTheSameTree) {
  XmlDocument doc;
  doc.root = XmlElement("list");
  doc.root.setAttribute("version", "2");
  doc.root.setAttribute("b", "tab\there \"quoted\" <&>\nline");
  // Setting an existing name replaces its value where it stands, so version is still written
  // first.
  doc.root.setAttribute("version", "3");  // keeps its place
  XmlElement& item = doc.root.add("item");
  item.add("name", "Fish & Chips <1> \"q\" 'a'");
  item.add("cr", "a\r\nb");
  item.add("empty");
  doc.root.add("unicode", "Zürich – 東京 🎬");

  const std::string text = writeXml(doc);
  // Tab and newline in attribute values become &#9; and &#10;. Double quotes are escaped in
  // attributes but not in text. A carriage return in text becomes &#13; while the newline stays
  // literal. Empty elements self-close, and the default indent is a tab.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<list version=\"3\" b=\"tab&#9;here &quot;quoted&quot; &lt;&amp;&gt;&#10;line\">\n"
            "\t<item>\n"
            "\t\t<name>Fish &amp; Chips &lt;1&gt; \"q\" 'a'</name>\n"
            "\t\t<cr>a&#13;\nb</cr>\n"
            "\t\t<empty/>\n"
            "\t</item>\n"
            "\t<unicode>Zürich – 東京 🎬</unicode>\n"
            "</list>\n");

  std::string error;
  auto back = parseXml(text, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->root.attributes, doc.root.attributes);
  EXPECT_EQ(back->root.child("item")->childText("name"), "Fish & Chips <1> \"q\" 'a'");
  // "a\r\nb" survives because the written &#13; is not subject to line-end normalization on
  // reading.
  EXPECT_EQ(back->root.child("item")->childText("cr"), "a\r\nb");
  EXPECT_EQ(back->root.childText("unicode"), "Zürich – 東京 🎬");

  // The indent is a parameter.
  EXPECT_NE(writeXml(doc, "  ").find("\n  <item>\n    <name>"), std::string::npos);
}

// Text beside child elements must not take up the writer's line breaks and indents, or it grows
// with every load and save.
TEST(Xml, TextBesideChildrenKeepsItsValueThroughSaves) {
  auto doc = parseXml("<a><m>note <b>bold <i>x</i></b> tail</m><n>\n\t<c/>\n</n></a>");
  ASSERT_TRUE(doc);
  const std::string once = writeXml(*doc);
  // The text runs of m, "note " and " tail", are joined into one value and written before the
  // children. No indent is added inside m, so reading it back gives the same text.
  EXPECT_NE(once.find("\t<m>note  tail<b>bold <i>x</i></b></m>\n"), std::string::npos) << once;
  // n's only text was whitespace between children, so it is dropped and n is indented like any
  // parent.
  EXPECT_NE(once.find("\t<n>\n\t\t<c/>\n\t</n>\n"), std::string::npos) << once;
  std::string text = once;
  // Three more load-and-save cycles must reproduce the first output byte for byte.
  for (int save = 0; save < 3; ++save) {
    auto back = parseXml(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root.child("m")->text, "note  tail");
    EXPECT_EQ(back->root.child("m")->child("b")->text, "bold ");
    text = writeXml(*back);
    EXPECT_EQ(text, once);
  }
}

TEST(Xml, EscapingLeavesOutWhatXmlCannotCarry) {
  // Control bytes below 0x20 are dropped, while 0x7f is kept, since XML 1.0 allows it.
  EXPECT_EQ(xmlEscape(std::string("a\x01" "b\x1f" "c\x7f" "d", 8)), "abc\x7f" "d");
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(xmlEscape("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(xmlEscape("\xEF\xBF\xBE!"), "!");  // U+FFFE
  EXPECT_EQ(xmlEscape("\xC3\xA9"), "\xC3\xA9");
  // Each byte of the overlong sequence is replaced separately, giving two U+FFFD.
  EXPECT_EQ(xmlEscape("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form of "/"
  // Whatever goes in, the output parses.
  XmlDocument doc;
  // Explicit lengths keep the NUL bytes inside the strings.
  doc.root = XmlElement("t", std::string("x\0y\x02z\xfe", 6));
  doc.root.setAttribute("a", std::string("\x03\x04", 2));
  EXPECT_TRUE(parseXml(writeXml(doc)));
}

TEST(Xml, RefusesMalformedInputWithALineNumber) {
  struct Case { const char* text; const char* fragment; };
  const Case cases[] = {
      {"", "line 1"},
      {"<a><b></a>", "line 1"},
      {"<a>\n<b>\n</c></a>", "line 3"},
      {"<a x='1' x='2'/>", "line 1"},
      {"<a>&undefined;</a>", "line 1"},
      {"<a/><b/>", "line 1"},
      {"just text", "line 1"},
      {"<a>unterminated", "line 1"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseXml(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(Xml, FetchesNothingAndExpandsNoExternalEntity) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE a [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>\n"
      "<a>&ext;</a>\n";
  std::string error;
  auto doc = parseXml(text, &error);
  // A document declaring an external entity is refused, and the error names the entity.
  EXPECT_FALSE(doc);
  EXPECT_NE(error.find("ext"), std::string::npos) << error;
}

TEST(Xml, RefusesExcessiveNesting) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  // Exactly the limit is accepted and one level more refused, with "nested" in the error.
  EXPECT_TRUE(parseXml(nested(kXmlMaxDepth)));
  std::string error;
  EXPECT_FALSE(parseXml(nested(kXmlMaxDepth + 1), &error));
  EXPECT_NE(error.find("nested"), std::string::npos);
  // A very deep document must be refused, not read recursively to its end.
  EXPECT_FALSE(parseXml(nested(100000)));
}

TEST(Xml, FileWriteIsAtomicWithTheGivenMode) {
  const std::string dir = testsupport::makeTempDir("xml");
  const std::string path = dir + "/doc.xml";
  XmlDocument doc;
  doc.root = XmlElement("root", "one");
  std::string error;
  // The mode given here sets the file's permission bits.
  ASSERT_TRUE(writeXmlFile(path, doc, &error, 0640)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, not the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  doc.root.text = "two";
  // With no mode passed, the rewritten file gets 0644 rather than keeping the earlier 0640.
  ASSERT_TRUE(writeXmlFile(path, doc, &error)) << error;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto back = readXmlFile(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->root.text, "two");
  // No temporary files are left behind.
  int entries = 0;
  // Only doc.xml may remain in the folder after the two writes.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);

  // A folder that does not exist fails without creating anything.
  EXPECT_FALSE(writeXmlFile(dir + "/missing/doc.xml", doc, &error));
  EXPECT_FALSE(error.empty());
  // Reading a file that does not exist fails.
  EXPECT_FALSE(readXmlFile(dir + "/none.xml", &error));
}

// Damaged documents give a tree or an error, never a crash.
TEST(Xml, DamagedInputIsRefusedOrReadNeverCrashes) {
  XmlDocument doc;
  doc.docType = "<!DOCTYPE schedule>";
  doc.root = XmlElement("schedule");
  doc.root.setAttribute("version", "1");
  for (int i = 0; i < 5; ++i) {
    XmlElement& e = doc.root.add("event");
    e.setAttribute("id", std::to_string(i));
    e.add("name", "Event <" + std::to_string(i) + "> & more");
    e.add("empty");
  }
  const std::string good = writeXml(doc);
  // A fixed seed gives the same damaged documents on every run.
  std::uint32_t state = 777;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text = good;
    if (round % 2 == 0) {
      // Three random positions get random bytes, which may be NUL or invalid UTF-8.
      for (int k = 0; k < 3; ++k) text[next() % text.size()] = static_cast<char>(next());
    } else {
      // Truncation to a length below the full size.
      text.resize(next() % text.size());
    }
    std::string error;
    // Acceptance is fine; only a refusal without an error message fails.
    if (!parseXml(text, &error)) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// A long list is read one child of the root at a time, with the same rules as the whole document:
// each child whole and in order, a refused document refused, and a callback can stop the reading.
TEST(Xml, ChildrenOfTheRootAreHandedOverOneAtATime) {
  std::string root;
  std::vector<std::string> seen;
  std::string error;
  const std::string list = "<list kind=\"a\"><item n=\"1\"><x>one</x></item>\n<other/><item n=\"2\">two</item></list>";
  // The root callback sees the root's name and attributes before any child. Each child then
  // arrives whole, with its own children, in document order.
  ASSERT_TRUE(parseXmlChildren(
      list, [&](const XmlElement& r) { root = r.name + "/" + r.attribute("kind").value_or(""); return true; },
      [&](XmlElement&& child) {
        // A child without <x> falls back to its own text, so "other::" shows an element with no n
        // and no text.
        seen.push_back(child.name + ":" + child.attribute("n").value_or("") + ":" + child.childText("x", child.text));
        return true;
      },
      &error))
      << error;
  EXPECT_EQ(root, "list/a");
  EXPECT_EQ(seen, (std::vector<std::string>{"item:1:one", "other::", "item:2:two"}));

  // The child callback returns false when the count reaches 2, so it stops after the second child.
  // A cut-off document still hands over its first child and is then refused. The external entity
  // refuses the document before any child. A stop by the callback counts as acceptance.
  const struct {
    const char* text;
    bool accepted;
    std::size_t children;
  } cases[] = {
      {"<list><item/><item>", false, 1},  // cut off: the first child was handed over, the document refused
      {"<!DOCTYPE list [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><list><item>&e;</item></list>", false, 0},
      {"<list><item/><item/><item/></list>", true, 2},  // stopped after the second
  };
  for (const auto& c : cases) {
    std::size_t children = 0;
    const bool accepted = parseXmlChildren(
        c.text, [](const XmlElement&) { return true; }, [&children](XmlElement&&) { return ++children < 2; }, &error);
    EXPECT_EQ(accepted, c.accepted) << c.text;
    EXPECT_EQ(children, c.children) << c.text;
  }
  // The root refused by its callback ends the reading before any child.
  std::size_t children = 0;
  // The root callback returning false ends the reading with acceptance, and no child is handed
  // over.
  EXPECT_TRUE(parseXmlChildren(
      list, [](const XmlElement&) { return false; }, [&children](XmlElement&&) { return ++children > 0; }));
  EXPECT_EQ(children, 0u);
}
