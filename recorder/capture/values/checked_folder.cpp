/*
 * Checks and opens destination folders, so that files are then created, opened, examined and
 * removed relative to a held directory descriptor rather than by path. open resolves the path,
 * refuses the system tree, and confirms that the opened descriptor is the same writable directory
 * (device, inode and kernel path) that was checked. passesThroughSystemTree walks a path part by
 * part, following symbolic links by hand, to find whether any rewriting of it lands in the system
 * tree. The file operations take a single name and do not follow a link at that name.
 */
#include "recorder/capture/values/checked_folder.h"

#include "recorder/capture/values/take_checks.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <vector>

namespace capture {

namespace {

// Names that fail this check make the file operations return -EINVAL or false.
bool isOneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string refused(const std::string& folder, const char* why) {
  return fmt::format("folder \"{}\" refused: {}", platform::escapeControlCharacters(folder), why);
}

// The path the kernel has for an open descriptor.
std::string descriptorPath(int fd) {
  // readlink does not end the text, so the length it returns builds the string; an error gives an
  // empty string, which never equals a resolved path.
  char buffer[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// The components of a path, "." and empty ones left out.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  // Example: "/a//./b/" gives a, b; the loop runs until start passes the size, so a last part
  // without a trailing "/" is kept.
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

// base (a path without links) followed by rest, with ".." taken textually.
std::string joined(const std::string& base, const std::deque<std::string>& rest) {
  // Example: base "/x/y" with rest "..", "z" gives "/x/z"; a ".." above the root is dropped, and
  // no parts give "/".
  const auto baseParts = components(base);
  std::vector<std::string> parts(baseParts.begin(), baseParts.end());
  for (const auto& part : rest) {
    if (part != "..") parts.push_back(part);
    else if (!parts.empty()) parts.pop_back();
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

// True when the path as written, or any path a link along it rewrites it to, falls in the system
// tree. A link that cannot be read, or more than 40 links, also gives true.
bool passesThroughSystemTree(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return false;  // refused as relative elsewhere
  std::deque<std::string> rest = components(folder);
  if (isSystemTreePath(joined("/", rest))) return true;
  std::string current;  // the part walked so far, without links
  for (int links = 0; !rest.empty();) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    // ".." steps back from the part walked so far, which holds no links, so it follows the real
    // tree; an empty current stands for the root.
    if (part == "..") {
      current = joined(current, {".."});
      if (current == "/") current.clear();
      continue;
    }
    const std::string next = current + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      current = next;
      continue;
    }
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlink(next.c_str(), target, PATH_MAX);
    if (n <= 0 || ++links > 40) return true;  // a link that cannot be followed names no folder
    const std::string to(target, std::size_t(n));
    // An absolute target restarts from the root and a relative one goes on from the link's folder;
    // its parts are walked before what remained.
    if (to[0] == '/') current.clear();
    auto more = components(to);
    rest.insert(rest.begin(), more.begin(), more.end());
    // The whole path as this link rewrites it.
    if (isSystemTreePath(joined(current.empty() ? "/" : current, rest))) return true;
  }
  return false;
}

// Any failure returns null with the reason in refusal when one is given.
std::shared_ptr<CheckedFolder> CheckedFolder::open(const std::string& folder, std::string* refusal) {
  auto fail = [&](std::string why) {
    if (refusal) *refusal = std::move(why);
    return nullptr;
  };
  if (auto why = destinationFolderRefusal(folder)) return fail(*why);
  // The folder as it resolves now is the one checked and opened; whatever it resolved to a moment
  // ago does not count.
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return fail(refused(folder, "it does not exist"));
  const std::string resolved = real;
  std::free(real);
  struct stat checked {};
  if (!platform::isAbsolutePathWithoutParentSteps(resolved) || isSystemTreePath(resolved) ||
      ::stat(resolved.c_str(), &checked) != 0 || !S_ISDIR(checked.st_mode))
    return fail(refused(folder, "it changed while it was checked"));
  // O_NOFOLLOW refuses a link put at the resolved path after realpath ran.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(refused(folder, "it changed while it was checked"));
  // Made before the identity check, so its destructor closes the descriptor when the check fails.
  std::shared_ptr<CheckedFolder> opened(new CheckedFolder(fd, resolved));
  // The descriptor must be the folder checked, at the path checked.
  struct stat held {};
  if (::fstat(fd, &held) != 0 || held.st_dev != checked.st_dev || held.st_ino != checked.st_ino ||
      descriptorPath(fd) != resolved)
    return fail(refused(folder, "it changed while it was checked"));
  if (::faccessat(fd, ".", W_OK | X_OK, 0) != 0) return fail(refused(folder, "it is not writable"));
  return opened;
}

// Example: "/media/take/clip.mov" opens "/media/take" and names "clip.mov", "/clip.mov" opens "/",
// and a path ending in "/" or without one is refused.
std::shared_ptr<CheckedFolder> CheckedFolder::openContaining(const std::string& filePath, std::string* name,
                                                             std::string* refusal) {
  const auto slash = filePath.rfind('/');
  if (slash == std::string::npos || !isOneComponent(filePath.substr(slash + 1))) {
    if (refusal) *refusal = fmt::format("\"{}\" is not a file path", platform::escapeControlCharacters(filePath));
    return nullptr;
  }
  if (name) *name = filePath.substr(slash + 1);
  return open(slash == 0 ? "/" : filePath.substr(0, slash), refusal);
}

CheckedFolder::~CheckedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string CheckedFolder::filePath(const std::string& name) const {
  return path_.back() == '/' ? path_ + name : path_ + "/" + name;
}

// Errors come back as negative errno, so a descriptor and a failure share one int; O_EXCL makes
// any existing name, a link included, fail with -EEXIST.
int CheckedFolder::createFile(const std::string& name, int flags, mode_t mode) const {
  if (!isOneComponent(name)) return -EINVAL;
  const int fd = ::openat(fd_, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd < 0 ? -errno : fd;
}

int CheckedFolder::openFile(const std::string& name, int flags) const {
  if (!isOneComponent(name)) return -EINVAL;
  // O_CREAT is stripped, so only an existing entry is opened.
  const int fd = ::openat(fd_, name.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

bool CheckedFolder::status(const std::string& name, struct stat* st) const {
  return isOneComponent(name) && ::fstatat(fd_, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the entry only while it is still the file with this device and inode; otherwise ESTALE,
// or ENOENT when it cannot be examined. Unlike createFile, errors here are positive errno values.
int CheckedFolder::removeFile(const std::string& name, dev_t device, ino_t inode) const {
  struct stat st {};
  if (!status(name, &st)) return ENOENT;
  if (st.st_dev != device || st.st_ino != inode) return ESTALE;
  return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace capture
