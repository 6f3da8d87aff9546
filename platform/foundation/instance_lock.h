#pragma once
// One running copy of a program per settings: a lock file held with flock(2) for the life of the
// process (the kernel lets it go when the process ends, however it ends). The holder writes its
// process id into the file, so that a copy refused can name it.
#include <memory>
#include <string>

namespace platform {

class InstanceLock {
 public:
  // Takes the lock of path (the file is made, mode 0600, when missing). Nothing when another
  // process holds it (its process id in holder, 0 when it wrote none) or when the file cannot be
  // opened (why in error, holder left 0).
  static std::unique_ptr<InstanceLock> acquire(const std::string& path, long* holder = nullptr,
                                               std::string* error = nullptr);
  // Lets the lock go.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
