#pragma once
// Per-user folders. Paths that begin with "~" name the user's folders the way the Mac lays them
// out; userPath maps them to their XDG places on this system:
//   ~/Library/Preferences          -> $XDG_CONFIG_HOME   (~/.config)
//   ~/Library/Logs                 -> $XDG_STATE_HOME    (~/.local/state)
//   ~/Library/Application Support  -> $XDG_DATA_HOME     (~/.local/share)
//   ~/Library/Caches               -> $XDG_CACHE_HOME    (~/.cache)
//   ~/Movies, ~/Pictures, ~/Desktop, ~/Documents -> the XDG videos, pictures, desktop and
//                                     documents folders ($XDG_VIDEOS_DIR or user-dirs.dirs)
//   ~/.Trash                       -> $XDG_DATA_HOME/Trash/files (the freedesktop trash)
// Any other "~/x" becomes $HOME/x. A mapped folder is created (0755, or 0700 for the trash)
// when a path inside it is first asked for.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The user's home folder ($HOME, else the password database).
std::string homeFolder();

// Expands "~" and "~/…" with the mapping above; other paths are returned unchanged.
std::string userPath(std::string_view path);

// The XDG folder for one of the user-dirs names ("VIDEOS", "PICTURES", "DESKTOP", "DOCUMENTS").
std::string xdgUserFolder(std::string_view name);

// True for a name that is exactly one path component: not empty, no "/", no NUL, not "." or "..".
bool isOnePathComponent(std::string_view name);

// True when path is absolute, has no NUL and no ".." component: the form a folder or file named
// from outside must have.
bool isAbsolutePathWithoutParentSteps(std::string_view path);

// The absolute, canonical form of an existing folder (symbolic links resolved, "." and ".."
// removed), or nullopt when path is not absolute or not an existing folder.
std::optional<std::string> canonicalFolder(const std::string& path);

// True when path is absolute, names an existing folder and is already in canonical form.
bool isCanonicalAbsoluteFolder(const std::string& path);

// The folder's identity for comparisons: its canonical form when it exists, else the absolute
// path with "." and ".." removed lexically and existing leading folders resolved; relative
// paths are taken from the current folder.
std::string comparableFolderPath(const std::string& path);

}  // namespace platform
