/*
 * Exercises the serial deck link directly against a simulated deck offered under a port name. It
 * covers block framing and checksums, the shuttle speed byte, BCD time decoding, port opening,
 * transport and cue commands, device info, time-code sources and status bits. Each test creates
 * its own OfferedDeck before the link and counts failure messages in that deck's log. The tests
 * check the deck's transport and received blocks right after each call returns. Every expected
 * block ends in a byte equal to the low byte of the sum of the bytes before it.
 */
#include "recorder/timecode/serial_vtr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "deck_test_support.h"

using decktest::OfferedDeck;
using peers::DeckSimulator;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Takes the buffer by value, so the checksum is written into a copy.
Bytes frameOf(CSerialVTR::Buffer frame) {
  CSerialVTR::computeCheckSum(frame);
  // The low nibble of the first byte is the data count, plus two command bytes and the checksum:
  // 0x24 gives 4 + 3 = 7 bytes.
  return Bytes(frame.begin(), frame.begin() + (frame[0] & 0x0F) + 3);
}

}  // namespace

TEST(SerialVTRBlocks, Checksums) {
  // The checksum is the low byte of the sum: 0x61 + 0x0C + 0xFF = 0x16C gives 0x6C.
  EXPECT_EQ(frameOf({0x20, 0x01}), (Bytes{0x20, 0x01, 0x21}));
  EXPECT_EQ(frameOf({0x24, 0x31, 0x00, 0x00, 0x00, 0x01}), (Bytes{0x24, 0x31, 0x00, 0x00, 0x00, 0x01, 0x56}));
  EXPECT_EQ(frameOf({0x61, 0x0C, 0xFF}), (Bytes{0x61, 0x0C, 0xFF, 0x6C}));
}

TEST(SerialVTRBlocks, ShuttleSpeedByteFollowsTheDecimalLogarithm) {
  struct Case {
    double speed;
    int byte;
  } cases[] = {{1.0, 64}, {2.0, 74}, {10.0, 96}, {0.1, 32}, {50.0, 118}, {0.0, 0}, {-3.0, 0}, {0.001, 0}, {1e12, 255}};
  for (const auto& c : cases) EXPECT_EQ(CSerialVTR::shuttleSpeedByte(c.speed), c.byte) << c.speed;
}

TEST(SerialVTRBlocks, TimeDataDecoding) {
  TimeCodeTime time;
  bool drop = true;
  // The bytes are frames, seconds, minutes and hours, each in BCD.
  const std::uint8_t late[] = {0x15, 0x30, 0x59, 0x23};
  CSerialVTR::decodeTimeData(late, time, drop);
  EXPECT_EQ(time, (TimeCodeTime{23, 59, 30, 15}));
  EXPECT_FALSE(drop);
  // 0x55 is frame 15 with bit 0x40 set, which the test expects to read as drop frame.
  const std::uint8_t dropped[] = {0x55, 0x00, 0x01, 0x00};
  CSerialVTR::decodeTimeData(dropped, time, drop);
  EXPECT_EQ(time, (TimeCodeTime{0, 1, 0, 15}));
  EXPECT_TRUE(drop);
  // Flag bits above the BCD digits are not part of the numbers.
  const std::uint8_t flagged[] = {0x80 | 0x12, 0x80 | 0x34, 0x80 | 0x56, 0xC0 | 0x12};
  CSerialVTR::decodeTimeData(flagged, time, drop);
  EXPECT_EQ(time, (TimeCodeTime{12, 56, 34, 12}));
}

TEST(SerialVTR, OpensOnlyListedPortsWithTheDeckLine) {
  OfferedDeck offered;
  CSerialVTR link;
  // Nothing is open yet, so the command fails without any exchange.
  EXPECT_FALSE(link.VTRPlay());  // not open: nothing sent
  // A relative path is refused and logged, even though it could lead to the offered port.
  EXPECT_FALSE(link.openSerialPort("../deck"));
  EXPECT_EQ(offered.log->count("Could not open specified port."), 1);
  ASSERT_TRUE(link.openSerialPort("deck"));
  // A second open on an already open link fails rather than reopening.
  EXPECT_FALSE(link.openSerialPort("deck"));  // already open
  const auto& line = link.lineSettings();
  EXPECT_EQ(line.baud, 38400);
  EXPECT_EQ(line.parity, 'o');
  EXPECT_EQ(line.dataBits, 8);
  EXPECT_EQ(line.stopBits, 1);
  link.closeSerialPort();
  EXPECT_FALSE(link.isOpen());
  // After closing, the same port opens again.
  EXPECT_TRUE(link.openSerialPort("deck"));
}

