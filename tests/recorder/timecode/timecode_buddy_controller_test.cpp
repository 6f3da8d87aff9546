// The network time-code device's controller against datagrams sent over loopback as the device
// sends them (broadcast to 127.255.255.255), with the controller's clock on a virtual time; the
// rate query against a TCP server of the test's own.
#include "recorder/timecode/timecode_buddy_controller.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/timecode.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "deck_test_support.h"

using decktest::KeptLog;
using decktest::waitUntil;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

std::uint8_t bcd(int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }

// A status datagram: mode and stop flag, the label, ten unused bytes, the checksum.
Bytes packet(int mode, bool stop, int h, int m, int s, int f, int checksumError = 0) {
  Bytes p = {static_cast<std::uint8_t>((stop ? 0x10 : 0) | mode), bcd(f), bcd(s), bcd(m), bcd(h)};
  p.resize(15, 0);
  unsigned sum = 0;
  for (auto b : p) sum += b;
  p.push_back(static_cast<std::uint8_t>((sum + checksumError) & 0xFF));
  return p;
}

// A free UDP port (nobody is bound to it once this returns).
std::uint16_t freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends datagrams the way the device does: broadcast, here on loopback only.
class Device {
 public:
  explicit Device(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  ~Device() { ::close(fd_); }
  void send(const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = inet_addr("127.255.255.255");
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_;
};

class NetworkTimeCode : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSink(log);
    port = freeUdpPort();
    device = std::make_unique<Device>(port);
    controller = make();
    ASSERT_TRUE(controller->start());
  }
  void TearDown() override {
    controller.reset();
    platform::setLogSink(nullptr);
  }
  std::unique_ptr<TimecodeBuddyController> make() {
    auto c = std::make_unique<TimecodeBuddyController>(clock);
    c->setUdpPortNumber(port);
    return c;
  }
  // Sends the datagram and lets the main thread read it (loopback delivers it at once).
  void deliver(const Bytes& bytes) {
    device->send(bytes);
    waitUntil([] { return false; }, 30ms);
  }
  std::string label() {
    controller->timerAction();
    return controller->currentTimeCodeString();
  }

  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();
  // The controller's clock, 1000 s into its monotonic scale.
  std::shared_ptr<platform::ManualClock> clock = [] {
    auto c = std::make_shared<platform::ManualClock>();
    c->set(1'000'000'000'000);
    return c;
  }();
  std::uint16_t port = 0;
  std::unique_ptr<Device> device;
  std::unique_ptr<TimecodeBuddyController> controller;
};

// The frame number of a drop-frame label at 29.97, by libavutil.
std::optional<int> dropFrameNumber(const std::string& text) {
  AVTimecode tc;
  if (av_timecode_init_from_string(&tc, AVRational{30000, 1001}, text.c_str(), nullptr) != 0) return std::nullopt;
  return tc.start;
}

}  // namespace

TEST_F(NetworkTimeCode, ExamplePacketSetsModeAndClock) {
  EXPECT_EQ(label(), "00:00:00:09");  // before any packet: 25 frames a second from the start, 0.395 s ahead
  deliver(packet(5, false, 23, 59, 30, 15));
  ASSERT_EQ(packet(5, false, 23, 59, 30, 15).back(), 0xC6);
  EXPECT_EQ(controller->frameRateMode(), 5);
  EXPECT_EQ(controller->framesPerSecond(), 30.0);
  EXPECT_FALSE(controller->dropFrame());
  // 23:59:30 plus 0.395 s minus 0.026 s.
  EXPECT_EQ(label(), "23:59:30:11");
  EXPECT_EQ(controller->ipAddress(), "127.0.0.1");
  EXPECT_EQ(log->count("TCBuddy detected at address: 127.0.0.1"), 1);
  clock->advanceSeconds(1.0);
  EXPECT_EQ(label(), "23:59:31:11");
  EXPECT_DOUBLE_EQ(controller->currentTimeCodeSeconds(), 86371 + 11 / 30.0);

  // A delegate that wants the text gets it from the clock's ticks, 120 a second.
  struct Texts : TimecodeBuddyControllerDelegate {
    std::vector<std::string> texts;
    void updateTimeCodeString(const std::string& text) override { texts.push_back(text); }
  } texts;
  controller->setDelegate(&texts);
  ASSERT_TRUE(waitUntil([&] { return texts.texts.size() >= 3; }));
  EXPECT_EQ(texts.texts.back(), "23:59:31:11");
  controller->setDelegate(nullptr);
  // Stopped, the clock keeps its last label.
  controller->stop();
  clock->advanceSeconds(5.0);
  EXPECT_EQ(controller->currentTimeCodeString(), "23:59:31:11");
}

