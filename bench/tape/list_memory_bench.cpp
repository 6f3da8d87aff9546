// The recorder's memory with the largest lists it accepts: the real program (`Lumaphore6
// --background` on the test pattern) launched over a stored batch list of 100,000 clips and a
// stored schedule of 10,000 events (both written by the recorder's own list code, as an import
// stores them), its resident memory once it has settled, then its peak while a 100,000-clip XML
// batch list is imported over the remote port (every record found by its identifier and replaced,
// the list stored again). Beside it, in the same run: the same program with no list, and Python's
// plistlib holding the same two stored lists (an ordinary program keeping them in memory).
//
// Then the same lists still in the preferences file, as an older version kept them (about 100 MB
// of settings): seconds from launch until STATUS is answered, against the recorder with no list
// in the same run (what the file costs before the port answers: its settings are read first, its
// lists after, off the launch's path), beside Python's plistlib reading the same file; and the
// launch's peak and settled resident memory, the lists then moved to files of their own.
//
// Goals: idle resident memory at most 300 MB with those lists; the launch's peak and the import's
// peak at most 1.5 times the idle figure of the same run; with the lists in the preferences,
// STATUS answered within 1 s of the launch with no list, and the launch's peak at most 1.5 times
// its settled figure.
//
// The whole benchmark runs in network and mount namespaces of its own when it can (as root), so
// the recorder's fixed port never meets another program's.
//
//   list_memory_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/automation/poll_clients.h"
#include "bench/bench_process.h"
#include "bench/recorder_launch.h"
#include "bench/tape/batch_list_file.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "recorder/tape/batch_capture_list.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kInstance = "Lumaphore6";
constexpr const char* kBundle = "com.quorvanmedia.Lumaphore6";
constexpr int kPort = 1031;
constexpr double kIdleGoalMB = 300.0;
constexpr double kImportPeakGoal = 1.5;  // times the idle figure
constexpr double kLaunchPeakGoal = 1.5;  // times the settled figure
constexpr double kStatusGoalSeconds = 1.0;  // beyond a launch with no list
constexpr const char* kImportFile = "batch.xml";

using Clock = std::chrono::steady_clock;

// A figure of /proc/PID/status in megabytes ("VmRSS", "VmHWM"), or -1.
double statusMB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return -1;
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits until the resident memory has moved less than 2 MB over 5 s (at most `limit` seconds);
// the median of the last 5 s of samples.
double settledMB(pid_t pid, double limit) {
  const auto start = Clock::now();
  std::vector<std::pair<double, double>> samples;  // seconds, MB
  while (alive(pid)) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    samples.emplace_back(t, statusMB(pid, "VmRSS"));
    std::vector<double> recent;
    for (const auto& [at, mb] : samples)
      if (at >= t - 5) recent.push_back(mb);
    if ((t >= 5 && *std::max_element(recent.begin(), recent.end()) - bench::minimumOf(recent) < 2) || t >= limit)
      return bench::medianOf(recent);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return -1;
}

