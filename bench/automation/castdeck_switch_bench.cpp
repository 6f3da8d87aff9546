// The playout switch beside the capture tick.
//
// First in this process: the lateness of a 2 ms main-thread timer (the capture idle tick's period
// and kind) while nothing is switched, while the switch serves a playout server that accepts and
// never answers and a port that refuses, and, for comparison, while the same exchange with the
// silent server runs on the main thread as a blocking call would.
//
// Then the real recorder (`Lumaphore7 --background` on the test pattern) recording five takes
// through its port, once with the switch off and once with it on (the silent server, the refused
// port and the silent server again): its capture idle tick is timed from outside by perf, with a
// user-space probe on the capture layer's idle call.
//
// The bench moves into a network namespace of its own (root), so port 1025 is its own.
//
//   castdeck_switch_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/automation/idle_call_symbol.h"
#include "bench/automation/poll_clients.h"
#include "bench/bench_process.h"
#include "recorder/automation/castdeck_switch.h"
#include "tests/peers/remote/own_network_namespace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

constexpr int kTickMs = 2;
constexpr int kPhaseMs = 5000;

// Accepts on 127.0.0.1:1025 and never answers; connections stay open until the end.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1025);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::vector<int> held_;
  std::thread thread_;
};

struct Lateness {
  std::vector<double> ms;
  double percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Runs the 2 ms timer for one phase; `during` is called from the timer every `everyMs`.
Lateness measure(const std::function<void()>& during, int everyMs) {
  Lateness out;
  QElapsedTimer clock;
  clock.start();
  qint64 last = -1, lastCall = -everyMs;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (last >= 0) out.ms.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - kTickMs));
    last = now;
    if (during && now / 1000000 - lastCall >= everyMs) {
      lastCall = now / 1000000;
      during();
    }
    if (now / 1000000 >= kPhaseMs) QCoreApplication::quit();
  });
  timer.start(kTickMs);
  QCoreApplication::exec();
  return out;
}

void print(const char* what, const Lateness& l) {
  std::printf("  %-62s p50 %7.3f ms  p99 %8.3f ms  max %8.3f ms  (%zu ticks)\n", what, l.percentile(0.5),
              l.percentile(0.99), l.max(), l.ms.size());
}

// ---- the real recorder

constexpr const char* kInstance = "Lumaphore7";
constexpr int kRecorderPort = 1032;

