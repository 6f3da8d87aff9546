// The reader-box controller against a simulated box on a pseudo-terminal: both protocols, a
// capture card's deck-control port, garbled, split and incomplete packets, the line settings the
// serial layer applied, and starting and stopping the reader.
#include "recorder/timecode/adrienne_box_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deck_test_support.h"
#include "peers/readerbox/reader_box_simulator.h"
#include "platform/serial/serial_port.h"

using decktest::KeptLog;
using decktest::waitUntil;
using peers::ReaderBoxSimulator;
using Protocol = peers::ReaderBoxSimulator::Protocol;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

class ReaderBox : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testsupport::makeTempDir("boxports");
    platform::serial::setExtraPortFolder(folder);
    platform::setLogSink(log);
  }
  void TearDown() override {
    controller.reset();
    box.reset();
    platform::setLogSink(nullptr);
    platform::serial::setExtraPortFolder("");
  }
  void start(Protocol protocol, const std::string& portName = "box") {
    box = std::make_unique<ReaderBoxSimulator>();
    ASSERT_TRUE(box->offerAs(folder, portName));
    controller = std::make_unique<AdrienneBoxController>();
    ASSERT_TRUE(controller->startRunningWithSerialPortName(portName, protocol != Protocol::ASCII));
  }
  // Sends the pieces (apart, so that they usually arrive in separate reads) and tells whether the
  // reader then stores `expected` ("00:00:00:00": nothing). A refusal is shown by a marker packet
  // sent after the pieces: the reader takes bytes in order, so once the marker is stored the pieces
  // have been read, and the marker must be the only label stored since (the reader is also in step
  // with the stream again).
  bool stores(const std::vector<Bytes>& pieces, Protocol protocol, const std::string& expected) {
    reset(protocol);
    const std::uint64_t before = controller->timeCodesStored();
    for (const auto& piece : pieces) {
      box->write(piece);
      std::this_thread::sleep_for(30ms);
    }
    if (expected != "00:00:00:00") return waitUntil([&] { return controller->currentTimeCodeString() == expected; });
    return storesTheMarkerAlone(protocol, before);
  }
  // Sends the marker packet 00:00:00:01 and tells whether it is stored as the only label since
  // `before` labels had been stored.
  bool storesTheMarkerAlone(Protocol protocol, std::uint64_t before) {
    box->write(ReaderBoxSimulator::packet(protocol, 0, 0, 0, 1));
    return waitUntil([&] { return controller->currentTimeCodeString() == "00:00:00:01"; }) &&
           controller->timeCodesStored() == before + 1;
  }
  // Brings the stored label to 00:00:00:00.
  void reset(Protocol protocol) {
    box->write(ReaderBoxSimulator::packet(protocol, 0, 0, 0, 0));
    ASSERT_TRUE(waitUntil([&] {
      return controller->currentTimeCodeString() == "00:00:00:00" && controller->lastTimeCodeChangeTimeStamp();
    }));
  }

  std::string folder;
  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();
  std::unique_ptr<ReaderBoxSimulator> box;
  std::unique_ptr<AdrienneBoxController> controller;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST_F(ReaderBox, BinaryPacketsOnAnOrdinaryPort) {
  start(Protocol::Binary);
  const Bytes seven(7, 0x00);
  const Bytes valid = concat({{0x2B, 0x15, 0x30, 0x59, 0x23}, seven});
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    const char* stored;  // the label stored, "00:00:00:00" when nothing was
  } cases[] = {
      {"example packet", {valid}, "23:59:30:15"},
      {"header AB", {concat({{0xAB, 0x04, 0x03, 0x02, 0x01}, seven})}, "01:02:03:04"},
      {"header BB", {concat({{0xBB, 0x04, 0x03, 0x02, 0x01}, seven})}, "01:02:03:04"},
      // Each time byte is read whole as BCD: no bit is masked off.
      {"frames 30", {concat({{0x2B, 0x30, 0x30, 0x59, 0x23}, seven})}, "23:59:30:30"},
      {"frames 45", {concat({{0x2B, 0x45, 0x30, 0x59, 0x23}, seven})}, "23:59:30:45"},
      {"frames 59", {concat({{0x2B, 0x59, 0x59, 0x59, 0x23}, seven})}, "23:59:59:59"},
      {"frames 60", {concat({{0x2B, 0x60, 0x30, 0x59, 0x23}, seven})}, "00:00:00:00"},
      {"frames 99", {concat({{0x2B, 0x99, 0x30, 0x59, 0x23}, seven})}, "00:00:00:00"},
      {"high bits are tens digits above 9", {concat({{0x2B, 0xD5, 0xB0, 0xD9, 0xE3}, seven})}, "00:00:00:00"},
      {"bit 6 of the seconds is read as tens", {concat({{0x2B, 0x15, 0x40 | 0x05, 0x59, 0x23}, seven})}, "23:59:45:15"},
      {"garbage before the header", {{0x11, 0x22, 0x33}, valid}, "23:59:30:15"},
      {"split across reads", {{0x2B, 0x15}, {0x30, 0x59, 0x23, 0x00}, {0, 0, 0, 0, 0, 0}}, "23:59:30:15"},
      {"frames digit above 9", {concat({{0x2B, 0x1A, 0x30, 0x59, 0x23}, seven})}, "00:00:00:00"},
      {"minutes digit above 9", {concat({{0x2B, 0x15, 0x30, 0x5C, 0x23}, seven})}, "00:00:00:00"},
      {"hours digit above 9", {concat({{0x2B, 0x15, 0x30, 0x59, 0x3A}, seven})}, "00:00:00:00"},
      {"hours 24", {concat({{0x2B, 0x15, 0x30, 0x59, 0x24}, seven})}, "00:00:00:00"},
      {"seconds 60", {concat({{0x2B, 0x15, 0x60, 0x59, 0x23}, seven})}, "00:00:00:00"},
      {"minutes 60", {concat({{0x2B, 0x15, 0x30, 0x60, 0x23}, seven})}, "00:00:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(stores(c.pieces, Protocol::Binary, c.stored)) << c.what << ": " << controller->currentTimeCodeString();


  // Rate and drop flag are the engine's; the seconds are computed with them.
  controller->setFramesPerSecond(29.97);
  controller->setDropFrame(true);
  box->write(concat({{0x2B, 0x00, 0x00, 0x00, 0x01}, seven}));
  ASSERT_TRUE(waitUntil([&] { return controller->currentTimeCodeString() == "01:00:00;00"; }));
  EXPECT_DOUBLE_EQ(controller->currentTimeCodeSeconds(), 107892 / 29.97);
  EXPECT_EQ(controller->currentTimeCode(), (TimeCodeTime{1, 0, 0, 0}));

  // Eight data bits and odd parity were asked for (a pseudo-terminal keeps neither parity nor
  // fewer bits, so this is what the serial layer applied).
  auto line = controller->lineSettings();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->baud, 38400);
  EXPECT_EQ(line->dataBits, 8);
  EXPECT_EQ(line->parity, 'o');
  EXPECT_EQ(line->stopBits, 1);
  EXPECT_EQ(line->flow, 'n');
}

