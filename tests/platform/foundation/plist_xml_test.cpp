/*
 * Exercises the XML property-list reader and writer: the exact output layout, round trips of every
 * value kind, other spellings of values that the reader accepts, refusal of malformed documents,
 * the nesting limit, the base64 and date helpers, and the file-level and streaming entry points. A
 * shared sample value covers every type. kMalformedBodies is shared so that the whole-document
 * parser, the item-by-item array reader and the selective dictionary reader can be checked to
 * refuse the same bodies. The streaming tests read through sourceOf, which advances a caller-owned
 * offset, so that offset must be reset to 0 before each new reading.
 */
#include "platform/foundation/plist_xml.h"

#include "platform/foundation/atomic_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>
#include <limits>
#include <sys/stat.h>

using namespace platform;

namespace {

// Exact prefix that writePlist emits. plistText wraps a body in it so that expected writer output
// and hand-written parser input share the same framing.
constexpr char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The closing tag follows the body directly, so a body compared against writer output must end
// with its own newline.
std::string plistText(const std::string& body) { return kHeader + body + "</plist>\n"; }

// Reads at most 1 << 30 bytes. A failed read yields the text "(unreadable)" instead of an empty
// string.
std::string fileText(const std::string& path) { return readFileBounded(path, 1 << 30).value_or("(unreadable)"); }

// Covers every value kind: a string needing XML escaping with non-ASCII and astral characters, the
// uint64 maximum and int64 minimum, a whole-valued real that must stay a real, dates, data, empty
// containers, and nested containers. inner lists "zeta" before "alpha", so a sorted reading would
// show up as a key-order mismatch.
PlistValue sample() {
  PlistDictionary inner{{"zeta", 1}, {"alpha", 2.5}};
  return PlistValue(PlistDictionary{
      {"Name", "Take \"1\" <&> Zürich 東京 🎬"},
      {"Count", 25},
      {"Negative", -7},
      {"Rate", 29.97},
      {"Whole real", 3600.0},
      {"Big", static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max())},
      {"Min", static_cast<long long>(std::numeric_limits<std::int64_t>::min())},
      {"Yes", true},
      {"No", false},
      {"When", PlistDate{1765634709.0}},
      {"Bytes", PlistData{{0, 1, 2, 253, 254, 255}}},
      {"Empty array", PlistArray{}},
      {"Empty dict", PlistDictionary{}},
      {"List", PlistArray{1, "two", PlistArray{3.0}, inner}},
      {"Inner", inner},
  });
}

}  // namespace

TEST(PlistXml, WritesApplesLayout) {
  // The keys are not in sorted order ("b" before "a"). The expected text below therefore shows
  // that dictionaries are written in insertion order, with one tab per nesting level and
  // self-closing tags for empty containers.
  const PlistValue value(PlistDictionary{
      {"b", "text"},
      {"a", 1},
      {"r", 0.5},
      {"t", true},
      {"f", false},
      {"d", PlistDate{0.0}},
      {"x", PlistData{{'h', 'i'}}},
      {"e", PlistArray{}},
      {"n", PlistDictionary{}},
      {"l", PlistArray{PlistDictionary{{"k", "v"}}}},
  });
  // The bytes 'h','i' encode to "aGk=". Data lines are indented like their tag, and the date 0 is
  // written as the epoch in UTC with a trailing Z.
  EXPECT_EQ(writePlist(value), plistText("<dict>\n"
                                         "\t<key>b</key>\n"
                                         "\t<string>text</string>\n"
                                         "\t<key>a</key>\n"
                                         "\t<integer>1</integer>\n"
                                         "\t<key>r</key>\n"
                                         "\t<real>0.5</real>\n"
                                         "\t<key>t</key>\n"
                                         "\t<true/>\n"
                                         "\t<key>f</key>\n"
                                         "\t<false/>\n"
                                         "\t<key>d</key>\n"
                                         "\t<date>1970-01-01T00:00:00Z</date>\n"
                                         "\t<key>x</key>\n"
                                         "\t<data>\n"
                                         "\taGk=\n"
                                         "\t</data>\n"
                                         "\t<key>e</key>\n"
                                         "\t<array/>\n"
                                         "\t<key>n</key>\n"
                                         "\t<dict/>\n"
                                         "\t<key>l</key>\n"
                                         "\t<array>\n"
                                         "\t\t<dict>\n"
                                         "\t\t\t<key>k</key>\n"
                                         "\t\t\t<string>v</string>\n"
                                         "\t\t</dict>\n"
                                         "\t</array>\n"
                                         "</dict>\n"));
}

