/*
 * Tests RecordingDestination, a value that records which of four kinds of movie a destination
 * receives (high res, high-res reference, proxy, proxy reference), along with a folder and an
 * optional file path. The tests cover the defaults, reading from a plist dictionary and writing
 * back to one, reading from and writing to an XML element, and key-value access. They also check
 * how the kind setters and copy() interact. The free function sameFolder is tested against real
 * directories and links, because it compares resolved paths rather than spellings.
 */
#include "recorder/capture/values/recording_destination.h"

#include "platform/foundation/paths.h"
#include "recorder/capture/four_char_code.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace capture;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

// Gathers the four kind flags so that a single EXPECT_EQ compares all of them; the defaulted ==
// compares the fields in the order they are declared.
struct Kinds {
  bool highRes, highResReference, proxy, proxyReference;
  bool operator==(const Kinds&) const = default;
};

// Reads the four predicates in the same order as the Kinds fields, so the brace lists in the tests
// read highRes, highResReference, proxy, proxyReference.
Kinds kinds(const RecordingDestination& d) {
  return {d.isHighRes(), d.isHighResReference(), d.isProxy(), d.isProxyReference()};
}

// Prints the flags as four digits, with no separators and no boolalpha. For example, proxy alone
// prints "0010", so a failure message shows which flag differs.
std::ostream& operator<<(std::ostream& os, const Kinds& k) {
  return os << k.highRes << k.highResReference << k.proxy << k.proxyReference;
}

}  // namespace

TEST(RecordingDestination, DefaultIsHighResolutionInTheMovieFolder) {
  RecordingDestination d;
  EXPECT_EQ(kinds(d), (Kinds{true, false, false, false}));
  EXPECT_EQ(d.folderPath(), platform::userPath("~/Movies"));
  EXPECT_EQ(d.folderPath(), RecordingDestination::defaultMovieDestination());
  EXPECT_FALSE(d.path());
  // Without a path the dictionary leaves out the "path" key, and the remaining keys keep this
  // fixed order.
  EXPECT_EQ(d.dictionary().keys(),
            (std::vector<std::string>{"highRes", "highResReference", "proxy", "proxyReference", "folderPath"}));
  EXPECT_TRUE(d.dictionary()["highRes"].isBoolean());
  EXPECT_EQ(RecordingDestination::appleEventCode(), fourCC("Dest"));
}

