// The dictionary and XML forms of time-code values as outside readers see them: Python's
// plistlib reads the dictionary in a property list, xmllint the element our XML writer wrote.
#include <gtest/gtest.h>

#include "platform/foundation/plist_xml.h"
#include "platform/foundation/xml.h"
#include "recorder/timecode/time_code_record_value.h"
#include "support/test_support.h"

namespace {

using testsupport::runProgram;

// Runs an XPath expression with xmllint over the file and expects exit code 0.
std::string xpath(const std::string& file, const std::string& expression) {
  const auto r = runProgram("xmllint", {"--xpath", expression, file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TimeCodeForms, XmlElementsReadByXmllint) {
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  platform::XmlDocument doc;
  doc.root = platform::XmlElement("clip");
  // The semicolon in the label marks drop frame. The test expects it to set the rate to 29.97 even
  // though 25 was passed.
  doc.root.add(TimeCodeRecordValue::timeCodeRecordValueWithString("01:02:03;04", 25).xmlElementWithName("inpoint"));
  // 3723.48 s at 25 fps: 3723 s is 01:02:03, and 0.48 × 25 = 12 frames, so 01:02:03:12.
  doc.root.add(TimeCodeRecordValue::timeCodeRecordValueWithDouble(3723.48, 25, false).xmlElementWithName("outpoint"));
  const std::string file = testsupport::makeTempDir("tc") + "/clip.xml";
  std::string error;
  ASSERT_TRUE(platform::writeXmlFile(file, doc, &error)) << error;

  // Checks first that the written file parses as well-formed XML on its own.
  const auto lint = runProgram("xmllint", {"--noout", file});
  ASSERT_EQ(lint.exitCode, 0) << lint.err;
  EXPECT_EQ(xpath(file, "string(/clip/inpoint/@dropFrame)"), "YES");
  EXPECT_EQ(xpath(file, "string(/clip/inpoint/@framesPerSecond)"), "29.970000");
  EXPECT_EQ(xpath(file, "string(/clip/inpoint)"), "01:02:03;04");
  EXPECT_EQ(xpath(file, "string(/clip/outpoint/@dropFrame)"), "NO");
  EXPECT_EQ(xpath(file, "string(/clip/outpoint/@framesPerSecond)"), "25.000000");
  EXPECT_EQ(xpath(file, "string(/clip/outpoint)"), "01:02:03:12");
  // The time-code element holds only its label text, with no child elements.
  EXPECT_EQ(xpath(file, "count(/clip/inpoint/*)"), "0");

  // Read back through our reader: flag and rate come back; the label is not read from the text.
  const auto read = platform::readXmlFile(file, &error);
  ASSERT_TRUE(read) << error;
  const platform::XmlElement* in = read->root.child("inpoint");
  ASSERT_NE(in, nullptr);
  // Only the attributes are used here, so the label comes back as zero time with the drop
  // separator.
  const auto v = TimeCodeRecordValue::timeCodeRecordValueWithXMLElement(*in);
  EXPECT_TRUE(v.dropFrame());
  EXPECT_DOUBLE_EQ(v.framesPerSecond(), 29.97);
  EXPECT_EQ(v.string(), "00:00:00;00");
}

TEST(TimeCodeForms, DictionaryReadAndWrittenByPlistlib) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string dir = testsupport::makeTempDir("tc");
  const std::string ours = dir + "/ours.plist";
  const std::string theirs = dir + "/theirs.plist";
  std::string error;
  ASSERT_TRUE(platform::writePlistFile(
      ours, TimeCodeRecordValue::timeCodeRecordValueWithString("01:02:03;04", 25).dictionary(), &error))
      << error;

  // Prints the keys in file order and the Python type of each value. It then writes a second list
  // with an integer rate and a different key order.
  const char* script = R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
print(list(d.keys()))
print([(k, type(v).__name__, v) for k, v in d.items()])
# A dictionary as another program writes it: the rate an integer, keys in another order.
with open(sys.argv[2], 'wb') as f:
    plistlib.dump({'hours': 10, 'minutes': 20, 'seconds': 30, 'frames': 40, 'framesPerSecond': 50,
                   'dropFrame': False}, f)
)";
  const auto r = runProgram("python3", {"-c", script, ours, theirs});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The rate is stored as a real, so plistlib reads it as float even though the label gave no
  // fraction.
  EXPECT_EQ(r.out,
            "['dropFrame', 'framesPerSecond', 'hours', 'minutes', 'seconds', 'frames']\n"
            "[('dropFrame', 'bool', True), ('framesPerSecond', 'float', 29.97), ('hours', 'int', 1), "
            "('minutes', 'int', 2), ('seconds', 'int', 3), ('frames', 'int', 4)]\n");

  const auto read = platform::readPlistFile(theirs, &error);
  ASSERT_TRUE(read && read->dictionary()) << error;
  // Reading must accept an integer rate and keys in any order. Frame 40 is kept because the rate
  // is 50.
  const auto v = TimeCodeRecordValue::timeCodeRecordValueWithDictionary(*read->dictionary());
  EXPECT_EQ(v.string(), "10:20:30:40");
  EXPECT_DOUBLE_EQ(v.framesPerSecond(), 50.0);
  EXPECT_FALSE(v.dropFrame());
}

}  // namespace