// 100 bytes need more than one base64 line, so the first line shows the full width. 57 bytes
// encode to 57 / 3 * 4 = 76 characters. The comments treat each tab as 8 columns, which gives 76 -
// 2 * 8 = 60 at depth two.
TEST(PlistXml, DataLinesNarrowWithIndentation) {
  const PlistData data{std::vector<std::uint8_t>(100, 0x41)};
  // At the top level a line holds 76 characters (57 bytes).
  const std::string top = writePlist(PlistValue(data));
  // 7 is the length of "<data>\n", so topStart is the first character of the first data line.
  const auto topStart = top.find("<data>\n") + 7;
  EXPECT_EQ(top.find('\n', topStart) - topStart, 76u);
  // Two levels down: 76 - 16 = 60 characters after the two tabs.
  const std::string nested = writePlist(PlistValue(PlistArray{PlistArray{data}}));
  const auto start = nested.find("<data>\n") + 7;
  const auto line = nested.substr(start, nested.find('\n', start) - start);
  // The first data line must start with exactly the two tabs of its nesting level.
  EXPECT_EQ(line, "\t\t" + std::string(line.substr(2)));
  EXPECT_EQ(line.size() - 2, 60u);
  auto back = parsePlist(nested);
  ASSERT_TRUE(back);
  // The narrower lines must still decode to the original 100 bytes.
  EXPECT_EQ(*(*(*back->array())[0].array())[0].data(), data);
}

// Key order is compared separately from value equality, so a reordered dictionary is caught even
// if == ignores order.
TEST(PlistXml, RoundTripKeepsTypesAndKeyOrder) {
  const PlistValue value = sample();
  std::string error;
  auto back = parsePlist(writePlist(value), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, value);
  EXPECT_EQ(back->dictionary()->keys(), value.dictionary()->keys());
  const PlistValue& b = *back;
  EXPECT_TRUE(b["Count"].isInteger());
  // 3600.0 has no fractional part but must come back as a real, not as an integer.
  EXPECT_TRUE(b["Whole real"].isReal());
  EXPECT_TRUE(b["Yes"].isBoolean());
  // 2^64 - 1 does not fit in int64, so the reader must keep it as an unsigned integer with its
  // full value.
  EXPECT_TRUE(b["Big"].isUnsignedInteger());
  EXPECT_EQ(b["Big"].unsignedInteger(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(b["Min"].integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b["Inner"].dictionary()->keys(), (std::vector<std::string>{"zeta", "alpha"}));
}

// These values exercise repeating binary fractions, the largest finite double, the smallest
// subnormal (5e-324), negative zero and many significant digits. Each must be written with enough
// digits to parse back bit-exact.
TEST(PlistXml, RealsReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3.0, 29.97, 30000.0 / 1001.0, 1e-300, 1.7976931348623157e308,
                           -0.0, 5e-324, 123456789.123456789, -2.5e-5};
  for (double v : values) {
    auto back = parsePlist(writePlist(PlistValue(v)));
    ASSERT_TRUE(back) << v;
    ASSERT_TRUE(back->isReal());
    // Negative zero compares equal to 0.0, so its sign is checked on its own.
    EXPECT_EQ(std::signbit(*back->real()), std::signbit(v));
    EXPECT_EQ(*back->real(), v);
  }
  // Non-finite reals are written the platform's way and read back.
  auto nan = parsePlist(writePlist(PlistValue(std::nan(""))));
  // NaN never equals itself, so only its NaN-ness is checked.
  ASSERT_TRUE(nan && nan->isReal());
  EXPECT_TRUE(std::isnan(*nan->real()));
  // Negative infinity is spelled "-infinity"; positive infinity must also parse back.
  EXPECT_NE(writePlist(PlistValue(-HUGE_VAL)).find("<real>-infinity</real>"), std::string::npos);
  auto inf = parsePlist(writePlist(PlistValue(HUGE_VAL)));
  ASSERT_TRUE(inf);
  EXPECT_EQ(*inf->real(), HUGE_VAL);
}

// A German locale uses a comma as the decimal separator. Writing and reading must ignore it, and
// the test is skipped where that locale is not installed.
TEST(PlistXml, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not generated (scripts/setup makes it)";
  // 2.5e-5 is included so the no-comma check also covers exponent formatting.
  const std::string text = writePlist(PlistValue(PlistArray{29.97, 0.5, 1234567, 2.5e-5}));
  // " 0.5 " also checks that whitespace around a number is trimmed.
  auto back = parsePlist(plistText("<array><real>29.97</real><real> 0.5 </real><integer>1234567</integer></array>\n"));
  // The locale is restored before any assertion, so a failing ASSERT cannot leave it switched for
  // later tests.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(text.find("<real>29.97</real>"), std::string::npos);
  EXPECT_NE(text.find("<real>0.5</real>"), std::string::npos);
  EXPECT_NE(text.find("<integer>1234567</integer>"), std::string::npos);
  EXPECT_EQ(text.find(','), std::string::npos);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, PlistValue(PlistArray{29.97, 0.5, 1234567}));
}