// One request line over a fresh connection; the reply line, or empty.
std::string ask(const std::string& line, double seconds) {
  const int fd = bench::connectTo(kPort);
  if (fd < 0) return {};
  timeval timeout{static_cast<time_t>(seconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string data = line + "\r\n";
  std::string reply;
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())) {
    char buffer[4096];
    while (!bench::replyComplete(reply, bench::ReplyKind::Text, 0)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (reply.size() >= 2) reply.resize(reply.size() - 2);
  return reply;
}

struct Run {
  double idleMB = -1, launchPeakMB = -1, importPeakMB = -1, afterImportMB = -1;
  double importSeconds = -1;
  double statusSeconds = -1;  // from launch until STATUS is answered
  std::string importReply, loadAverage;
};

// Launches the recorder in `home` (prepared), waits for its port and for its memory to settle;
// with `import`, then imports the batch list in its "Batch Lists" folder and takes the peak.
Run measure(const std::string& program, const std::string& home, const std::vector<std::string>& environment,
            bool import) {
  Run run;
  const pid_t pid = bench::spawnQuietly({program, "--background"}, environment, home + "/recorder.txt");
  const auto launched = Clock::now();
  bool listening = false;
  while (!listening && alive(pid) && Clock::now() - launched < std::chrono::seconds(120)) {
    if (!ask("STATUS 1", 60).empty()) {
      listening = true;
      run.statusSeconds = std::chrono::duration<double>(Clock::now() - launched).count();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!listening) {
    bench::endChild(pid);
    return run;
  }
  run.idleMB = settledMB(pid, 90);
  run.launchPeakMB = statusMB(pid, "VmHWM");
  run.loadAverage = bench::loadAverage();
  if (import) {
    // The peak from here on: the kernel's high-water mark reset, and samples beside it where the
    // reset is not allowed.
    { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
    std::atomic<bool> done = false;
    double sampledPeak = 0;
    std::thread sampler([&] {
      while (!done) {
        sampledPeak = std::max(sampledPeak, statusMB(pid, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto start = Clock::now();
    run.importReply = ask(std::string("IMPORTXMLBATCHLIST 1 ") + kImportFile, 300);
    run.importSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The reply comes once the list is stored; what the save frees is returned just after.
    run.afterImportMB = settledMB(pid, 60);
    done = true;
    sampler.join();
    const double mark = statusMB(pid, "VmHWM");
    run.importPeakMB = std::max(sampledPeak, mark);
  }
  bench::endChild(pid);
  return run;
}

// Seconds Python's plistlib takes to read `file`, or -1.
double plistlibSeconds(const std::string& file) {
  const auto start = Clock::now();
  if (bench::runQuietly({"python3", "-c", "import plistlib, sys\nplistlib.load(open(sys.argv[1], 'rb'))", file}) != 0)
    return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The list file's array (from "<array>" to "</array>"), as the preferences' value of a key.
std::string arrayOfListFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto begin = text.find("<array");
  const auto end = text.rfind("</plist>");
  return begin == std::string::npos || end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

// Python's plistlib holding the stored lists: its peak resident memory in MB, or -1.
double plistlibMB(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"python3", "-c",
                                   "import plistlib, sys\nlists = [plistlib.load(open(p, 'rb')) for p in sys.argv[1:]]\n"
                                   "sys.exit(0 if all(lists) else 1)"};
  args.insert(args.end(), files.begin(), files.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(usage.ru_maxrss) / 1024.0;
}

// Stores the largest lists the recorder accepts in the preferences of `home`, through the
// recorder's own list code: the batch list as an import of `listFile` leaves it, and the schedule
// as the schedule window saves it (one dated event a day from 2035 on, so none runs meanwhile).
// The paths of the two list files, or none.
std::optional<std::vector<std::string>> storeLists(const std::string& home, const std::string& listFile) {
  auto defaults = std::make_shared<platform::UserDefaults>(kBundle, home + "/.config/" + kBundle + ".plist");
  tape::BatchListContext context;
  context.rate = context.timeCodeRate = {25.0, false};
  // List files' points are read as labels of a deck that has answered at 25.
  context.deckRate = tape::TimeCodeRate{25.0, false};
  std::vector<std::string> files;
  {
    tape::BatchCaptureList list(defaults, [&context] { return context; });
    if (!list.importXMLFile(listFile, true) || list.size() != tape::BatchCaptureList::kMaxRecords || !list.flush())
      return std::nullopt;
    files.push_back(list.storagePath());
  }
  automation::ScheduledEvents schedule(defaults);
  std::vector<automation::CRecordingEvent> events;
  const double first = 2051222400.0;  // 2035-01-01 00:00:00 UTC
  for (std::size_t i = 0; i < automation::kMaximumScheduledEvents; ++i) {
    platform::PlistDictionary destination;
    destination.set("folderPath", platform::PlistValue(home + "/Videos"));
    destination.set("highRes", platform::PlistValue(true));
    platform::PlistDictionary d;
    d.set("Recording Name", platform::PlistValue("Event " + std::to_string(i)));
    d.set("Date", platform::PlistValue(platform::PlistDate{first + 86400.0 * double(i)}));
    d.set("Start Time", platform::PlistValue(36000.0));
    d.set("Duration", platform::PlistValue(1800.0));
    d.set("End Time", platform::PlistValue(37800.0));
    d.set("Destinations", platform::PlistValue(platform::PlistArray{platform::PlistValue(std::move(destination))}));
    events.emplace_back(d);
  }
  schedule.setEvents(std::move(events));
  schedule.saveSchedulingEventsToPreferences();
  if (!schedule.flushSchedulingEvents()) return std::nullopt;
  files.push_back(schedule.storagePath());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "The recorder's memory with the largest lists it accepts.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::enterOwnNetwork(argc, argv);
  const std::string program = bench::recorderProgram(argc, argv, LUMAPHORE_PROGRAM_DIR, kInstance);
  if (program.empty()) return 1;
  const std::string settings = bench::testPatternSettingsBase64("2vuy");
  const std::string base =
      (std::filesystem::temp_directory_path() / ("lmbench-lists-" + std::to_string(::getpid()))).string();
  const std::string home = base + "/home";
  const std::string emptyHome = base + "/empty";
  const std::vector<std::string> environment = bench::prepareRecorderHome(home, kBundle, settings);
  const std::vector<std::string> emptyEnvironment = bench::prepareRecorderHome(emptyHome, kBundle, settings);
  std::filesystem::create_directories(home + "/Videos");
  const std::string batchFolder = home + "/.local/share/" + kInstance + "/Batch Lists";
  std::filesystem::create_directories(batchFolder);
  const std::string listFile = batchFolder + "/" + kImportFile;
  bench::writeBatchListFile(listFile, int(tape::BatchCaptureList::kMaxRecords));
  const auto stored = storeLists(home, listFile);
  if (!stored) {
    std::fprintf(stderr, "the lists could not be stored\n");
    std::filesystem::remove_all(base);
    return 1;
  }
  std::uintmax_t storedBytes = 0;
  for (const auto& f : *stored) storedBytes += std::filesystem::file_size(f);

  std::printf("Resident memory of %s --background with the largest lists it accepts: %zu clips and %zu events "
              "stored (%.1f MB of list files), then a %zu-clip import (%.1f MB) over the remote port\n",
              kInstance, tape::BatchCaptureList::kMaxRecords, automation::kMaximumScheduledEvents, storedBytes / 1e6,
              tape::BatchCaptureList::kMaxRecords, std::filesystem::file_size(listFile) / 1e6);
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  // The same lists under the keys an older version kept them in, in the preferences file.
  const std::string oldHome = base + "/old";
  const std::string oldKeys = "\t<key>batchCaptureArray</key>\n" + arrayOfListFile((*stored)[0]) +
                              "\t<key>Scheduling Events</key>\n" + arrayOfListFile((*stored)[1]);
  const std::vector<std::string> oldEnvironment = bench::prepareRecorderHome(oldHome, kBundle, settings, oldKeys);
  std::filesystem::create_directories(oldHome + "/Videos");
  const std::string oldPreferences = oldHome + "/.config/" + kBundle + ".plist";
  const double preferencesMB = double(std::filesystem::file_size(oldPreferences)) / 1e6;
  const std::string preferencesCopy = base + "/preferences.plist";
  std::filesystem::copy_file(oldPreferences, preferencesCopy);

  const Run none = measure(program, emptyHome, emptyEnvironment, false);
  const Run lists = measure(program, home, environment, true);
  const Run old = measure(program, oldHome, oldEnvironment, false);
  const Run noneAgain = measure(program, emptyHome, emptyEnvironment, false);
  const double python = plistlibMB(*stored);
  const double pythonRead = plistlibSeconds(preferencesCopy);
  std::filesystem::remove_all(base);

  std::printf("  %-52s %8.1f MB  (load average %s)\n", "recorder idle, no list stored", none.idleMB,
              none.loadAverage.c_str());
  std::printf("  %-52s %8.1f MB  (load average %s)\n", "recorder idle, the lists stored", lists.idleMB,
              lists.loadAverage.c_str());
  std::printf("  %-52s %8.1f MB\n", "recorder peak while it read them at launch", lists.launchPeakMB);
  std::printf("  %-52s %8.1f MB  (%.0f bytes a clip over the recorder with none)\n", "  the lists' share",
              lists.idleMB - none.idleMB,
              (lists.idleMB - none.idleMB) * 1048576.0 / double(tape::BatchCaptureList::kMaxRecords));
  std::printf("  %-52s %8.1f MB  (reply \"%s\" after %.1f s)\n", "recorder peak during the import",
              lists.importPeakMB, lists.importReply.c_str(), lists.importSeconds);
  std::printf("  %-52s %8.1f MB\n", "recorder settled after the import", lists.afterImportMB);
  if (python > 0) std::printf("  %-52s %8.1f MB\n", "python3 plistlib holding the same stored lists (peak)", python);
  else std::printf("  %-52s %8s\n", "python3 plistlib holding the same stored lists (peak)", "failed");
  std::printf("The same lists in the preferences file (%.1f MB), as an older version kept them:\n", preferencesMB);
  const double emptyStatus = bench::medianOf({none.statusSeconds, noneAgain.statusSeconds});
  std::printf("  %-52s %8.2f s   (no list: %.2f s and %.2f s)\n", "STATUS first answered after launch", old.statusSeconds,
              none.statusSeconds, noneAgain.statusSeconds);
  std::printf("  %-52s %8.2f s\n", "python3 plistlib reading the same file", pythonRead);
  std::printf("  %-52s %8.1f MB\n", "recorder peak while it read them at launch", old.launchPeakMB);
  std::printf("  %-52s %8.1f MB\n", "recorder settled, the lists moved to their files", old.idleMB);

  const std::string anchor = python > 0 ? "python3 plistlib " + bench::figure(python, 0, " MB") : "-";
  const bool measured = lists.idleMB > 0;
  bench::printGoal("idle resident memory, 100,000 clips and 10,000 events stored", bench::figure(lists.idleMB, 0, " MB"),
                   anchor, lists.idleMB / kIdleGoalMB, "at most 300 MB", measured && lists.idleMB <= kIdleGoalMB);
  const double launchRatio = measured ? lists.launchPeakMB / lists.idleMB : 0;
  bench::printGoal("launch peak, 100,000 clips and 10,000 events in their files", bench::figure(lists.launchPeakMB, 0, " MB"),
                   "1.5 x settled " + bench::figure(kLaunchPeakGoal * lists.idleMB, 0, " MB"), launchRatio,
                   "at most 1.5 x settled", measured && lists.launchPeakMB > 0 && launchRatio <= kLaunchPeakGoal);
  const bool imported = lists.importReply == "OK" && lists.importPeakMB > 0;
  const double ratio = measured ? lists.importPeakMB / lists.idleMB : 0;
  bench::printGoal("peak resident memory during a 100,000-clip import", bench::figure(lists.importPeakMB, 0, " MB"),
                   "1.5 x idle " + bench::figure(kImportPeakGoal * lists.idleMB, 0, " MB"), ratio,
                   "at most 1.5 x idle", measured && imported && ratio <= kImportPeakGoal);
  const bool oldMeasured = old.statusSeconds > 0 && none.statusSeconds > 0 && noneAgain.statusSeconds > 0;
  const double beyond = old.statusSeconds - emptyStatus;
  bench::printGoal("STATUS after launch with the lists in the preferences, beyond a launch with none",
                   bench::figure(beyond, 2, " s"),
                   pythonRead > 0 ? "python3 plistlib read " + bench::figure(pythonRead, 2, " s") : std::string("-"),
                   beyond / kStatusGoalSeconds, "at most 1 s", oldMeasured && beyond <= kStatusGoalSeconds);
  const double oldRatio = old.idleMB > 0 ? old.launchPeakMB / old.idleMB : 0;
  bench::printGoal("launch peak, the lists in the preferences", bench::figure(old.launchPeakMB, 0, " MB"),
                   "1.5 x settled " + bench::figure(kLaunchPeakGoal * old.idleMB, 0, " MB"), oldRatio,
                   "at most 1.5 x settled", old.idleMB > 0 && oldRatio <= kLaunchPeakGoal);
  bench::printGoal("settled memory, the lists in the preferences", bench::figure(old.idleMB, 0, " MB"),
                   python > 0 ? "python3 plistlib " + bench::figure(python, 0, " MB") : std::string("-"),
                   old.idleMB / kIdleGoalMB, "at most 300 MB", old.idleMB > 0 && old.idleMB <= kIdleGoalMB);
  return 0;
}