std::string outputOf(const std::vector<std::string>& args) {
  std::string command;
  for (const auto& a : args) command += "'" + a + "' ";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// One command and its text reply (without LF CR); empty when none came.
std::string ask(int fd, const std::string& line) {
  const std::string out = line + "\r\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
  std::string reply;
  char buffer[4096];
  while (reply.find("\n\r") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply.substr(0, reply.find("\n\r"));
}

// The recorder records five 3 s takes; the lateness of its idle ticks meanwhile, or none (and why).
std::optional<Lateness> recorderTicks(const std::string& folder, bool switching, std::string* why,
                                      std::size_t* refusals) {
  namespace fs = std::filesystem;
  const std::string home = (fs::temp_directory_path() / ("lmcastdeck-" + std::to_string(::getpid()))).string();
  fs::remove_all(home);
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/takes");
  {
    std::ofstream prefs(home + "/.config/com.quorvanmedia." + std::string(kInstance) + ".plist");
    prefs << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>SoftwareLicenseAccepted</key><true/><key>Should Report Dropped Frames</key><false/>"
             "<key>Should Switch Castdeck</key>"
          << (switching ? "<true/>" : "<false/>")
          << "<key>Castdeck Addresses</key><array><string>127.0.0.1</string><string>127.0.0.2</string>"
             "<string>127.0.0.1</string></array></dict></plist>\n";
  }
  const std::string binary = folder + "/" + kInstance;
  const pid_t recorder = bench::spawnQuietly(
      {binary, "--background"},
      {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_STATE_HOME=" + home + "/.local/state",
       "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache", "QT_QPA_PLATFORM=offscreen",
       "LUMAPHORE_DEVICES=test-pattern", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent", "DBUS_SESSION_BUS_ADDRESS"});
  int fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = bench::connectTo(kRecorderPort);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::optional<Lateness> result;
  const std::string event = "lmcastdeck:idle" + std::to_string(::getpid());
  const std::string symbol = bench::idleCallSymbol(outputOf({"nm", "--defined-only", fs::canonical(binary).string()}));
  const std::string destinations =
      "SETDESTINATIONS 1 <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
      "<key>folderPath</key><string>" + home + "/takes</string><key>highRes</key><true/></dict></array></plist>";
  if (fd < 0) {
    *why = "the recorder never listened on its port";
  } else if (ask(fd, destinations) != "OK" || ask(fd, "SETAUTO 1 1") != "OK" || ask(fd, "SETDURATION 1 600") != "OK") {
    *why = "the recorder did not take its settings";
  } else if (symbol.empty() ||
             bench::runQuietly({"perf", "probe", "-q", "-x", fs::canonical(binary).string(), "--add", event + "=" + symbol}) != 0) {
    *why = "perf could not place a user-space probe on the capture layer's idle call";
  } else {
    const std::string data = home + "/perf.data";
    const pid_t perf = bench::spawnQuietly({"perf", "record", "-q", "-e", event, "-p", std::to_string(recorder), "-o", data});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int take = 0; take < 5; ++take) {
      ask(fd, "RECORD 1");
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ask(fd, "STOP 1");
      for (int i = 0; i < 100 && ask(fd, "STATUS 1") != "IDLE"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(perf, SIGINT);
    int status = 0;
    ::waitpid(perf, &status, 0);
    std::istringstream script(outputOf({"perf", "script", "-F", "time", "-i", data}));
    std::vector<double> times;
    std::string line;
    while (std::getline(script, line)) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) times.push_back(std::strtod(line.c_str(), nullptr));
    }
    Lateness lateness;
    for (std::size_t i = 1; i < times.size(); ++i)
      lateness.ms.push_back(std::max(0.0, (times[i] - times[i - 1]) * 1e3 - kTickMs));
    if (lateness.ms.empty()) *why = "perf recorded no ticks";
    else result = lateness;
    bench::runQuietly({"perf", "probe", "-q", "-d", event});
  }
  if (fd >= 0) ::close(fd);
  bench::endChild(recorder);
  // The refused address is logged once per take when the switch ran.
  *refusals = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home + "/.local/state", fs::directory_options::skip_permission_denied)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    for (std::string text; std::getline(in, text);)
      *refusals += text.find("Could not switch Castdeck with address 127.0.0.2") != std::string::npos;
  }
  fs::remove_all(home);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "The playout switch beside the capture tick.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  QCoreApplication app(argc, argv);
  std::printf("Playout switch beside a 2 ms main-thread tick, %d s per row; load average %s\n", kPhaseMs / 1000,
              bench::loadAverage().c_str());
  if (!testsupport::enterOwnNetworkNamespace()) {
    std::printf("  not measured: no network namespace of our own (needs root)\n");
    return 0;
  }
  SilentServer silent;
  const Lateness idle = measure({}, 0);
  automation::CastdeckSwitch castdeck;
  const Lateness offThread = measure([&] { castdeck.castdeckSwitch({"127.0.0.1", "127.0.0.2"}, true); }, 1000);
  const Lateness blocking = measure([] { automation::CastdeckSwitch::switchExchange("127.0.0.1", true, 1025); }, 1000);
  print("nothing switched (the machine's own timer lateness)", idle);
  print("switch off the main thread: silent server + refused port, 1/s", offThread);
  print("the same exchange blocking the main thread, 1/s", blocking);
  castdeck.waitUntilIdle();

  const std::string folder = argc > 1 ? argv[1] : LUMAPHORE_PROGRAM_DIR;
  std::printf("The recorder's capture idle tick (every 2 ms) over five 3 s takes, timed by perf:\n");
  for (const bool switching : {false, true}) {
    std::string why;
    std::size_t refusals = 0;
    const auto ticks = recorderTicks(folder, switching, &why, &refusals);
    const char* what = switching ? "switch on: silent server, refused port, silent server"
                                 : "switch off";
    if (ticks) print(what, *ticks);
    if (ticks && switching) std::printf("  (its log holds %zu refused switches of 127.0.0.2)\n", refusals);
    if (!ticks) std::printf("  %-62s not measured: %s\n", what, why.c_str());
  }
  return 0;
}
