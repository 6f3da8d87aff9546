/*
 * Reads a whole file under a size bound and replaces a file atomically. BoundedFile checks the
 * file once in its constructor and keeps the open descriptor with either its size or a one-line
 * error. read then counts every byte taken, so growth after the check is still caught, and
 * readFileBounded loops over read. writeFileAtomically fills a hidden temporary file beside the
 * target, flushes it, renames it over the target and flushes the folder.
 */
#include "platform/foundation/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Leaves nothing written when error is null; the text is what, then path, then the system's
// message for err.
void setError(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error) *error = what + " " + path + ": " + std::strerror(err);
}

// Loops because write may take fewer bytes than asked; an interrupted call is retried, and any
// other failure returns false with errno left for the caller.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

BoundedFile::BoundedFile(const std::string& path, std::size_t maxBytes) : path_(path), maxBytes_(maxBytes) {
  // Without blocking: a FIFO or a device opens at once and is then refused as not a regular file.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    setError(&error_, "cannot open", path, errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) setError(&error_, "cannot examine", path, errno);
  else if (!S_ISREG(st.st_mode)) error_ = "not a regular file: " + path;
  else if (static_cast<std::size_t>(st.st_size) > maxBytes) error_ = "file too large: " + path;
  // Every refusal above closes the descriptor and leaves fd_ at -1, which ok() and read() test.
  if (!error_.empty()) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // Read from start to end: the kernel may read well ahead.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

BoundedFile::~BoundedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::ptrdiff_t BoundedFile::read(char* buffer, std::size_t size, std::string* why) {
  if (fd_ < 0) {
    if (why) *why = error_;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setError(why, "cannot read", path_, errno);
      return -1;
    }
    // taken_ counts bytes since the last rewind, so a file that grew after the size check still
    // fails: with maxBytes 100 and reads of 60 then 50, the second returns -1.
    taken_ += static_cast<std::size_t>(n);
    if (taken_ > maxBytes_) {
      if (why) *why = "file too large: " + path_;
      return -1;
    }
    return n;
  }
}

bool BoundedFile::rewind() {
  // lseek returns the new offset, so anything but 0 is a failure; the count restarts only on
  // success.
  if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  taken_ = 0;
  return true;
}

std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes, std::string* error) {
  BoundedFile file(path, maxBytes);
  if (!file.ok()) {
    if (error) *error = file.error();
    return std::nullopt;
  }
  std::string out;
  // The opened size only sizes the reservation; the loop reads until read returns 0.
  out.reserve(file.size());
  char buffer[65536];
  for (;;) {
    const std::ptrdiff_t n = file.read(buffer, sizeof buffer, error);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode, std::string* error) {
  return writeFileAtomically(
      path, [bytes](const std::function<bool(std::string_view)>& write) { write(bytes); }, mode, error);
}

bool writeFileAtomically(const std::string& path, const FilePieces& produce, unsigned mode, std::string* error) {
  if (path.empty()) {
    if (error) *error = "empty file path";
    return false;
  }
  const auto slash = path.rfind('/');
  // Splits at the last slash: "a/b" gives "a" and "b", "/b" gives "/" and "b", "b" gives "." and
  // "b"; a trailing slash leaves base empty.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    if (error) *error = "not a file path: " + path;
    return false;
  }
  // The temporary file stays in the target's folder so the rename stays on one file system;
  // mkostemp fills in the X's in place.
  std::string temp = folder + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    setError(error, "cannot create a temporary file for", path, errno);
    return false;
  }
  // The mode is set outright, so the umask does not apply; the mask keeps permission and special
  // bits only.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
  int err = ok ? 0 : errno;
  if (ok)
    produce([&](std::string_view piece) {
      // After a failed piece, later pieces are skipped and false lets produce stop; err keeps the
      // first failure's errno.
      if (ok && !writeAll(fd, piece.data(), piece.size())) ok = false, err = errno;
      return ok;
    });
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  // close runs on every path, and a failing close counts as a failed write.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    setError(error, "cannot write", path, err);
    return false;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not fail the call: the new contents are already
  // in place.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace platform
