#pragma once
// A tape deck that speaks the Sony 9-pin remote protocol (RS-422 VTR protocol, as published in
// the BVW/DVW/DSR protocol manuals) on the slave side of a pseudo-terminal. It is written from
// the public command tables only, so that tests check the recorder's deck code against the
// protocol rather than against itself.
//
// What it does:
//  - command blocks CMD-1/count, CMD-2, data, checksum (low 8 bits of the sum); a bad checksum
//    or an unknown command gets NAK 11 12 with the error bits; a command that asks for no data
//    gets ACK 10 01;
//  - 00 11 device type (12 11 D1 D2), 60 36 timer mode (71 36 M), 61 0C current time (74 04
//    LTC, 74 06 VITC, 74 00 timer-1, 74 01 timer-2), 61 20 status (7N 20 and N status bytes);
//  - transport: stop, play, record, standby on/off, eject, fast forward, rewind, jog, var and
//    shuttle in both directions with the speed byte N meaning 10^(N/32 - 2) times play speed,
//    and cue up with data (24 31) that takes a set time and may land off its target;
//  - time code running at 25 frames per second or 29.97 with drop-frame labels;
//  - scripted NAKs, silence (no reply at all), a reply latency, and a clock that tests can
//    move forward instead of waiting.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class DeckSimulator {
 public:
  enum class Transport { Stop, Play, Record, FastForward, Rewind, Jog, Var, Shuttle, Cueing, Ejected };

  struct Options {
    bool pal = true;               // 25 frames per second; otherwise 29.97 with drop-frame labels
    std::uint8_t deviceTypeHigh = 0x20;  // D1 of 12 11 before the standard nibble
    std::uint8_t deviceTypeLow = 0x25;   // D2 of 12 11
    std::chrono::microseconds replyLatency{0};
  };

  DeckSimulator() : DeckSimulator(Options{}) {}
  explicit DeckSimulator(const Options& options);
  ~DeckSimulator();
  DeckSimulator(const DeckSimulator&) = delete;
  DeckSimulator& operator=(const DeckSimulator&) = delete;

  // The pseudo-terminal's slave device, and a symbolic link to it made in folder/name.
  const std::string& devicePath() const { return slavePath_; }
  bool offerAs(const std::string& folder, const std::string& name);

  // Stops answering and closes the line: the other side sees a hang-up.
  void unplug();
  // Runs the deck's own thread on these processors only: a deck answers from hardware of its own,
  // whatever loads the machine the recorder runs on.
  void runOn(const cpu_set_t& processors);

  // --- The clock. Time passes in real time plus whatever advance() adds.
  void advance(double seconds);

  // --- Deck state set by the test (front-panel switches, tape, position).
  void setLocal(bool local);          // the REMOTE/LOCAL switch on LOCAL
  void setTapeLoaded(bool loaded);
  void setTimerMode(std::uint8_t mode);  // first data byte of 71 36 (0: time code)
  void setStandard(bool pal);          // changes the device type's standard nibble and the rate
  void setPosition(int hours, int minutes, int seconds, int frames);
  void setTransport(Transport transport, double speed = 0.0);
  void setReplyLatency(std::chrono::microseconds latency);
  // Cue up with data takes this long (deck clock), then stops offset frames from its target.
  void setCue(double seconds, int landingOffsetFrames);

  // --- Faults.
  // The next count commands whose CMD-1 (high nibble and count) and CMD-2 match get NAK with
  // the given error bits; cmd1 0xFF matches any command.
  void nakNext(std::uint8_t cmd1, std::uint8_t cmd2, std::uint8_t errorBits, int count = 1);
  // No reply at all while silent (a switched-off deck, a broken cable).
  void setSilent(bool silent);
  // The next count replies are not sent.
  void dropReplies(int count);
  // The next count commands with this CMD-1 and CMD-2 get no reply.
  void silenceNext(std::uint8_t cmd1, std::uint8_t cmd2, int count = 1);
  // The next count replies go out with a wrong checksum.
  void corruptNextReplies(int count = 1);

  // --- What the test can look at.
  Transport transport() const;
  double speed() const;                    // signed, in play speeds
  std::string timeCodeText() const;        // "hh:mm:ss:ff", ";" before the frames when drop frame
  long long frameCount() const;            // the position as a frame count
  std::vector<std::vector<std::uint8_t>> receivedBlocks() const;  // every command block, in order
  int countReceived(std::uint8_t cmd1, std::uint8_t cmd2) const;
  std::uint8_t lastTimeSenseRequest() const;  // DATA-1 of the last 61 0C
  void clearReceived();
  // Waits (real time, at most timeout) until a block with this CMD-1 and CMD-2 has arrived
  // more than `already` times. True when it did.
  bool waitForBlock(std::uint8_t cmd1, std::uint8_t cmd2, int already, std::chrono::milliseconds timeout) const;
  // Number of command blocks answered so far.
  long long answered() const;

  // NAK error bits (DATA-1 of 11 12).
  static constexpr std::uint8_t kUndefinedCommand = 0x01;
  static constexpr std::uint8_t kChecksumError = 0x04;
  static constexpr std::uint8_t kParityError = 0x10;
  static constexpr std::uint8_t kOverrunError = 0x20;
  static constexpr std::uint8_t kFramingError = 0x40;
  static constexpr std::uint8_t kTimeOut = 0x80;

 private:
  struct Nak {
    std::uint8_t cmd1, cmd2, bits;
    int count;
  };

  void serve();
  void handleBlock(const std::vector<std::uint8_t>& block);
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& block);
  void sendReply(std::vector<std::uint8_t> reply, bool corrupt = false);
  double now() const;                  // deck clock in seconds
  void settle();                       // brings the position up to the clock (under mutex_)
  double framesPerSecond() const;      // the real rate
  void enter(Transport transport, double speed);
  std::vector<std::uint8_t> statusBytes();
  std::vector<std::uint8_t> timeData(bool withDropFlag);
  long long labelToFrames(int h, int m, int s, int f) const;
  void framesToLabel(long long n, int& h, int& m, int& s, int& f) const;

  int master_ = -1;
  int slaveKeeper_ = -1;  // keeps the slave side open so the master never reads EIO
  int wake_[2] = {-1, -1};
  std::string slavePath_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable received_cv_;
  std::chrono::steady_clock::time_point start_;
  double advanced_ = 0.0;
  double lastSettled_ = 0.0;
  double position_ = 0.0;  // frames
  Transport transport_ = Transport::Stop;
  double speed_ = 0.0;
  bool reverse_ = false;
  bool local_ = false;
  bool tapeLoaded_ = true;
  bool standby_ = true;
  bool cueDone_ = false;
  std::uint8_t timerMode_ = 0;
  bool pal_ = true;
  std::uint8_t deviceTypeHigh_ = 0x20;
  std::uint8_t deviceTypeLow_ = 0x25;
  std::chrono::microseconds latency_{0};
  double cueSeconds_ = 0.2;
  int cueOffset_ = 0;
  double cueEnds_ = 0.0;
  long long cueTarget_ = 0;
  std::vector<Nak> naks_;
  std::vector<Nak> silences_;
  int corruptCount_ = 0;
  bool silent_ = false;
  int dropCount_ = 0;
  std::vector<std::vector<std::uint8_t>> received_;
  std::uint8_t lastTimeSense_ = 0;
  long long answered_ = 0;
  bool unplugged_ = false;
};

}  // namespace peers
