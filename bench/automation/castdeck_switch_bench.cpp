// The playout switch beside the capture tick: the lateness of a 2 ms main-thread timer (the
// capture idle tick's period and kind) while nothing is switched, while the switch serves a
// playout server that accepts and never answers and a port that refuses, and, for comparison,
// while the same exchange with the silent server runs on the main thread as a blocking call would.
// The bench moves into a network namespace of its own (root), so its port 1025 is its own.
//
//   castdeck_switch_bench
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
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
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

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}
