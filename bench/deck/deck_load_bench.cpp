// The real recorder program on a loaded machine, and at the first launch after an upgrade.
//
// 1. STATUS round trips of `Lumaphore8 --background` whose time code comes from the deck simulator,
//    while it captures 3 s ranges of the tape one after another (VTRCAPTURE), pinned with four busy
//    loops to two processors. Beside it, socat's echo server at the niceness and time slice the
//    recorder's main thread takes (bench/automation/echo_floor.h), pinned to the same two
//    processors, in rounds alternating with the recorder's: an ordinary program's figure under the
//    same load. Four connections each send a STATUS every 20 ms, each timed from when it was due.
//    The deck simulator runs in this program, off the loaded processors, as a deck runs on its own
//    hardware. GOAL: the recorder's 99th percentile within twice the echo server's and 5 ms.
// 2. The first launch after an upgrade, with 100,000 batch records still under the old defaults
//    key (36 MB of preferences): seconds from launch until STATUS is answered, less an empty
//    recorder's launch in the same run (what the list costs before the port answers: the
//    preferences are read before the recorder starts; the list is moved afterwards, off the main
//    thread), beside Python's plistlib reading the same file (GOAL: no slower); and seconds until the
//    list has been moved to its own file (the recorder's log says so), beside plistlib doing the same
//    work on a copy of the same file: read it, write the list to a file of its own, write the
//    preferences again without it (GOAL: no slower). The rounds alternate, as all use the same disk.
//
// The whole benchmark runs in a network namespace of its own when it can (as root), so the
// recorder's fixed port never meets another program's.
//
//   deck_load_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/automation/echo_floor.h"
#include "bench/automation/poll_clients.h"
#include "bench/bench_process.h"
#include "bench/recorder_launch.h"
#include "peers/deck/deck_simulator.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using bench::Client;

namespace {

constexpr const char* kInstance = "Lumaphore8";
constexpr const char* kBundle = "com.quorvanmedia.Lumaphore8";
constexpr int kPort = 1033;
constexpr int kBusyLoops = 4;
constexpr int kConnections = 4;
constexpr auto kPeriod = std::chrono::milliseconds(20);
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 3.0;
constexpr int kRecords = 100000;
constexpr int kLaunchRounds = 3;
constexpr const char* kMovedLine = "\"batchCaptureArray\" moved from the settings to ";

double secondsSince(bench::Clock::time_point t) {
  return std::chrono::duration<double>(bench::Clock::now() - t).count();
}

// The two processors the recorder and the busy loops share: the last two this process may use.
cpu_set_t loadedProcessors() {
  cpu_set_t own, two;
  CPU_ZERO(&two);
  ::sched_getaffinity(0, sizeof own, &own);
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu)
    if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &two), ++taken;
  return two;
}

// Runs `start` with the calling thread on `processors`, so that what it starts inherits them.
template <typename Start>
auto startedOn(const cpu_set_t& processors, Start start) {
  cpu_set_t own;
  ::sched_getaffinity(0, sizeof own, &own);
  ::sched_setaffinity(0, sizeof processors, &processors);
  auto started = start();
  ::sched_setaffinity(0, sizeof own, &own);
  return started;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every log file the recorder with home folder `home` wrote, as one text.
std::string logText(const std::string& home) {
  std::string text;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home + "/.local/state", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".log") text += fileText(it->path().string());
  return text;
}

