// The checks every door applies to a take's values: destination folders (system trees after links,
// "/" itself, missing folders now and when stored earlier), the destination bound, one kind per
// destination and recording names as the record road takes them.
#include "recorder/capture/values/take_checks.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace capture;

namespace {

// The table catches prefix traps. "/etcetera" and "/runner" begin with the text of a system tree
// but are not inside one, so the match must be on whole path components. "/run/media" and what
// lies under it are exempt from "/run", while "/run/user/0" is not. "/" and "//" both count as
// system. "/libx32/none" counts even though it need not exist.
TEST(TakeChecks, SystemTreesAreKnownByTheirResolvedPath) {
  const struct {
    std::string path;
    bool system;
  } cases[] = {
      {"/etc", true},           {"/etc/ssh", true},     {"/etcetera", false},       {"/proc/self", true},
      {"/sys/kernel", true},    {"/dev/shm", true},     {"/boot", true},            {"/usr/local/share", true},
      {"/bin", true},           {"/sbin", true},        {"/lib", true},             {"/lib64", true},
      {"/libx32/none", true},   {"/var/tmp", true},     {"/run", true},             {"/run/user/0", true},
      {"/run/media", false},    {"/run/media/usb", false}, {"/runner", false},      {"/home/op/Movies", false},
      {"/srv/takes", false},    {"/media/disk", false}, {"/mnt/raid", false},       {"/", true},
      {"//", true},
  };
  // Streaming the path names the failing row in the failure message.
  for (const auto& c : cases) EXPECT_EQ(isInSystemTree(c.path), c.system) << c.path;
}

// The scratch home holds a usable folder, a plain file, a link into /etc and a link to the usable
// folder; a real folder is also made under /var/tmp. Each path is then judged three ways: the
// present-state verdict, the refusal text, and the lenient MayBeMissing form applied to values
// stored earlier.
TEST(TakeChecks, DestinationFolders) {
  const std::string home = testsupport::makeTempDir("checks");
  const std::string usable = home + "/takes";
  std::filesystem::create_directory(usable);
  std::ofstream(home + "/file.mov") << "x";
  std::filesystem::create_directory_symlink("/etc", home + "/looks-harmless");
  std::filesystem::create_directory_symlink(usable, home + "/link-to-takes");
  // mkdtemp rewrites the six X characters in place, so it needs a writable array rather than a
  // string literal; the folder it makes is removed with rmdir after the loop.
  char underVarTmp[] = "/var/tmp/lmchecks-XXXXXX";
  ASSERT_TRUE(::mkdtemp(underVarTmp));
  const struct {
    std::string folder;
    FolderCheck now;
    bool storedEarlierKept;  // with FolderPresence::MayBeMissing
  } cases[] = {
      {usable, FolderCheck::Usable, true},
      {home + "/link-to-takes", FolderCheck::Usable, true},  // a link to a usable folder is that folder
      {"/", FolderCheck::Refused, false},
      {"/etc", FolderCheck::Refused, false},
      {"/var/tmp", FolderCheck::Refused, false},
      {underVarTmp, FolderCheck::Refused, false},
      {home + "/looks-harmless", FolderCheck::Refused, false},
      {usable + "/../takes", FolderCheck::Refused, false},
      {".", FolderCheck::Refused, false},
      {home + "/missing", FolderCheck::Nonexistent, true},  // a volume not mounted for now
      {"/etc/missing", FolderCheck::Nonexistent, false},
      {"", FolderCheck::Nonexistent, false},
      {home + "/file.mov", FolderCheck::NotADirectory, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkDestinationFolder(c.folder), c.now) << c.folder;
    const auto refusal = destinationFolderRefusal(c.folder);
    // Every verdict other than Usable must produce a refusal, and its text must quote the folder
    // exactly as given, followed by "refused: ".
    EXPECT_EQ(refusal.has_value(), c.now != FolderCheck::Usable) << c.folder;
    if (refusal) EXPECT_NE(refusal->find("folder \"" + c.folder + "\" refused: "), std::string::npos) << *refusal;
    // Under MayBeMissing a nonexistent folder outside the system trees is kept, and so is a path
    // naming a file. An empty path, system trees, "." and a path through ".." stay refused.
    EXPECT_EQ(!destinationFolderRefusal(c.folder, FolderPresence::MayBeMissing), c.storedEarlierKept) << c.folder;
  }
  ::rmdir(underVarTmp);
}

// kMaxDestinations copies of one usable destination pass, and one more gives the exact message
// with the actual count. Shrinking to two and pointing the second at /etc shows that a single bad
// entry refuses the whole list. MayBeMissing does not relax the system-folder rule.
TEST(TakeChecks, DestinationListsHoldAtMost32UsableFolders) {
  const std::string folder = testsupport::makeTempDir("list");
  RecordingDestination d;
  d.setFolderPath(folder);
  std::vector<RecordingDestination> list(kMaxDestinations, d);
  EXPECT_FALSE(destinationListRefusal(list));
  list.push_back(d);
  EXPECT_EQ(destinationListRefusal(list), "33 destinations; a take has at most 32");
  list.resize(2);
  list[1].setFolderPath("/etc");
  EXPECT_TRUE(destinationListRefusal(list));
  EXPECT_TRUE(destinationListRefusal(list, FolderPresence::MayBeMissing)) << "never a system folder";
  // The shared form the settings hold.
  std::vector<std::shared_ptr<RecordingDestination>> shared;
  // The count in the message is the list's real size, 40 here, not the bound plus one.
  for (int i = 0; i < 40; ++i) shared.push_back(std::make_shared<RecordingDestination>(d));
  EXPECT_EQ(destinationListRefusal(shared), "40 destinations; a take has at most 32");
  // Cutting back to exactly 32 shared entries passes, so the bound is inclusive in this form too.
  shared.resize(32);
  EXPECT_FALSE(destinationListRefusal(shared));
}

// Each case string holds one flag per kind, in the order of the keys array, with '1' meaning set.
// No kind or one kind passes. Two or more give a refusal naming the count and the kinds in that
// fixed order.
TEST(TakeChecks, ADestinationHasOneKind) {
  const std::string folder = testsupport::makeTempDir("kinds");
  struct Case {
    const char* kinds;  // high res, high-res reference, proxy, proxy reference
    const char* refusal;
  };
  const Case cases[] = {
      {"0000", nullptr},
      {"1000", nullptr},
      {"0001", nullptr},
      {"1010", "it has 2 kinds (high resolution, proxy)"},
      {"1110", "it has 3 kinds (high resolution, high-resolution reference, proxy)"},
      {"0101", "it has 2 kinds (high-resolution reference, proxy reference)"},
      {"1111", "it has 4 kinds (high resolution, high-resolution reference, proxy, proxy reference)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds);
    platform::PlistDictionary fields{{"folderPath", folder}};
    const char* keys[] = {"highRes", "highResReference", "proxy", "proxyReference"};
    // The flags go into the dictionary before the destination is built, so the constructor reads
    // all four from it.
    for (int i = 0; i < 4; ++i) fields.set(keys[i], c.kinds[i] == '1');
    const RecordingDestination d(fields);
    const auto refusal = destinationKindRefusal(d);
    if (!c.refusal) {
      // gtest builds the streamed message only when the expectation fails, which is exactly when
      // refusal holds a value.
      EXPECT_FALSE(refusal) << *refusal;
      EXPECT_FALSE(destinationListRefusal(std::vector<RecordingDestination>{d}));
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    // The list check every door calls refuses it too.
    RecordingDestination first;
    first.setFolderPath(folder);
    // The bad destination sits second, behind a valid one. This shows the list check reaches later
    // entries and returns the same text as the kind check.
    EXPECT_EQ(destinationListRefusal(std::vector<RecordingDestination>{first, d}), refusal);
  }
}

TEST(TakeChecks, RecordingNamesAsTheRecordRoadTakesThem) {
  // A rule like the recorder's: no ":", "/", "\" or ".", at most 120 characters.
  const RecordingNameRule rule = [](const std::string& name) {
    // The cases show that one trailing ".mov" is taken off before the rule runs. "Take.mov" and
    // 120 n's plus ".mov" (124 characters) pass. "My.Take.mov" keeps a ".". ".mov" leaves an empty
    // stem, and "Take." keeps its dot.
    return !name.empty() && name.size() <= 120 && name.find_first_of(":/\\.") == std::string::npos;
  };
  const struct {
    std::string typed;
    bool refused;
  } cases[] = {
      {"Evening News", false}, {"Take.mov", false},   {"My.Take.mov", true}, {"News 12/14", true},
      {"a:b", true},           {"", true},            {".mov", true},        {"Take.", true},
      {std::string(120, 'n'), false},                 {std::string(121, 'n'), true},
      {std::string(120, 'n') + ".mov", false},
  };
  for (const auto& c : cases) EXPECT_EQ(recordingNameRefusal(c.typed, rule).has_value(), c.refused) << c.typed;
  // The refusal quotes the name as typed, slash included.
  EXPECT_EQ(recordingNameRefusal("News 12/14", rule), "the recording name \"News 12/14\" is invalid");
  // Without a rule only an empty name is refused.
  EXPECT_TRUE(recordingNameRefusal("", nullptr));
  EXPECT_FALSE(recordingNameRefusal("a/b", nullptr));
}

// Titles are checked as bytes. C0 controls (\x01, newline, tab), DEL and the two-byte UTF-8 NEL
// are refused. UTF-8 text such as the en dash and the no-break space passes. A title of exactly
// kMaxMovieTitleBytes bytes passes.
TEST(TakeChecks, MovieTitlesWithoutControlCharactersWithinTheBound) {
  const struct {
    std::string title;
    bool refused;
  } cases[] = {
      {"Evening News", false},          {"", false},           {"Café – 12:00", false}, {"a\x01b", true},
      {"a\nb", true},                   {"a\tb", true},        {"a\x7f", true},         {"a\xc2\x85" "b", true},  // NEL
      {"\xc2\xa0", false},              // no-break space
      {std::string(kMaxMovieTitleBytes, 't'), false}, {std::string(kMaxMovieTitleBytes + 1, 't'), true},
      {std::string(100000, 't'), true},
  };
  // substr(0, 20) keeps the long cases from flooding the failure output.
  for (const auto& c : cases) EXPECT_EQ(movieTitleRefusal(c.title).has_value(), c.refused) << c.title.substr(0, 20);
}

}  // namespace
