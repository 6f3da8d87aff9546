// Folders named through a system tree: as written, or through any link on the way, even where the
// path resolves to an ordinary folder (/proc/self/cwd resolves to the working folder).
#include "recorder/capture/values/checked_folder.h"
#include "recorder/capture/values/take_checks.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace capture;

namespace {

TEST(CheckedFolder, FoldersWrittenOrLinkedThroughASystemTreeAreRefused) {
  const std::string dir = testsupport::makeTempDir("through");
  std::filesystem::create_directory(dir + "/plain");
  const auto link = [&](const std::string& name, const std::string& to) {
    EXPECT_EQ(::symlink(to.c_str(), (dir + "/" + name).c_str()), 0) << name;
    return dir + "/" + name;
  };
  const std::string upToRoot = "../../../../../../../../../../..";
  const struct {
    std::string path;
    bool through;
  } cases[] = {
      {"/proc/self/cwd", true},
      {"/proc/self/cwd/", true},
      {"/proc/1/root/tmp", true},
      {"//proc/self/cwd", true},
      {"/tmp/../proc/self/cwd", true},
      {link("cwd", "/proc/self/cwd"), true},
      {link("relative", upToRoot + "/proc/self/cwd"), true},
      {link("via-link", dir + "/cwd") + "/", true},
      {link("loop-a", dir + "/loop-b"), true},
      {link("loop-b", dir + "/loop-a"), true},
      {dir + "/plain", false},
      {link("to-plain", dir + "/plain"), false},
      {link("to-media", "/run/media"), false},
      {"/run/media/usb", false},
      {dir + "/missing/folder", false},
      {"relative/folder", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passesThroughSystemTree(c.path), c.through) << c.path;
    // The folder rule of every door.
    if (c.through) {
      EXPECT_TRUE(isInSystemTree(c.path)) << c.path;
    }
  }
  EXPECT_TRUE(destinationFolderRefusal("/proc/self/cwd").has_value());
  EXPECT_FALSE(destinationFolderRefusal(dir + "/plain").has_value());
  EXPECT_EQ(CheckedFolder::open("/proc/self/cwd"), nullptr);
}

}  // namespace
