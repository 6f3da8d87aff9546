// Remote-control round trips of the real recorder while it starts, and while it records
// 1920 × 1080 at 59.94 frames a second in uncompressed 2vuy and in ProRes 422 HQ, beside the same
// clients against an echo server, and the lateness of the recorder's capture idle tick meanwhile.
//
// The recorder is the real program: `Lumaphore8 --background` on the test pattern in that format
// (its saved settings), with a home folder of its own, driven over its port like any client
// would (destinations, name, duration, RECORD). Eight connections each send STATUS and
// STATUSDICT in turn, one request every 10 ms (100 a second each); every request is timed from
// the moment it was due to be sent until its reply is complete, so a late reply also delays the
// requests due behind it (the GOAL figure); beside it, for information, each request is also timed
// from the moment it was actually sent, which leaves out the clients' own lateness. The clients run on a core of their own, which the recorder and socat
// leave to them, sleeping until each due moment; their CPU and their sending lateness are
// printed. Four windows:
//   - the first 10 s after launch, on ProRes 422 HQ (the recorder opens its source, and the test
//     pattern encodes its loop of pictures meanwhile), four launches;
//   - while it records 2vuy, and while it records ProRes 422 HQ (the takes go to a tmpfs of the
//     benchmark's own when it may mount one, and start once the test pattern has encoded its
//     loop), three rounds of 2 s per side;
//   - at rest, previewing ProRes 422 HQ from 20 s after launch (past the start-up), the same
//     rounds.
// The same clients poll a socat echo server with the same lines (the STATUSDICT line padded to the
// size of the recorder's reply, so both sides carry the same bytes back) in rounds alternating
// with the recorder's in each window (1 s while it starts, 2 s while it records): an ordinary
// program's figure in the same conditions, which shows the machine's own stalls. socat runs at
// the niceness and short time slice the recorder's main thread takes (where this run may raise
// it: root or CAP_SYS_NICE; the output says which). Each side's
// minimum, median and 99th percentile and their ratios are printed with the load average, and a
// GOAL row per window and word: the 99th percentile below 2 ms. The idle tick (every 2 ms) is
// timed from outside by perf while recording: a user-space probe on the capture layer's idle
// call, which the engine's tick makes exactly once, records each tick's time. Every figure comes
// from this run.
//
// The whole benchmark runs in network and mount namespaces of its own when it can (as root), so
// the recorder's fixed port never meets another program's.
//
//   remote_poll_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/automation/idle_call_symbol.h"
#include "bench/automation/echo_floor.h"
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
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kInstance = "Lumaphore8";
constexpr const char* kBundle = "com.quorvanmedia.Lumaphore8";
constexpr int kPort = 1033;
constexpr int kConnections = 8;
constexpr int kRounds = 3;
constexpr double kRoundSeconds = 2.0;  // per side and round, while recording
constexpr double kStartWindowSeconds = 10.0;
constexpr double kStartRoundSeconds = 1.0;  // per side and round, while starting
constexpr int kLaunches = 4;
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

void append(bench::Samples& into, const bench::Samples& from) {
  into.microseconds.insert(into.microseconds.end(), from.microseconds.begin(), from.microseconds.end());
  into.failures += from.failures;
}

double minimum(const bench::Samples& s) {
  return s.microseconds.empty() ? 0.0 : *std::min_element(s.microseconds.begin(), s.microseconds.end());
}

// Ours beside the anchor: minimum, median and 99th percentile of each, and our figure over theirs.
void printPair(const char* what, const bench::Samples& ours, const bench::Samples& anchor) {
  const auto ms = [](double us) { return us / 1000.0; };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("  %-11s recorder   min %7.3f ms  median %7.3f ms  p99 %7.3f ms  (%zu round trips, %zu failed)\n", what,
              ms(minimum(ours)), ms(ours.percentile(50)), ms(ours.percentile(99)), ours.microseconds.size(),
              ours.failures);
  std::printf("  %-11s socat echo min %7.3f ms  median %7.3f ms  p99 %7.3f ms  (%zu round trips, %zu failed)\n", "",
              ms(minimum(anchor)), ms(anchor.percentile(50)), ms(anchor.percentile(99)), anchor.microseconds.size(),
              anchor.failures);
  std::printf("  %-11s ratio      min %7.2f     median %7.2f     p99 %7.2f\n", "", ratio(minimum(ours), minimum(anchor)),
              ratio(ours.percentile(50), anchor.percentile(50)), ratio(ours.percentile(99), anchor.percentile(99)));
}