// Each body must parse to its expected value. The forms include hex and plus-signed integers with
// whitespace, reals without a fraction or a leading digit, an empty true element, string
// whitespace kept verbatim, character references, base64 broken by spaces and newlines, a date
// without a time (midnight UTC), negative and fractional-second dates, a duplicate key where the
// last value wins, and comments and processing instructions that are skipped.
TEST(PlistXml, ReadsTheFormsOtherWritersUse) {
  struct Case { const char* body; PlistValue expected; };
  const Case cases[] = {
      {"<integer>0x1F</integer>", PlistValue(31)},
      {"<integer> +12 </integer>", PlistValue(12)},
      {"<integer>-9223372036854775808</integer>", PlistValue(std::numeric_limits<std::int64_t>::min())},
      {"<integer>18446744073709551615</integer>", PlistValue(std::numeric_limits<std::uint64_t>::max())},
      {"<real>1e3</real>", PlistValue(1000.0)},
      {"<real>7</real>", PlistValue(7.0)},
      {"<real>.5</real>", PlistValue(0.5)},
      {"<true></true>", PlistValue(true)},
      {"<string/>", PlistValue("")},
      {"<string>  spaces\n kept </string>", PlistValue("  spaces\n kept ")},
      {"<string>&#x1F3AC;&amp;&lt;</string>", PlistValue("🎬&<")},
      {"<data>aG Vs\nbG8=</data>", PlistValue(PlistData{{'h', 'e', 'l', 'l', 'o'}})},
      {"<data></data>", PlistValue(PlistData{})},
      {"<date>2026-12-13T14:05:09Z</date>", PlistValue(PlistDate{1797170709.0})},
      {"<date>2026-12-13</date>", PlistValue(PlistDate{1797120000.0})},
      {"<date>1969-12-31T23:59:59Z</date>", PlistValue(PlistDate{-1.0})},
      {"<date>2000-02-29T12:00:00.5Z</date>", PlistValue(PlistDate{951825600.5})},
      {"<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>",
       PlistValue(PlistDictionary{{"a", 2}})},
      {"<!-- note --><array><?pi x?><string>x</string></array>", PlistValue(PlistArray{"x"})},
  };
  for (const auto& c : cases) {
    std::string error;
    auto v = parsePlist(plistText(std::string(c.body) + "\n"), &error);
    ASSERT_TRUE(v) << c.body << ": " << error;
    EXPECT_EQ(*v, c.expected) << c.body;
  }
  // A bare value without <plist> and without the DOCTYPE is accepted too.
  auto bare = parsePlist("<dict><key>k</key><true/></dict>");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["k"], PlistValue(true));
}

