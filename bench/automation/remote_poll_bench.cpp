// Remote-control round trips of the real recorder while it starts, while it records 1920 × 1080 at
// 59.94 frames a second in uncompressed 2vuy and in ProRes 422 HQ, and at rest, beside an echo
// server of the recorder's own design (the floor) and socat's echo, and the lateness of the
// recorder's capture idle tick meanwhile.
//
// The recorder is the real program: `Lumaphore8 --background` on the test pattern in that format
// (its saved settings), with a home folder of its own, driven over its port like any client
// would (destinations, name, duration, RECORD). 1, 8 and 32 connections each send STATUS and
// STATUSDICT in turn, one request every 10 ms (100 a second each); every request is timed from
// the moment it was due to be sent until its reply is complete, so a late reply also delays the
// requests due behind it. The clients run on a core of their own, which the servers leave to them.
//
// The floor is one thread answering every connection from one epoll loop, as the recorder's main
// thread does, at that thread's niceness and time slice, with TCP_NODELAY, put before each of its
// rounds on the cores the recorder's main thread may use then (the one it holds during a take);
// its clients' lines are padded to the size of the recorder's reply. socat's echo (a process per
// connection) is printed beside it for information. The three sides take turns in rounds of 1 s
// within each window, the side that begins turning from round to round:
//   - the first 10 s after launch, on ProRes 422 HQ, over as many launches as the rounds need;
//   - while it records 2vuy, and while it records ProRes 422 HQ (a take for each connection count,
//     to a tmpfs of the benchmark's own when it may mount one, started once the test pattern has
//     encoded its loop), nine rounds per count;
//   - at rest, previewing ProRes 422 HQ from 20 s after launch, the same rounds.
// A round in which the floor's own p99 is over 1 ms (the host stalled) is not measurable. Each row
// (window, connection count, word) is judged on the medians of the per-round p99s over at least
// seven measurable rounds, with a 95 % bootstrap interval of their ratio printed: the goal is the
// recorder's median p99 at most 1.2 times the floor's and below 2 ms; a row with fewer measurable
// rounds prints NOT MEASURED, never met. The idle tick (every 2 ms) is timed from outside by perf:
// a user-space probe on the capture layer's idle call, which the engine's tick makes exactly once.
// Every figure comes from this run.
//
// The whole benchmark runs in network and mount namespaces of its own when it can (as root), so
// the recorder's fixed port never meets another program's.
//
//   remote_poll_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/automation/idle_call_symbol.h"
#include "bench/automation/echo_floor.h"
#include "bench/automation/epoll_echo.h"
#include "bench/automation/poll_clients.h"
#include "bench/bench_process.h"
#include "bench/recorder_launch.h"
#include "platform/foundation/thread_priority.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kInstance = "Lumaphore8";
constexpr const char* kBundle = "com.quorvanmedia.Lumaphore8";
constexpr int kPort = 1033;
constexpr int kConnectionCounts[] = {1, 8, 32};
constexpr int kRounds = 9;             // per connection count while recording and at rest
constexpr int kMinimumRounds = 7;      // measurable rounds a row needs to be judged
constexpr double kRoundSeconds = 1.0;  // per side and round, while recording and at rest
constexpr double kStartWindowSeconds = 10.0;
constexpr double kStartRoundSeconds = 1.0;  // per side and round, while starting
constexpr int kMaxLaunches = 12;            // until every count has kRounds rounds
constexpr double kFloorStallMilliseconds = 1.0;  // a floor p99 above this: the host stalled
constexpr double kFloorRatio = 1.2;
constexpr auto kPeriod = std::chrono::milliseconds(10);
constexpr double kTickMicroseconds = 2000.0;
constexpr double kGoalMilliseconds = 2.0;
constexpr double kSettleSeconds = 40.0;  // at most, for the test pattern's loop before a take