const std::vector<bench::Request> kRecorderRequests = {{"STATUS 1\r\n", bench::ReplyKind::Text},
                                                       {"STATUSDICT 1\r\n", bench::ReplyKind::Plist}};

// The echo anchor: the same lines, the STATUSDICT line padded to the size of the recorder's reply.
std::vector<bench::Request> echoRequests(std::size_t dictBytes) {
  std::string dictLine = "STATUSDICT 1\r\n";
  if (dictBytes > dictLine.size()) dictLine.insert(dictLine.size() - 2, dictBytes - dictLine.size(), ' ');
  return {{"STATUS 1\r\n", bench::ReplyKind::Echo}, {dictLine, bench::ReplyKind::Echo}};
}

// One window's figures: per request line, the recorder's and the echo server's, from each request's
// due moment and from its actual send.
struct Window {
  std::string label;
  std::vector<bench::Samples> ours = std::vector<bench::Samples>(2), echo = std::vector<bench::Samples>(2);
  std::vector<bench::Samples> oursSent = std::vector<bench::Samples>(2), echoSent = std::vector<bench::Samples>(2);
  std::string loadBefore, loadAfter;
  std::vector<std::string> notes;
};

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
// after launch, rounds of kStartRoundSeconds alternate between the recorder and the echo server,
// so both are measured while the recorder starts; the side that begins alternates from launch to
// launch, so each covers every second of the window.
void measureStartUp(const std::string& program, const std::string& settings, int echoPort, Window& w) {
  w.loadBefore = bench::loadAverage();
  for (int launch = 0; launch < kLaunches; ++launch) {
    Recorder recorder(program, settings, "start" + std::to_string(launch));
    if (!recorder.waitUntilListening()) {
      w.notes.push_back("launch " + std::to_string(launch + 1) + ": the recorder never listened on its port");
      continue;
    }
    const double listening = recorder.age();
    bench::Client probe(kPort);
    const std::vector<bench::Request> echoLines =
        echoRequests(probe.ok() ? probe.ask("STATUSDICT 1", bench::ReplyKind::Plist).size() : 0);
    w.notes.push_back("launch " + std::to_string(launch + 1) + ": listening " + bench::figure(listening, 2, " s") +
                      " after launch, polled until " + bench::figure(kStartWindowSeconds, 0, " s") + ", " +
                      (launch % 2 == 0 || echoPort <= 0 ? "the recorder" : "the echo server") + " first");
    bool ours = launch % 2 == 0 || echoPort <= 0;
    for (double seconds; (seconds = std::min(kStartRoundSeconds, kStartWindowSeconds - recorder.age())) >= 0.1;) {
      std::vector<bench::Samples> sent;
      const auto figures = ours ? bench::poll(kPort, kConnections, seconds, kPeriod, kRecorderRequests, nullptr, &sent)
                                : bench::poll(echoPort, kConnections, seconds, kPeriod, echoLines, nullptr, &sent);
      for (std::size_t i = 0; i < 2; ++i) {
        append(ours ? w.ours[i] : w.echo[i], figures[i]);
        append(ours ? w.oursSent[i] : w.echoSent[i], sent[i]);
      }
      if (echoPort > 0) ours = !ours;
    }
  }
  w.loadAfter = bench::loadAverage();
}

