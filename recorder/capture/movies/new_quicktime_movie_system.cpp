// The movie writer's class operations: file reservation, volume kind, preallocation and the
// system facts its metadata names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "recorder/capture/movies/error_text.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/values/checked_folder.h"

namespace capture {

namespace {

// Returns the file's first line without its trailing spaces, tabs, CR or LF, or an empty string
// when the file cannot be opened or is empty.
std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r' || line.back() == '\t'))
    line.pop_back();
  return line;
}

}  // namespace

// ---- class operations ----

bool NewQuickTimeMovie::reserveMovieFile(const std::string& path, std::string* error) {
  std::string name;
  // Splits the path into its checked folder and the bare file name; on refusal the folder's reason
  // is already in error.
  const auto folder = CheckedFolder::openContaining(path, &name, error);
  if (!folder) return false;
  // A negative result carries the errno negated, hence -fd below; the file is left created and
  // empty for the writer thread.
  const int fd = folder->createFile(name, O_WRONLY, 0644);
  if (fd < 0) {
    if (error) *error = errorText(-fd);
    return false;
  }
  ::close(fd);
  return true;
}

bool NewQuickTimeMovie::isWritableFileAtPath(const std::string& path) {
  // For "/movie.mov" rfind gives 0, so the folder is empty and becomes "/".
  std::string folder = path.substr(0, path.rfind('/'));
  if (folder.empty()) folder = "/";
  return ::access(folder.c_str(), W_OK) == 0;
}

bool NewQuickTimeMovie::isPathOnXsan(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line, best, bestType;
  // The deepest mount holding the path decides its type: for /mnt/a/x, mounts / and /mnt/a give
  // /mnt/a.
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    const bool prefix = path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                        (mountPoint == "/" || path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
    // With >=, a later entry of equal length wins, so a mount stacked over another at the same
    // point is the one used.
    if (prefix && mountPoint.size() >= best.size()) {
      best = mountPoint;
      bestType = type;
    }
  }
  // Xsan volumes are StorNext file systems on Linux.
  return bestType == "acfs" || bestType == "cvfs";
}

void NewQuickTimeMovie::preallocateBytes(std::int64_t bytes, int fd) {
  struct stat st {};
  const off_t end = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // KEEP_SIZE reserves blocks past the current end without changing the file's reported size.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, end, bytes) == 0) {
    recordingLog("Successfully preallocated disk space.");
  } else {
    // Saved before logging, which could change errno.
    const int e = errno;
    recordingLogf("Could not preallocate space on disk (error = {} - {})", e, errorText(e));
  }
}

std::string NewQuickTimeMovie::macModelName() { return readFirstLine("/sys/class/dmi/id/product_name"); }
std::string NewQuickTimeMovie::machineMake() { return readFirstLine("/sys/class/dmi/id/sys_vendor"); }

std::string NewQuickTimeMovie::kernelBuildNumber() {
  struct utsname u {};
  // A failed uname gives an empty string rather than garbage.
  if (::uname(&u) != 0) return {};
  return u.version;
}

std::string NewQuickTimeMovie::operatingSystemString() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release + " (" + u.version + ")";
}

}  // namespace capture