TEST_F(ReaderBox, CaptureCardPortNeedsTheTwoZeroBytes) {
  start(Protocol::DeckControlPort, "RS422 Deck Control 1");
  const Bytes nine(9, 0x00);
  const Bytes bare = concat({{0x2B, 0x15, 0x30, 0x59, 0x23}, nine, {0, 0}});
  const Bytes synced = concat({{0x00, 0x00, 0x2B, 0x04, 0x03, 0x02, 0x01}, nine});
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    const char* stored;
  } cases[] = {
      {"header without 00 00", {{0x11}, bare}, "00:00:00:00"},
      {"00 00 then the packet", {synced}, "01:02:03:04"},
      {"header straight after a packet", {synced, concat({{0x2B, 0x05, 0x03, 0x02, 0x01}, nine})}, "01:02:03:05"},
      {"one zero is not enough", {{0x11, 0x00}, concat({{0x2B, 0x04, 0x03, 0x02, 0x01}, nine})}, "00:00:00:00"},
  };
  for (const auto& c : cases) EXPECT_TRUE(stores(c.pieces, Protocol::DeckControlPort, c.stored)) << c.what;

  // A stream of packets each with its 00 00: every one is stored.
  reset(Protocol::DeckControlPort);
  for (int f = 1; f <= 6; ++f) box->write(ReaderBoxSimulator::packet(Protocol::DeckControlPort, 2, 0, 0, f));
  EXPECT_TRUE(waitUntil([&] { return controller->currentTimeCodeString() == "02:00:00:06"; }));
}