TEST(SerialVTR, PortListHoldsAtMostTen) {
  OfferedDeck offered;
  // Twelve extra names are offered beside the deck, so the cap of ten is actually reached.
  for (int i = 0; i < 12; ++i) offered.deck->offerAs(offered.folder, "extra" + std::to_string(i));
  auto names = CSerialVTR::serialPortsArray();
  EXPECT_LE(names.size(), 10u);
  EXPECT_FALSE(names.empty());
}

TEST(SerialVTR, TransportCommandsAndTheirBlocks) {
  OfferedDeck offered;
  auto& deck = *offered.deck;
  deck.setPosition(1, 0, 0, 0);
  CSerialVTR link;
  ASSERT_TRUE(link.openSerialPort("deck"));

  struct Case {
    const char* name;
    std::function<bool()> run;
    DeckSimulator::Transport expected;
    Bytes lastBlock;
  } cases[] = {
      {"play", [&] { return link.VTRPlay(); }, DeckSimulator::Transport::Play, {0x20, 0x01, 0x21}},
      {"stop", [&] { return link.VTRStop(); }, DeckSimulator::Transport::Stop, {0x20, 0x00, 0x20}},
      {"forward", [&] { return link.VTRForward(); }, DeckSimulator::Transport::FastForward, {0x20, 0x10, 0x30}},
      {"rewind", [&] { return link.VTRRewind(); }, DeckSimulator::Transport::Rewind, {0x20, 0x20, 0x40}},
      {"shuttle forward", [&] { return link.VTRShuttleForward(2.0); }, DeckSimulator::Transport::Shuttle,
       {0x21, 0x13, 0x4A, 0x7E}},
      {"shuttle reverse", [&] { return link.VTRShuttleReverse(1.0); }, DeckSimulator::Transport::Shuttle,
       {0x21, 0x23, 0x40, 0x84}},
      {"step forward", [&] { return link.VTRStepForward(); }, DeckSimulator::Transport::Var, {0x21, 0x12, 0x00, 0x33}},
      {"step reverse", [&] { return link.VTRStepReverse(); }, DeckSimulator::Transport::Var, {0x21, 0x22, 0x00, 0x43}},
      {"record", [&] { return link.VTRRecord(); }, DeckSimulator::Transport::Record, {0x20, 0x02, 0x22}},
      {"eject", [&] { return link.VTREject(); }, DeckSimulator::Transport::Ejected, {0x20, 0x0F, 0x2F}},
  };
  // The deck's received blocks are cleared before each case, so back() is that command's own
  // block.
  for (auto& c : cases) {
    deck.clearReceived();
    EXPECT_TRUE(c.run()) << c.name;
    EXPECT_EQ(deck.transport(), c.expected) << c.name;
    auto blocks = deck.receivedBlocks();
    ASSERT_FALSE(blocks.empty()) << c.name;
    EXPECT_EQ(blocks.back(), c.lastBlock) << c.name;
  }
  // The last case, eject, leaves the tape at zero speed.
  EXPECT_NEAR(std::abs(deck.speed()), 0.0, 1e-9);
  // A step is a slow var then still.
  deck.setTapeLoaded(true);
  deck.clearReceived();
  // With a tape loaded, a step sends var speed 0x10 and then still (0x00). The earlier case only
  // checked the final block.
  link.VTRStepForward();
  EXPECT_EQ(deck.receivedBlocks(), (std::vector<Bytes>{{0x21, 0x12, 0x10, 0x43}, {0x21, 0x12, 0x00, 0x33}}));
  EXPECT_EQ(offered.log->count("Control Command Failed!"), 0);
}

