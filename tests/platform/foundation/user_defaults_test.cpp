#include "platform/foundation/user_defaults.h"
#include "common/captured_log.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>
#include <fstream>
#include <sys/stat.h>
#include <mutex>
#include <thread>

using namespace platform;

namespace {

std::string freshPath() { return testsupport::makeTempDir("defaults") + "/com.example.Test.plist"; }

using CollectingSink = testsupport::CapturedLog;

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A hook of the defaults' worker set for the life of the object: LUMAPHORE_HOLD_SETTINGS_SAVE
// (background saves) or LUMAPHORE_HOLD_SETTINGS_READ (a large file's long values) wait until the
// file it names exists.
struct Held {
  Held(const char* hook, std::string file) : variable(hook), release(std::move(file)) {
    std::filesystem::remove(release);
    ::setenv(variable, release.c_str(), 1);
  }
  ~Held() {
    letGo();
    ::unsetenv(variable);
  }
  void letGo() const { std::ofstream(release) << ""; }
  const char* variable;
  std::string release;
};

}  // namespace

TEST(UserDefaults, DomainFileLivesInTheConfigFolder) {
  UserDefaults defaults("com.example.Domain");
  EXPECT_EQ(defaults.filePath(), std::string(std::getenv("XDG_CONFIG_HOME")) + "/com.example.Domain.plist");
  // A domain that is not one file name keeps its values in memory only.
  UserDefaults bad("../escape");
  EXPECT_EQ(bad.filePath(), "");
  bad.setBool("k", true);
  EXPECT_TRUE(bad.boolForKey("k"));
  EXPECT_FALSE(bad.synchronize());
  EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("XDG_CONFIG_HOME")) + "/../escape.plist"));
}

TEST(UserDefaults, StoredValuesOverrideRegisteredOnes) {
  const std::string path = freshPath();
  UserDefaults defaults("com.example.Test", path);
  defaults.registerDefaults(PlistDictionary{{"Delay", 15}, {"Extension", "ref"}, {"Report", true}});
  EXPECT_EQ(defaults.intForKey("Delay"), 15);
  EXPECT_EQ(defaults.stringForKey("Extension"), "ref");
  EXPECT_TRUE(defaults.boolForKey("Report"));
  EXPECT_FALSE(defaults.hasStoredValue("Delay"));
  EXPECT_FALSE(std::filesystem::exists(path));  // registered values are never written

  defaults.setInteger("Delay", 30);
  defaults.setBool("Report", false);
  EXPECT_EQ(defaults.intForKey("Delay"), 30);
  EXPECT_FALSE(defaults.boolForKey("Report"));
  // Registering again changes the fallback, not the stored value.
  defaults.registerDefaults(PlistDictionary{{"Delay", 99}, {"Extension", "alias"}});
  EXPECT_EQ(defaults.intForKey("Delay"), 30);
  EXPECT_EQ(defaults.stringForKey("Extension"), "alias");

  // Removing a stored value brings the registered one back.
  defaults.removeObject("Delay");
  EXPECT_EQ(defaults.intForKey("Delay"), 99);
  // Setting a null value removes too.
  defaults.setObject("Report", PlistValue());
  EXPECT_TRUE(defaults.boolForKey("Report"));

  const PlistDictionary all = defaults.dictionaryRepresentation();
  EXPECT_EQ(all["Delay"], PlistValue(99));
  EXPECT_TRUE(defaults.persistentDomain().empty());
}

TEST(UserDefaults, GettersApplyThePlatformConversions) {
  UserDefaults defaults("com.example.Test", freshPath());
  defaults.setObject("int", 42);
  defaults.setObject("real", 29.97);
  defaults.setObject("yes", true);
  defaults.setObject("text number", " 12.75xyz");
  defaults.setObject("text yes", "YES");
  defaults.setObject("text no", "no");
  defaults.setObject("array", PlistArray{1, 2});
  defaults.setObject("dict", PlistDictionary{{"a", 1}});
  defaults.setObject("data", PlistData{{1, 2}});

  struct Case { const char* key; std::int64_t i; double d; bool b; const char* s; };
  const Case cases[] = {
      {"int", 42, 42.0, true, "42"},
      {"real", 29, 29.97, true, "29.97"},
      {"yes", 1, 1.0, true, "1"},
      {"text number", 12, 12.75, true, " 12.75xyz"},
      {"text yes", 0, 0.0, true, "YES"},
      {"text no", 0, 0.0, false, "no"},
      {"array", 0, 0.0, false, ""},
      {"missing", 0, 0.0, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaults.integerForKey(c.key), c.i) << c.key;
    EXPECT_EQ(defaults.doubleForKey(c.key), c.d) << c.key;
    EXPECT_EQ(defaults.boolForKey(c.key), c.b) << c.key;
    EXPECT_EQ(defaults.stringForKey(c.key), c.s) << c.key;
  }
  EXPECT_EQ(defaults.arrayForKey("array"), (PlistArray{1, 2}));
  EXPECT_EQ(defaults.arrayForKey("dict"), std::nullopt);
  EXPECT_EQ(defaults.dictionaryForKey("dict"), (PlistDictionary{{"a", 1}}));
  EXPECT_EQ(defaults.dictionaryForKey("text yes"), std::nullopt);
  EXPECT_EQ(defaults.dataForKey("data"), (PlistData{{1, 2}}));
  EXPECT_TRUE(defaults.objectForKey("missing").isNull());
}

