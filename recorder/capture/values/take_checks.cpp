/*
 * Shared checks for a take's values, used by every door that takes them. Folder tests use stat and
 * access; the system-tree test runs on the link-resolved path; a destination's kinds are counted;
 * and list checks run the folder and kind checks over each destination in order. Title and name
 * checks complete the set. Each refusal function returns a readable reason or nothing. The first
 * failing test decides the reason, so a list with several faults reports only the first one met.
 */
#include "recorder/capture/values/take_checks.h"

#include "recorder/capture/values/checked_folder.h"
#include "recorder/capture/values/recording_name.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace capture {

// The tests run in a fixed order: missing or empty path, then not a directory, then not writable.
// Because stat follows symbolic links, a link to a folder counts as a folder.
FolderCheck checkFolder(const std::string& path) {
  struct stat info {};
  // An empty path is refused before stat is ever called.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return FolderCheck::Nonexistent;
  if (!S_ISDIR(info.st_mode)) return FolderCheck::NotADirectory;
  // Creating a file in a folder needs write and search permission.
  if (::access(path.c_str(), W_OK | X_OK) != 0) return FolderCheck::NotWritable;
  return FolderCheck::Usable;
}

bool isInSystemTree(const std::string& path) {
  std::string resolved = path;
  // With a null buffer, realpath allocates the resolved path, which is released with free. When it
  // fails (for example the folder is missing), the path is tested as written.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  // The resolved form is tested by prefix and the written form by passesThroughSystemTree; either
  // one alone is enough to refuse.
  return isSystemTreePath(resolved) || passesThroughSystemTree(path);
}

bool isSystemTreePath(std::string_view p) {
  // A path made only of slashes counts as the root. So does an empty path, since find_first_not_of
  // then finds nothing.
  if (p.find_first_not_of('/') == std::string_view::npos) return true;  // "/" itself
  // A tree matches only at a component boundary: "/usr" matches "/usr" and "/usr/lib" but not
  // "/usrlocal".
  const auto within = [p](std::string_view tree) {
    return p.substr(0, tree.size()) == tree && (p.size() == tree.size() || p[tree.size()] == '/');
  };
  for (std::string_view tree : {"/etc", "/proc", "/sys", "/dev", "/boot", "/usr", "/bin", "/sbin", "/var"})
    if (within(tree)) return true;
  // /lib, /lib32, /lib64, /libx32 and the like.
  if (p.substr(0, 4) == "/lib") return true;
  // Everything under /run is refused except /run/media and below it. "/run/media/disk" passes,
  // while "/run/user" and "/run/mediax" are refused.
  return within("/run") && !within("/run/media");
}

// The existence tests come first, so a missing folder reports Nonexistent rather than Refused.
// Only a usable folder is then tested for an absolute path and the system trees.
FolderCheck checkDestinationFolder(const std::string& path) {
  const FolderCheck check = checkFolder(path);
  if (check != FolderCheck::Usable) return check;
  if (!platform::isAbsolutePathWithoutParentSteps(path) || isInSystemTree(path)) return FolderCheck::Refused;
  return FolderCheck::Usable;
}

std::optional<std::string> destinationFolderRefusal(const std::string& folder, FolderPresence presence) {
  const char* why = nullptr;
  FolderCheck check = checkDestinationFolder(folder);
  // With MayBeMissing, a folder that is missing, not a folder or not writable is judged on its
  // path alone. An absolute path without ".." outside the system trees gives Usable; anything else
  // gives Refused. A Refused result from the full check stays Refused.
  if (presence == FolderPresence::MayBeMissing && check != FolderCheck::Usable && check != FolderCheck::Refused)
    check = platform::isAbsolutePathWithoutParentSteps(folder) && !isInSystemTree(folder) ? FolderCheck::Usable
                                                                                         : FolderCheck::Refused;
  switch (check) {
    case FolderCheck::Usable: return std::nullopt;
    case FolderCheck::Nonexistent: why = "it does not exist"; break;
    case FolderCheck::NotADirectory: why = "it is not a folder"; break;
    case FolderCheck::NotWritable: why = "it is not writable"; break;
    case FolderCheck::Refused: why = "it is a system folder, or not an absolute path without \"..\""; break;
  }
  // The folder is escaped so control characters in it never reach the log or the reply raw.
  return fmt::format("folder \"{}\" refused: {}", platform::escapeControlCharacters(folder), why);
}

