/*
 * Resolves the user's folders from XDG environment variables, then
 * $XDG_CONFIG_HOME/user-dirs.dirs, then the home folder. userPath maps Mac-style "~/" paths onto
 * those folders through a prefix table. The folder getters are called on each lookup, so they read
 * the environment every time. userPath creates a mapped folder when it is missing. The remaining
 * functions check path strings and resolve folders through std::filesystem so that paths named
 * from outside can be compared.
 */
#include "platform/foundation/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // XDG: a relative value is invalid and must be ignored.
  if (v && v[0] == '/') return v;
  return fallback;
}

void ensureFolder(const std::string& folder, fs::perms perms) {
  std::error_code ec;
  // An existing folder is left alone, so its mode is never changed. Only the last folder created
  // gets perms; parent folders are created with the default mode.
  if (fs::is_directory(folder, ec)) return;
  fs::create_directories(folder, ec);
  if (!ec) fs::permissions(folder, perms, ec);
}

// Reads XDG_<name>_DIR from $XDG_CONFIG_HOME/user-dirs.dirs: lines like
// XDG_VIDEOS_DIR="$HOME/Videos" (only "$HOME/…" and absolute paths are valid there).
std::optional<std::string> userDirsEntry(std::string_view name, const std::string& home) {
  const std::string file = envOr("XDG_CONFIG_HOME", home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    // This is a starts-with test. The first line that starts with the key decides: if its value is
    // not absolute after expansion, the result is nullopt and later lines are not read.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For example, with home /home/u, "$HOME/Videos" becomes /home/u/Videos.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string defaultUserFolder(std::string_view name) {
  if (name == "VIDEOS") return "Videos";
  if (name == "PICTURES") return "Pictures";
  if (name == "DESKTOP") return "Desktop";
  if (name == "DOCUMENTS") return "Documents";
  if (name == "MUSIC") return "Music";
  if (name == "DOWNLOAD") return "Downloads";
  // Any other name is used as the folder name under home.
  return std::string(name);
}

struct Mapping {
  std::string_view macFolder;  // below "~/"
  std::string (*folder)();
  fs::perms perms;
};

std::string configHome() { return envOr("XDG_CONFIG_HOME", homeFolder() + "/.config"); }
std::string stateHome() { return envOr("XDG_STATE_HOME", homeFolder() + "/.local/state"); }
std::string dataHome() { return envOr("XDG_DATA_HOME", homeFolder() + "/.local/share"); }
std::string cacheHome() { return envOr("XDG_CACHE_HOME", homeFolder() + "/.cache"); }
std::string videos() { return xdgUserFolder("VIDEOS"); }
std::string pictures() { return xdgUserFolder("PICTURES"); }
std::string desktop() { return xdgUserFolder("DESKTOP"); }
std::string documents() { return xdgUserFolder("DOCUMENTS"); }
std::string trash() { return dataHome() + "/Trash/files"; }

constexpr fs::perms kFolderPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

// userPath takes the first entry whose folder matches at a component boundary. .Trash gets
// owner_all only, that is 0700, while every other entry gets 0755.
const Mapping kMappings[] = {
    {"Library/Preferences", configHome, kFolderPerms},
    {"Library/Logs", stateHome, kFolderPerms},
    {"Library/Application Support", dataHome, kFolderPerms},
    {"Library/Caches", cacheHome, kFolderPerms},
    {"Movies", videos, kFolderPerms},
    {"Pictures", pictures, kFolderPerms},
    {"Desktop", desktop, kFolderPerms},
    {"Documents", documents, kFolderPerms},
    {".Trash", trash, fs::perms::owner_all},
};

}  // namespace

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  // Falls back to the password database when HOME is unset or relative, and to "/" as a last
  // resort.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string xdgUserFolder(std::string_view name) {
  const std::string home = homeFolder();
  const std::string var = "XDG_" + std::string(name) + "_DIR";
  // The order is: the environment variable, then user-dirs.dirs, then home plus the default folder
  // name.
  if (const char* v = std::getenv(var.c_str()); v && v[0] == '/') return v;
  if (auto entry = userDirsEntry(name, home)) return *entry;
  return home + "/" + defaultUserFolder(name);
}

std::string userPath(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);  // "~user" is not ours to expand
  std::string_view rest = path.substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (const auto& m : kMappings) {
    if (rest.substr(0, m.macFolder.size()) != m.macFolder) continue;
    const std::string_view tail = rest.substr(m.macFolder.size());
    // "~/Movies/x" gives the videos folder plus "/x", while "~/Movies2" falls through to
    // $HOME/Movies2.
    if (!tail.empty() && tail.front() != '/') continue;  // "~/Movies2" is not "~/Movies"
    const std::string folder = m.folder();
    ensureFolder(folder, m.perms);
    return folder + std::string(tail);
  }
  std::string home = homeFolder();
  if (rest.empty()) return home;
  // This avoids a double slash when home is "/".
  if (home.back() != '/') home += '/';
  return home + std::string(rest);
}

bool isOnePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isAbsolutePathWithoutParentSteps(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Only ".." is rejected. Empty components from "//" and "." components pass, and so does a
    // name like "..b". For example, "/a/../b" is false.
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> canonicalFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // canonical fails for a path that does not exist, and the directory test rejects regular files.
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical.string();
}

bool isCanonicalAbsoluteFolder(const std::string& path) {
  const auto canonical = canonicalFolder(path);
  // The strings must match exactly, so a trailing slash or a path through a link gives false.
  return canonical && *canonical == path;
}

std::string comparableFolderPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  // weakly_canonical resolves the part that exists. On error the path is only normalised
  // lexically.
  fs::path result = fs::weakly_canonical(p, ec);
  if (ec) result = p.lexically_normal();
  std::string s = result.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace platform