TEST(UserDefaults, ValuesAreSavedAtOncePrivatelyAndAtomically) {
  const std::string path = freshPath();
  {
    UserDefaults defaults("com.example.Test", path);
    defaults.setDouble("Duration", 3600.0);
    EXPECT_EQ(fileMode(path), 0600u);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    defaults.setString("Name", "Take");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // replaced by a rename, never rewritten in place
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_TRUE(defaults.synchronize());
    // No process end or synchronize is needed for the file to hold the values.
    auto onDisk = readPlistFile(path);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ((*onDisk)["Name"], PlistValue("Take"));
  }
  // The file and its last good copy, with the same bytes; no temporary file left behind.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"com.example.Test.plist", "com.example.Test.plist.last-good"}));
  EXPECT_EQ(readAll(path), readAll(path + ".last-good"));
  EXPECT_EQ(fileMode(path + ".last-good"), 0600u);

  UserDefaults again("com.example.Test", path);
  EXPECT_TRUE(again.objectForKey("Duration").isReal());
  EXPECT_EQ(again.doubleForKey("Duration"), 3600.0);
  EXPECT_EQ(again.stringForKey("Name"), "Take");
}

TEST(UserDefaults, ReloadSeesChangesMadeByAnotherWriter) {
  const std::string path = freshPath();
  UserDefaults a("com.example.Test", path);
  UserDefaults b("com.example.Test", path);
  a.setInteger("Port", 1026);
  EXPECT_EQ(b.integerForKey("Port"), 0);
  EXPECT_TRUE(b.reload());
  EXPECT_EQ(b.integerForKey("Port"), 1026);
}

TEST(UserDefaults, AnUnreadableFileIsKeptAside) {
  const std::string path = freshPath();
  std::ofstream(path) << "<plist><dict><key>broken";
  auto sink = std::make_shared<CollectingSink>();
  setLogSink(sink);
  UserDefaults defaults("com.example.Test", path);
  EXPECT_TRUE(defaults.persistentDomain().empty());
  defaults.setBool("Fresh", true);
  setLogSink(nullptr);
  EXPECT_TRUE(std::filesystem::exists(path + ".unreadable"));
  const auto logged = sink->entries();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_TRUE(logged[0].problem);
  EXPECT_NE(logged[0].text.find("Cannot read the settings"), std::string::npos);
  UserDefaults again("com.example.Test", path);
  EXPECT_TRUE(again.boolForKey("Fresh"));
}

// An older version kept its lists in the settings: the largest it took make a file of about
// 110 MB, which is read (and its lists moved on by their owners), never set aside as damaged.
TEST(UserDefaults, ASettingsFileHoldingTheLargestOldListsIsRead) {
  const std::string path = freshPath();
  PlistArray list(110, PlistValue(std::string(1024 * 1024, 'c')));
  PlistDictionary values;
  values.set("RequireTelnetAuthentication", PlistValue(true));
  values.set("batchCaptureArray", PlistValue(std::move(list)));
  ASSERT_TRUE(writePlistFile(path, PlistValue(std::move(values)), nullptr, 0600));
  ASSERT_GT(std::filesystem::file_size(path), 110u * 1024u * 1024u);
  UserDefaults defaults("com.example.Test", path);
  EXPECT_EQ(defaults.fileState().kind, UserDefaults::FileState::Kind::Read);
  EXPECT_TRUE(defaults.boolForKey("RequireTelnetAuthentication"));
  const auto stored = defaults.arrayForKey("batchCaptureArray");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 110u);
  EXPECT_FALSE(std::filesystem::exists(path + ".unreadable"));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// A settings file of the largest lists an older version kept in it, with settings before and after