TEST(SerialVTR, RefusedCommandsFailAndAreLogged) {
  OfferedDeck offered;
  auto& deck = *offered.deck;
  CSerialVTR link;
  ASSERT_TRUE(link.openSerialPort("deck"));
  // The deck refuses the next play block, and the link must report the refusal as a failure.
  deck.nakNext(0x20, 0x01, DeckSimulator::kUndefinedCommand);
  EXPECT_FALSE(link.VTRPlay());
  EXPECT_EQ(offered.log->count("Control Command Failed!"), 1);
  // A step fails (and is logged) only when both of its blocks fail.
  deck.nakNext(0x21, 0x12, DeckSimulator::kUndefinedCommand, 1);
  EXPECT_TRUE(link.VTRStepForward());
  EXPECT_EQ(offered.log->count("Control Command Failed!"), 1);
  deck.nakNext(0x21, 0x22, DeckSimulator::kUndefinedCommand, 2);
  EXPECT_FALSE(link.VTRStepReverse());
  EXPECT_EQ(offered.log->count("Control Command Failed!"), 2);
  // Record sends its second block only after the first was acknowledged.
  deck.clearReceived();
  // When the first record block is refused, the second block (0x20 0x02) must never be sent.
  deck.nakNext(0x20, 0x05, DeckSimulator::kUndefinedCommand);
  EXPECT_FALSE(link.VTRRecord());
  EXPECT_EQ(deck.countReceived(0x20, 0x02), 0);
  // A reply whose checksum is wrong is no acknowledgement.
  deck.corruptNextReplies(1);
  EXPECT_FALSE(link.VTRStop());
  EXPECT_TRUE(link.VTRStop());
}

TEST(SerialVTR, CueSendsTheLabelInBcdAndRefusesLabelsOutOfRange) {
  OfferedDeck offered;
  auto& deck = *offered.deck;
  CSerialVTR link;
  ASSERT_TRUE(link.openSerialPort("deck"));
  deck.clearReceived();
  // Frame 30, hour 24 and minute 60 are each out of range and are refused before any block is
  // sent.
  EXPECT_FALSE(link.VTRCue(TimeCodeTime{1, 0, 0, 30}));
  EXPECT_FALSE(link.VTRCue(TimeCodeTime{24, 0, 0, 0}));
  EXPECT_FALSE(link.VTRCue(TimeCodeTime{1, 60, 0, 0}));
  EXPECT_TRUE(deck.receivedBlocks().empty());
  EXPECT_TRUE(link.VTRCue(TimeCodeTime{1, 0, 0, 0}));
  EXPECT_EQ(deck.receivedBlocks().back(), (Bytes{0x24, 0x31, 0x00, 0x00, 0x00, 0x01, 0x56}));
  EXPECT_TRUE(link.VTRCue(TimeCodeTime{23, 59, 59, 29}));
  // Frames come first: 29 59 59 23, then the checksum 0x153 & 0xFF = 0x53.
  EXPECT_EQ(deck.receivedBlocks().back(), (Bytes{0x24, 0x31, 0x29, 0x59, 0x59, 0x23, 0x53}));
  EXPECT_EQ(deck.transport(), DeckSimulator::Transport::Cueing);
  EXPECT_TRUE(link.VTRIsCueing());
}

TEST(SerialVTR, DeviceTypeAndStandard) {
  for (bool pal : {true, false}) {
    DeckSimulator::Options options;
    options.pal = pal;
    // The test expects a type of 47 decimal from a low byte of 0x47.
    options.deviceTypeLow = 0x47;
    OfferedDeck offered(options);
    CSerialVTR link;
    ASSERT_TRUE(link.openSerialPort("deck"));
    std::int16_t type = 0;
    std::int32_t standard = -1;
    ASSERT_TRUE(link.VTRInfo(type, standard));
    EXPECT_EQ(type, 47);
    EXPECT_EQ(standard, pal ? 1 : 0);
  }
}