std::optional<std::string> destinationKindRefusal(const RecordingDestination& destination) {
  // The engine makes one file per destination: of a destination of several kinds only one would
  // be written, under a name made for another.
  std::string kinds;
  // Counts the kinds set and joins their names; high resolution plus proxy gives count 2 and "high
  // resolution, proxy".
  int count = 0;
  for (const auto& [on, name] : {std::pair{destination.isHighRes(), "high resolution"},
                                 std::pair{destination.isHighResReference(), "high-resolution reference"},
                                 std::pair{destination.isProxy(), "proxy"},
                                 std::pair{destination.isProxyReference(), "proxy reference"}})
    if (on) {
      kinds += (count++ > 0 ? ", " : "") + std::string(name);
    }
  // Zero kinds passes as well as one.
  if (count <= 1) return std::nullopt;
  return fmt::format("destination \"{}\" refused: it has {} kinds ({}); a destination has one, each kind its own "
                     "destination",
                     platform::escapeControlCharacters(destination.folderPath()), count, kinds);
}

namespace {

// The count is the full list size, passed separately, so null entries dropped from the pointer
// list still count toward the limit. Each destination is checked folder first, then kinds, and
// checking stops at the first refusal.
std::optional<std::string> listRefusal(std::size_t count, const std::vector<const RecordingDestination*>& destinations,
                                       FolderPresence presence) {
  // For example, 33 destinations gives "33 destinations; a take has at most 32".
  if (count > kMaxDestinations) return fmt::format("{} destinations; a take has at most {}", count, kMaxDestinations);
  for (const RecordingDestination* destination : destinations) {
    if (auto refusal = destinationFolderRefusal(destination->folderPath(), presence)) return refusal;
    if (auto refusal = destinationKindRefusal(*destination)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> destinationListRefusal(const std::vector<RecordingDestination>& destinations,
                                                  FolderPresence presence) {
  std::vector<const RecordingDestination*> list;
  for (const auto& d : destinations) list.push_back(&d);
  return listRefusal(destinations.size(), list, presence);
}

std::optional<std::string> destinationListRefusal(const std::vector<std::shared_ptr<RecordingDestination>>& destinations,
                                                  FolderPresence presence) {
  std::vector<const RecordingDestination*> list;
  // Null pointers are skipped for the folder and kind checks but still counted by size.
  for (const auto& d : destinations)
    if (d) list.push_back(d.get());
  return listRefusal(destinations.size(), list, presence);
}

std::optional<std::string> movieTitleRefusal(const std::string& title) {
  // The length is counted in bytes, not characters.
  if (title.size() > kMaxMovieTitleBytes)
    return fmt::format("a title of {} bytes; a movie title has at most {}", title.size(), kMaxMovieTitleBytes);
  for (std::size_t i = 0; i < title.size(); ++i) {
    const auto c = static_cast<unsigned char>(title[i]);
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(title[i + 1]) >= 0x80;
    // Below 0x20 covers tab, newline and carriage return as well.
    if (c < 0x20 || c == 0x7F || c1) return std::string("a movie title may not hold control characters");
  }
  return std::nullopt;
}

std::optional<std::string> recordingNameRefusal(const std::string& typedName, const RecordingNameRule& rule) {
  // The extension is stripped first, so a typed "Take 1.mov" is judged as "Take 1".
  const std::string name = withoutPathExtension(typedName);
  // An empty std::function rule skips the rule. The message quotes the name as typed, not the
  // stripped one.
  if (name.empty() || (rule && !rule(name)))
    return fmt::format("the recording name \"{}\" is invalid", platform::escapeControlCharacters(typedName));
  return std::nullopt;
}

}  // namespace capture
