#include "platform/foundation/user_defaults.h"
#include "common/captured_log.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);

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
