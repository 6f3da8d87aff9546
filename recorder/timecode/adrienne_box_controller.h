#pragma once
// Reads a serial time-code reader box. One reader thread per box parses the box's stream, binary
// packets or ASCII messages, and stores the last valid time code, which the capture engine polls
// on every frame. The box says nothing about rate or drop frame: the engine sets both and the
// controller converts with them.
//
// Binary packet: a header byte 2B, AB or BB, then 11 bytes (frames, seconds, minutes, hours in BCD
// with flag bits above the digits, then seven bytes not used). A capture card's deck-control port
// (its name begins with "RS422 Deck Control") sends two zero bytes before the header and 13 bytes
// after it. ASCII message: a carriage return, then "hh:mm:ss" a separator (".", ":" or ";") "ff"
// and one more character; "?" in place of the hours means the box has no time code.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/serial/serial_port.h"
#include "recorder/timecode/timing_utilities.h"

class AdrienneBox;

class AdrienneBoxController {
 public:
  static constexpr const char* kDeckControlPortPrefix = "RS422 Deck Control";

  AdrienneBoxController();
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

  // The label of a binary packet's four time bytes (frames, seconds, minutes, hours): the flag
  // bits above each field are masked off (0x3F, 0x7F, 0x7F, 0x3F), then any BCD digit above 9 or
  // a field out of range (frames over 29, seconds or minutes over 59, hours over 23) rejects it.
  static std::optional<TimeCodeTime> decodeBinaryTime(const std::uint8_t bytes[4]);
  // The label of an ASCII message's twelve characters after the carriage return: "hh:mm:ss",
  // ".", ":" or ";", "ff" and any character, within the day (hours to 23, frames to 29).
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

  std::mutex _endLock;
  std::condition_variable _ended;
  int _wakeFd = -1;  // eventfd: written by stopRunning, watched by every read of the reader
  std::thread _reader;

  mutable std::mutex _lineLock;
  std::optional<platform::serial::LineSettings> _line;  // under _lineLock
};