TEST_F(NetworkTimeCode, InvalidDatagramsAreIgnoredAndNameNoSender) {
  const Bytes good = packet(5, false, 1, 0, 0, 0);
  Bytes longer = good;
  longer.push_back(0);
  const Bytes shorter(good.begin(), good.begin() + 15);
  for (const Bytes& bad : {packet(5, false, 1, 0, 0, 0, 1), shorter, longer, Bytes(2000, 0)}) deliver(bad);
  EXPECT_EQ(controller->frameRateMode(), -1);
  EXPECT_EQ(controller->ipAddress(), "");
  EXPECT_EQ(log->count("TCBuddy detected at address: 127.0.0.1"), 0);
}

// Datagrams with a right checksum whose label is not a label: digits that are not BCD, or fields
// outside the day or the mode's frame count. Each is ignored like a bad checksum; the last label
// of every field is taken.
TEST_F(NetworkTimeCode, ImpossibleLabelsAreIgnored) {
  // Byte 0 (mode and stop flag) and bytes 1 to 4 (frames, seconds, minutes, hours) as sent.
  const auto raw = [](std::uint8_t b0, std::uint8_t f, std::uint8_t s, std::uint8_t m, std::uint8_t h) {
    Bytes p = {b0, f, s, m, h};
    p.resize(15, 0);
    unsigned sum = 0;
    for (auto b : p) sum += b;
    p.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    return p;
  };
  struct Case {
    const char* what;
    Bytes datagram;
  };
  const Case ignored[] = {
      {"hours FF", raw(0x05, 0x00, 0x00, 0x00, 0xFF)},
      {"frames 1A", raw(0x00, 0x1A, 0x00, 0x00, 0x01)},
      {"seconds A0", raw(0x10, 0x00, 0xA0, 0x00, 0x01)},
      {"hours 24", raw(0x00, 0x00, 0x00, 0x00, 0x24)},
      {"minutes 60", raw(0x03, 0x00, 0x00, 0x60, 0x01)},
      {"seconds 60", raw(0x03, 0x00, 0x60, 0x00, 0x01)},
      {"frame 25 at 25", raw(0x00, 0x25, 0x00, 0x00, 0x01)},
      {"frame 24 at 24", raw(0x02, 0x24, 0x00, 0x00, 0x01)},
      {"frame 24 at 23.98", raw(0x01, 0x24, 0x00, 0x00, 0x01)},
      {"frame 30 at 30", raw(0x05, 0x30, 0x00, 0x00, 0x01)},
      {"frame 30 at 29.97 drop", raw(0x16, 0x30, 0x00, 0x00, 0x01)},
      {"frame 25 in an unknown mode", raw(0x09, 0x25, 0x00, 0x00, 0x01)},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.what);
    deliver(c.datagram);
    EXPECT_EQ(controller->frameRateMode(), -1);
    EXPECT_FALSE(controller->stopped());
    EXPECT_EQ(controller->ipAddress(), "");
  }
  // The last label of each field, shown as sent while the device is stopped.
  const Case taken[] = {
      {"23:59:59:24", raw(0x10, 0x24, 0x59, 0x59, 0x23)},
      {"23:59:59:23", raw(0x12, 0x23, 0x59, 0x59, 0x23)},
      {"23:59:59;29", raw(0x14, 0x29, 0x59, 0x59, 0x23)},
      {"23:59:59:24", raw(0x1F, 0x24, 0x59, 0x59, 0x23)},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.what);
    deliver(c.datagram);
    EXPECT_EQ(controller->frameRateMode(), c.datagram[0] & 0x0F);
    EXPECT_EQ(label(), c.what);
  }
}