TEST(SerialVTR, TimeCodeFromLtcVitcOrTimer) {
  DeckSimulator::Options options;
  options.pal = false;
  OfferedDeck offered(options);
  auto& deck = *offered.deck;
  deck.setPosition(0, 1, 0, 15);
  CSerialVTR link;
  ASSERT_TRUE(link.openSerialPort("deck"));
  TimeCodeRecord record;
  bool drop = false;
  // The last argument chooses VITC. False asks for sense 0x01, true asks for 0x02.
  ASSERT_TRUE(link.VTRCurrentTimeCode(record, drop, false));
  EXPECT_EQ(record.t, (TimeCodeTime{0, 1, 0, 15}));
  EXPECT_TRUE(drop);
  EXPECT_EQ(deck.lastTimeSenseRequest(), 0x01);
  ASSERT_TRUE(link.VTRCurrentTimeCode(record, drop, true));
  EXPECT_EQ(deck.lastTimeSenseRequest(), 0x02);

  // A deck showing its timer is asked for the timer whatever the VITC choice.
  deck.setTimerMode(1);
  // Timer mode 1 overrides the VITC choice in both cases.
  for (bool vitc : {false, true}) {
    ASSERT_TRUE(link.VTRCurrentTimeCode(record, drop, vitc));
    EXPECT_EQ(deck.lastTimeSenseRequest(), 0x04);
  }
  // The timer mode comes only from a 71 36 reply: a deck that refuses the question is read as
  // showing time code (the NAK's error byte is not a timer mode).
  deck.nakNext(0x60, 0x36, DeckSimulator::kUndefinedCommand);
  ASSERT_TRUE(link.VTRCurrentTimeCode(record, drop, false));
  EXPECT_EQ(deck.lastTimeSenseRequest(), 0x01);

  // Failure: the record is zeroed and the drop flag left alone.
  deck.setTimerMode(0);
  deck.nakNext(0x61, 0x0C, DeckSimulator::kUndefinedCommand);
  // The flag is preset to true so the check can tell that a failed read leaves it untouched.
  drop = true;
  EXPECT_FALSE(link.VTRCurrentTimeCode(record, drop, false));
  EXPECT_EQ(record.t, TimeCodeTime{});
  EXPECT_TRUE(drop);
}

TEST(SerialVTR, StatusBitsAndASilentDeck) {
  OfferedDeck offered;
  auto& deck = *offered.deck;
  CSerialVTR link;
  ASSERT_TRUE(link.openSerialPort("deck"));
  EXPECT_TRUE(link.VTRIsInRemoteMode());
  EXPECT_TRUE(link.VTRHasTape());
  EXPECT_FALSE(link.VTRIsPlaying());
  deck.setTransport(DeckSimulator::Transport::Play, 1.0);
  EXPECT_TRUE(link.VTRIsPlaying());
  deck.setTransport(DeckSimulator::Transport::Jog, 0.5);
  EXPECT_TRUE(link.VTRIsJogging());
  EXPECT_FALSE(link.VTRIsShuttling());
  deck.setLocal(true);
  EXPECT_FALSE(link.VTRIsInRemoteMode());
  deck.setTapeLoaded(false);
  EXPECT_FALSE(link.VTRHasTape());

  // No answer: a clear bit, so remote and tape read as present; the caller can tell. The question
  // is asked once and given up after the line's reply time-out, not asked again.
  deck.setSilent(true);
  const int asked = deck.countReceived(0x61, 0x20);
  bool answered = true;
  EXPECT_TRUE(link.VTRHasTape(&answered));
  EXPECT_FALSE(answered);
  // Waits for the single question to arrive, then checks that it was never asked again.
  EXPECT_TRUE(deck.waitForBlock(0x61, 0x20, asked, 10s));
  EXPECT_EQ(deck.countReceived(0x61, 0x20), asked + 1);
  std::int16_t type;
  std::int32_t standard;
  EXPECT_FALSE(link.VTRInfo(type, standard));
  // The unanswered questions leave nothing behind on the link: once the deck answers again, so
  // does the next question, with its own reply.
  deck.setSilent(false);
  answered = false;
  // The tape was taken out before the silence, and the fresh answer shows that.
  EXPECT_FALSE(link.VTRHasTape(&answered)) << "the tape is still out";
  EXPECT_TRUE(answered);
  EXPECT_TRUE(link.VTRInfo(type, standard));
  EXPECT_EQ(standard, 1);
}
