#pragma once
// Reads a serial time-code reader box. One reader thread per box parses the box's stream, binary
// packets or ASCII messages, and stores the last valid time code, which the capture engine polls
// on every frame. The box says nothing about rate or drop frame: the engine sets both and the
// controller converts with them.
//
// Binary packet: a header byte 2B, AB or BB, then 11 bytes (frames, seconds, minutes, hours, each
// a whole byte of two BCD digits, then seven bytes not used). A capture card's deck-control port
// (its name begins with "RS422 Deck Control") sends two zero bytes before the header and 13 bytes
// after it. ASCII message: a carriage return, then "hh:mm:ss" a separator (".", ":" or ";") "ff"
// and one more character; "?" in place of the hours means the box has no time code.
//
// Frames run to 59: at 50 and 59.94 frames per second the labels of a second go past 29.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/clock.h"
#include "platform/serial/serial_port.h"
#include "recorder/timecode/timing_utilities.h"

class AdrienneBox;

// The binary reader's framing of the line's bytes into packets. Fed one byte at a time; while a
// packet is under way it wants that packet's remaining bytes (the reader asks for them in one
// read). On an ordinary port every header byte starts a packet. On a deck-control port a header
// counts only after 00 00 or straight after a packet; zeros after either keep it in step.
class ReaderBoxBinaryFraming {
 public:
  explicit ReaderBoxBinaryFraming(bool deckControlPort)
      : deckControlPort_(deckControlPort), matching_(deckControlPort ? 0 : 2) {}
  // The bytes after the header: 13 on a deck-control port, else 11.
  std::size_t packetLength() const { return deckControlPort_ ? 13 : 11; }
  // Bytes still wanted by the packet under way; 0 when none is.
  std::size_t packetBytesWanted() const { return inPacket_ ? packetLength() - got_ : 0; }
  // One byte of the line; the label when it ends a packet whose time bytes make one.
  std::optional<TimeCodeTime> take(std::uint8_t byte);
  // A read found the line silent: a packet under way is dropped, and on a deck-control port the
  // 00 00 must come again. Outside a packet the state stays as it was.
  void timedOut();

 private:
  bool deckControlPort_;
  int matching_;  // 2: a header may come; 0 and 1: zeros seen towards 00 00
  bool inPacket_ = false;
  std::size_t got_ = 0;
  std::uint8_t packet_[13] = {};
};

// The ASCII reader's framing: a carriage return starts a message of twelve characters (seven data
// bits); a "?" first abandons it. Characters inside a message are its own, a carriage return too.
class ReaderBoxASCIIFraming {
 public:
  // One character of the line; the label when it ends a message that makes one.
  std::optional<TimeCodeTime> take(std::uint8_t byte);
  // A read found the line silent: a message under way is dropped.
  void timedOut() { inMessage_ = false; }

 private:
  bool inMessage_ = false;
  std::size_t got_ = 0;
  std::uint8_t message_[12] = {};
};

class AdrienneBoxController {
 public:
  static constexpr const char* kDeckControlPortPrefix = "RS422 Deck Control";

  // The stop's wait, the pause after a hang-up and the time stamps follow clock; the port's read
  // time-outs are the line's own, in real time.
  explicit AdrienneBoxController(std::shared_ptr<platform::Clock> clock = platform::systemClock());
  ~AdrienneBoxController();
  AdrienneBoxController(const AdrienneBoxController&) = delete;
  AdrienneBoxController& operator=(const AdrienneBoxController&) = delete;

  // Opens the named port (only names of the enumerated list) and starts the reader thread. False
  // when a reader still runs that has not been asked to stop, or the port cannot be opened. A
  // reader that is ending is joined first.
  bool startRunningWithSerialPortName(const std::string& name, bool binaryProtocol);
  // Asks the reader to end, wakes it at once and waits (at most 2 s) until it has.
  void stopRunning();
  bool isRunning() const { return _isThreadRunning.load(); }

  void setFramesPerSecond(double fps) { _framesPerSecond.store(fps); }
  double framesPerSecond() const { return _framesPerSecond.load(); }
  void setDropFrame(bool dropFrame) { _dropFrame.store(dropFrame); }
  bool dropFrame() const { return _dropFrame.load(); }

  // The last time code, from any thread.
  TimeCodeSeconds currentTimeCodeSeconds() const;
  std::string currentTimeCodeString() const;
  TimeCodeTime currentTimeCode() const;
  std::optional<std::chrono::system_clock::time_point> lastTimeCodeChangeTimeStamp() const;
  // How many labels have been stored (each packet or message read whole and accepted).
  std::uint64_t timeCodesStored() const;

  // The line settings the serial layer applied to the last port opened (pseudo-terminals keep
  // neither parity nor seven data bits, so this is what the tests read).
  std::optional<platform::serial::LineSettings> lineSettings() const;

  // The highest frames of a label: the last frame of a second at 50, 59.94 or 60.
  static constexpr int kHighestFrames = 59;
  // The label when the fields make one of the day: hours to 23, minutes and seconds to 59,
  // frames to kHighestFrames. Both protocols' labels pass here.
  static std::optional<TimeCodeTime> labelOfTheDay(int hours, int minutes, int seconds, int frames);
  // The label of a binary packet's four time bytes (frames, seconds, minutes, hours), each byte
  // read whole as two BCD digits (no bit is masked off): a digit above 9 or a label not of the
  // day rejects it.
  static std::optional<TimeCodeTime> decodeBinaryTime(const std::uint8_t bytes[4]);
  // The label of an ASCII message's twelve characters after the carriage return: "hh:mm:ss",
  // ".", ":" or ";", "ff" and any character; tens digits within the fields' ranges (hours 0 to 2,
  // minutes, seconds and frames 0 to 5), and a label of the day.
  static std::optional<TimeCodeTime> decodeASCIIMessage(const std::uint8_t chars[12]);

 private:
  void binaryThread(std::unique_ptr<AdrienneBox> box);
  void asciiThread(std::unique_ptr<AdrienneBox> box);
  void finishThread(AdrienneBox& box);
  void pauseAfterHangUp();
  void storeTimeCode(TimeCodeTime label);
  // Reads one byte; false on a time-out, a hang-up or a wake.
  bool readByte(AdrienneBox& box, std::uint8_t& byte);

  std::atomic<bool> _isThreadRunning{false};
  std::atomic<double> _framesPerSecond{25.0};
  std::atomic<bool> _dropFrame{false};
  std::atomic<bool> _mustEnd{false};
  bool _isDecklink = false;  // reader thread only, set before it starts

  mutable std::mutex _currentTimeCodeLock;
  TimeCodeSeconds _currentTimeCodeSeconds = 0.0;            // under the lock
  std::string _currentTimeCodeString = "00:00:00:00";      // under the lock
  TimeCodeTime _currentTimeCode{};                          // under the lock
  std::optional<std::chrono::system_clock::time_point> _lastTimeCodeChangeTimeStamp;  // under the lock
  std::uint64_t _timeCodesStored = 0;                       // under the lock

  std::shared_ptr<platform::Clock> _clock;
  std::mutex _endLock;
  std::condition_variable _ended;
  int _wakeFd = -1;  // eventfd: written by stopRunning, watched by every read of the reader
  std::thread _reader;

  mutable std::mutex _lineLock;
  std::optional<platform::serial::LineSettings> _line;  // under _lineLock
};