// Each flag is read on its own, so two kinds can both be true. A missing key reads as false, and
// non-boolean values are converted: 1 and "YES" read as true, while "0" and 0.0 read as false.
TEST(RecordingDestination, DictionaryConstructorTakesFlagsAsTheyAre) {
  struct Case { PlistDictionary dict; Kinds expected; };
  const Case cases[] = {
      {PlistDictionary{{"proxy", true}}, {false, false, true, false}},
      {PlistDictionary{{"highRes", true}, {"proxy", true}}, {true, false, true, false}},
      {PlistDictionary{}, {false, false, false, false}},
      {PlistDictionary{{"highResReference", 1}, {"proxyReference", "YES"}}, {false, true, false, true}},
      {PlistDictionary{{"highRes", "0"}, {"proxy", 0.0}}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    RecordingDestination d(c.dict);
    EXPECT_EQ(kinds(d), c.expected);
    // No case gives a folderPath, so every case falls back to the default movie folder.
    EXPECT_EQ(d.folderPath(), RecordingDestination::defaultMovieDestination());
  }
  RecordingDestination withPaths(PlistDictionary{{"folderPath", "/media/a"}, {"path", "/media/a/Take.mov"}});
  EXPECT_EQ(withPaths.folderPath(), "/media/a");
  EXPECT_EQ(withPaths.path(), "/media/a/Take.mov");
  // A folder that is not text gives the default folder.
  RecordingDestination bad(PlistDictionary{{"folderPath", 5}, {"path", PlistDictionary{}}});
  EXPECT_EQ(bad.folderPath(), RecordingDestination::defaultMovieDestination());
  // A path that is not text, here a dictionary, leaves the path absent.
  EXPECT_FALSE(bad.path());
}

// Once a path is set, "path" is added after "folderPath". Constructing from that dictionary gives
// back an object equal to the original.
TEST(RecordingDestination, DictionaryRoundTrip) {
  RecordingDestination d;
  d.setIsProxyReference(true);
  d.setFolderPath("/media/proxies");
  d.setPath("/media/proxies/Take 2.ref");
  const auto dict = d.dictionary();
  EXPECT_EQ(dict.keys(), (std::vector<std::string>{"highRes", "highResReference", "proxy", "proxyReference",
                                                   "folderPath", "path"}));
  EXPECT_EQ(RecordingDestination(dict), d);
}

// The bool setters behave differently for true and false. Setting a kind to true clears the other
// three. Setting it to false clears only that kind, which can leave no kind set at all.
TEST(RecordingDestination, KindSettersKeepExactlyOneKind) {
  RecordingDestination d;
  d.setIsProxy(true);
  EXPECT_EQ(kinds(d), (Kinds{false, false, true, false}));
  d.setIsHighResReference(true);
  EXPECT_EQ(kinds(d), (Kinds{false, true, false, false}));
  d.setIsHighResReference(false);  // NO clears only this kind
  EXPECT_EQ(kinds(d), (Kinds{false, false, false, false}));

  // The PlistValue setters write only their own flag, so the default highRes stays on next to
  // proxy. Later, 0 reads as false and turns highRes off.
  RecordingDestination v;
  v.setIsProxyValue(PlistValue(true));  // the number-valued form clears nothing
  EXPECT_EQ(kinds(v), (Kinds{true, false, true, false}));
  EXPECT_EQ(v.isProxyValue(), PlistValue(true));
  v.setIsHighResValue(PlistValue(0));
  EXPECT_EQ(kinds(v), (Kinds{false, false, true, false}));
}

// The source has both highRes and proxy set. The copy keeps only proxy, which shows the proxy
// setter runs after, and clears, the high-res one. Folder and path are copied unchanged.
TEST(RecordingDestination, CopyGoesThroughTheKindSetters) {
  RecordingDestination both(PlistDictionary{{"highRes", true}, {"proxy", true}, {"folderPath", "/x"}, {"path", "/x/a.mov"}});
  const RecordingDestination c = both.copy();
  EXPECT_EQ(kinds(c), (Kinds{false, false, true, false}));
  EXPECT_EQ(c.folderPath(), "/x");
  EXPECT_EQ(c.path(), "/x/a.mov");
  RecordingDestination none(PlistDictionary{});
  // Copying a destination with no kind set still gives no kind, because the false-valued setters
  // clear nothing else.
  EXPECT_EQ(kinds(none.copy()), (Kinds{false, false, false, false}));
}

// The XML children come in a different order from the dictionary keys: folderPath, proxy, highRes,
// proxyReference, highResReference. Flags are written as "0" or "1".
TEST(RecordingDestination, XmlElementChildrenInTheirOrder) {
  RecordingDestination d;
  d.setIsProxyReference(true);
  // The element text keeps "&" and "<" as they are; the check against expected[] compares the raw
  // text.
  d.setFolderPath("/media/R&D <1>");
  const auto e = d.xmlElement();
  EXPECT_EQ(e.name, "destination");
  ASSERT_EQ(e.children.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {
      {"folderPath", "/media/R&D <1>"}, {"proxy", "0"}, {"highRes", "0"}, {"proxyReference", "1"},
      {"highResReference", "0"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(e.children[i].name, expected[i].first);
    EXPECT_EQ(e.children[i].text, expected[i].second);
  }
  EXPECT_EQ(RecordingDestination::fromXmlElement(e), d);
}

// A child that is present sets its flag, and any text other than "1" sets it off. Unknown children
// are ignored. An element with no children equals the default, so flags without a child keep their
// default values.
TEST(RecordingDestination, ReadFromAScheduleElement) {
  platform::XmlElement e("destination");
  e.add("folderPath", "/media/a");
  e.add("proxy", "1");
  e.add("highRes", "2");  // only 1 turns a kind on
  e.add("unknown", "1");
  auto d = RecordingDestination::fromXmlElement(e);
  EXPECT_EQ(kinds(d), (Kinds{false, false, true, false}));
  EXPECT_EQ(d.folderPath(), "/media/a");
  // Without children: the default destination.
  EXPECT_EQ(RecordingDestination::fromXmlElement(platform::XmlElement("destination")), RecordingDestination());
}

// The "isProxyValue" key goes through the PlistValue setter, so the default highRes stays true.
// Unknown keys are dropped on set and read back as null.
TEST(RecordingDestination, KeyValueAccessIgnoresUnknownKeys) {
  RecordingDestination d;
  d.setValueForKey("isProxyValue", PlistValue(true));
  d.setValueForKey("folderPath", PlistValue("/media/b"));
  d.setValueForKey("noSuchKey", PlistValue(true));
  EXPECT_EQ(d.valueForKey("isProxyValue"), PlistValue(true));
  EXPECT_EQ(d.valueForKey("isHighResValue"), PlistValue(true));
  EXPECT_EQ(d.valueForKey("folderPath"), PlistValue("/media/b"));
  EXPECT_TRUE(d.valueForKey("path").isNull());
  EXPECT_TRUE(d.valueForKey("noSuchKey").isNull());
  EXPECT_TRUE(d.objectForKey("folderPath").isNull());
}

TEST(RecordingDestination, SameFolderComparesCanonicalForms) {
  namespace fs = std::filesystem;
  // Canonicalising the temp root first means the root itself contains no link. Each comparison
  // then differs only in the part the test builds.
  const std::string root = fs::canonical(testsupport::makeTempDir("dest")).string();
  fs::create_directories(root + "/media/takes");
  fs::create_directory_symlink(root + "/media", root + "/link");
  EXPECT_TRUE(sameFolder(root + "/media/takes", root + "/media/takes/"));
  EXPECT_TRUE(sameFolder(root + "/media/takes", root + "/link/takes"));
  EXPECT_TRUE(sameFolder(root + "/media/takes", root + "/media/./other/../takes"));
  // The folder "media/new" does not exist yet, but the link in front of it is still resolved, so
  // both spellings match.
  EXPECT_TRUE(sameFolder(root + "/media/new", root + "/link/new"));  // not created yet
  EXPECT_FALSE(sameFolder(root + "/media/takes", root + "/media"));
  // A leading tilde is expanded before comparing.
  EXPECT_TRUE(sameFolder("~/Movies", RecordingDestination::defaultMovieDestination()));
  const auto cwd = fs::current_path();
  // A relative folder is resolved against the process's current directory. The directory is
  // restored afterwards, and because EXPECT does not abort the test, the restore is always
  // reached.
  fs::current_path(root + "/media");
  EXPECT_TRUE(sameFolder("takes", root + "/media/takes"));
  fs::current_path(cwd);
}
