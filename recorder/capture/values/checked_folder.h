#pragma once
// A destination folder held open for the files of one take. The folder is opened once, checked
// as opened (the destination-folder rule on the path the descriptor really has, and the same
// folder as the one checked), and every file of the take is then made, opened and removed
// relative to that descriptor: a folder renamed or swapped for a link meanwhile never receives a
// file, because the folder checked is the folder written.
#include <sys/stat.h>

#include <memory>
#include <string>

namespace capture {

// True when the folder lies in a system tree (isSystemTreePath) as it is written, or as any link on
// its way rewrites it: /proc/self/cwd resolves to whatever folder the process works in, and a link
// to it resolves the same, yet both name a folder only through /proc.
bool passesThroughSystemTree(const std::string& folder);

class CheckedFolder {
 public:
  // The folder (links resolved) once it passes the destination-folder rule; nothing, and why
  // (in `refusal`), otherwise.
  static std::shared_ptr<CheckedFolder> open(const std::string& folder, std::string* refusal = nullptr);
  // The folder holding `filePath` (everything before its last "/") opened as above, and the
  // last component in `name`.
  static std::shared_ptr<CheckedFolder> openContaining(const std::string& filePath, std::string* name,
                                                       std::string* refusal = nullptr);
  ~CheckedFolder();
  CheckedFolder(const CheckedFolder&) = delete;
  CheckedFolder& operator=(const CheckedFolder&) = delete;

  // The folder's real path (no links) and the path of a file in it.
  const std::string& path() const { return path_; }
  std::string filePath(const std::string& name) const;
  int descriptor() const { return fd_; }

  // Each takes one path component (no "/", not "." or "..") and never follows a link at it.
  // A new file (O_CREAT|O_EXCL): its descriptor, or −errno.
  int createFile(const std::string& name, int flags, mode_t mode) const;
  // An existing file: its descriptor, or −errno.
  int openFile(const std::string& name, int flags) const;
  // The file's own status (a link is not followed); false when there is nothing of that name.
  bool status(const std::string& name, struct stat* st) const;
  // Removes the file when it is still the one of that device and inode: 0, or the errno.
  int removeFile(const std::string& name, dev_t device, ino_t inode) const;

 private:
  CheckedFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace capture
