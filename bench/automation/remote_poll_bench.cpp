// Remote-control round trips of a running recorder while it records, beside the same clients
// against an echo server, and the lateness of the recorder's capture idle tick meanwhile.
//
// The recorder is the real program: `Lumaphore8 --background` on the test pattern, with a home
// folder of its own, driven over its port like any client would (destinations, name, duration,
// RECORD). Eight connections each poll STATUS and STATUSDICT in turn 100 times a second. The same
// clients poll a socat echo server with the same lines (the STATUSDICT line padded to the size of
// the recorder's reply, so both sides carry the same bytes back), in alternating rounds within one window
// while the recorder records, so both sides meet the same load; each side's minimum, median and
// 99th percentile and their ratios are printed with the load average. The idle tick (every 2 ms)
// is timed from outside by perf: a user-space probe on the capture layer's idle call, which the
// engine's tick makes exactly once, records each tick's time. Every figure comes from this run.
//
//   remote_poll_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/automation/idle_call_symbol.h"
#include "bench/automation/poll_clients.h"
#include "bench/bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 2.0;  // per side and round
constexpr double kSeconds = kRounds * kRoundSeconds * 2;
constexpr auto kPeriod = std::chrono::milliseconds(10);
constexpr double kTickMicroseconds = 2000.0;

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

