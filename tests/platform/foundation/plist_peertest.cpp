// Property lists and XML documents checked against outside readers and writers: Python's
// plistlib and xmllint.
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/xml.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <fstream>
#include <limits>

using namespace platform;
using testsupport::runProgram;

namespace {

// Holds one value of every plist type, with nested and empty containers, the extreme 64-bit
// integers, a whole-number real, and text needing escapes, including a character outside the Basic
// Multilingual Plane. The keys are not alphabetical, and the Python check compares key order
// exactly.
PlistValue sample() {
  return PlistValue(PlistDictionary{
      {"zName", "Take \"1\" <&> Zürich 東京 🎬\ttab\nline"},
      {"Count", 25},
      {"Negative", -7},
      {"Rate", 29.97},
      {"Whole real", 3600.0},
      {"Tiny", 1e-300},
      {"Big", static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max())},
      {"Min", static_cast<long long>(std::numeric_limits<std::int64_t>::min())},
      {"Yes", true},
      {"No", false},
      {"When", PlistDate{1797170709.0}},
      {"Bytes", PlistData{std::vector<std::uint8_t>(200, 0xA5)}},
      {"Empty array", PlistArray{}},
      {"Empty dict", PlistDictionary{}},
      {"List", PlistArray{1, "two", PlistArray{3.0, PlistArray{}}, PlistDictionary{{"deep", true}}}},
  });
}

// Checks in Python what plistlib made of the file: exact types and values, and key order.
constexpr char kCheckScript[] = R"PY(
import plistlib, sys, datetime
with open(sys.argv[1], 'rb') as f:
    p = plistlib.load(f, dict_type=dict)
def check(cond, what):
    if not cond:
        print('mismatch:', what, file=sys.stderr); sys.exit(1)
check(list(p.keys()) == ['zName','Count','Negative','Rate','Whole real','Tiny','Big','Min','Yes','No',
      'When','Bytes','Empty array','Empty dict','List'], 'key order %r' % list(p.keys()))
check(p['zName'] == 'Take "1" <&> Z\u00fcrich \u6771\u4eac \U0001F3AC\ttab\nline', 'string')
check(type(p['Count']) is int and p['Count'] == 25, 'integer')
check(type(p['Negative']) is int and p['Negative'] == -7, 'negative')
check(type(p['Rate']) is float and p['Rate'] == 29.97, 'real')
check(type(p['Whole real']) is float and p['Whole real'] == 3600.0, 'whole real')
check(p['Tiny'] == 1e-300, 'tiny')
check(p['Big'] == 2**64 - 1, 'unsigned 64-bit')
check(p['Min'] == -2**63, 'int64 min')
check(p['Yes'] is True and p['No'] is False, 'booleans')
check(p['When'] == datetime.datetime(2026, 12, 13, 14, 5, 9), 'date %r' % p['When'])
check(p['Bytes'] == b'\xa5' * 200, 'data')
check(p['Empty array'] == [] and p['Empty dict'] == {}, 'empty containers')
check(p['List'] == [1, 'two', [3.0, []], {'deep': True}] and type(p['List'][2][0]) is float, 'nested')
# plistlib writing the same value gives the same bytes, layout included (reals compared as
# numbers: plistlib writes 3600.0 where the platform writes 3600).
import re
def reals(b):
    return re.sub(rb'<real>([^<]*)</real>', lambda m: b'<real>%r</real>' % float(m.group(1)), b)
again = plistlib.dumps(p, sort_keys=False)
with open(sys.argv[1], 'rb') as f:
    ours = f.read()
if reals(again) != reals(ours):
    sys.stdout.write(again.decode()); sys.exit(2)
)PY";

// Writes with plistlib and unsorted keys; its values mirror the expected dictionary in
// OursReadsPlistlibsFile.
constexpr char kWriteScript[] = R"PY(
import plistlib, sys, datetime
value = {
    'string': 'caf\u00e9 <&> \U0001F3AC',
    'int': 42, 'neg': -1, 'big': 2**64 - 1, 'min': -2**63,
    'real': 0.1, 'whole': 2.0,
    'true': True, 'false': False,
    'date': datetime.datetime(1999, 12, 31, 23, 59, 58),
    'data': bytes(range(256)),
    'array': [1, [2, [3]], {}],
    'dict': {'b': 1, 'a': 2},
    'empty': [],
}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(value, f, sort_keys=False)
)PY";

// Writes the text byte for byte into dir and returns the full path.
std::string writeTemp(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace

TEST(PlistPeer, PlistlibReadsOursWithTypesKept) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  const std::string dir = testsupport::makeTempDir("peer");
  const std::string path = dir + "/ours.plist";
  std::string error;
  ASSERT_TRUE(writePlistFile(path, sample(), &error)) << error;
  const auto script = writeTemp(dir, "check.py", kCheckScript);
  // The check script exits 1 on a value, type or order mismatch. It exits 2 when plistlib's own
  // dump differs from our bytes, printing that dump, which appears in the failure message.
  const auto result = runProgram("python3", {script, path});
  EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
}