TEST_F(ReaderBox, ASCIIMessages) {
  start(Protocol::ASCII);
  const auto msg = [](const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); };
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    const char* stored;
  } cases[] = {
      {"semicolon separator", {msg("\r01:02:03;04 ")}, "01:02:03:04"},
      {"full stop separator", {msg("\r01:02:03.05x")}, "01:02:03:05"},
      {"colon separator", {msg("\r01:02:03:06\n")}, "01:02:03:06"},
      {"split across reads", {msg("\r01:0"), msg("2:03:0"), msg("7 ")}, "01:02:03:07"},
      {"noise before the carriage return", {msg("zz9"), msg("\r01:02:03:08 ")}, "01:02:03:08"},
      {"question mark", {msg("\r?1:02:03:04 ")}, "00:00:00:00"},
      {"hours tens 3", {msg("\r31:02:03:04 ")}, "00:00:00:00"},
      {"semicolon between minutes and seconds", {msg("\r01:02;03:04 ")}, "00:00:00:00"},
      {"hours 24", {msg("\r24:02:03:04 ")}, "00:00:00:00"},
      {"hours 29", {msg("\r29:02:03:04 ")}, "00:00:00:00"},
      // Frames tens 0 to 5: the labels of 50 and 59.94 frames a second.
      {"frames 30", {msg("\r01:02:03:30 ")}, "01:02:03:30"},
      {"frames 39", {msg("\r01:02:03:39 ")}, "01:02:03:39"},
      {"frames tens 4", {msg("\r01:02:03:44 ")}, "01:02:03:44"},
      {"frames 59", {msg("\r01:02:03:59 ")}, "01:02:03:59"},
      {"frames tens 6", {msg("\r01:02:03:60 ")}, "00:00:00:00"},
      {"frames tens 9", {msg("\r01:02:03:90 ")}, "00:00:00:00"},
      {"minutes tens 6", {msg("\r01:62:03:04 ")}, "00:00:00:00"},
      {"the last label of the day", {msg("\r23:59:59:59 ")}, "23:59:59:59"},
      {"a garbled message, then a good one", {msg("\r01:0#:03:04 "), msg("\r01:02:03:09 ")}, "01:02:03:09"},
  };
  for (const auto& c : cases) EXPECT_TRUE(stores(c.pieces, Protocol::ASCII, c.stored)) << c.what << ": " << controller->currentTimeCodeString();


  // The semicolon does not set the drop flag: the engine's flag does.
  controller->setDropFrame(true);
  controller->setFramesPerSecond(29.97);
  box->write(msg("\r01:02:03:04 "));
  EXPECT_TRUE(waitUntil([&] { return controller->currentTimeCodeString() == "01:02:03;04"; }));

  auto line = controller->lineSettings();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->dataBits, 7);
  EXPECT_EQ(line->parity, 'o');
}

// The labels of 00:59:59:00 to 01:00:01:00 at 50 and 59.94 (labels counted without drop frame:
// none is dropped at 01:00:00, a tenth minute), as the simulated box sends them one after another,
// come out of the reader's framing every one, in order.
TEST(ReaderBoxFraming, EveryLabelAcrossTheHourAt50And5994) {
  for (const int base : {50, 60}) {
    for (const Protocol protocol : {Protocol::Binary, Protocol::DeckControlPort, Protocol::ASCII}) {
      ReaderBoxBinaryFraming binary(protocol == Protocol::DeckControlPort);
      ReaderBoxASCIIFraming ascii;
      const long long first = 3599LL * base, last = 3601LL * base;
      std::vector<long long> out;
      for (long long n = first; n <= last; ++n) {
        const int f = int(n % base), sec = int(n / base % 60), min = int(n / base / 60 % 60), h = int(n / base / 3600);
        for (std::uint8_t byte : ReaderBoxSimulator::packet(protocol, h, min, sec, f)) {
          const auto label = protocol == Protocol::ASCII ? ascii.take(byte) : binary.take(byte);
          if (label)
            out.push_back(((label->hours * 60LL + label->minutes) * 60 + label->seconds) * base + label->frames);
        }
      }
      std::vector<long long> expected;
      for (long long n = first; n <= last; ++n) expected.push_back(n);
      EXPECT_EQ(out, expected) << "at " << base << " labels a second, protocol " << int(protocol);
    }
  }
}