// Writing drops fractional seconds toward the earlier second: .75 is dropped, and -0.5 becomes the
// last second before the epoch. Out-of-range values are pinned to year 9999 at the top, and NaN
// gives the epoch.
TEST(PlistXml, DatesAreWrittenInUtcWholeSeconds) {
  EXPECT_EQ(formatPlistDate(PlistDate{1797170709.75}), "2026-12-13T14:05:09Z");
  EXPECT_EQ(formatPlistDate(PlistDate{-0.5}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatPlistDate(PlistDate{951782400.0}), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatPlistDate(PlistDate{-62135596800.0}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatPlistDate(PlistDate{1e300}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatPlistDate(PlistDate{std::nan("")}), "1970-01-01T00:00:00Z");
  // Steps of 12345678 whole seconds across about ±4e9, roughly 648 values. Every s is integral, so
  // formatting loses nothing and the parsed value must equal s exactly.
  for (double s = -4e9; s < 4e9; s += 12345678.0) {
    auto back = parsePlistDate(formatPlistDate(PlistDate{s}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->secondsSince1970, s);
  }
}

// Values every reading of a property list refuses.
const char* const kMalformedBodies[] = {
    "",
    "<integer>12x</integer>",
    "<integer></integer>",
    "<integer>18446744073709551616</integer>",
    "<integer>-9223372036854775809</integer>",
    "<real>1,5</real>",
    "<real>abc</real>",
    "<real>--1</real>",
    "<true>yes</true>",
    "<date>2026-13-01T00:00:00Z</date>",
    "<date>2026-02-30T00:00:00Z</date>",
    "<date>2026-01-01T25:00:00Z</date>",
    "<date>yesterday</date>",
    "<data>#$%</data>",
    "<data>QQ=A</data>",
    "<data>Q</data>",
    "<dict><string>no key</string></dict>",
    "<dict><key>k</key></dict>",
    "<dict>text<key>k</key><true/></dict>",
    "<array><key>k</key></array>",
    "<array><string>a</string>",
    "<string><b/></string>",
    "<unknown/>",
    "<string>a</string><string>b</string>",
};

// Each body is refused with a non-empty error. The list covers trailing junk, integers one past
// either limit, comma decimals, impossible calendar fields, bad base64 padding or length, broken
// key/value pairing, stray text, an unclosed array, markup inside a string, unknown elements and
// two root values.
TEST(PlistXml, RefusesMalformedInput) {
  for (const char* body : kMalformedBodies) {
    std::string error;
    EXPECT_FALSE(parsePlist(plistText(std::string(body) + "\n"), &error)) << body;
    EXPECT_FALSE(error.empty()) << body;
  }
  // Whole documents are also refused: empty or non-XML input, binary-plist bytes, mismatched tags,
  // any DOCTYPE entity declaration (internal or external), undefined entities, and content after
  // the root.
  const char* documents[] = {
      "",
      "not xml",
      "bplist00\x01\x02",
      "<plist><dict></plist>",
      "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\">]><plist><string>&a;</string></plist>",
      "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string></plist>",
      "<plist><string>&undefined;</string></plist>",
      "<plist><string>a</string></plist><extra/>",
  };
  for (const char* doc : documents) {
    std::string error;
    EXPECT_FALSE(parsePlist(doc, &error)) << doc;
    EXPECT_FALSE(error.empty()) << doc;
  }
}

TEST(PlistXml, BoundsNestingDepth) {
  // Builds depth opening tags followed by the same number of closing tags, so the document is
  // well-formed at any depth.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s = "<plist>";
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s + "</plist>";
  };
  EXPECT_TRUE(parsePlist(nested(kPlistMaxDepth, "<array>", "</array>")));
  std::string error;
  // One level past kPlistMaxDepth fails, with an error that mentions "deeper".
  EXPECT_FALSE(parsePlist(nested(kPlistMaxDepth + 1, "<array>", "</array>"), &error));
  EXPECT_NE(error.find("deeper"), std::string::npos) << error;
  // 200000 levels must also be refused rather than crash, both for nested arrays and for
  // dictionaries nesting through their values.
  EXPECT_FALSE(parsePlist(nested(200000, "<array>", "</array>")));
  EXPECT_FALSE(parsePlist(nested(200000, "<dict><key>k</key>", "</dict>")));
}

TEST(PlistXml, StringsKeepEverythingXmlCanCarry) {
  // Contains everything that needs escaping, including "]]>". It is used as both key and value, so
  // key escaping is checked too.
  const std::string text = "tab\tnewline\ncarriage\r\nquote\" apostrophe' <>& ]]> é";
  auto back = parsePlist(writePlist(PlistValue(PlistDictionary{{text, text}})));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[text], PlistValue(text));
  // Control characters XML cannot carry are left out rather than making the file unreadable.
  auto stripped = parsePlist(writePlist(PlistValue(std::string("a\x01" "b\x00" "c", 5))));
  ASSERT_TRUE(stripped);
  EXPECT_EQ(*stripped, PlistValue("abc"));
}

TEST(PlistXml, Base64MatchesTheStandardVectors) {
  // Standard base64 vectors covering zero, one and two padding characters and the unpadded case,
  // checked in both directions.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    const std::string p = plain;
    EXPECT_EQ(base64Encode(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), p);
  }
}

TEST(PlistXml, FileRoundTripWithMode) {
  const std::string dir = testsupport::makeTempDir("plist");
  const std::string path = dir + "/settings.plist";
  std::string error;
  // The mode argument sets the file's permission bits; masking st_mode with 07777 keeps only those
  // bits.
  ASSERT_TRUE(writePlistFile(path, sample(), &error, 0600)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = readPlistFile(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, sample());
  // A missing path and a directory are both refused by the reader.
  EXPECT_FALSE(readPlistFile(dir + "/missing.plist", &error));
  EXPECT_FALSE(readPlistFile(dir, &error));  // a folder
}

// A list written item by item is the same file, byte for byte, as the whole array written at once
// (long lists are stored that way, and read back by the whole-file reader and by older versions).
// Lists to write and read item by item: empty, short, of every kind, long.
static std::vector<PlistArray> listCases() {
  // 20000 small dictionaries make a long list, so item-by-item writing and reading run over many
  // items.
  PlistArray many;
  for (int i = 0; i < 20000; ++i) many.push_back(PlistDictionary{{"UUID", std::to_string(i)}, {"Bytes", PlistData{{1, 2}}}});
  // Four cases: empty, a single sample, one item of several kinds including an empty array, and
  // the long list.
  return {{}, {sample()}, {sample(), PlistArray{}, "text", PlistData{{9, 8, 7}}}, many};
}

TEST(PlistXml, ArrayWrittenItemByItemIsTheSameFile) {
  const std::string dir = testsupport::makeTempDir("plist");
  const std::vector<PlistArray> cases = listCases();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::string whole = dir + "/whole.plist", pieces = dir + "/pieces.plist";
    std::string error;
    ASSERT_TRUE(writePlistFile(whole, PlistValue(cases[c]), &error, 0600)) << error;
    // writePlistArrayFile calls the given function with an add callback, and each add call writes
    // one item, in call order.
    ASSERT_TRUE(writePlistArrayFile(
        pieces, [&](const auto& add) { for (const auto& item : cases[c]) add(item); }, &error, 0600))
        << error;
    // The pieces file must match the whole-array file byte for byte, and it must get the same 0600
    // mode.
    EXPECT_EQ(fileText(pieces), fileText(whole)) << "case " << c;
    struct stat st {};
    ASSERT_EQ(::stat(pieces.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Refused where the file cannot be made; nothing is left behind.
  std::string error;
  // The parent folder does not exist, so the file cannot be created and the call must fail with an
  // error.
  EXPECT_FALSE(writePlistArrayFile(dir + "/missing/list.plist", [](const auto& add) { add(PlistValue(1)); }, &error));
  EXPECT_FALSE(error.empty());
}

static XmlReader::Source sourceOf(const std::string& text, std::size_t& offset) {
  // Copies up to size bytes from text starting at offset, then advances offset, and returns 0 once
  // the text is used up. text and offset are captured by reference, so both must outlive the
  // source. The error argument is never set.
  return [&text, &offset](char* buffer, std::size_t size, std::string*) {
    const std::size_t n = std::min(size, text.size() - offset);
    std::memcpy(buffer, text.data() + offset, n);
    offset += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

// An array read item by item gives the items the whole reading gives, in order; what the whole
// reading refuses, it refuses too.
TEST(PlistXml, ArrayItemsReadOneAtATimeAreTheWholeArray) {
  const std::string dir = testsupport::makeTempDir("plist");
  const std::vector<PlistArray> cases = listCases();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::string path = dir + "/list.plist";
    ASSERT_TRUE(writePlistFile(path, PlistValue(cases[c]), nullptr, 0600));
    PlistArray read;
    std::string error;
    // Each item arrives as an rvalue and is moved into read, so read must end up equal to the
    // whole array.
    EXPECT_TRUE(readPlistArrayFileItems(path, [&read](PlistValue&& item) { read.push_back(std::move(item)); }, &error))
        << error;
    EXPECT_EQ(read, cases[c]) << "case " << c;
  }
  // Counts as refused only when the reading fails and also sets an error.
  const auto refused = [](const std::string& text) {
    std::size_t offset = 0;
    std::string error;
    const bool read = readPlistArrayItems(sourceOf(text, offset), [](PlistValue&&) {}, &error);
    return !read && !error.empty();
  };
  // A root value that is not an array must be refused.
  EXPECT_TRUE(refused(plistText("<dict/>"))) << "not a list";
  for (const char* body : kMalformedBodies) {
    // The bad body comes after a valid first item, so the reader has already delivered an item
    // when it meets the fault. It must still refuse exactly when parsePlist does.
    const std::string doc = plistText("<array><string>first</string>" + std::string(body) + "</array>");
    EXPECT_EQ(refused(doc), !parsePlist(doc)) << body;
  }
  // A missing file returns false.
  EXPECT_FALSE(readPlistArrayFileItems(dir + "/missing.plist", [](PlistValue&&) {}));
}

// A dictionary read in two steps (its small values, then the large ones it left out) gives what
// the whole reading gives, in the same key order; the first step refuses what the whole reading
// refuses, wherever it lies.
TEST(PlistXml, ADictionaryReadInTwoStepsIsTheWholeDictionary) {
  PlistArray list;
  // 2000 items put List and Nested well over the 16 KiB bound used below, while the 5000-character
  // Text stays under it.
  for (int i = 0; i < 2000; ++i) list.push_back(PlistDictionary{{"UUID", std::to_string(i)}, {"In", PlistValue(i * 1.5)}});
  PlistDictionary values{{"Small", PlistValue(true)},
                         {"List", PlistValue(list)},
                         {"Nested", PlistValue(PlistDictionary{{"Inner", PlistValue(list)}, {"k", PlistValue(1)}})},
                         {"Text", PlistValue(std::string(5000, 'x'))},
                         {"Last", PlistValue("end")}};
  const std::string text = writePlist(PlistValue(values));
  std::size_t offset = 0;
  std::vector<std::string> later;
  std::string error;
  const auto all = [](std::string_view) { return true; };
  // First step: every key qualifies, but any value larger than 16 * 1024 is left null and its key
  // is appended to later. Keys keep their order, with null placeholders for the left-out values.
  auto first = readPlistDictionarySelectively(sourceOf(text, offset), all, 16 * 1024, later, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(later, (std::vector<std::string>{"List", "Nested"}));
  EXPECT_EQ(first->keys(), values.keys());
  EXPECT_TRUE((*first)["List"].isNull());
  EXPECT_EQ((*first)["Text"], values["Text"]);
  offset = 0;
  std::vector<std::string> notBuilt;
  const auto wanted = [&later](std::string_view key) { return std::find(later.begin(), later.end(), key) != later.end(); };
  // Second step: only the keys in later are built, with no size bound. Every other key is reported
  // in notBuilt, in document order.
  auto second = readPlistDictionarySelectively(sourceOf(text, offset), wanted, SIZE_MAX, notBuilt, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(notBuilt, (std::vector<std::string>{"Small", "Text", "Last"}));
  // Filling each placeholder from the second result must rebuild the original dictionary in full.
  for (const auto& key : later) first->set(key, (*second)[key]);
  EXPECT_EQ(*first, values);

  // Faults inside a value not built, wherever they lie in it: past the first step's bound (it
  // builds the list no more), deep inside an item, and in an entry left out from its start.
  std::string items;
  // 300 copies of a 19-character item come to 5700 bytes, well past the bound of 16 used below.
  for (int i = 0; i < 300; ++i) items += "<string>ok</string>";
  const std::function<bool(std::string_view)> notTheList = [](std::string_view key) { return key != "List"; };
  const std::function<bool(std::string_view)> every = all;
  // Each placement puts a body inside or as the value of List, and build chooses which keys are
  // built. build is a reference, so every and notTheList must outlive placements.
  struct Placement {
    const char* where;
    std::string before, after;
    const std::function<bool(std::string_view)>& build;
  };
  const Placement placements[] = {
      {"past the bound", "<array>" + items, "</array>", every},
      {"deep in an item past the bound",
       "<array>" + items + "<dict><key>k</key><array><dict><key>x</key><integer>1</integer></dict>", "</array></dict></array>",
       every},
      {"in an entry not built", "<array><dict><key>k</key><array>", "</array></dict></array>", notTheList},
      {"as the entry not built", "", "", notTheList},
  };
  for (const Placement& p : placements) {
    for (const char* body : kMalformedBodies) {
      const std::string bad =
          plistText("<dict><key>Small</key><true/><key>List</key>" + p.before + body + p.after + "</dict>");
      offset = 0;
      // Whether or not the value is being built, refusal must match parsePlist wherever the fault
      // lies.
      EXPECT_EQ(!readPlistDictionarySelectively(sourceOf(bad, offset), p.build, 16, later, &error), !parsePlist(bad))
          << p.where << ": " << body;
    }
    // The same layout with a valid value in place of the bad body.
    const std::string good = plistText("<dict><key>Small</key><true/><key>List</key>" + p.before +
                                       "<dict><key>k</key><date>2026-01-01T00:00:00Z</date></dict>" + p.after +
                                       "<key>Last</key><string>end</string></dict>");
    offset = 0;
    const auto read = readPlistDictionarySelectively(sourceOf(good, offset), p.build, 16, later, &error);
    ASSERT_TRUE(read) << p.where << ": " << error;
    // In the first two placements List goes over the bound of 16; in the last two build excludes
    // it. Either way, List alone is left for later, and the reading goes on to Last.
    EXPECT_EQ(later, (std::vector<std::string>{"List"})) << p.where;
    EXPECT_EQ((*read)["Last"], PlistValue("end")) << p.where;
  }
  offset = 0;
  // A root value that is not a dictionary is refused.
  EXPECT_FALSE(readPlistDictionarySelectively(sourceOf(plistText("<array/>"), offset), all, 16, later, &error));
}

// Damaged files (bytes flipped, cut short, pieces repeated) give a value or an error, never a
// crash or a hang.
TEST(PlistXml, DamagedInputIsRefusedOrReadNeverCrashes) {
  const std::string good = writePlist(sample());
  // Fixed seed, so every run damages the input the same way. The low 8 bits of this power-of-two
  // linear congruential generator cycle quickly, so they are dropped.
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    // Three kinds of damage in turn: four random bytes overwritten, the text cut to a random
    // length, or a chunk of at most 63 bytes copied to a random position.
    switch (round % 3) {
      case 0:
        for (int k = 0; k < 4; ++k) text[next() % text.size()] = static_cast<char>(next());
        break;
      case 1:
        text.resize(next() % text.size());
        break;
      default: {
        const std::size_t at = next() % text.size();
        // Clipped so the chunk stays inside the text.
        const std::size_t length = std::min<std::size_t>(next() % 64, text.size() - at);
        text.insert(next() % text.size(), text.substr(at, length));
      }
    }
    std::string error;
    if (!parsePlist(text, &error)) {
      ++refused;
      EXPECT_FALSE(error.empty());
    }
  }
  // More than a third of the 3000 damaged inputs must be refused, so most damage is detected
  // rather than read as a value.
  EXPECT_GT(refused, 1000);
}
