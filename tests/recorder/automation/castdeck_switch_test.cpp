// The playout-server switch against listeners on 127.0.0.1:1025. Each test process moves into a
// network namespace of its own first (as root), so port 1025 never meets another run or a real
// server; without that the tests are skipped.
#include "recorder/automation/castdeck_switch.h"

#include "common/captured_log.h"
#include "peers/remote/own_network_namespace.h"
#include "platform/foundation/log_sink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using automation::CastdeckSwitch;

namespace {

using testsupport::CapturedLog;

// A server on 127.0.0.1:1025 that takes connections one at a time, reads the two command bytes
// and answers "OK" (or, silent, never answers and holds the connection until it is stopped). With a
// clock, it notes when each command came by it.
class PlayoutServer {
 public:
  explicit PlayoutServer(bool silent, std::shared_ptr<platform::Clock> clock = nullptr)
      : silent_(silent), clock_(std::move(clock)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(CastdeckSwitch::kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~PlayoutServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int client : held_) ::close(client);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<platform::Clock::TimePoint> receivedAt() {
    std::lock_guard lock(mutex_);
    return receivedAt_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char command[2];
      if (::recv(client, command, 2, MSG_WAITALL) == 2) {
        std::lock_guard lock(mutex_);
        received_.append(command, 2);
        received_ += ' ';
        if (clock_) receivedAt_.push_back(clock_->now());
      }
      if (silent_) {
        held_.push_back(client);  // open and unanswered until the server stops
        continue;
      }
      ::send(client, "OK", 2, MSG_NOSIGNAL);
      ::close(client);
    }
  }
  bool silent_;
  std::shared_ptr<platform::Clock> clock_;
  std::vector<platform::Clock::TimePoint> receivedAt_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  std::vector<int> held_;
  std::thread thread_;
};

// Waits (at most half a minute of real time) for what must come.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 30000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}

class CastdeckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
    log = std::make_shared<CapturedLog>();
    platform::setLogSink(log);
  }
  void TearDown() override { platform::setLogSink(nullptr); }
  std::shared_ptr<CapturedLog> log;
};

}  // namespace

TEST_F(CastdeckTest, EveryAddressGetsTheCommandInTurnAndFailuresAreLoggedPerAddress) {
  PlayoutServer server(false);
  ASSERT_TRUE(server.ok());
  CastdeckSwitch castdeck;
  castdeck.castdeckSwitch({"127.0.0.1", "no-such-host.invalid", "127.0.0.2", "localhost"}, true);
  castdeck.castdeckSwitch({"127.0.0.1"}, false);
  castdeck.waitUntilIdle();
  // localhost is 127.0.0.1; 127.0.0.2 has no server: refused.
  EXPECT_EQ(server.received(), "SL SL SB ");
  const std::string text = log->text();
  for (const char* address : {"no-such-host.invalid", "127.0.0.2"})
    EXPECT_NE(text.find(std::string("Lumaphore: Could not switch Castdeck with address ") + address +
                        " because of an error -1"),
              std::string::npos)
        << text;
  EXPECT_NE(text.find("error resolving server address"), std::string::npos);
  EXPECT_EQ(text.find("address 127.0.0.1 because"), std::string::npos);
}

TEST_F(CastdeckTest, NoAddressesSendNothingAndLogNothing) {
  PlayoutServer server(false);
  CastdeckSwitch castdeck;
  castdeck.castdeckSwitch({}, true);
  castdeck.waitUntilIdle();
  EXPECT_EQ(server.received(), "");
  EXPECT_EQ(log->text(), "");
}

// The switch's clock stands still until the test moves it: a caller held by the exchange would
// never get back, and the second address is served only once the clock has passed the first one's
// reply time-out.
TEST_F(CastdeckTest, ASilentServerIsLeftAfterItsReplyTimeOutAndHoldsNoCaller) {
  auto clock = std::make_shared<platform::ManualClock>();
  PlayoutServer server(true, clock);
  ASSERT_TRUE(server.ok());
  CastdeckSwitch castdeck(CastdeckSwitch::kPort, clock);
  castdeck.castdeckSwitch({"127.0.0.1", "127.0.0.1"}, true);
  // Back at once: the first command reaches the server while the clock has not moved.
  ASSERT_TRUE(eventually([&] { return server.received() == "SL "; }));
  // Short of the time-out the exchange is still waiting for the reply; at it the next address is
  // served.
  clock->advance(CastdeckSwitch::kReplyTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(log->text().find("reply timed out"), std::string::npos) << log->text();
  EXPECT_EQ(server.received(), "SL ");
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return server.received() == "SL SL "; }))
      << "the next address is served after the first one's time-out";
  clock->advance(CastdeckSwitch::kReplyTimeout);
  castdeck.waitUntilIdle();
  const auto at = server.receivedAt();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].time_since_epoch().count(), 0);
  EXPECT_GE(at[1] - at[0], CastdeckSwitch::kReplyTimeout);
  EXPECT_NE(log->text().find("Castdeck at 127.0.0.1: reply timed out"), std::string::npos) << log->text();
  EXPECT_EQ(log->text().find("Could not switch"), std::string::npos) << "the command was delivered";
}