// Polls while the recorder records the source (take), or while it only previews it once it has
// started (idle), in alternating rounds with the echo server; the idle tick is timed by perf and
// the machine's own timer lateness by cyclictest meanwhile.
void measureRecording(const std::string& program, const std::string& settings, const std::string& takes,
                      int echoPort, Window& w, bool take = true) {
  Recorder recorder(program, settings, "rec");
  if (!recorder.waitUntilListening()) {
    w.notes.push_back("the recorder never listened on its port");
    return;
  }
  const double pollSeconds = kRounds * kRoundSeconds * 2;
  bench::Client setup(kPort);
  const std::string folder = takes + "/" + std::to_string(recorder.pid());
  std::filesystem::create_directories(folder);
  // Let the test pattern finish encoding its loop first: the take then runs at the source's rate.
  const double settled = bench::waitUntilSettled(recorder.pid(), kSettleSeconds);
  w.notes.push_back("the test pattern's loop encoded " + bench::figure(recorder.age(), 1, " s") +
                    " after launch (settled after " + bench::figure(settled, 1, " s") + ")");
  const bool recording = take && startRecording(setup, folder, pollSeconds + 10);
  if (take && !recording) w.notes.push_back("the recording did not start: the figures are of a recorder that previews");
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
  for (int round = 0; round < kRounds; ++round) {
    std::vector<bench::Samples> sent;
    const auto ours = bench::poll(kPort, kConnections, kRoundSeconds, kPeriod, kRecorderRequests, nullptr, &sent);
    for (std::size_t i = 0; i < 2; ++i) append(w.ours[i], ours[i]), append(w.oursSent[i], sent[i]);
    if (echoPort <= 0) continue;
    const auto theirs = bench::poll(echoPort, kConnections, kRoundSeconds, kPeriod, echoLines, nullptr, &sent);
    for (std::size_t i = 0; i < 2; ++i) append(w.echo[i], theirs[i]), append(w.echoSent[i], sent[i]);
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
  const std::string dropped = setup.ask("DROPPEDFRAMES 1");
  if (recording) {
    setup.ask("STOP 1");
    for (int i = 0; i < 200 && setup.ask("STATUS 1") != "IDLE"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  char line[256];
  if (tickNote.empty())
    std::snprintf(line, sizeof line, "capture idle tick (every 2 ms) lateness, by perf: p50 %.3f ms, p99 %.3f ms, "
                  "max %.3f ms over %zu ticks; %s", lateness.percentile(50) / 1000.0,
                  lateness.percentile(99) / 1000.0, lateness.maximum() / 1000.0, lateness.microseconds.size(),
                  dropped.empty() ? "dropped frames unknown" : dropped.c_str());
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

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Remote-control round trips of the real recorder beside an echo server.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The takes of 20 s of 2vuy at 1080p59.94 (about 5 GB) go to a tmpfs of this run's own.
  const std::string tmpfs =
      (std::filesystem::temp_directory_path() / ("lmbench-remote-takes-" + std::to_string(::getpid()))).string();
  bench::enterOwnNetwork(argc, argv, tmpfs, 8);
  // The clients keep a core of their own, which the recorder, socat and the tools started from
  // here leave to them: they never preempt the server they time.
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

  // socat's echo server runs beside the recorder: the rounds alternate within the same window.
  int echoPort = bench::freePort();
  std::string echoScheduling;
  bool echoRaised = false;
  const pid_t socat = bench::spawnEchoFloor(echoPort, &echoScheduling, &echoRaised);
  bool echoUp = false;
  for (int i = 0; i < 250 && !echoUp; ++i) {
    const int fd = bench::connectTo(echoPort);
    if (fd >= 0) {
      ::close(fd);
      echoUp = true;
    } else if (waitFor(socat, 0.02)) {
      break;
    }
  }
  if (!echoUp) echoPort = -1;

  std::printf("Remote-control requests to %s --background on the test pattern, beside socat's echo of the same "
              "lines: %d connections, each sending STATUS and STATUSDICT in turn every %lld ms, each request timed "
              "from when it was due\n",
              kInstance, kConnections, static_cast<long long>(kPeriod.count()));
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  if (echoUp) std::printf("socat echo runs at %s\n", echoScheduling.c_str());
  std::vector<Window> windows;
  {
    Window w;
    w.label = std::string("first ") + bench::figure(kStartWindowSeconds, 0, " s") + " after launch, " +
              kProResHQ.label;
    measureStartUp(program, bench::testPatternSettingsBase64(kProResHQ.codec), echoPort, w);
    windows.push_back(std::move(w));
  }
  for (const Format& f : kRecorded) {
    Window w;
    w.label = std::string("recording ") + f.label;
    measureRecording(program, bench::testPatternSettingsBase64(f.codec), takes, echoPort, w);
    windows.push_back(std::move(w));
  }
  {
    Window w;
    w.label = std::string("idle, previewing ") + kProResHQ.label;
    measureRecording(program, bench::testPatternSettingsBase64(kProResHQ.codec), takes, echoPort, w, false);
    windows.push_back(std::move(w));
  }
  ::kill(socat, SIGTERM);
  if (!waitFor(socat, 5)) ::kill(socat, SIGKILL), waitFor(socat, 5);
  if (!mounted) {
    std::error_code ec;
    std::filesystem::remove_all(takes, ec);
  }

  for (const Window& w : windows) {
    std::printf("%s (load average before %s, after %s)\n", w.label.c_str(), w.loadBefore.c_str(), w.loadAfter.c_str());
    for (const auto& note : w.notes) std::printf("  %s\n", note.c_str());
    if (echoUp) {
      printPair("STATUS", w.ours[0], w.echo[0]);
      printPair("STATUSDICT", w.ours[1], w.echo[1]);
      std::printf("  from the actual send (the clients' own lateness left out):\n");
      printPair("STATUS", w.oursSent[0], w.echoSent[0]);
      printPair("STATUSDICT", w.oursSent[1], w.echoSent[1]);
    } else {
      bench::printLine("recorder STATUS", w.ours[0]);
      bench::printLine("recorder STATUSDICT", w.ours[1]);
      bench::printLine("recorder STATUS, from the send", w.oursSent[0]);
      bench::printLine("recorder STATUSDICT, from the send", w.oursSent[1]);
      std::printf("  socat echo: socat could not be started\n");
    }
  }
  {
    const bench::ClientCost& cost = bench::clientCost();
    const int core = bench::clientCore().load();
    std::printf("the clients ran with %s, sleeping on an absolute timer until each due moment, %s; they cost "
                "%.1f %% of one core (%.1f us of CPU a request) and woke p50 %.3f ms, p99 %.3f ms, max %.3f ms after "
                "the due moment (%zu requests they slept for)\n",
                bench::clientsRealTime().load() ? "real-time scheduling (SCHED_FIFO)"
                                                : "ordinary scheduling (no real-time priority here)",
                core >= 0 ? ("on core " + std::to_string(core) + " only, the recorder, socat and the tools on the others")
                                .c_str()
                          : "on any core (fewer than two cores here)",
                cost.clientSeconds > 0 ? 100.0 * cost.cpuSeconds * kConnections / cost.clientSeconds : 0.0,
                cost.requests > 0 ? 1e6 * cost.cpuSeconds / double(cost.requests) : 0.0,
                cost.wakeLateness.percentile(50) / 1000.0, cost.wakeLateness.percentile(99) / 1000.0,
                cost.wakeLateness.maximum() / 1000.0, cost.wakeLateness.microseconds.size());
  }
  if (echoUp) std::printf("socat echo ran at %s\n", echoScheduling.c_str());
  const char* words[] = {"STATUS", "STATUSDICT"};
  for (const Window& w : windows)
    for (std::size_t i = 0; i < 2; ++i) {
      const double p99 = w.ours[i].percentile(99) / 1000.0;
      const double echo99 = w.echo[i].percentile(99) / 1000.0;
      const bool measured = !w.ours[i].microseconds.empty() && w.ours[i].failures == 0;
      // The goal has two halves: under 2 ms, and no slower than the echo floor measured beside it
      // (where socat could not run, the first half alone is judged, and the row says so). The ratio
      // is against the tighter of the two, so above 1 means not met.
      const bool echoMeasured = echoUp && !w.echo[i].microseconds.empty();
      bench::printGoal(std::string(words[i]) + " p99, 8 connections x 100 requests/s (" + w.label + ")",
                       bench::figure(p99, 2, " ms"),
                       echoUp ? std::string(echoRaised ? "socat echo (raised as ours) " : "socat echo (not raised) ") +
                                    bench::figure(echo99, 2, " ms") : "-",
                       p99 / (echoMeasured ? std::min(kGoalMilliseconds, echo99) : kGoalMilliseconds), echoMeasured ? "below 2 ms and at most socat's" : "below 2 ms (no socat here)",
                       measured && p99 < kGoalMilliseconds && (!echoMeasured || p99 <= echo99));
    }
  // For information: the same p99 from each request's actual send, for the recorder and for socat.
  std::printf("p99 from the actual send (information, not a goal):\n");
  for (const Window& w : windows)
    std::printf("  %-50s STATUS %7.2f ms (socat %7.2f ms)   STATUSDICT %7.2f ms (socat %7.2f ms)\n", w.label.c_str(),
                w.oursSent[0].percentile(99) / 1000.0, w.echoSent[0].percentile(99) / 1000.0,
                w.oursSent[1].percentile(99) / 1000.0, w.echoSent[1].percentile(99) / 1000.0);
  return 0;
}
