// The simulator answers the published byte sequences (checked by hand here, not by the
// recorder's own code).
#include "peers/deck/deck_simulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

using peers::DeckSimulator;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Opens the slave path the way the recorder would, in raw mode, so replies arrive unaltered.
struct Line {
  int fd;
  explicit Line(const DeckSimulator& deck) {
    fd = ::open(deck.devicePath().c_str(), O_RDWR | O_NOCTTY);
    termios raw {};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  ~Line() { ::close(fd); }
  // Gathers bytes until expect have arrived, a read fails, or poll waits timeoutMs with nothing;
  // returns what came, so a missing reply shows as short or empty.
  Bytes ask(const Bytes& block, std::size_t expect, int timeoutMs = 2000) {
    EXPECT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    Bytes reply;
    while (reply.size() < expect) {
      pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      std::uint8_t b[32];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      reply.insert(reply.end(), b, b + n);
    }
    return reply;
  }
};

}  // namespace

TEST(DeckSimulator, AnswersTheProtocolTables) {
  DeckSimulator deck;
  Line line(deck);
  // D1 is 0x20 | 0x01 for PAL = 0x21; checksum 0x12 + 0x11 + 0x21 + 0x25 = 0x69.
  EXPECT_EQ(line.ask({0x00, 0x11, 0x11}, 5), (Bytes{0x12, 0x11, 0x21, 0x25, 0x69}));
  EXPECT_EQ(line.ask({0x20, 0x01, 0x21}, 3), (Bytes{0x10, 0x01, 0x11}));
  EXPECT_EQ(deck.transport(), DeckSimulator::Transport::Play);
  // Status byte 1, one byte: PLAY (bit 0) and STANDBY (bit 7).
  EXPECT_EQ(line.ask({0x61, 0x20, 0x11, 0x92}, 4), (Bytes{0x71, 0x20, 0x81, 0x12}));
  // Default timer mode 0; checksum 0x71 + 0x36 = 0xA7.
  EXPECT_EQ(line.ask({0x60, 0x36, 0x96}, 4), (Bytes{0x71, 0x36, 0x00, 0xA7}));
  // Bad checksum, then an undefined command.
  EXPECT_EQ(line.ask({0x20, 0x01, 0x22}, 4), (Bytes{0x11, 0x12, 0x04, 0x27}));
  EXPECT_EQ(line.ask({0x20, 0x77, 0x97}, 4), (Bytes{0x11, 0x12, 0x01, 0x24}));
  deck.setPosition(1, 0, 0, 0);
  // Shuttle forward at N = 64: play speed; N = 96: ten times.
  line.ask({0x21, 0x13, 0x40, 0x74}, 3);
  // 0x40 = 64 gives 10^(64/32 − 2) = 1.0; below, 0x60 = 96 gives 10^1, negative because CMD-2 0x23
  // is reverse.
  EXPECT_DOUBLE_EQ(deck.speed(), 1.0);
  line.ask({0x21, 0x23, 0x60, 0xA4}, 3);
  EXPECT_DOUBLE_EQ(deck.speed(), -10.0);
  EXPECT_EQ(deck.transport(), DeckSimulator::Transport::Shuttle);
}

TEST(DeckSimulator, TimeCodeAt25AndDropFrame2997) {
  DeckSimulator deck;
  Line line(deck);
  deck.setPosition(23, 59, 30, 15);
  // BCD frames, seconds, minutes, hours, with no drop-frame flag on PAL.
  EXPECT_EQ(line.ask({0x61, 0x0C, 0x01, 0x6E}, 7), (Bytes{0x74, 0x04, 0x15, 0x30, 0x59, 0x23, 0x39}));
  deck.advance(1.0);  // stopped: nothing moves
  EXPECT_EQ(deck.timeCodeText(), "23:59:30:15");
  deck.setTransport(DeckSimulator::Transport::Play, 1.0);
  deck.advance(2.0);
  // At least the 50 frames from two advanced seconds; real time may add more.
  EXPECT_GE(deck.frameCount(), (23 * 3600 + 59 * 60 + 32) * 25LL + 15);

  deck.setStandard(false);
  deck.setTransport(DeckSimulator::Transport::Stop);
  deck.setPosition(0, 1, 0, 2);
  EXPECT_EQ(deck.frameCount(), 1800);
  EXPECT_EQ(deck.timeCodeText(), "00:01:00;02");
  // LTC carries the drop-frame flag (bit 6 of the frames byte): 42 00 01 00.
  EXPECT_EQ(line.ask({0x61, 0x0C, 0x01, 0x6E}, 7), (Bytes{0x74, 0x04, 0x42, 0x00, 0x01, 0x00, 0xBB}));
  deck.setPosition(0, 10, 0, 0);
  // Ten minutes drop 9 × 2 = 18 labels: 18000 − 18.
  EXPECT_EQ(deck.frameCount(), 17982);
  deck.setPosition(1, 0, 0, 0);
  EXPECT_EQ(deck.frameCount(), 107892);
  EXPECT_EQ(deck.timeCodeText(), "01:00:00;00");
}

TEST(DeckSimulator, CueTakesItsTimeAndLandsWhereScripted) {
  DeckSimulator deck;
  Line line(deck);
  deck.setCue(5.0, -3);
  // Cue up with data to 01:00:00:00.
  EXPECT_EQ(line.ask({0x24, 0x31, 0x00, 0x00, 0x00, 0x01, 0x56}, 3), (Bytes{0x10, 0x01, 0x11}));
  EXPECT_EQ(deck.transport(), DeckSimulator::Transport::Cueing);
  // DATA-1 0x41 asks for status byte 4 alone, whose bit 0 shows cueing.
  EXPECT_EQ(line.ask({0x61, 0x20, 0x41, 0xC2}, 4), (Bytes{0x71, 0x20, 0x01, 0x92}));
  deck.advance(5.0);
  EXPECT_EQ(deck.transport(), DeckSimulator::Transport::Stop);
  // Target 90000 frames minus the 3-frame landing offset is 89997 → 00:59:59:22.
  EXPECT_EQ(deck.timeCodeText(), "00:59:59:22");
}

TEST(DeckSimulator, ScriptedNaksAndSilence) {
  DeckSimulator deck;
  Line line(deck);
  deck.nakNext(0x20, 0x01, DeckSimulator::kUndefinedCommand);
  EXPECT_EQ(line.ask({0x20, 0x01, 0x21}, 4), (Bytes{0x11, 0x12, 0x01, 0x24}));
  // The scripted NAK had count 1, so the repeat gets the normal ACK.
  EXPECT_EQ(line.ask({0x20, 0x01, 0x21}, 3), (Bytes{0x10, 0x01, 0x11}));
  deck.dropReplies(1);
  // A short timeout, since no reply is expected.
  EXPECT_TRUE(line.ask({0x20, 0x00, 0x20}, 3, 100).empty());
  EXPECT_EQ(line.ask({0x20, 0x00, 0x20}, 3), (Bytes{0x10, 0x01, 0x11}));
  // Both blocks are logged, including the one whose reply was dropped.
  EXPECT_EQ(deck.countReceived(0x20, 0x00), 2);
}
