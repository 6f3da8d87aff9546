#pragma once
// Files that a remote client names by path. The remote-control protocol has words that import and
// export documents (schedules, batch lists, metadata) at a path the client gives. Login is off by
// default, so any peer on the network could name any file the recorder can read or write; these
// words therefore reach only one folder per kind of document inside the instance's data folder
// (~/Library/Application Support/<instance>, that is $XDG_DATA_HOME/<instance>):
//
//   <data folder>/Schedules     schedule files
//   <data folder>/Batch Lists   batch-capture lists
//   <data folder>/Metadata      user metadata files
//
// A path from the network names a file directly in its kind's folder: either the file's name
// alone, or an absolute path whose folder is the kind's folder (after resolving that folder's
// links) and which has no "." or ".." component. Anything else is refused, and so is a name that
// is a symbolic link or anything but a regular file (a folder, a FIFO, a device).
//
// Imports open the file with O_NOFOLLOW and O_NONBLOCK (a FIFO cannot hold the caller) and read
// at most a size cap. The export test creates a temporary file beside the target and removes it;
// it never touches a file that is already there. Exports replace the target in one step (a
// temporary file renamed over it), so a failed write leaves the old file whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The running instance's data folder ("~/Library/Application Support/" + CFBundleName), created
// when missing. Script actions ("Actions") and the network file folders live in it.
std::string instanceDataFolder();

enum class NetworkFileKind { Schedule, BatchList, Metadata };

// "Schedules", "Batch Lists" or "Metadata".
std::string_view networkFileFolderName(NetworkFileKind kind);
// The kind's folder inside the instance's data folder, created (0755) when missing.
std::string networkFileFolder(NetworkFileKind kind);

// A file named from the network, confined to a folder.
class NetworkFilePath {
 public:
  // The file that text names in its kind's folder; nullopt (with a one-line reason) when the text
  // does not name a file directly in that folder.
  static std::optional<NetworkFilePath> resolve(NetworkFileKind kind, std::string_view text,
                                                std::string* reason = nullptr);
  // The same rule for any folder (which must exist).
  static std::optional<NetworkFilePath> resolveInFolder(const std::string& folder, std::string_view text,
                                                        std::string* reason = nullptr);

  // The folder (canonical) and the file's name in it.
  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  std::string path() const { return folder_ + "/" + name_; }

  // An importable file: it exists and is a regular file, not a link.
  bool isImportable(std::string* reason = nullptr) const;
  // An exportable path: nothing there, or a regular file (not a link); and a new file can be
  // created in the folder. The test leaves an existing file untouched.
  bool isExportable(std::string* reason = nullptr) const;

  // The file's bytes: opened without following a link and without blocking, a regular file of at
  // most maxBytes. nullopt with a reason otherwise.
  std::optional<std::string> read(std::size_t maxBytes, std::string* error = nullptr) const;
  // Replaces the file with bytes in one step (mode exactly as given). False with a reason when
  // the target is no longer exportable or the write failed; the old file is then whole.
  bool write(std::string_view bytes, unsigned mode = 0644, std::string* error = nullptr) const;

 private:
  NetworkFilePath(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
  std::string folder_;
  std::string name_;
};

// The largest document the import words read.
inline constexpr std::size_t kMaxNetworkFileBytes = 16u * 1024u * 1024u;

}  // namespace platform
