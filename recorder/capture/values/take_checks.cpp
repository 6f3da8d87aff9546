#include "recorder/capture/values/take_checks.h"

#include "recorder/capture/values/recording_name.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace capture {

FolderCheck checkFolder(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return FolderCheck::Nonexistent;
  if (!S_ISDIR(info.st_mode)) return FolderCheck::NotADirectory;
  // Creating a file in a folder needs write and search permission.
  if (::access(path.c_str(), W_OK | X_OK) != 0) return FolderCheck::NotWritable;
  return FolderCheck::Usable;
}

bool isInSystemTree(const std::string& path) {
  std::string resolved = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  const std::string_view p = resolved;
  if (p.find_first_not_of('/') == std::string_view::npos) return true;  // "/" itself
  const auto within = [p](std::string_view tree) {
    return p.substr(0, tree.size()) == tree && (p.size() == tree.size() || p[tree.size()] == '/');
  };
  for (std::string_view tree : {"/etc", "/proc", "/sys", "/dev", "/boot", "/usr", "/bin", "/sbin", "/var"})
    if (within(tree)) return true;
  // /lib, /lib32, /lib64, /libx32 and the like.
  if (p.substr(0, 4) == "/lib") return true;
  return within("/run") && !within("/run/media");
}

FolderCheck checkDestinationFolder(const std::string& path) {
  const FolderCheck check = checkFolder(path);
  if (check != FolderCheck::Usable) return check;
  if (!platform::isAbsolutePathWithoutParentSteps(path) || isInSystemTree(path)) return FolderCheck::Refused;
  return FolderCheck::Usable;
}

std::optional<std::string> destinationFolderRefusal(const std::string& folder, FolderPresence presence) {
  const char* why = nullptr;
  FolderCheck check = checkDestinationFolder(folder);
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
  return fmt::format("folder \"{}\" refused: {}", platform::escapeControlCharacters(folder), why);
}

namespace {

std::optional<std::string> listRefusal(std::size_t count, const std::vector<const std::string*>& folders,
                                       FolderPresence presence) {
  if (count > kMaxDestinations) return fmt::format("{} destinations; a take has at most {}", count, kMaxDestinations);
  for (const std::string* folder : folders)
    if (auto refusal = destinationFolderRefusal(*folder, presence)) return refusal;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> destinationListRefusal(const std::vector<RecordingDestination>& destinations,
                                                  FolderPresence presence) {
  std::vector<const std::string*> folders;
  for (const auto& d : destinations) folders.push_back(&d.folderPath());
  return listRefusal(destinations.size(), folders, presence);
}

std::optional<std::string> destinationListRefusal(const std::vector<std::shared_ptr<RecordingDestination>>& destinations,
                                                  FolderPresence presence) {
  std::vector<const std::string*> folders;
  for (const auto& d : destinations)
    if (d) folders.push_back(&d->folderPath());
  return listRefusal(destinations.size(), folders, presence);
}

std::optional<std::string> recordingNameRefusal(const std::string& typedName, const RecordingNameRule& rule) {
  const std::string name = withoutPathExtension(typedName);
  if (name.empty() || (rule && !rule(name)))
    return fmt::format("the recording name \"{}\" is invalid", platform::escapeControlCharacters(typedName));
  return std::nullopt;
}

}  // namespace capture
