#pragma once
// A volume that can lose its power: an ext4 file system on a loop device whose image lives on an
// XFS with reflinks. cut() copies the image with `cp --reflink=always`, which takes at one instant
// exactly the writes the device has received (what the disk holds when the power goes; write
// order is kept, a volatile disk cache is not modelled). readCopy() then puts that copy, its
// journal replayed by the mount, in the place of the volume, so that paths written into files
// (a reference movie's alias) lead into the copy. Everything is mounted in the calling process's
// own mount namespace, which its children (the recorder) share.
#include <sched.h>
#include <sys/mount.h>

#include <QDir>
#include <QFile>

#include <string>

#include "support/test_support.h"

namespace programtest {

class PowerCutVolume {
 public:
  // The volume, mounted at `work`/volume; false (with the reason) where the machine cannot make one.
  bool make(const std::string& work, std::string* why) {
    for (const char* tool : {"mkfs.xfs", "mkfs.ext4", "mount", "umount", "cp", "truncate"})
      if (!testsupport::haveProgram(tool)) return *why = std::string("no ") + tool, false;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return *why = "no mount namespace of our own", false;
    xfs_ = work + "/xfs";
    folder_ = work + "/volume";
    for (const auto& dir : {xfs_, folder_}) QDir().mkpath(QString::fromStdString(dir));
    xfsImage_ = work + "/xfs.img";
    const std::string& xfsImage = xfsImage_;
    image_ = xfs_ + "/ext4.img";
    copy_ = xfs_ + "/cut.img";
    if (!run("truncate", {"-s", "3G", xfsImage}, why) || !run("mkfs.xfs", {"-q", "-m", "reflink=1", xfsImage}, why) ||
        !run("mount", {"-o", "loop", xfsImage, xfs_}, why))
      return false;
    xfsMounted_ = true;
    if (!run("truncate", {"-s", "1G", image_}, why) || !run("mkfs.ext4", {"-q", "-F", image_}, why) ||
        !run("mount", {"-o", "loop", image_, folder_}, why))
      return false;
    volumeMounted_ = true;
    return true;
  }
  const std::string& folder() const { return folder_; }

  // The power goes now: the device's writes so far are copied.
  bool cut(std::string* why) { return run("cp", {"--reflink=always", image_, copy_}, why); }

  // The copy, mounted where the volume was (the volume itself unmounted first).
  bool readCopy(std::string* why) {
    if (!run("umount", {folder_}, why)) return false;
    volumeMounted_ = false;
    if (!run("mount", {"-o", "loop", copy_, folder_}, why)) return false;
    volumeMounted_ = true;
    return true;
  }

  ~PowerCutVolume() {
    std::string ignored;
    if (volumeMounted_) run("umount", {folder_}, &ignored);
    if (xfsMounted_) run("umount", {xfs_}, &ignored);
    if (!xfsImage_.empty()) QFile::remove(QString::fromStdString(xfsImage_));  // gigabytes once written
  }

 private:
  static bool run(const std::string& program, const std::vector<std::string>& args, std::string* why) {
    const auto r = testsupport::runProgram(program, args, 120000);
    if (r.exitCode == 0) return true;
    *why = program + " failed: " + r.err;
    return false;
  }

  std::string xfsImage_, xfs_, folder_, image_, copy_;
  bool xfsMounted_ = false, volumeMounted_ = false;
};

}  // namespace programtest