// One blocking connection for setting the recorder up.
class Client {
 public:
  explicit Client(int port) : fd_(bench::connectTo(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string ask(const std::string& line, bench::ReplyKind kind = bench::ReplyKind::Text) {
    const std::string data = line + "\r\n";
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return {};
    std::string received;
    char buffer[65536];
    while (!bench::replyComplete(received, kind, 0)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (kind == bench::ReplyKind::Text) received.resize(received.size() - 2);
    return received;
  }

 private:
  int fd_;
};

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


}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : LUMAPHORE_PROGRAM_DIR;
  const std::string program = folder + "/" + kInstance;
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no recorder program at %s\n", program.c_str());
    return 1;
  }
  const std::string binary = std::filesystem::canonical(program).string();
  const std::string home =
      (std::filesystem::temp_directory_path() / ("lmbench-remote-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/takes");
  std::filesystem::create_directories(home + "/run");
  ::chmod((home + "/run").c_str(), 0700);
  {
    std::ofstream prefs(home + "/.config/" + kBundle + ".plist");
    prefs << kPlistHead
          << "<dict>\n\t<key>Should Report Dropped Frames</key>\n\t<false/>\n"
             "\t<key>SoftwareLicenseAccepted</key>\n\t<true/>\n</dict>\n</plist>\n";
  }
  const std::vector<std::string> environment = {
      "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_STATE_HOME=" + home + "/.local/state",
      "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_RUNTIME_DIR=" + home + "/run", "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8",
      "LUMAPHORE_DEVICES=test-pattern",
      // No Avahi daemon is reached: mDNS would leave the machine.
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/lumaphore-bench-bus", "DBUS_SESSION_BUS_ADDRESS"};

  const pid_t recorder = bench::spawnQuietly({program, "--background"}, environment, home + "/recorder.txt");
  int probeFd = -1;
  for (int i = 0; i < 600 && probeFd < 0; ++i) {
    if (waitFor(recorder, 0.05)) break;
    probeFd = bench::connectTo(kPort);
  }
  if (probeFd < 0) {
    std::fprintf(stderr, "%s never listened on port %d (is another one running?)\n", kInstance, kPort);
    ::kill(recorder, SIGKILL);
    waitFor(recorder, 5);
    return 1;
  }
  ::close(probeFd);

  // Record one full-quality movie into the home folder, for longer than the polling lasts.
  Client setup(kPort);
  const std::string destinations = std::string("SETDESTINATIONS 1 ") + kPlistHead +
                                   "<array>\n\t<dict>\n\t\t<key>folderPath</key>\n\t\t<string>" +
                                   xmlEscaped(home + "/takes") +
                                   "</string>\n\t\t<key>highRes</key>\n\t\t<true/>\n\t</dict>\n</array>\n</plist>";
  bool recording = setup.ok() && setup.ask(destinations) == "OK" && setup.ask("SETAUTO 1 0") == "OK" &&
                   setup.ask("SETRECNAME 1 bench") == "OK" && setup.ask("SETDURATION 1 600") == "OK";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (recording && setup.ask("RECORD 1") == "OK") {
    recording = false;
    for (int i = 0; i < 200 && !recording; ++i) {
      recording = setup.ask("STATUS 1") == "REC";
      if (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else {
    recording = false;
  }

  // The idle tick timed by perf, through a probe on the capture layer's idle call.
  std::string tickNote;
  const std::string symbol = bench::idleCallSymbol(outputOf({"nm", "--defined-only", binary}));
  const std::string event = "lmbench:idle" + std::to_string(::getpid());
  pid_t perf = -1;
  const std::string perfData = home + "/perf.data";
  if (symbol.empty()) {
    tickNote = "the capture layer's idle call was not found in the program";
  } else if (bench::runQuietly({"perf", "probe", "-q", "-x", binary, "--add", event + "=" + symbol}) != 0) {
    tickNote = "perf could not place a user-space probe here (no uprobes?)";
  } else {
    perf = bench::spawnQuietly({"perf", "record", "-q", "-e", event, "-p", std::to_string(recorder), "-o", perfData}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // The machine's own timer lateness over the same window, for comparison: cyclictest wakes a
  // thread of another process every 2 ms and reports how late each wake-up came.
  std::string cyclic;
  std::thread cyclicRun([&cyclic] {
    cyclic = outputOf({"cyclictest", "-q", "-i", std::to_string(kTickMicroseconds), "-D",
                       std::to_string(int(kSeconds))});
  });
  // socat's echo server runs beside the recorder: the rounds alternate within the same window.
  const int echoPort = bench::freePort();
  const pid_t socat = bench::spawnQuietly(
      {"socat", "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"}, {});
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
  // The echo anchor reads as many bytes as the recorder's STATUSDICT reply holds.
  std::string dictLine = "STATUSDICT 1\r\n";
  const std::size_t dictBytes = setup.ask("STATUSDICT 1", bench::ReplyKind::Plist).size();
  if (dictBytes > dictLine.size()) dictLine.insert(dictLine.size() - 2, dictBytes - dictLine.size(), ' ');
  const std::string loadBefore = bench::loadAverage();
  std::vector<bench::Samples> polled(2), echo(2);
  for (int round = 0; round < kRounds; ++round) {
    const auto ours = bench::poll(kPort, kConnections, kRoundSeconds, kPeriod,
                                  {{"STATUS 1\r\n", bench::ReplyKind::Text}, {"STATUSDICT 1\r\n", bench::ReplyKind::Plist}});
    for (std::size_t i = 0; i < 2; ++i) append(polled[i], ours[i]);
    if (!echoUp) continue;
    const auto theirs = bench::poll(echoPort, kConnections, kRoundSeconds, kPeriod,
                                    {{"STATUS 1\r\n", bench::ReplyKind::Echo}, {dictLine, bench::ReplyKind::Echo}});
    for (std::size_t i = 0; i < 2; ++i) append(echo[i], theirs[i]);
  }
  const std::string loadAfter = bench::loadAverage();
  cyclicRun.join();
  ::kill(socat, SIGTERM);
  if (!waitFor(socat, 5)) ::kill(socat, SIGKILL), waitFor(socat, 5);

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

  std::string dropped = setup.ask("DROPPEDFRAMES 1");
  if (recording) {
    setup.ask("STOP 1");
    for (int i = 0; i < 200 && setup.ask("STATUS 1") != "IDLE"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(recorder, SIGTERM);
  if (!waitFor(recorder, 30)) {
    ::kill(recorder, SIGKILL);
    waitFor(recorder, 5);
  }

  std::printf("Remote-control round trips of %s --background %s, beside socat's echo of the same lines: "
              "%d connections, each polling 100 times a second, %d alternating rounds of %.0f s per side\n",
              kInstance, recording ? "while it records the test pattern" : "(the recording did not start: it previews)",
              kConnections, kRounds, kRoundSeconds);
  std::printf("  load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
  if (echoUp) {
    printPair("STATUS", polled[0], echo[0]);
    printPair("STATUSDICT", polled[1], echo[1]);
  } else {
    bench::printLine("recorder STATUS", polled[0]);
    bench::printLine("recorder STATUSDICT", polled[1]);
    std::printf("  socat echo: socat could not be started\n");
  }
  std::printf("Capture idle tick (every 2 ms) of the recorder while polled, timed by perf; %s\n",
              dropped.empty() ? "dropped frames unknown" : dropped.c_str());
  if (tickNote.empty()) bench::printLine("idle tick lateness", lateness, "ticks");
  else std::printf("  idle tick lateness: not measured: %s\n", tickNote.c_str());
  const double cyclicAverage = cyclicFigure(cyclic, "Avg:"), cyclicMax = cyclicFigure(cyclic, "Max:");
  if (cyclicMax >= 0)
    std::printf("  cyclictest, a 2 ms timer thread of its own in the same window: avg %8.3f ms   max %8.3f ms\n",
                cyclicAverage / 1000.0, cyclicMax / 1000.0);
  else
    std::printf("  cyclictest: not run (package rt-tests)\n");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