struct Format {
  const char* codec;
  const char* label;
};
constexpr Format kProResHQ{"apch", "ProRes 422 HQ 1080p59.94"};
constexpr Format kRecorded[] = {{"2vuy", "2vuy 1080p59.94"}, kProResHQ};

// Waits for the child at most `seconds`; its exit status, or nothing when it still runs.
std::optional<int> waitFor(pid_t pid, double seconds) {
  const auto end = bench::Clock::now() + std::chrono::duration_cast<bench::Clock::duration>(
                                             std::chrono::duration<double>(seconds));
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (bench::Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The output of a program run without a shell.
std::string outputOf(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

constexpr const char* kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";

// A figure in microseconds from cyclictest's summary line ("... Avg:  400 Max:  6156"), or -1.
double cyclicFigure(const std::string& summary, const std::string& label) {
  const auto at = summary.rfind(label);
  if (at == std::string::npos) return -1;
  return std::strtod(summary.c_str() + at + label.size(), nullptr);
}

// Ticks of the idle call from `perf script -F time` lines ("  12345.678901: ").
std::vector<double> tickTimes(const std::string& script) {
  std::vector<double> times;
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    try {
      times.push_back(std::stod(line.substr(0, colon)));
    } catch (...) {
    }
  }
  return times;
}

const std::vector<bench::Request> kRecorderRequests = {{"STATUS 1\r\n", bench::ReplyKind::Text},
                                                       {"STATUSDICT 1\r\n", bench::ReplyKind::Plist}};

// The echo servers' lines: the same words, the STATUSDICT line padded to the size of the recorder's
// reply, so that both sides carry the same bytes back.
std::vector<bench::Request> echoRequests(std::size_t dictBytes) {
  std::string dictLine = "STATUSDICT 1\r\n";
  if (dictBytes > dictLine.size()) dictLine.insert(dictLine.size() - 2, dictBytes - dictLine.size(), ' ');
  return {{"STATUS 1\r\n", bench::ReplyKind::Echo}, {dictLine, bench::ReplyKind::Echo}};
}

// The sides of a round: the recorder, the floor of its own design, and socat (information).
enum Side { kOurs, kFloor, kSocat, kSides };
struct Servers {
  int floorPort = -1, socatPort = -1;
  pid_t floor = -1;
};

// One round of one row: each side's p99 over that round's requests of the word (0 when the side
// could not be polled), and whether any of the recorder's requests failed.
struct Round {
  double p99[kSides] = {0, 0, 0};
  bool failed = false;
};

// One window: per connection count and word, its rounds.
struct Window {
  std::string label;
  std::map<int, std::vector<Round>> rounds[2];  // [word][connections]
  std::string loadBefore, loadAfter;
  std::vector<std::string> notes;
};

// Polls the three sides in turn, `seconds` each, with `connections` clients, and adds the round to
// the window. The side that begins turns with `turn`, so that each side meets every place in the
// order. The floor is put on the cores the recorder's main thread may use at this moment first.
void measureRound(Window& w, const Servers& servers, pid_t recorder, int connections, double seconds,
                  const std::vector<bench::Request>& echoLines, int turn) {
  Round byWord[2];
  for (int k = 0; k < kSides; ++k) {
    const Side side = Side((k + turn) % kSides);
    const int port = side == kOurs ? kPort : side == kFloor ? servers.floorPort : servers.socatPort;
    if (port <= 0) continue;
    if (side == kFloor) bench::followCores(servers.floor, recorder);
    const auto figures =
        bench::poll(port, connections, seconds, kPeriod, side == kOurs ? kRecorderRequests : echoLines);
    for (int word = 0; word < 2; ++word) {
      byWord[word].p99[side] = figures[std::size_t(word)].percentile(99) / 1000.0;
      if (side == kOurs && (figures[std::size_t(word)].failures > 0 || figures[std::size_t(word)].microseconds.empty()))
        byWord[word].failed = true;
    }
  }
  for (int word = 0; word < 2; ++word) w.rounds[word][connections].push_back(byWord[word]);
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A recorder instance with a home folder of its own whose preferences hold the source's settings.
class Recorder {
 public:
  Recorder(const std::string& program, const std::string& settings, const std::string& tag) {
    home_ = (std::filesystem::temp_directory_path() / ("lmbench-remote-" + std::to_string(::getpid()) + "-" + tag))
                .string();
    const std::vector<std::string> environment = bench::prepareRecorderHome(home_, kBundle, settings);
    launched_ = bench::Clock::now();
    pid_ = bench::spawnQuietly({program, "--background"}, environment, home_ + "/recorder.txt");
  }
  ~Recorder() {
    bench::endChild(pid_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_; }
  // Seconds since launch.
  double age() const { return std::chrono::duration<double>(bench::Clock::now() - launched_).count(); }
  // Waits until the port takes connections, at most 30 s after launch.
  bool waitUntilListening() const {
    while (age() < 30) {
      const int fd = bench::connectTo(kPort);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (waitFor(pid_, 0.002)) return false;
    }
    return false;
  }

 private:
  std::string home_;
  bench::Clock::time_point launched_;
  pid_t pid_ = -1;
};

// Starts a take into `folder` and waits until the recorder says it records.
bool startRecording(bench::Client& setup, const std::string& folder, double seconds) {
  const std::string destinations = std::string("SETDESTINATIONS 1 ") + kPlistHead +
                                   "<array>\n\t<dict>\n\t\t<key>folderPath</key>\n\t\t<string>" + xmlEscaped(folder) +
                                   "</string>\n\t\t<key>highRes</key>\n\t\t<true/>\n\t</dict>\n</array>\n</plist>";
  if (!setup.ok() || setup.ask(destinations) != "OK" || setup.ask("SETAUTO 1 0") != "OK" ||
      setup.ask("SETRECNAME 1 bench") != "OK" ||
      setup.ask("SETDURATION 1 " + std::to_string(int(std::ceil(seconds)))) != "OK")
    return false;
  if (setup.ask("RECORD 1") != "OK") return false;
  for (int i = 0; i < 200; ++i) {
    if (setup.ask("STATUS 1") == "REC") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The first seconds after launch: from the moment the recorder listens until kStartWindowSeconds
// after launch, rounds of the three sides (kStartRoundSeconds each) follow one another, the
// connection counts taking turns; the side that begins turns from round to round, so each side
// covers every second of the window over the launches.
void measureStartUp(const std::string& program, const std::string& settings, const Servers& servers, Window& w) {
  w.loadBefore = bench::loadAverage();
  int turn = 0;
  const auto enough = [&w] {
    for (const int connections : kConnectionCounts)
      if (w.rounds[0][connections].size() < std::size_t(kRounds)) return false;
    return true;
  };
  for (int launch = 0; launch < kMaxLaunches && !enough(); ++launch) {
    Recorder recorder(program, settings, "start" + std::to_string(launch));
    if (!recorder.waitUntilListening()) {
      w.notes.push_back("launch " + std::to_string(launch + 1) + ": the recorder never listened on its port");
      continue;
    }
    const double listening = recorder.age();
    bench::Client probe(kPort);
    const std::vector<bench::Request> echoLines =
        echoRequests(probe.ok() ? probe.ask("STATUSDICT 1", bench::ReplyKind::Plist).size() : 0);
    int rounds = 0;
    while (recorder.age() + int(kSides) * kStartRoundSeconds <= kStartWindowSeconds) {
      // The count with the fewest rounds so far goes next.
      int connections = kConnectionCounts[0];
      for (const int c : kConnectionCounts)
        if (w.rounds[0][c].size() < w.rounds[0][connections].size()) connections = c;
      measureRound(w, servers, recorder.pid(), connections, kStartRoundSeconds, echoLines, turn++);
      ++rounds;
    }
    w.notes.push_back("launch " + std::to_string(launch + 1) + ": listening " + bench::figure(listening, 2, " s") +
                      " after launch, " + std::to_string(rounds) + " rounds of the three sides before " +
                      bench::figure(kStartWindowSeconds, 0, " s"));
  }
  w.loadAfter = bench::loadAverage();
}

// Polls while the recorder records the source (take: one take for each connection count, its files
// removed before the next), or while it only previews it once it has started (idle), in rounds of
// the three sides; the idle tick is timed by perf and the machine's own timer lateness by
// cyclictest meanwhile.
void measureRecording(const std::string& program, const std::string& settings, const std::string& takes,
                      const Servers& servers, Window& w, bool take = true) {
  Recorder recorder(program, settings, "rec");
  if (!recorder.waitUntilListening()) {
    w.notes.push_back("the recorder never listened on its port");
    return;
  }
  const double countSeconds = kRounds * int(kSides) * kRoundSeconds;
  const double pollSeconds = countSeconds * std::size(kConnectionCounts);
  bench::Client setup(kPort);
  const std::string folder = takes + "/" + std::to_string(recorder.pid());
  // Let the test pattern finish encoding its loop first: the take then runs at the source's rate.
  const double settled = bench::waitUntilSettled(recorder.pid(), kSettleSeconds);
  w.notes.push_back("the test pattern's loop encoded " + bench::figure(recorder.age(), 1, " s") +
                    " after launch (settled after " + bench::figure(settled, 1, " s") + ")");
  if (!take) {
    // At rest: past the start-up window, previewing only.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 2 * kStartWindowSeconds - recorder.age())));
    w.notes.push_back("previewing only, polled from " + bench::figure(recorder.age(), 1, " s") + " after launch");
  }

  // The idle tick timed by perf, through a probe on the capture layer's idle call.
  std::string tickNote;
  const std::string binary = std::filesystem::canonical(program).string();
  const std::string symbol = bench::idleCallSymbol(outputOf({"nm", "--defined-only", binary}));
  const std::string event = "lmbench:idle" + std::to_string(::getpid());
  pid_t perf = -1;
  const std::string perfData = recorder.home() + "/perf.data";
  if (symbol.empty()) {
    tickNote = "the capture layer's idle call was not found in the program";
  } else if (bench::runQuietly({"perf", "probe", "-q", "-x", binary, "--add", event + "=" + symbol}) != 0) {
    tickNote = "perf could not place a user-space probe here (no uprobes?)";
  } else {
    perf = bench::spawnQuietly(
        {"perf", "record", "-q", "-e", event, "-p", std::to_string(recorder.pid()), "-o", perfData}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string cyclic;
  std::thread cyclicRun([&cyclic, pollSeconds] {
    cyclic = outputOf({"cyclictest", "-q", "-i", std::to_string(kTickMicroseconds), "-D",
                       std::to_string(int(pollSeconds))});
  });

  const std::vector<bench::Request> echoLines =
      echoRequests(setup.ask("STATUSDICT 1", bench::ReplyKind::Plist).size());
  w.loadBefore = bench::loadAverage();
  std::string dropped;
  int turn = 0;
  for (const int connections : kConnectionCounts) {
    std::filesystem::create_directories(folder);
    const bool recording = take && startRecording(setup, folder, countSeconds + 10);
    if (take && !recording)
      w.notes.push_back(std::to_string(connections) +
                        " connections: the recording did not start: the figures are of a recorder that previews");
    for (int round = 0; round < kRounds; ++round)
      measureRound(w, servers, recorder.pid(), connections, kRoundSeconds, echoLines, turn++);
    if (recording) {
      dropped += (dropped.empty() ? "" : ", ") + std::to_string(connections) + " connections " +
                 setup.ask("DROPPEDFRAMES 1");
      setup.ask("STOP 1");
      for (int i = 0; i < 200 && setup.ask("STATUS 1") != "IDLE"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  w.loadAfter = bench::loadAverage();
  cyclicRun.join();

  bench::Samples lateness;
  if (perf > 0) {
    ::kill(perf, SIGINT);
    if (!waitFor(perf, 20)) {
      ::kill(perf, SIGKILL);
      waitFor(perf, 5);
    }
    const std::vector<double> times = tickTimes(outputOf({"perf", "script", "-F", "time", "-i", perfData}));
    for (std::size_t i = 1; i < times.size(); ++i)
      lateness.microseconds.push_back(std::max(0.0, (times[i] - times[i - 1]) * 1e6 - kTickMicroseconds));
    if (times.size() < 2) tickNote = "perf recorded no ticks";
  }
  if (!symbol.empty()) bench::runQuietly({"perf", "probe", "-q", "-d", event});

  char line[512];
  if (tickNote.empty())
    std::snprintf(line, sizeof line, "capture idle tick (every 2 ms) lateness, by perf: p50 %.3f ms, p99 %.3f ms, "
                  "max %.3f ms over %zu ticks; dropped frames: %s", lateness.percentile(50) / 1000.0,
                  lateness.percentile(99) / 1000.0, lateness.maximum() / 1000.0, lateness.microseconds.size(),
                  dropped.empty() ? "no take" : dropped.c_str());
  else
    std::snprintf(line, sizeof line, "capture idle tick lateness not measured: %s", tickNote.c_str());
  w.notes.push_back(line);
  const double cyclicAverage = cyclicFigure(cyclic, "Avg:"), cyclicMax = cyclicFigure(cyclic, "Max:");
  if (cyclicMax >= 0) {
    std::snprintf(line, sizeof line, "cyclictest, a 2 ms timer thread of its own in the same window: avg %.3f ms, "
                  "max %.3f ms", cyclicAverage / 1000.0, cyclicMax / 1000.0);
    w.notes.push_back(line);
  }
}

// A row's figures over its measurable rounds (those in which the floor's own p99 stayed within
// kFloorStallMilliseconds): the medians of the per-round p99s, their ratio, and a 95 % bootstrap
// interval of that ratio (the rounds resampled with replacement).
struct Judgement {
  std::size_t rounds = 0, measurable = 0;
  bool failed = false;
  double ours = 0, floor = 0, socat = 0, ratio = 0, low = 0, high = 0;
};

Judgement judge(const std::vector<Round>& rounds) {
  Judgement j;
  j.rounds = rounds.size();
  std::vector<const Round*> kept;
  for (const Round& r : rounds) {
    j.failed = j.failed || r.failed;
    if (r.p99[kFloor] > 0 && r.p99[kFloor] <= kFloorStallMilliseconds) kept.push_back(&r);
  }
  j.measurable = kept.size();
  if (kept.empty()) return j;
  const auto medianOfSide = [](const std::vector<const Round*>& sample, Side side) {
    std::vector<double> v;
    for (const Round* r : sample) v.push_back(r->p99[side]);
    return medianOf(v);
  };
  j.ours = medianOfSide(kept, kOurs);
  j.floor = medianOfSide(kept, kFloor);
  j.socat = medianOfSide(kept, kSocat);
  j.ratio = j.floor > 0 ? j.ours / j.floor : 0;
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> pick(0, kept.size() - 1);
  std::vector<double> ratios;
  for (int i = 0; i < 2000; ++i) {
    std::vector<const Round*> sample;
    for (std::size_t k = 0; k < kept.size(); ++k) sample.push_back(kept[pick(random)]);
    const double floor = medianOfSide(sample, kFloor);
    if (floor > 0) ratios.push_back(medianOfSide(sample, kOurs) / floor);
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    j.low = ratios[std::size_t(0.025 * double(ratios.size() - 1))];
    j.high = ratios[std::size_t(0.975 * double(ratios.size() - 1))];
  }
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Remote-control round trips of the real recorder beside an echo server.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The takes of 2vuy at 1080p59.94 (about 7 GB each, one removed before the next) go to a tmpfs
  // of this run's own.
  const std::string tmpfs =
      (std::filesystem::temp_directory_path() / ("lmbench-remote-takes-" + std::to_string(::getpid()))).string();
  bench::enterOwnNetwork(argc, argv, tmpfs, 10);
  // The clients keep a core of their own, which the recorder, the echo servers and the tools started
  // from here leave to them: they never preempt the server they time.
  bench::reserveClientCore();
  const char* mounted = std::getenv("LMBENCH_TMPFS");
  const std::string folder = argc > 1 ? argv[1] : LUMAPHORE_PROGRAM_DIR;
  const std::string program = folder + "/" + kInstance;
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no recorder program at %s\n", program.c_str());
    return 1;
  }
  std::string takes = mounted ? mounted : "";
  if (takes.empty()) {
    takes = (std::filesystem::temp_directory_path() / ("lmbench-remote-takes-" + std::to_string(::getpid()))).string();
    std::printf("no tmpfs of its own here: the takes go to %s\n", takes.c_str());
  }
  std::filesystem::create_directories(takes);

  // The floor and socat run beside the recorder: the rounds alternate within the same window.
  const auto listening = [](int port, pid_t pid) {
    for (int i = 0; i < 250; ++i) {
      const int fd = bench::connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (waitFor(pid, 0.02)) return false;
    }
    return false;
  };
  Servers servers;
  bool floorRaised = false;
  servers.floorPort = bench::freePort();
  servers.floor = bench::spawnEpollEcho(servers.floorPort, &floorRaised);
  if (servers.floor <= 0 || !listening(servers.floorPort, servers.floor)) servers.floorPort = -1;
  std::string socatScheduling;
  bool socatRaised = false;
  servers.socatPort = bench::freePort();
  const pid_t socat = bench::spawnEchoFloor(servers.socatPort, &socatScheduling, &socatRaised);
  if (!listening(servers.socatPort, socat)) servers.socatPort = -1;

  std::printf("Remote-control requests to %s --background on the test pattern, beside a one-thread epoll echo of "
              "the same lines (the floor: the recorder's design, niceness and slice, on the cores its main thread "
              "may use at each round) and socat's echo (information): 1, 8 and 32 connections, each sending "
              "STATUS and STATUSDICT in turn every %lld ms, each request timed from when it was due; each row "
              "judged on the medians of at least %d rounds' p99 in which the floor's own p99 stayed within "
              "%.1f ms\n",
              kInstance, static_cast<long long>(kPeriod.count()), kMinimumRounds, kFloorStallMilliseconds);
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  if (servers.floorPort > 0)
    std::printf("the floor runs at %s%s\n", bench::schedulingOf(servers.floor).c_str(),
                floorRaised ? "" : " (not raised to the recorder's niceness: that needs root or CAP_SYS_NICE)");
  else
    std::printf("the floor could not be started: every row is NOT MEASURED\n");
  if (servers.socatPort > 0) std::printf("socat echo runs at %s\n", socatScheduling.c_str());
  std::vector<Window> windows;
  {
    Window w;
    w.label = std::string("first ") + bench::figure(kStartWindowSeconds, 0, " s") + " after launch, " +
              kProResHQ.label;
    measureStartUp(program, bench::testPatternSettingsBase64(kProResHQ.codec), servers, w);
    windows.push_back(std::move(w));
  }
  for (const Format& f : kRecorded) {
    Window w;
    w.label = std::string("recording ") + f.label;
    measureRecording(program, bench::testPatternSettingsBase64(f.codec), takes, servers, w);
    windows.push_back(std::move(w));
  }
  {
    Window w;
    w.label = std::string("idle, previewing ") + kProResHQ.label;
    measureRecording(program, bench::testPatternSettingsBase64(kProResHQ.codec), takes, servers, w, false);
    windows.push_back(std::move(w));
  }
  for (const pid_t pid : {servers.floor, socat}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    if (!waitFor(pid, 5)) ::kill(pid, SIGKILL), waitFor(pid, 5);
  }
  if (!mounted) {
    std::error_code ec;
    std::filesystem::remove_all(takes, ec);
  }

  const char* words[] = {"STATUS", "STATUSDICT"};
  for (const Window& w : windows) {
    std::printf("%s (load average before %s, after %s)\n", w.label.c_str(), w.loadBefore.c_str(), w.loadAfter.c_str());
    for (const auto& note : w.notes) std::printf("  %s\n", note.c_str());
    for (int word = 0; word < 2; ++word)
      for (const auto& [connections, rounds] : w.rounds[word]) {
        std::printf("  %-10s %2d connections, p99 per round (recorder / floor / socat, ms; * floor stalled):", words[word],
                    connections);
        for (const Round& r : rounds)
          std::printf(" %.2f/%.2f/%.2f%s", r.p99[kOurs], r.p99[kFloor], r.p99[kSocat],
                      r.p99[kFloor] > kFloorStallMilliseconds ? "*" : "");
        std::printf("\n");
      }
  }
  {
    const bench::ClientCost& cost = bench::clientCost();
    const int core = bench::clientCore().load();
    std::printf("the clients ran with %s, sleeping on an absolute timer until each due moment, %s; they woke p50 "
                "%.3f ms, p99 %.3f ms, max %.3f ms after the due moment (%zu requests they slept for)\n",
                bench::clientsRealTime().load() ? "real-time scheduling (SCHED_FIFO)"
                                                : "ordinary scheduling (no real-time priority here)",
                core >= 0 ? ("on core " + std::to_string(core) + " only, the servers and the tools on the others")
                                .c_str()
                          : "on any core (fewer than two cores here)",
                cost.wakeLateness.percentile(50) / 1000.0, cost.wakeLateness.percentile(99) / 1000.0,
                cost.wakeLateness.maximum() / 1000.0, cost.wakeLateness.microseconds.size());
  }
  const std::string target = "median p99 at most " + bench::figure(kFloorRatio, 1) + "x the floor's and below " +
                             bench::figure(kGoalMilliseconds, 0, " ms");
  for (const Window& w : windows)
    for (int word = 0; word < 2; ++word)
      for (const int connections : kConnectionCounts) {
        const auto found = w.rounds[word].find(connections);
        const Judgement j = judge(found == w.rounds[word].end() ? std::vector<Round>{} : found->second);
        const std::string row = std::string(words[word]) + " p99, " + std::to_string(connections) +
                                " connections x 100 requests/s (" + w.label + ")";
        if (j.measurable < std::size_t(kMinimumRounds) || j.failed) {
          bench::printGoal(row, "NOT MEASURED",
                           j.failed ? "requests failed"
                                    : std::to_string(j.measurable) + " of " + std::to_string(j.rounds) +
                                          " rounds measurable (the floor stalled in the others)",
                           0, target, false);
          continue;
        }
        char anchor[160];
        std::snprintf(anchor, sizeof anchor, "floor %.2f ms (ratio 95%% interval %.2f-%.2f, %zu of %zu rounds; socat %.2f ms)",
                      j.floor, j.low, j.high, j.measurable, j.rounds, j.socat);
        // The ratio is against the tighter of the two bounds, so above 1 means not met.
        bench::printGoal(row, bench::figure(j.ours, 2, " ms"), anchor,
                         j.ours / std::min(kFloorRatio * j.floor, kGoalMilliseconds), target,
                         j.ours <= kFloorRatio * j.floor && j.ours < kGoalMilliseconds);
      }
  return 0;
}
