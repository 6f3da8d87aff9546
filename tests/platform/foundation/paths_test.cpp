/*
 * Checks how userPath rewrites home paths in the Library, Movies and similar style onto XDG
 * folders. Each folder is taken from its environment variable, then from the user-dirs file, then
 * from the XDG default under HOME, and is created on first use. The file also checks the
 * single-component name test and the three canonical-folder helpers against a real tree holding a
 * directory link. EnvGuard limits environment changes to one test's scope.
 */
#include "platform/foundation/paths.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The old value is remembered before the change so the destructor can put it back.
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  // Every remembered name is set again, or unset where it had no value.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable is kept as nullopt, distinct from one set to empty text.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(Paths, MapsTheMacUserFoldersToXdg) {
  const std::string root = testsupport::makeTempDir("xdg");
  EnvGuard env;
  env.set("HOME", root + "/home");
  env.set("XDG_CONFIG_HOME", root + "/config");
  env.set("XDG_STATE_HOME", root + "/state");
  env.set("XDG_DATA_HOME", root + "/data");
  env.set("XDG_CACHE_HOME", root + "/cache");
  env.set("XDG_VIDEOS_DIR", root + "/videos");
  env.set("XDG_PICTURES_DIR", root + "/pictures");
  env.set("XDG_DESKTOP_DIR", root + "/desktop");
  env.set("XDG_DOCUMENTS_DIR", root + "/documents");

  struct Case { const char* in; std::string out; };
  // Only the listed prefixes are mapped, each matched as a whole component, so "~/Movies2" and
  // "~/Library/Other" stay under HOME. "~other", absolute, relative and empty text come back
  // unchanged. ~/.Trash maps to Trash/files in the data folder, and a trailing slash is kept
  // except after "~".
  const Case cases[] = {
      {"~", root + "/home"},
      {"~/", root + "/home"},
      {"~/Library/Preferences/com.quorvanmedia.Lumaphore1.plist", root + "/config/com.quorvanmedia.Lumaphore1.plist"},
      {"~/Library/Logs/Quorvan/Lumaphore 2", root + "/state/Quorvan/Lumaphore 2"},
      {"~/Library/Application Support/Lumaphore", root + "/data/Lumaphore"},
      {"~/Library/Caches", root + "/cache"},
      {"~/Movies", root + "/videos"},
      {"~/Movies/Takes", root + "/videos/Takes"},
      {"~/Pictures", root + "/pictures"},
      {"~/Desktop/a.xml", root + "/desktop/a.xml"},
      {"~/Documents/", root + "/documents/"},
      {"~/.Trash", root + "/data/Trash/files"},
      {"~/Movies2", root + "/home/Movies2"},
      {"~/Library/Other", root + "/home/Library/Other"},
      {"~other/Movies", "~other/Movies"},
      {"/absolute/~/path", "/absolute/~/path"},
      {"relative", "relative"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(userPath(c.in), c.out) << c.in;
  // Mapped folders are created when first asked for; the rest of the path is not.
  EXPECT_TRUE(fs::is_directory(root + "/config"));
  EXPECT_TRUE(fs::is_directory(root + "/videos"));
  EXPECT_TRUE(fs::is_directory(root + "/data/Trash/files"));
  EXPECT_FALSE(fs::exists(root + "/videos/Takes"));
  EXPECT_FALSE(fs::exists(root + "/state/Quorvan"));
  EXPECT_FALSE(fs::exists(root + "/home/Library/Other"));
}

TEST(Paths, FallsBackToTheXdgDefaultsAndUserDirsFile) {
  const std::string root = testsupport::makeTempDir("xdg");
  EnvGuard env;
  env.set("HOME", root);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_VIDEOS_DIR", "XDG_PICTURES_DIR", "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR"})
    env.unset(name);
  // With every XDG variable unset, each folder falls back to its default under HOME; Movies maps
  // to Videos.
  EXPECT_EQ(userPath("~/Library/Preferences/x.plist"), root + "/.config/x.plist");
  EXPECT_EQ(userPath("~/Library/Logs"), root + "/.local/state");
  EXPECT_EQ(userPath("~/Library/Application Support"), root + "/.local/share");
  EXPECT_EQ(userPath("~/Library/Caches"), root + "/.cache");
  EXPECT_EQ(userPath("~/Movies"), root + "/Videos");
  EXPECT_EQ(userPath("~/Pictures"), root + "/Pictures");

  // The user-dirs file in the default config folder supplies the media folders, with $HOME
  // expanded inside its quoted values.
  std::ofstream(root + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
                                                  << "XDG_PICTURES_DIR=\"/srv/pictures\"\n";
  // ~/Movies was resolved before the file existed, yet the file's value now applies.
  EXPECT_EQ(userPath("~/Movies/x.mov"), root + "/Filme/x.mov");
  // xdgUserFolder takes the name without its XDG_ and _DIR parts.
  EXPECT_EQ(xdgUserFolder("PICTURES"), "/srv/pictures");

  // A relative XDG value is invalid and ignored.
  env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(userPath("~/Library/Preferences"), root + "/.config");
}

TEST(Paths, OnePathComponent) {
  // Names made only of dots pass unless they are "." or ".."; empty text, any slash and an
  // embedded NUL fail.
  for (const char* good : {"Take 1.mov", "a", "...", ".hidden", "名前"}) EXPECT_TRUE(isOnePathComponent(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "/", "dir/"}) EXPECT_FALSE(isOnePathComponent(bad)) << bad;
  EXPECT_FALSE(isOnePathComponent(std::string("a\0b", 3)));
}

TEST(Paths, CanonicalFolders) {
  // The root is canonical so the expected strings compare equal to fully resolved results.
  const std::string root = fs::canonical(testsupport::makeTempDir("canon")).string();
  fs::create_directories(root + "/real/sub");
  fs::create_directory_symlink(root + "/real", root + "/link");
  std::ofstream(root + "/file") << "x";

  // canonicalFolder resolves links, "." and ".." and drops a trailing slash; it gives nullopt for
  // relative text, a missing path or a file.
  EXPECT_EQ(canonicalFolder(root + "/link/sub/"), root + "/real/sub");
  EXPECT_EQ(canonicalFolder(root + "/real/sub/../sub/."), root + "/real/sub");
  EXPECT_EQ(canonicalFolder("relative"), std::nullopt);
  EXPECT_EQ(canonicalFolder(root + "/missing"), std::nullopt);
  EXPECT_EQ(canonicalFolder(root + "/file"), std::nullopt);

  // Only text already equal to its own canonical form passes, so a link, a trailing slash or a
  // missing folder fails.
  EXPECT_TRUE(isCanonicalAbsoluteFolder(root + "/real"));
  EXPECT_FALSE(isCanonicalAbsoluteFolder(root + "/link"));
  EXPECT_FALSE(isCanonicalAbsoluteFolder(root + "/real/"));
  EXPECT_FALSE(isCanonicalAbsoluteFolder(root + "/missing"));

  // Unlike canonicalFolder, this also takes folders that do not exist: "link/new/" gives real/new
  // and "missing/.." is collapsed.
  EXPECT_EQ(comparableFolderPath(root + "/link/sub"), root + "/real/sub");
  EXPECT_EQ(comparableFolderPath(root + "/link/missing/../sub/"), root + "/real/sub");
  EXPECT_EQ(comparableFolderPath(root + "/link/new/"), root + "/real/new");
  const std::string cwd = fs::current_path().string();
  // Relative text is resolved from the current directory, which is restored right after.
  fs::current_path(root);
  EXPECT_EQ(comparableFolderPath("link/./sub"), root + "/real/sub");
  fs::current_path(cwd);
}
