// The old preferences file is copied to the current name only when the current one is missing,
// and a copy that cannot be made is reported without ending the launch.
#include "recorder/app/lumaphore_application.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/log_sink.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using app::LumaphoreApplication;

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LogCatcher : platform::LogSink {
  void write(std::string_view message, bool problem) override {
    lines.push_back((problem ? "!" : "") + std::string(message));
  }
  std::vector<std::string> lines;
};

}  // namespace

TEST(PreferencesMigration, CopiesOnlyWhenTheCurrentFileIsMissing) {
  const std::string dir = testsupport::makeTempDir("prefs");
  const std::string oldFile = dir + "/com.VLT.Lumaphore2.plist";
  const std::string newFile = dir + "/com.quorvanmedia.Lumaphore2.plist";
  // Nothing to copy.
  EXPECT_FALSE(LumaphoreApplication::migratePreferences(dir, "Lumaphore 2"));
  std::ofstream(oldFile) << "old settings";
  // The blank of the executable's name is removed; the copy is private to the user.
  EXPECT_TRUE(LumaphoreApplication::migratePreferences(dir, "Lumaphore 2"));
  EXPECT_EQ(read(newFile), "old settings");
  struct stat st{};
  ASSERT_EQ(::stat(newFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(newFile + ".migrating"));
  // Both present: nothing is copied.
  std::ofstream(newFile) << "current settings";
  EXPECT_FALSE(LumaphoreApplication::migratePreferences(dir, "Lumaphore2"));
  EXPECT_EQ(read(newFile), "current settings");
}

TEST(PreferencesMigration, FailedCopyIsLoggedAndLaunchGoesOn) {
  const std::string dir = testsupport::makeTempDir("prefs");
  // The old "file" is a folder: nothing can be copied from it.
  fs::create_directories(dir + "/com.VLT.Lumaphore1.plist");
  EXPECT_FALSE(LumaphoreApplication::migratePreferences(dir, "Lumaphore1"));
  // A copy that cannot be written (root reads every file, so the target is made unusable: a
  // folder where the temporary copy goes).
  const std::string dir2 = testsupport::makeTempDir("prefs");
  auto log = std::make_shared<LogCatcher>();
  platform::setLogSink(log);
  std::ofstream(dir2 + "/com.VLT.Lumaphore1.plist") << "x";
  fs::create_directories(dir2 + "/com.quorvanmedia.Lumaphore1.plist.migrating/inside");
  EXPECT_FALSE(LumaphoreApplication::migratePreferences(dir2, "Lumaphore1"));
  platform::setLogSink(nullptr);
  EXPECT_FALSE(fs::exists(dir2 + "/com.quorvanmedia.Lumaphore1.plist"));
  ASSERT_FALSE(log->lines.empty());
  EXPECT_EQ(log->lines.back().rfind("!The old preferences could not be copied", 0), 0u) << log->lines.back();
}
