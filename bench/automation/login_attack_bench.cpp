// An operator's correct login to the real recorder while others guess its password.
//
// `Lumaphore8 --background` with login required (user "operator") runs on the test pattern in
// network and mount namespaces of the benchmark's own. The operator logs in once from 127.0.0.1
// before anything else. Then, for each window of 20 s, an attacker opens 60 connections a second,
// each sending the right user name and a wrong password:
//   - fresh: each connection from an address never seen before (any 127.x.y.z can be bound);
//   - fixed: the connections from 60 addresses that come back every second.
// Meanwhile the operator logs in again from 127.0.0.1 every second on a new connection, timed from
// its PASS line to "PASS OK"; in the fixed window also from an address never seen before. Beside
// these, in the same run: one PBKDF2-SHA256 derivation of the recorder's iteration count by
// openssl, the least any password check costs, and the operator's login with nobody attacking.
// GOAL: every operator login from its known address during both attacks within 1 s.
//
//   login_attack_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "bench/recorder_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInstance = "Lumaphore8";
constexpr const char* kBundle = "com.quorvanmedia.Lumaphore8";
constexpr int kPort = 1033;
constexpr const char* kPassword = "correct horse";
constexpr int kIterations = 20000;  // the recorder's (recorder/automation/telnet_password.h)
constexpr int kGuessesPerSecond = 60;
constexpr double kWindowSeconds = 20.0;
constexpr double kGoalSeconds = 1.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A connection to the recorder from `local` (an IPv4 loopback address); -1 when it fails.
int connectFrom(const std::string& local) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendLine(int fd, const std::string& line) {
  const std::string data = line + "\r\n";
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One reply line (without its LF CR), waiting at most `seconds`; empty when none came.
std::string replyLine(int fd, double seconds) {
  std::string received;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (received.size() < 2 || received.compare(received.size() - 2, 2, "\n\r") != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return {};
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    received.append(buffer, std::size_t(n));
  }
  return received.substr(0, received.size() - 2);
}

// Seconds from the operator's PASS to "PASS OK" on a new connection from `address`; -1 when the
// login failed, and `why` says how.
double operatorLogin(const std::string& address, std::string* why) {
  const int fd = connectFrom(address);
  if (fd < 0) return *why = "no connection", -1;
  double seconds = -1;
  const std::string user = sendLine(fd, "USER operator") ? replyLine(fd, 30) : std::string();
  if (user == "USER OK") {
    const auto start = Clock::now();
    const std::string pass = sendLine(fd, std::string("PASS ") + kPassword) ? replyLine(fd, 60) : std::string();
    if (pass == "PASS OK") seconds = secondsSince(start);
    else *why = "PASS answered \"" + pass + "\" after " + bench::figure(secondsSince(start), 1, " s");
  } else {
    *why = "USER answered \"" + user + "\"";
  }
  ::close(fd);
  return seconds;
}

// Guesses: 60 new connections a second, each sending USER, then a wrong PASS once "USER OK" came,
// closed once the password was answered (or after a minute). `fresh`: every connection from an
// address never used before; else from 60 addresses in turn.
class Attacker {
 public:
  explicit Attacker(bool fresh) : fresh_(fresh), thread_([this] { run(); }) {}
  ~Attacker() {
    stop_ = true;
    thread_.join();
  }
  int answered() const { return answered_; }
  int opened() const { return opened_; }

 private:
  struct Guess {
    int fd;
    bool passSent;
    Clock::time_point opened;
  };

  std::string nextAddress() {
    const int n = next_++;
    if (!fresh_) return "127.50.0." + std::to_string(n % kGuessesPerSecond + 1);
    // Fresh addresses from 127.64.0.1 on, never the operator's.
    const int host = n + 1;
    return "127." + std::to_string(64 + host / 65025) + "." + std::to_string(host / 255 % 255) + "." +
           std::to_string(host % 255 + 1);
  }

  void run() {
    std::vector<Guess> guesses;
    auto due = Clock::now();
    const auto period = std::chrono::microseconds(1000000 / kGuessesPerSecond);
    while (!stop_) {
      if (Clock::now() >= due) {
        due += period;
        const int fd = connectFrom(nextAddress());
        if (fd >= 0 && sendLine(fd, "USER operator")) {
          guesses.push_back({fd, false, Clock::now()});
          ++opened_;
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
      std::vector<pollfd> fds;
      for (const Guess& g : guesses) fds.push_back({g.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 2);
      for (std::size_t i = 0; i < guesses.size(); ++i) {
        Guess& g = guesses[i];
        bool done = secondsSince(g.opened) > 60;
        if (fds[i].revents) {
          char buffer[256];
          const ssize_t n = ::recv(g.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            done = true;
          } else if (!g.passSent && std::string(buffer, std::size_t(n)).find("USER OK") != std::string::npos) {
            g.passSent = sendLine(g.fd, "PASS wrong guess");
            done = !g.passSent;
          } else if (g.passSent) {
            ++answered_;
            done = true;
          }
        }
        if (done) g.fd = (::close(g.fd), -1);
      }
      guesses.erase(std::remove_if(guesses.begin(), guesses.end(), [](const Guess& g) { return g.fd < 0; }),
                    guesses.end());
    }
    for (const Guess& g : guesses) ::close(g.fd);
  }

  bool fresh_;
  int next_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0}, opened_{0};
  std::thread thread_;
};

struct Logins {
  std::vector<double> seconds;
  int failed = 0;
  std::string lastFailure;
  void login(const std::string& address) {
    std::string why;
    const double s = operatorLogin(address, &why);
    if (s < 0) ++failed, lastFailure = why;
    else seconds.push_back(s);
  }
  double max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

void printLogins(const char* what, const Logins& l) {
  std::printf("  %-58s min %7.1f ms  median %7.1f ms  max %7.1f ms  (%zu logins, %d failed)\n", what,
              bench::minimumOf(l.seconds) * 1000, bench::medianOf(l.seconds) * 1000, l.max() * 1000, l.seconds.size(),
              l.failed);
  if (l.failed) std::printf("  %-58s last failure: %s\n", "", l.lastFailure.c_str());
}

// The operator's logins once a second through one attack window; `newcomer`: also one login a
// second from an address never seen before.
void attackWindow(bool fresh, Logins& known, Logins* newcomer) {
  Attacker attacker(fresh);
  const auto start = Clock::now();
  int round = 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the attack is under way
  while (secondsSince(start) < kWindowSeconds) {
    const auto next = Clock::now() + std::chrono::seconds(1);
    known.login("127.0.0.1");
    if (newcomer) newcomer->login("127.200.0." + std::to_string(++round));
    std::this_thread::sleep_until(next);
  }
  std::printf("  (%d guessing connections opened, %d wrong passwords answered in %.0f s)\n", attacker.opened(),
              attacker.answered(), secondsSince(start));
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "An operator's login to the real recorder while others guess its password.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  bench::enterOwnNetwork(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string folder = argc > 1 ? argv[1] : LUMAPHORE_PROGRAM_DIR;
  const std::string program = folder + "/" + kInstance;
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "no recorder at %s\n", program.c_str());
    return 1;
  }
  const std::string home = std::filesystem::temp_directory_path() / ("lmbench-login-" + std::to_string(::getpid()));
  auto environment = bench::prepareRecorderHome(
      home, kBundle, bench::testPatternSettingsBase64("jpeg"),
      std::string("\t<key>RequireTelnetAuthentication</key>\n\t<true/>\n\t<key>TelnetUser</key>\n\t<string>operator"
                  "</string>\n\t<key>TelnetPassword</key>\n\t<string>") +
          kPassword + "</string>\n");
  const pid_t recorder = bench::spawnQuietly({program, "--background"}, environment);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = connectFrom("127.0.0.1");
    if (fd >= 0) up = (::close(fd), true);
  }
  if (!up) {
    std::fprintf(stderr, "the recorder never listened on %d\n", kPort);
    bench::endChild(recorder);
    return 1;
  }
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());

  // The operator has logged in from its address before.
  Logins quiet;
  for (int i = 0; i < 5; ++i) quiet.login("127.0.0.1");
  std::vector<double> openssl;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    if (bench::runQuietly({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:wrong guess",
                           "-kdfopt", "hexsalt:000102030405060708090a0b0c0d0e0f", "-kdfopt",
                           "iter:" + std::to_string(kIterations), "PBKDF2"}) == 0)
      openssl.push_back(secondsSince(start));
  }

  std::printf("60 guesses a second from addresses never seen before (%.0f s):\n", kWindowSeconds);
  Logins duringFresh;
  attackWindow(true, duringFresh, nullptr);
  std::printf("60 guesses a second from 60 fixed addresses (%.0f s):\n", kWindowSeconds);
  Logins duringFixed, newcomer;
  attackWindow(false, duringFixed, &newcomer);
  bench::endChild(recorder);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);

  std::printf("operator's correct login, PASS to \"PASS OK\" (load average now %s):\n", bench::loadAverage().c_str());
  printLogins("nobody guessing", quiet);
  printLogins("known address, 60 fresh addresses a second guessing", duringFresh);
  printLogins("known address, 60 fixed addresses guessing", duringFixed);
  printLogins("address never seen before, 60 fixed addresses guessing", newcomer);
  std::printf("  %-58s median %7.1f ms  (%zu runs; process start included)\n", "openssl PBKDF2-SHA256, 20000 iterations",
              bench::medianOf(openssl) * 1000, openssl.size());
  Logins during = duringFresh;
  during.seconds.insert(during.seconds.end(), duringFixed.seconds.begin(), duringFixed.seconds.end());
  during.failed += duringFixed.failed;
  const bool met = !during.seconds.empty() && during.failed == 0 && during.max() <= kGoalSeconds;
  bench::printGoal("operator login from a known address during 60 guesses a second",
                   bench::figure(during.max(), 3, " s max"), "openssl PBKDF2 " + bench::figure(bench::medianOf(openssl), 3, " s"),
                   bench::medianOf(openssl) > 0 ? during.max() / bench::medianOf(openssl) : 0.0, "within 1 s", met);
  return met ? 0 : 1;
}
