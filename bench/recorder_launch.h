#pragma once
// Running the real recorder program from a benchmark: the saved settings that make its test
// pattern deliver a format, and a network namespace of the benchmark's own so that the
// recorder's fixed port never meets another program's.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "platform/media/grabber.h"

namespace bench {

// The capture layer's settings of a test-pattern source of `codec` at 1920 × 1080 and 59.94
// frames a second, as the recorder saves them (Base64, for a preferences file); empty when
// they cannot be made.
inline std::string testPatternSettingsBase64(const char* codec) {
  namespace media = platform::media;
  auto grabber = media::Grabber::create({nullptr, false, false});
  media::Channel* video = nullptr;
  media::Channel* audio = nullptr;
  if (!grabber || grabber->newChannel(media::kVideoChannelType, &video) != 0 ||
      grabber->newChannel(media::kSoundChannelType, &audio) != 0)
    return {};
  auto* vc = static_cast<media::VideoChannel*>(video);
  if (vc->setFormat(media::fourCC(*reinterpret_cast<const char(*)[5]>(codec)), {60000, 1001}, 1920, 1080) != 0)
    return {};
  const std::vector<std::uint8_t> bytes = grabber->settings();
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toBase64().toStdString();
}

// Makes `home` the home folder of one recorder instance (bundle identifier `bundle`) whose
// preferences hold the test pattern's `settings` (testPatternSettingsBase64), with the licence
// accepted and dropped-frame alerts off, and `moreKeys` (property-list <key> and value lines);
// returns the environment to start the recorder with.
inline std::vector<std::string> prepareRecorderHome(const std::string& home, const std::string& bundle,
                                                    const std::string& settings, const std::string& moreKeys = {}) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/run");
  ::chmod((home + "/run").c_str(), 0700);
  {
    std::ofstream prefs(home + "/.config/" + bundle + ".plist");
    prefs << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>Should Report Dropped Frames</key>\n\t<false/>\n"
             "\t<key>SoftwareLicenseAccepted</key>\n\t<true/>\n"
             "\t<key>Recording Settings 1</key>\n\t<dict>\n\t\t<key>Audio/Video Settings</key>\n\t\t<data>"
          << settings << "</data>\n\t</dict>\n" << moreKeys << "</dict>\n</plist>\n";
  }
  return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_STATE_HOME=" + home + "/.local/state",
          "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache",
          "XDG_RUNTIME_DIR=" + home + "/run", "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8",
          "LUMAPHORE_DEVICES=test-pattern",
          // No Avahi daemon is reached: mDNS would leave the machine.
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/lumaphore-bench-bus", "DBUS_SESSION_BUS_ADDRESS"};
}

// Runs the benchmark again inside a new network namespace with its loopback up, when it can (as
// root); `mountTmpfs`, when given, is a folder on which a tmpfs of that many gigabytes is
// mounted inside a mount namespace of the run's own (the recorder refuses folders under /dev, so
// /dev/shm cannot take its takes). Returns when it cannot, or in the new namespaces.
inline void enterOwnNetwork(int argc, char** argv, const std::string& mountTmpfs = {}, int gigabytes = 0) {
  if (std::getenv("LMBENCH_OWN_NETWORK")) return;
  if (bench::runQuietly({"unshare", "-n", "-m", "true"}) != 0) return;  // not allowed here: stay
  ::setenv("LMBENCH_OWN_NETWORK", "1", 1);
  std::string script = "ip link set lo up";
  if (!mountTmpfs.empty()) {
    ::setenv("LMBENCH_TMPFS", mountTmpfs.c_str(), 1);
    script += " && mkdir -p \"$LMBENCH_TMPFS\" && mount -t tmpfs -o size=" + std::to_string(gigabytes) +
              "g tmpfs \"$LMBENCH_TMPFS\"";
  }
  // With a tmpfs, the shell stays to remove its mount point from the shared file system after.
  script += mountTmpfs.empty() ? " && exec \"$0\" \"$@\""
                               : " && { \"$0\" \"$@\"; status=$?; umount \"$LMBENCH_TMPFS\"; rmdir \"$LMBENCH_TMPFS\"; "
                                 "exit $status; }";
  std::vector<std::string> args = {"unshare", "-n", "-m", "--propagation", "private", "--", "sh", "-c", script};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execvp(raw[0], raw.data());
}

// The recorder program `instance` in the folder of the instance links given as the benchmark's
// first argument, else in `defaultFolder`; empty (told on stderr) when it is not there.
inline std::string recorderProgram(int argc, char** argv, const std::string& defaultFolder, const char* instance) {
  const std::string program = (argc > 1 ? std::string(argv[1]) : defaultFolder) + "/" + instance;
  if (::access(program.c_str(), X_OK) == 0) return program;
  std::fprintf(stderr, "no recorder program at %s\n", program.c_str());
  return {};
}

// CPU seconds a process has used (user and system), -1 when it cannot be read.
inline double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Waits until a freshly launched recorder has settled: its test pattern encodes its loop of
// pictures once, on its own threads, after it opens (seconds at 1080-line ProRes on a loaded
// machine). Settled is a second with less than half a core used, or `atMostSeconds` passed.
// Returns the seconds waited.
inline double waitUntilSettled(pid_t pid, double atMostSeconds) {
  using Steady = std::chrono::steady_clock;
  const auto start = Steady::now();
  for (double before = cpuSecondsOf(pid); Steady::now() - start < std::chrono::duration<double>(atMostSeconds);) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = cpuSecondsOf(pid);
    if (now - before < 0.5) break;
    before = now;
  }
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace bench