// them: every item a dictionary of a clip, as the old batch list held them.
PlistDictionary largeSettings(int clips) {
  PlistArray list;
  for (int i = 0; i < clips; ++i)
    list.emplace_back(PlistDictionary{{"UUID", PlistValue("U" + std::to_string(i))},
                                      {"IN Point", PlistValue(3600.0 + i)},
                                      {"Recording Name", PlistValue("Clip " + std::to_string(i))},
                                      {"Device GUID", PlistValue(0)}});
  PlistDictionary values;
  values.set("RequireTelnetAuthentication", PlistValue(true));
  values.set("TelnetUser", PlistValue("operator"));
  values.set("batchCaptureArray", PlistValue(list));
  values.set("Recording Settings 1", PlistValue(PlistDictionary{{"Loop", PlistValue(false)}}));
  // Any key may hold a long value.
  values.set("Some Other List", PlistValue(PlistArray(list.begin(), list.begin() + clips / 2)));
  values.set("Last", PlistValue("after the lists"));
  return values;
}

// A large file gives its settings at once and its long values once they are read: a lookup of one
// waits for it (never a missing or partial list), and a change made meanwhile is written with them.
TEST(UserDefaults, ALargeFileGivesItsSettingsFirstAndItsLongValuesOnceRead) {
  const std::string path = freshPath();
  const PlistDictionary values = largeSettings(20000);
  ASSERT_TRUE(writePlistFile(path, PlistValue(values), nullptr, 0600));
  ASSERT_GT(std::filesystem::file_size(path), 2u * 1024u * 1024u);
  for (const auto saving : {UserDefaults::Saving::InBackground, UserDefaults::Saving::AtOnce}) {
    SCOPED_TRACE(saving == UserDefaults::Saving::AtOnce ? "saved at once" : "saved in the background");
    ASSERT_TRUE(writePlistFile(path, PlistValue(values), nullptr, 0600));
    std::filesystem::remove(path + ".last-good");
    const std::string original = readAll(path);
    const Held held("LUMAPHORE_HOLD_SETTINGS_READ", path + ".may-read");
    UserDefaults defaults("com.example.Test", path, saving);
    EXPECT_EQ(defaults.fileState().kind, UserDefaults::FileState::Kind::Read);
    EXPECT_TRUE(defaults.boolForKey("RequireTelnetAuthentication"));
    EXPECT_EQ(defaults.stringForKey("TelnetUser"), "operator");
    EXPECT_EQ(defaults.stringForKey("Last"), "after the lists");
    EXPECT_TRUE(defaults.dictionaryForKey("Recording Settings 1"));
    EXPECT_TRUE(defaults.hasStoredValue("batchCaptureArray"));
    defaults.setString("Changed", "while the lists were read");
    EXPECT_EQ(readAll(path), original) << "nothing is written before the long values are in";

    std::atomic<bool> answered = false;
    std::optional<PlistArray> list;
    std::thread reader([&] {
      list = defaults.arrayForKey("batchCaptureArray");
      answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered) << "the list is not answered before it is read";
    held.letGo();
    reader.join();
    ASSERT_TRUE(list);
    EXPECT_EQ(PlistValue(*list), *values.find("batchCaptureArray"));
    EXPECT_TRUE(defaults.flush());
    PlistDictionary expected = values;
    expected.set("Changed", PlistValue("while the lists were read"));
    EXPECT_EQ(defaults.persistentDomain(), expected);
    const auto written = readPlistFile(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, PlistValue(expected)) << "the change is written with the long values, in their places";
    EXPECT_EQ(readAll(path + ".last-good"), readAll(path));
  }
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// A large file is checked whole before any of it is taken: a fault deep in a long value makes it
// damaged as a small file's would be (so a damaged file never opens remote control), and the last
// good copy's values are taken.
TEST(UserDefaults, ALargeFileIsCheckedWholeBeforeAnyOfItIsTaken) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"a raw & in the last clip of a list",
       [](const std::string& good) {
         std::string edited = good;
         edited.replace(edited.rfind("Clip 9999"), 9, "Clip R&D");
         return edited;
       }},
      {"a bad integer in a list",
       [](const std::string& good) {
         std::string edited = good;
         edited.replace(edited.rfind("<integer>0</integer>"), 20, "<integer>zero</integer>");
         return edited;
       }},
      {"cut in half", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = freshPath();
    PlistDictionary values = largeSettings(10000);
    ASSERT_TRUE(writePlistFile(path, PlistValue(values), nullptr, 0600));
    { UserDefaults keep("com.example.Test", path); }  // makes the last good copy
    ASSERT_EQ(readAll(path + ".last-good"), readAll(path));
    writeAll(path, c.damage(readAll(path)));
    UserDefaults defaults("com.example.Test", path);
    const auto state = defaults.fileState();
    EXPECT_EQ(state.kind, UserDefaults::FileState::Kind::Damaged);
    EXPECT_TRUE(state.restoredFromCopy);
    EXPECT_TRUE(defaults.boolForKey("RequireTelnetAuthentication"));
    EXPECT_EQ(defaults.arrayForKey("batchCaptureArray")->size(), 10000u);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
}

TEST(UserDefaults, AFailedWriteIsRetriedBySynchronize) {
  const std::string dir = testsupport::makeTempDir("defaults");
  const std::string path = dir + "/sub/com.example.Test.plist";  // folder missing at first
  auto sink = std::make_shared<CollectingSink>();
  setLogSink(sink);
  UserDefaults defaults("com.example.Test", path);
  defaults.setBool("k", true);
  EXPECT_FALSE(defaults.synchronize());
  std::filesystem::create_directory(dir + "/sub");
  EXPECT_TRUE(defaults.synchronize());
  setLogSink(nullptr);
  const auto logged = sink->entries();
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged[0].problem);
  EXPECT_NE(logged[0].text.find("Cannot save the settings"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(UserDefaults, StandardInstanceIsSettable) {
  auto mine = std::make_shared<UserDefaults>("com.example.Standard", freshPath());
  UserDefaults::setStandard(mine);
  EXPECT_EQ(UserDefaults::standard().get(), mine.get());
  UserDefaults::standard()->setBool("Flag", true);
  EXPECT_TRUE(mine->boolForKey("Flag"));
  UserDefaults::setStandard(nullptr);
  // Without one set, the main bundle's domain is used.
  auto fallback = UserDefaults::standard();
  EXPECT_FALSE(fallback->domain().empty());
  EXPECT_NE(fallback.get(), mine.get());
}

TEST(UserDefaults, ConcurrentUseIsSafe) {
  const std::string path = freshPath();
  UserDefaults defaults("com.example.Test", path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        defaults.setInteger("key " + std::to_string(t), i);
        (void)defaults.integerForKey("key " + std::to_string((t + 1) % 4));
        (void)defaults.dictionaryRepresentation();
      }
    });
  for (auto& th : threads) th.join();
  UserDefaults again("com.example.Test", path);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(again.integerForKey("key " + std::to_string(t)), 14);
}

// A damaged file is set aside whole and the last good copy's values are taken. Damage that only a
// fault makes (the copy cut short, zero-filled after the cut) is told apart from an edit. NUL bytes
// after a whole file end its text for libxml2, as for xmllint: it reads as it was.
TEST(UserDefaults, ADamagedFileIsKeptAsideAndTheLastGoodCopyTaken) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    bool readable, fault;
  };
  const std::vector<Case> cases = {
      {"cut in half", [](const std::string& good) { return good.substr(0, good.size() / 2); }, false, true},
      {"emptied", [](const std::string&) { return std::string(); }, false, true},
      {"zero-filled after a cut",
       [](const std::string& good) { return good.substr(0, good.size() / 3) + std::string(good.size(), '\0'); },
       false, true},
      {"a raw & typed into a value",
       [](const std::string& good) {
         std::string edited = good;
         edited.replace(edited.find("operator"), 8, "R&D");
         return edited;
       },
       false, false},
      {"NUL bytes appended", [](const std::string& good) { return good + std::string(4096, '\0'); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = freshPath();
    {
      UserDefaults defaults("com.example.Test", path);
      defaults.setBool("RequireTelnetAuthentication", true);
      defaults.setString("TelnetUser", "operator");
    }
    const std::string good = readAll(path);
    const std::string damaged = c.damage(good);
    writeAll(path, damaged);
    auto sink = std::make_shared<CollectingSink>();
    setLogSink(sink);
    UserDefaults defaults("com.example.Test", path);
    setLogSink(nullptr);
    EXPECT_TRUE(defaults.boolForKey("RequireTelnetAuthentication"));
    EXPECT_EQ(defaults.stringForKey("TelnetUser"), "operator");
    const auto state = defaults.fileState();
    if (c.readable) {
      EXPECT_EQ(state.kind, UserDefaults::FileState::Kind::Read);
      continue;
    }
    EXPECT_EQ(state.kind, UserDefaults::FileState::Kind::Damaged);
    EXPECT_FALSE(state.problem.empty());
    EXPECT_EQ(state.keptAs, path + ".unreadable");
    EXPECT_EQ(readAll(path + ".unreadable"), damaged) << "the damaged file is kept as it was";
    EXPECT_TRUE(state.restoredFromCopy);
    EXPECT_EQ(state.damagedCopy, c.fault);
    EXPECT_NE(sink->text().find("Unreadable settings file kept as " + path + ".unreadable"), std::string::npos);
    // Written again from the copy.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(readAll(path), good);
  }
}

TEST(UserDefaults, ADamagedFileWithoutACopyStartsEmptyAndANameIsNeverReused) {
  const std::string path = freshPath();
  writeAll(path + ".unreadable", "an earlier damaged file");
  writeAll(path, "<plist><dict><key>broken");
  UserDefaults defaults("com.example.Test", path);
  const auto state = defaults.fileState();
  EXPECT_EQ(state.kind, UserDefaults::FileState::Kind::Damaged);
  EXPECT_FALSE(state.restoredFromCopy);
  EXPECT_FALSE(state.damagedCopy);
  EXPECT_TRUE(defaults.persistentDomain().empty());
  EXPECT_EQ(state.keptAs, path + ".unreadable-1");
  EXPECT_EQ(readAll(path + ".unreadable"), "an earlier damaged file");
}

// A file edited by hand between two runs (and read whole) becomes the last good copy.
TEST(UserDefaults, AFileReadWholeBecomesTheLastGoodCopy) {
  const std::string path = freshPath();
  { UserDefaults("com.example.Test", path).setString("TelnetUser", "operator"); }
  PlistDictionary edited;
  edited.set("TelnetUser", "editor");
  ASSERT_TRUE(writePlistFile(path, PlistValue(edited)));
  {
    UserDefaults defaults("com.example.Test", path);
    EXPECT_EQ(defaults.fileState().kind, UserDefaults::FileState::Kind::Read);
  }
  EXPECT_EQ(readAll(path + ".last-good"), readAll(path));
  writeAll(path, "");
  UserDefaults again("com.example.Test", path);
  EXPECT_TRUE(again.fileState().damagedCopy);
  EXPECT_EQ(again.stringForKey("TelnetUser"), "editor");
}

// Saved in the background: a change returns while its save waits, the saves are coalesced, and
// flush() waits for the file.
TEST(UserDefaults, BackgroundSavesNeverMakeTheCallerWait) {
  const std::string dir = testsupport::makeTempDir("defaults");
  const std::string path = dir + "/com.example.Test.plist";
  const Held held("LUMAPHORE_HOLD_SETTINGS_SAVE", dir + "/release");
  UserDefaults defaults("com.example.Test", path, UserDefaults::Saving::InBackground);
  for (int i = 0; i < 50; ++i) defaults.setInteger("Duration", i);
  defaults.setString("Name", "Take");
  EXPECT_TRUE(defaults.synchronize()) << "returns while the save waits";
  EXPECT_EQ(defaults.integerForKey("Duration"), 49);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing was written while the save was held";
  held.letGo();
  EXPECT_TRUE(defaults.flush());
  const auto onDisk = readPlistFile(path);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ((*onDisk)["Duration"], PlistValue(49LL));
  EXPECT_EQ((*onDisk)["Name"], PlistValue("Take"));
  EXPECT_EQ(readAll(path + ".last-good"), readAll(path));
  EXPECT_EQ(fileMode(path), 0600u);
}

// The changes of a background instance reach the file when it goes, and a hold of its writes
// (a list on its way out of the defaults) keeps them out of the file until it ends.
TEST(UserDefaults, BackgroundSavesRespectHoldsAndEndWithTheInstance) {
  const std::string path = freshPath();
  {
    UserDefaults defaults("com.example.Test", path, UserDefaults::Saving::InBackground);
    defaults.setString("List", "kept");
    ASSERT_TRUE(defaults.flush());
    defaults.holdWrites();
    defaults.setString("List", "moved");
    EXPECT_TRUE(defaults.flush());
    EXPECT_EQ((*readPlistFile(path))["List"], PlistValue("kept"));
    defaults.releaseWrites();
    ASSERT_TRUE(defaults.flush());
    EXPECT_EQ((*readPlistFile(path))["List"], PlistValue("moved"));
    defaults.setBool("Last", true);
  }
  EXPECT_EQ((*readPlistFile(path))["Last"], PlistValue(true));
}