// A recorder instance with a home folder of its own and the preferences given (the <key> and
// value lines of its defaults' dictionary).
class Recorder {
 public:
  Recorder(const std::string& program, const std::string& tag, const std::string& preferences,
           const std::vector<std::string>& moreEnvironment = {}, const cpu_set_t* processors = nullptr) {
    home_ = (fs::temp_directory_path() / ("lmbench-deckload-" + std::to_string(::getpid()) + "-" + tag)).string();
    std::vector<std::string> environment = bench::prepareRecorderHome(home_, kBundle, "");
    environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
    std::ofstream(home_ + "/.config/" + kBundle + ".plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Should Report Dropped Frames</key>\n\t<false/>\n\t<key>SoftwareLicenseAccepted</key>\n\t<true/>\n"
        << preferences << "</dict>\n</plist>\n";
    const auto spawn = [&] {
      launched_ = bench::Clock::now();
      return bench::spawnQuietly({program, "--background"}, environment, home_ + "/recorder.txt");
    };
    pid_ = processors ? startedOn(*processors, spawn) : spawn();
  }
  ~Recorder() {
    bench::endChild(pid_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& home() const { return home_; }
  double age() const { return secondsSince(launched_); }
  // Seconds from launch until a STATUS is answered; negative when none is within `seconds`.
  double firstStatus(double seconds) const {
    while (age() < seconds) {
      {
        Client probe(kPort);
        if (probe.ok() && !probe.ask("STATUS 1").empty()) return age();
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

 private:
  std::string home_;
  bench::Clock::time_point launched_;
  pid_t pid_ = -1;
};

// ---- 1. STATUS beside busy loops during deck captures

// Captures 3 s ranges 5 s ahead of the tape, one after another, until told to stop; counts them.
void captureRanges(std::atomic<bool>& running, int& captures, int& refused) {
  Client c(kPort);
  while (running) {
    const std::string now = c.ask("TIMECODE 1");
    int h = 0, m = 0, s = 0, f = 0;
    if (std::sscanf(now.c_str(), "%d:%d:%d%*c%d", &h, &m, &s, &f) != 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    const int in = h * 3600 + m * 60 + s + 5;
    const auto label = [](int t) {
      char text[16];
      std::snprintf(text, sizeof text, "%02d:%02d:%02d:00", t / 3600 % 24, t / 60 % 60, t % 60);
      return std::string(text);
    };
    c.ask("VTRSETINPOINT 1 " + label(in));
    c.ask("VTRSETOUTPOINT 1 " + label(in + 3));
    if (c.ask("VTRCAPTURE 1") != "OK") {
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    ++captures;
    for (int i = 0; i < 1200 && running; ++i) {
      const std::string status = c.ask("STATUSDICT 1", bench::ReplyKind::Plist);
      if (status.find("<key>vtrIsCapturing</key>\n\t<false/>") != std::string::npos &&
          c.ask("STATUS 1") == "IDLE")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void statusWhileLoaded(const std::string& program) {
  const cpu_set_t processors = loadedProcessors();
  std::string cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &processors)) cores += (cores.empty() ? "" : ",") + std::to_string(cpu);

  const std::string links = (fs::temp_directory_path() / ("lmbench-deckload-links-" + std::to_string(::getpid()))).string();
  fs::create_directories(links);
  peers::DeckSimulator deck;
  if (!deck.offerAs(links, "deck")) {
    std::printf("the deck simulator could not offer its port\n");
    return;
  }
  Recorder recorder(program, "status",
                    "\t<key>Serial Port Name</key>\n\t<string>deck</string>\n"
                    "\t<key>VTR In Point Offset</key>\n\t<integer>0</integer>\n"
                    "\t<key>VTR Out Point Offset</key>\n\t<integer>0</integer>\n"
                    "\t<key>Recording Settings 1</key>\n\t<dict>\n\t\t<key>TimeCode Source</key>\n"
                    "\t\t<integer>1</integer>\n\t</dict>\n",
                    {"LUMAPHORE_SERIAL_LINK_DIR=" + links}, &processors);
  if (recorder.firstStatus(60) < 0) {
    std::printf("the recorder never answered STATUS\n");
    return;
  }
  const std::string takes = recorder.home() + "/takes";
  fs::create_directories(takes);
  {
    Client setup(kPort);
    for (int i = 0; i < 300 && setup.ask("VTRSTATUS 1") != "IDLE"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setup.ask("SETDESTINATIONS 1 <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
              "\t<dict>\n\t\t<key>folderPath</key>\n\t\t<string>" + takes +
              "</string>\n\t\t<key>highRes</key>\n\t\t<true/>\n\t</dict>\n</array>\n</plist>");
    setup.ask("SETAUTO 1 1");
    setup.ask("SETRECNAME 1 Loaded");
  }

  int echoPort = bench::freePort();
  std::string echoScheduling;
  bool echoRaised = false;
  const pid_t socat = startedOn(processors, [&] { return bench::spawnEchoFloor(echoPort, &echoScheduling, &echoRaised); });
  std::vector<pid_t> loops;
  for (int i = 0; i < kBusyLoops; ++i)
    loops.push_back(startedOn(processors, [] { return bench::spawnQuietly({"sh", "-c", "while :; do :; done"}); }));
  bool echoUp = false;
  for (int i = 0; i < 250 && !echoUp; ++i) {
    const int fd = bench::connectTo(echoPort);
    if (fd >= 0) ::close(fd), echoUp = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::atomic<bool> running{true};
  int captures = 0, refused = 0;
  std::thread capturing([&] { captureRanges(running, captures, refused); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string loadBefore = bench::loadAverage();
  bench::Samples ours, echo;
  const std::vector<bench::Request> status = {{"STATUS 1\r\n", bench::ReplyKind::Text}};
  const std::vector<bench::Request> echoed = {{"STATUS 1\r\n", bench::ReplyKind::Echo}};
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& s : bench::poll(kPort, kConnections, kRoundSeconds, kPeriod, status)) {
      ours.microseconds.insert(ours.microseconds.end(), s.microseconds.begin(), s.microseconds.end());
      ours.failures += s.failures;
    }
    if (!echoUp) continue;
    for (const auto& s : bench::poll(echoPort, kConnections, kRoundSeconds, kPeriod, echoed)) {
      echo.microseconds.insert(echo.microseconds.end(), s.microseconds.begin(), s.microseconds.end());
      echo.failures += s.failures;
    }
  }
  const std::string loadAfter = bench::loadAverage();
  running = false;
  capturing.join();
  for (pid_t pid : loops) ::kill(pid, SIGKILL);
  for (pid_t pid : loops) ::waitpid(pid, nullptr, 0);
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
  std::error_code ec;
  fs::remove_all(links, ec);

  const auto ms = [](double us) { return us / 1000.0; };
  std::printf("STATUS beside %d busy loops on processors %s, during %d deck captures (%d refused); load average "
              "before %s, after %s\n",
              kBusyLoops, cores.c_str(), captures, refused, loadBefore.c_str(), loadAfter.c_str());
  std::printf("  recorder   median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu round trips, %zu failed)\n",
              ms(ours.percentile(50)), ms(ours.percentile(99)), ms(ours.maximum()), ours.microseconds.size(),
              ours.failures);
  if (echoUp)
    std::printf("  socat echo median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu round trips, %zu failed), at %s\n",
                ms(echo.percentile(50)), ms(echo.percentile(99)), ms(echo.maximum()), echo.microseconds.size(),
                echo.failures, echoScheduling.c_str());
  const double p99 = ms(ours.percentile(99)), floor = ms(echo.percentile(99));
  const bool measured = !ours.microseconds.empty() && ours.failures == 0 && captures > 0;
  bench::printGoal("STATUS p99 beside 4 busy loops on its 2 processors, during deck captures",
                   bench::figure(p99, 2, " ms"),
                   echoUp ? std::string(echoRaised ? "socat echo (raised as ours) " : "socat echo (not raised) ") +
                                bench::figure(floor, 2, " ms")
                          : "-",
                   floor > 0 ? p99 / floor : 0.0, "within 2x the echo and 5 ms",
                   measured && echoUp && p99 <= 2 * floor + 5.0);
}

// ---- 2. The first launch with the list under the old key

// The preferences' lines holding kRecords batch records under the old key.
std::string oldKeyPreferences() {
  std::string text = "\t<key>batchCaptureArray</key>\n\t<array>\n";
  text.reserve(std::size_t(kRecords) * 420);
  char record[512];
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(record, sizeof record,
                  "\t\t<dict>\n\t\t\t<key>UUID</key>\n\t\t\t<string>U%07d</string>\n"
                  "\t\t\t<key>IN Point</key>\n\t\t\t<real>%d</real>\n\t\t\t<key>OUT Point</key>\n\t\t\t<real>%d</real>\n"
                  "\t\t\t<key>Duration</key>\n\t\t\t<real>10</real>\n\t\t\t<key>Device GUID</key>\n\t\t\t<integer>0</integer>\n"
                  "\t\t\t<key>Recording Name</key>\n\t\t\t<string>Clip %d</string>\n"
                  "\t\t\t<key>Reel Name</key>\n\t\t\t<string>Reel %d</string>\n\t\t</dict>\n",
                  i, 3600 + i, 3610 + i, i, i % 100);
    text += record;
  }
  return text + "\t</array>\n";
}

constexpr const char* kPlistlibRead =
    "import plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f: plistlib.load(f)\n";
constexpr const char* kPlistlibMove =
    "import plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f: settings = plistlib.load(f)\n"
    "records = settings.pop('batchCaptureArray')\n"
    "with open(sys.argv[2], 'wb') as f: plistlib.dump(records, f)\n"
    "with open(sys.argv[1], 'wb') as f: plistlib.dump(settings, f)\n";

void oldKeyLaunch(const std::string& program) {
  const std::string records = oldKeyPreferences();
  std::vector<double> emptyStatus, status, moved, plistlibRead, plistlib;
  std::string notes;
  for (int round = 0; round < kLaunchRounds; ++round) {
    {
      Recorder empty(program, "empty", "");
      const double answered = empty.firstStatus(120);
      if (answered >= 0) emptyStatus.push_back(answered);
    }
    {
      Recorder upgraded(program, "oldkey", records);
      const double answered = upgraded.firstStatus(300);
      if (answered >= 0) status.push_back(answered);
      while (upgraded.age() < 300 && logText(upgraded.home()).find(kMovedLine) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (logText(upgraded.home()).find(kMovedLine) != std::string::npos) moved.push_back(upgraded.age());
      else notes += "  round " + std::to_string(round + 1) + ": the recorder never logged the move\n";
    }
    {
      const std::string work = (fs::temp_directory_path() / ("lmbench-deckload-plistlib-" + std::to_string(::getpid()))).string();
      fs::create_directories(work);
      std::ofstream(work + "/settings.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>SoftwareLicenseAccepted</key>\n\t<true/>\n"
          << records << "</dict>\n</plist>\n";
      auto began = bench::Clock::now();
      const bool read = bench::runQuietly({"python3", "-c", kPlistlibRead, work + "/settings.plist"}) == 0;
      if (read) plistlibRead.push_back(secondsSince(began));
      began = bench::Clock::now();
      const bool movedToo =
          bench::runQuietly({"python3", "-c", kPlistlibMove, work + "/settings.plist", work + "/list.plist"}) == 0;
      if (movedToo) plistlib.push_back(secondsSince(began));
      if (!read || !movedToo) notes += "  round " + std::to_string(round + 1) + ": python3's plistlib failed\n";
      std::error_code ec;
      fs::remove_all(work, ec);
    }
  }
  const double e = bench::medianOf(emptyStatus), s = bench::medianOf(status), m = bench::medianOf(moved),
               r = bench::medianOf(plistlibRead), p = bench::medianOf(plistlib);
  std::printf("first launch with %d batch records under the old key (%.1f MB of preferences), %d rounds, medians:\n",
              kRecords, double(records.size()) / 1e6, kLaunchRounds);
  std::printf("  STATUS first answered %.2f s after launch (an empty recorder: %.2f s; python3 plistlib reads the "
              "preferences in %.2f s)\n", s, e, r);
  std::printf("  the list moved to its own file %.2f s after launch (python3 plistlib, the same work: %.2f s)\n", m, p);
  std::printf("%s", notes.c_str());
  const bool launched = status.size() == std::size_t(kLaunchRounds) && emptyStatus.size() == std::size_t(kLaunchRounds);
  bench::printGoal("first STATUS with 100,000 records under the old key, beyond an empty launch",
                   bench::figure(s - e, 2, " s"), "python3 plistlib read " + bench::figure(r, 2, " s"),
                   r > 0 ? (s - e) / r : 0.0, "at most 1.0",
                   launched && plistlibRead.size() == std::size_t(kLaunchRounds) && s - e <= r);
  bench::printGoal("old key moved to its own file, 100,000 records", bench::figure(m, 2, " s"),
                   "python3 plistlib " + bench::figure(p, 2, " s"), p > 0 ? m / p : 0.0, "at most 1.0",
                   moved.size() == std::size_t(kLaunchRounds) && plistlib.size() == std::size_t(kLaunchRounds) && m <= p);
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "The real recorder on a loaded machine and at the first launch after an upgrade.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::enterOwnNetwork(argc, argv);
  const std::string folder = argc > 1 ? argv[1] : LUMAPHORE_PROGRAM_DIR;
  const std::string program = folder + "/" + kInstance;
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no recorder program at %s\n", program.c_str());
    return 1;
  }
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  statusWhileLoaded(program);
  oldKeyLaunch(program);
  return 0;
}