TEST(PlistPeer, OursReadsPlistlibsFile) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  const std::string dir = testsupport::makeTempDir("peer");
  const std::string path = dir + "/theirs.plist";
  const auto script = writeTemp(dir, "write.py", kWriteScript);
  const auto result = runProgram("python3", {script, path});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  std::string error;
  auto value = readPlistFile(path, &error);
  ASSERT_TRUE(value) << error;
  // The bytes 0 to 255 in order, as written by bytes(range(256)).
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const PlistValue expected(PlistDictionary{
      {"string", "café <&> 🎬"},
      {"int", 42},
      {"neg", -1},
      {"big", static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max())},
      {"min", static_cast<long long>(std::numeric_limits<std::int64_t>::min())},
      {"real", 0.1},
      {"whole", 2.0},
      {"true", true},
      {"false", false},
      {"date", PlistDate{946684798.0}},
      {"data", PlistData{all}},
      {"array", PlistArray{1, PlistArray{2, PlistArray{3}}, PlistDictionary{}}},
      {"dict", PlistDictionary{{"b", 1}, {"a", 2}}},
      {"empty", PlistArray{}},
  });
  // Equality is followed by separate key-order and type checks below.
  EXPECT_EQ(*value, expected);
  EXPECT_EQ(value->dictionary()->keys(), expected.dictionary()->keys());
  // The nested dictionary keeps the file's order b, a rather than sorting it.
  EXPECT_EQ((*value)["dict"].dictionary()->keys(), (std::vector<std::string>{"b", "a"}));
  // plistlib's 2.0 stays a real after reading and does not become an integer.
  EXPECT_TRUE((*value)["whole"].isReal());
  EXPECT_TRUE((*value)["int"].isInteger());
  EXPECT_TRUE((*value)["true"].isBoolean());

  // And writing it back gives plistlib's own bytes, but for the whole real, which the platform
  // writes without ".0".
  std::ifstream in(path, std::ios::binary);
  std::string theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // plistlib writes the whole real as 2.0 and the platform writes 2; 16 is the length of
  // "<real>2.0</real>", so every other byte must match exactly.
  const auto at = theirs.find("<real>2.0</real>");
  ASSERT_NE(at, std::string::npos);
  theirs.replace(at, 16, "<real>2</real>");
  EXPECT_EQ(writePlist(*value), theirs);
}

TEST(PlistPeer, PlistlibAgreesUnderADecimalCommaLocale) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  // Passing nullptr only queries the locale; the name is copied because a later setlocale call may
  // overwrite the returned text.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not generated";
  const std::string dir = testsupport::makeTempDir("peer");
  const std::string path = dir + "/ours.plist";
  std::string error;
  const bool written = writePlistFile(path, sample(), &error);
  // The locale is restored before any ASSERT, which could return early and leave the comma locale
  // for later tests.
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(written) << error;
  const auto script = writeTemp(dir, "check.py", kCheckScript);
  const auto result = runProgram("python3", {script, path});
  // The same check script runs, so reals written under this locale must still have a decimal
  // point.
  EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
}

TEST(PlistPeer, XmllintFindsOurOutputWellFormed) {
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  const std::string dir = testsupport::makeTempDir("peer");
  std::string error;
  const std::string plistPath = dir + "/ours.plist";
  // Control bytes, a lone 0xFF that is not valid UTF-8, and a key holding ESC cannot appear in XML
  // as they are; the output must still be well-formed.
  ASSERT_TRUE(writePlistFile(plistPath, PlistValue(PlistDictionary{
                                            {"text", std::string("ctl\x01\x02 <&> \r\n \xff bad utf-8")},
                                            {std::string("key\x1b"), sample()},
                                        }),
                             &error))
      << error;
  XmlDocument doc;
  doc.docType = "<!DOCTYPE schedule>";
  doc.root = XmlElement("schedule");
  doc.root.setAttribute("name", std::string("quote\" tab\t nl\n amp& lt< ctl\x03"));
  // "]]>" and the invalid 0xFF byte are in element text, next to a valid two-byte character.
  doc.root.add("event", "text <&> ]]> \xC3\xA9 \xff");
  doc.root.add("empty");
  const std::string xmlPath = dir + "/doc.xml";
  ASSERT_TRUE(writeXmlFile(xmlPath, doc, &error)) << error;
  for (const auto& path : {plistPath, xmlPath}) {
    // --noout prints only errors and --nonet stops any fetch of an external DTD, so the exit code
    // alone gives the result.
    const auto result = runProgram("xmllint", {"--noout", "--nonet", path});
    EXPECT_EQ(result.exitCode, 0) << path << ": " << result.err;
  }
}
