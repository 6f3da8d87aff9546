/*
 * Maps the data folder of the running instance and its per-kind subfolders, and turns a path
 * received from the network into a file directly inside one such folder. resolveInFolder() accepts
 * a bare file name or an absolute path whose canonical parent is the folder itself, and refuses
 * everything else with a reason. The resulting NetworkFilePath then checks, reads and writes only
 * that file: read() opens it relative to a descriptor of the folder without following a link and
 * caps the bytes read, while write() checks exportability before an atomic replace.
 */
#include "platform/foundation/network_files.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The longest file name accepted, in bytes, matching the usual single-component limit of Linux
// file systems.
constexpr std::size_t kMaxNameBytes = 255;

void setReason(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
}

std::string errnoText(int err) { return std::strerror(err); }

// Permissions are set only on a folder just created, as rwxr-xr-x; an existing folder's mode is
// left alone, and any failure is silently ignored.
void ensureFolder(const std::string& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  fs::create_directories(folder, ec);
  if (!ec)
    fs::permissions(folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
}

// An open descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

// Created when missing on each call, so callers can write into the folder at once.
std::string instanceDataFolder() {
  const std::string folder = userPath("~/Library/Application Support/" + mainBundleInfo().name());
  ensureFolder(folder);
  return folder;
}

std::string_view networkFileFolderName(NetworkFileKind kind) {
  switch (kind) {
    case NetworkFileKind::Schedule: return "Schedules";
    case NetworkFileKind::BatchList: return "Batch Lists";
    case NetworkFileKind::Metadata: return "Metadata";
  }
  // Reached only by a value outside the enumerators, since every named kind returns above.
  return "Other";
}

std::string networkFileFolder(NetworkFileKind kind) {
  const std::string folder = instanceDataFolder() + "/" + std::string(networkFileFolderName(kind));
  ensureFolder(folder);
  return folder;
}

std::optional<NetworkFilePath> NetworkFilePath::resolve(NetworkFileKind kind, std::string_view text,
                                                        std::string* reason) {
  return resolveInFolder(networkFileFolder(kind), text, reason);
}

std::optional<NetworkFilePath> NetworkFilePath::resolveInFolder(const std::string& folder, std::string_view text,
                                                                std::string* reason) {
  // The folder is canonicalised once and used for the comparison below, so a folder reached
  // through links still matches its canonical parent.
  const std::optional<std::string> home = canonicalFolder(folder);
  if (!home) {
    setReason(reason, "the folder " + folder + " is missing");
    return std::nullopt;
  }
  if (text.empty()) {
    setReason(reason, "no path");
    return std::nullopt;
  }
  if (text.find('\0') != std::string_view::npos) {
    setReason(reason, "a NUL in the path");
    return std::nullopt;
  }
  std::string_view name = text;
  // Absolute: "/a/Schedules/x.xml" splits into parent "/a/Schedules" and name "x.xml"; "/x" gives
  // parent "/".
  if (text.front() == '/') {
    const std::size_t slash = text.rfind('/');
    const std::string_view parent = slash == 0 ? std::string_view("/") : text.substr(0, slash);
    name = text.substr(slash + 1);
    // The ".." check runs before canonicalising, so a path climbing out and back in is refused
    // rather than resolved.
    if (!isAbsolutePathWithoutParentSteps(text)) {
      setReason(reason, "\"..\" in the path");
      return std::nullopt;
    }
    const std::optional<std::string> parentFolder = canonicalFolder(std::string(parent));
    if (!parentFolder || *parentFolder != *home) {
      setReason(reason, "not a file of the folder " + *home);
      return std::nullopt;
    }
  } else if (text.find('/') != std::string_view::npos) {
    setReason(reason, "a relative path names only a file of the folder " + *home);
    return std::nullopt;
  }
  // Also catches an empty name, as from a path ending in "/".
  if (!isOnePathComponent(name) || name.size() > kMaxNameBytes) {
    setReason(reason, "not a file name");
    return std::nullopt;
  }
  return NetworkFilePath(*home, std::string(name));
}

bool NetworkFilePath::isImportable(std::string* reason) const {
  struct stat st {};
  // The link itself is examined, not its target, so a link planted in the folder is refused.
  if (::fstatat(AT_FDCWD, path().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    setReason(reason, errnoText(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    setReason(reason, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    return false;
  }
  return true;
}

bool NetworkFilePath::isExportable(std::string* reason) const {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      setReason(reason, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
      return false;
    }
  } else if (errno != ENOENT) {
    setReason(reason, errnoText(errno));
    return false;
  }
  // A file can be created beside it: a temporary one, removed at once.
  std::string probe = folder_ + "/.export-test-XXXXXX";
  // Creating and removing a unique file shows the folder is writable now, which the stat above
  // cannot.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    setReason(reason, "cannot create a file in " + folder_ + ": " + errnoText(errno));
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::optional<std::string> NetworkFilePath::read(std::size_t maxBytes, std::string* error) const {
  const Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    setReason(error, "cannot open " + folder_ + ": " + errnoText(errno));
    return std::nullopt;
  }
  // O_NOFOLLOW makes a link in the last component fail with ELOOP; O_NONBLOCK keeps opening a FIFO
  // from blocking, and the fstat check then refuses it.
  const Fd fd(::openat(dir.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    setReason(error, errno == ELOOP ? std::string("a symbolic link") : "cannot open " + path() + ": " + errnoText(errno));
    return std::nullopt;
  }
  struct stat st {};
  // fstat on the open descriptor checks the file actually opened, not whatever the name points to
  // later.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    setReason(error, "not a regular file: " + path());
    return std::nullopt;
  }
  // The size is checked up front and again while reading, since the file can grow after fstat.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    setReason(error, "larger than " + std::to_string(maxBytes) + " bytes: " + path());
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      setReason(error, "cannot read " + path() + ": " + errnoText(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    // Stops as soon as the running total would pass the cap, so no more than maxBytes are ever
    // held.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      setReason(error, "larger than " + std::to_string(maxBytes) + " bytes: " + path());
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool NetworkFilePath::write(std::string_view bytes, unsigned mode, std::string* error) const {
  // The checks are redone on every write, so a link or folder placed at the path since resolving
  // is refused.
  if (!isExportable(error)) return false;
  return writeFileAtomically(path(), bytes, mode, error);
}

}  // namespace platform
