/*
 * Gives the whole test process one private home folder. isolateHome() creates it once under the
 * system temp folder, points HOME and the XDG variables at folders inside it, and registers
 * removeHome() to delete it at exit. testHome() reports the path, and a non-empty gHome marks that
 * the setup has already run.
 */
#include "support/test_home.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {
namespace {
std::string gHome;

// Errors from remove_all land in ec and are dropped, so a folder that is only partly removed does
// not throw while the process exits.
void removeHome() {
  if (!gHome.empty() && !std::getenv("LUMAPHORE_KEEP_TEST_HOME")) {
    std::error_code ec;
    std::filesystem::remove_all(gHome, ec);
  }
}
}  // namespace

void isolateHome() {
  // A second call returns here, so the folders are made and the exit handler is registered only
  // once.
  if (!gHome.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "lumaphore-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, which is why the writable buffer of pattern is passed;
  // if the folder cannot be made, the run ends.
  if (!mkdtemp(pattern.data())) std::abort();
  gHome = pattern;
  const auto sub = [](const char* name) {
    auto p = std::filesystem::path(gHome) / name;
    std::filesystem::create_directories(p);
    return p.string();
  };
  setenv("HOME", gHome.c_str(), 1);
  setenv("XDG_CONFIG_HOME", sub(".config").c_str(), 1);
  setenv("XDG_DATA_HOME", sub(".local/share").c_str(), 1);
  setenv("XDG_STATE_HOME", sub(".local/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", sub(".cache").c_str(), 1);
  const std::string runtime = sub("runtime");
  // The runtime folder's mode is replaced by owner_all, so only its owner can read, write or enter
  // it.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // An XDG_RUNTIME_DIR that is already set is kept; the created folder is used only when none is
  // set.
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Keep user-dirs lookups inside the test home.
  setenv("XDG_VIDEOS_DIR", sub("Videos").c_str(), 1);
  // An overwrite flag of 0 keeps a value that the environment already gives, so offscreen is only
  // the default.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Test programs do not sit beside the build's resources link: they read the source tree's.
  setenv("LUMAPHORE_RESOURCES_DIR", LUMAPHORE_SOURCE_DIR "/resources", 0);
  std::atexit(removeHome);
}

const std::string& testHome() { return gHome; }

}  // namespace testsupport