TEST_F(NetworkTimeCode, RateModes) {
  struct Case {
    int mode;
    double rate;
    bool drop;
    const char* label;  // the clock at the packet's instant, for 01:00:00:00
  } cases[] = {
      {0, 25.0, false, "01:00:00:10"},  {1, double(23.98f), false, "01:00:00:10"},
      {2, 24.0, false, "01:00:00:10"},  {3, double(29.97f), false, "01:00:00:11"},
      {4, double(29.97f), true, "01:00:00;10"}, {5, 30.0, false, "01:00:00:11"},
      {6, double(29.97f), true, "01:00:00;11"}, {9, 25.0, false, "01:00:00:09"},
  };
  for (const auto& c : cases) {
    deliver(packet(c.mode, false, 1, 0, 0, 0));
    EXPECT_EQ(controller->frameRateMode(), c.mode);
    EXPECT_EQ(controller->framesPerSecond(), c.rate) << c.mode;
    EXPECT_EQ(controller->dropFrame(), c.drop) << c.mode;
    // A change of mode resynchronises at the next packet.
    deliver(packet(c.mode, false, 1, 0, 0, 0));
    EXPECT_EQ(label(), c.label) << c.mode;
  }
}

TEST_F(NetworkTimeCode, StopFlagFreezesTheLabelAndTheClockFollowsJumps) {
  deliver(packet(0, false, 10, 0, 10, 0));
  EXPECT_EQ(label(), "10:00:10:10");
  deliver(packet(0, true, 10, 0, 20, 5));
  clock->advanceSeconds(3.0);
  EXPECT_EQ(label(), "10:00:20:05");  // frozen at the packet's label
  EXPECT_TRUE(controller->stopped());
  // Running again: the next packets set the clock.
  deliver(packet(0, false, 10, 0, 30, 0));
  deliver(packet(0, false, 10, 0, 30, 0));
  EXPECT_EQ(label(), "10:00:30:10");

  // The device jumps back by 10 s: the clock runs ahead of it by more than 3 s and follows at the
  // next packet, with "Resync" in the log.
  const int resyncs = log->count("Resync");
  deliver(packet(0, false, 10, 0, 20, 0));
  EXPECT_EQ(label(), "10:00:30:10");
  deliver(packet(0, false, 10, 0, 20, 0));
  EXPECT_EQ(label(), "10:00:20:10");
  EXPECT_EQ(log->count("Resync"), resyncs + 1);

  // Less than 3 s ahead: the clock moves back by 8 ms every five packets, not at once. The label
  // is 0.434 s into its second at 25: 0.034 s, five slow-downs, take it a frame back.
  for (int i = 0; i < 20; ++i) deliver(packet(0, false, 10, 0, 19, 0));
  EXPECT_EQ(label(), "10:00:20:10");
  for (int i = 0; i < 5; ++i) deliver(packet(0, false, 10, 0, 19, 0));
  EXPECT_EQ(label(), "10:00:20:09");
}