// The running recorder's road in real time: the simulated box at 59.94 and at 50 across the hour;
// every label the controller holds is later than the one before, frames past 29 show, and the
// hour is crossed.
TEST_F(ReaderBox, RunningAcrossTheHourAt5994And50) {
  for (const auto& [rate, protocol] : {std::pair{59.94, Protocol::Binary}, {59.94, Protocol::ASCII},
                                       {50.0, Protocol::Binary}, {50.0, Protocol::ASCII}}) {
    start(protocol);
    const int base = ReaderBoxSimulator::labelsPerSecond(rate);
    const auto count = [base](const TimeCodeTime& t) {
      return ((t.hours * 60LL + t.minutes) * 60 + t.seconds) * base + t.frames;
    };
    box->run(protocol, 0, 59, 59, 0, rate);
    std::vector<long long> seen;  // the labels held, each once, in the order held
    ASSERT_TRUE(waitUntil([&] {
      if (controller->timeCodesStored() == 0) return false;
      const long long n = count(controller->currentTimeCode());
      if (seen.empty() || seen.back() != n) seen.push_back(n);
      return n >= 3601LL * base;
    }, 30s)) << rate;
    box->stop();
    EXPECT_GE(seen.front(), 3599LL * base) << rate;
    std::set<int> tensSeen;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(seen[i], seen[i - 1]) << "at " << rate << ", protocol " << int(protocol);
      }
      tensSeen.insert(int(seen[i] % base / 10));
    }
    for (int tens = 0; tens < base / 10; ++tens) EXPECT_TRUE(tensSeen.count(tens)) << rate << ": frames " << tens << "x";
  }
}

// The read time (167 ms) is the behaviour under test here: the pause must outlast it, so these
// are timed. The pause is twelve read times, which a loaded machine still keeps apart.
constexpr auto kPauseLongerThanARead = 2000ms;

TEST_F(ReaderBox, TimedAnIncompleteBinaryPacketIsDiscardedAfterTheReadTime) {
  start(Protocol::Binary);
  // Its time bytes arrived, the rest not within the read time.
  reset(Protocol::Binary);
  const std::uint64_t before = controller->timeCodesStored();
  box->write({0x2B, 0x04, 0x03, 0x02, 0x01, 0x00});
  std::this_thread::sleep_for(kPauseLongerThanARead);
  EXPECT_TRUE(storesTheMarkerAlone(Protocol::Binary, before)) << controller->currentTimeCodeString();
}

TEST_F(ReaderBox, TimedAnASCIIMessageCutShortByAPauseIsDiscarded) {
  start(Protocol::ASCII);
  const auto msg = [](const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); };
  reset(Protocol::ASCII);
  const std::uint64_t before = controller->timeCodesStored();
  box->write(msg("\r05:06:07"));
  std::this_thread::sleep_for(kPauseLongerThanARead);
  box->write(msg(":08 "));
  EXPECT_TRUE(storesTheMarkerAlone(Protocol::ASCII, before)) << controller->currentTimeCodeString();
}

TEST_F(ReaderBox, StartAndStop) {
  start(Protocol::Binary);
  EXPECT_TRUE(controller->isRunning());
  // The port is held: a second start is refused.
  EXPECT_FALSE(controller->startRunningWithSerialPortName("box", true));
  box->write(ReaderBoxSimulator::packet(Protocol::Binary, 3, 4, 5, 6));
  ASSERT_TRUE(waitUntil([&] { return controller->currentTimeCodeString() == "03:04:05:06"; }));

  // A silent box: the stop ends the reader without waiting for its read to time out.
  for (int i = 0; i < 3; ++i) {
    controller->stopRunning();
    EXPECT_FALSE(controller->isRunning());
    // The last time code survives a stop and a restart, on the same port.
    EXPECT_EQ(controller->currentTimeCodeString(), "03:04:05:06");
    ASSERT_TRUE(controller->startRunningWithSerialPortName("box", i % 2 == 0));
  }
  controller->stopRunning();

  // Only listed names open; the failure reaches the log.
  for (const char* name : {"nosuchport", "../box", "/dev/tty"}) {
    EXPECT_FALSE(controller->startRunningWithSerialPortName(name, true)) << name;
    EXPECT_FALSE(controller->isRunning());
  }
  EXPECT_EQ(log->count("Could not open the specified serial port."), 3);
}