TEST_F(NetworkTimeCode, DropFrameLabelsAroundSixteenFortyTwo) {
  deliver(packet(6, false, 16, 41, 58, 0));
  deliver(packet(6, false, 16, 41, 58, 0));
  std::vector<std::string> seen;
  std::optional<int> previous;
  for (int tick = 0; tick < 4 * 120; ++tick) {
    clock->advanceSeconds(1.0 / 120.0);
    const std::string text = label();
    const auto n = dropFrameNumber(text);
    ASSERT_TRUE(n) << text;
    // Every label exists in drop-frame numbering: libavutil turns it back into the same text.
    char back[AV_TIMECODE_STR_SIZE];
    AVTimecode tc;
    ASSERT_EQ(av_timecode_init(&tc, AVRational{30000, 1001}, AV_TIMECODE_FLAG_DROPFRAME, 0, nullptr), 0);
    EXPECT_EQ(std::string(av_timecode_make_string(&tc, back, *n)), text);
    if (previous) {
      EXPECT_GE(*n, *previous) << text;
      EXPECT_LE(*n, *previous + 1) << text;
    }
    previous = n;
    if (seen.empty() || seen.back() != text) seen.push_back(text);
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "16:42:00;02"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "16:42:00;00"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "16:42:00;01"), seen.end());
}

TEST_F(NetworkTimeCode, InstancesShareThePortAndABusyPortFails) {
  auto second = make();
  ASSERT_TRUE(second->start());
  deliver(packet(2, false, 5, 6, 7, 8));
  EXPECT_EQ(controller->frameRateMode(), 2);
  EXPECT_EQ(second->frameRateMode(), 2);

  // A port held without address reuse cannot be bound: the start fails and says why.
  const std::uint16_t taken = freeUdpPort();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(taken);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TimecodeBuddyController busy;
  busy.setUdpPortNumber(taken);
  EXPECT_FALSE(busy.start());
  EXPECT_FALSE(busy.isRunning());
  EXPECT_EQ(log->count("Could not bind to UDP socket (err = 98)"), 1);
  ::close(fd);
  busy.setUdpPortNumber(0);
  EXPECT_FALSE(busy.start());
}

TEST_F(NetworkTimeCode, SenderChangeIsLogged) {
  deliver(packet(0, false, 1, 0, 0, 0));
  // The same device seen from another loopback address.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  const Bytes p = packet(0, false, 1, 0, 0, 0);
  ASSERT_EQ(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 16);
  ::close(fd);
  ASSERT_TRUE(waitUntil([&] { return controller->ipAddress() == "127.0.0.2"; }));
  EXPECT_EQ(log->count("TCBuddy address changed from 127.0.0.1 to 127.0.0.2"), 1);
}

TEST_F(NetworkTimeCode, RateQueryOverTCP) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  std::string answer = "F=4\r\n";
  std::string asked;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = server.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, [&, s] {
      asked += s->readAll().toStdString();
      if (!answer.empty()) s->write(answer.data(), static_cast<qint64>(answer.size()));
    });
  });
  deliver(packet(0, false, 1, 0, 0, 0));  // names the device's address
  controller->setTcpPortNumber(server.serverPort());

  struct Case {
    std::string answer;
    std::optional<int> mode;
    double rate;
    bool drop;
  } cases[] = {{"F=4\r\n", 4, double(29.97f), true}, {"F=2", 2, 24.0, false}, {"nonsense", std::nullopt, 24.0, false},
               {"", std::nullopt, 24.0, false}};
  for (const auto& c : cases) {
    answer = c.answer;
    asked.clear();
    bool done = false;
    std::optional<int> mode;
    controller->getFrameRate([&](std::optional<int> m) {
      mode = m;
      done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done; }, 15s)) << c.answer;
    EXPECT_EQ(asked, "F?\n\r");
    EXPECT_EQ(mode, c.mode) << c.answer;
    EXPECT_EQ(controller->framesPerSecond(), c.rate) << c.answer;
    EXPECT_EQ(controller->dropFrame(), c.drop) << c.answer;
    EXPECT_EQ(controller->frameRateMode(), 0);  // the packets' mode is left alone
  }
  // Nobody listening: answered with nothing, without waiting for the time-outs.
  server.close();
  bool done = false;
  controller->getFrameRate([&](std::optional<int> m) {
    EXPECT_FALSE(m);
    done = true;
  });
  EXPECT_TRUE(waitUntil([&] { return done; }, 15s));
}
