#include "recorder/timecode/adrienne_box_controller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "recorder/timecode/adrienne_box.h"

namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::chrono::seconds kStopWait{2};

bool isHeader(std::uint8_t byte) { return byte == 0x2B || byte == 0xAB || byte == 0xBB; }

// A byte read whole as two BCD digits; nothing when a digit is above 9.
std::optional<int> bcdByte(std::uint8_t byte) {
  const int tens = byte >> 4, units = byte & 0x0F;
  if (tens > 9 || units > 9) return std::nullopt;
  return tens * 10 + units;
}

bool isDigit(std::uint8_t c, char highest) { return c >= '0' && c <= highest; }

}  // namespace

AdrienneBoxController::AdrienneBoxController(std::shared_ptr<platform::Clock> clock) : _clock(std::move(clock)) {
  _wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AdrienneBoxController::~AdrienneBoxController() {
  stopRunning();
  if (_reader.joinable()) _reader.join();
  if (_wakeFd >= 0) ::close(_wakeFd);
}

std::optional<TimeCodeTime> AdrienneBoxController::labelOfTheDay(int hours, int minutes, int seconds, int frames) {
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59 || frames < 0 ||
      frames > kHighestFrames)
    return std::nullopt;
  return TimeCodeTime{static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                      static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames)};
}

std::optional<TimeCodeTime> AdrienneBoxController::decodeBinaryTime(const std::uint8_t bytes[4]) {
  const auto frames = bcdByte(bytes[0]), seconds = bcdByte(bytes[1]), minutes = bcdByte(bytes[2]),
             hours = bcdByte(bytes[3]);
  if (!frames || !seconds || !minutes || !hours) return std::nullopt;
  return labelOfTheDay(*hours, *minutes, *seconds, *frames);
}

std::optional<TimeCodeTime> AdrienneBoxController::decodeASCIIMessage(const std::uint8_t c[12]) {
  const bool valid = isDigit(c[0], '2') && isDigit(c[1], '9') && c[2] == ':' && isDigit(c[3], '5') &&
                     isDigit(c[4], '9') && c[5] == ':' && isDigit(c[6], '5') && isDigit(c[7], '9') &&
                     (c[8] == '.' || c[8] == ':' || c[8] == ';') && isDigit(c[9], '5') && isDigit(c[10], '9');
  if (!valid) return std::nullopt;
  auto two = [&](int i) { return (c[i] - '0') * 10 + (c[i + 1] - '0'); };
  // The digits allow hours up to 29: no label of the day has those.
  return labelOfTheDay(two(0), two(3), two(6), two(9));
}

std::optional<TimeCodeTime> ReaderBoxBinaryFraming::take(std::uint8_t byte) {
  if (inPacket_) {
    packet_[got_++] = byte;
    if (got_ < packetLength()) return std::nullopt;
    inPacket_ = false;  // the state stays 2: a header may follow at once
    return AdrienneBoxController::decodeBinaryTime(packet_);
  }
  if (matching_ == 2) {
    if (isHeader(byte)) {
      inPacket_ = true;
      got_ = 0;
    } else if (deckControlPort_ && byte != 0) {
      // A zero keeps the reader in step: a run of zeros ends in the next packet's 00 00.
      matching_ = 0;
    }
  } else if (matching_ == 1) {
    matching_ = byte == 0 ? 2 : 0;
  } else {
    matching_ = byte == 0 ? 1 : 0;
  }
  return std::nullopt;
}

void ReaderBoxBinaryFraming::timedOut() {
  if (!inPacket_) return;
  inPacket_ = false;
  if (deckControlPort_) matching_ = 0;
}

std::optional<TimeCodeTime> ReaderBoxASCIIFraming::take(std::uint8_t byte) {
  byte &= 0x7F;  // seven data bits
  if (!inMessage_) {
    if (byte == kCarriageReturn) {
      inMessage_ = true;
      got_ = 0;
    }
    return std::nullopt;
  }
  message_[got_++] = byte;
  if (got_ == 1 && byte == '?') {
    inMessage_ = false;
    return std::nullopt;
  }
  if (got_ < sizeof message_) return std::nullopt;
  inMessage_ = false;
  return AdrienneBoxController::decodeASCIIMessage(message_);
}

bool AdrienneBoxController::startRunningWithSerialPortName(const std::string& name, bool binaryProtocol) {
  if (_isThreadRunning.load() && !_mustEnd.load()) return false;  // the port is still held
  if (_reader.joinable()) _reader.join();
  auto box = std::make_unique<AdrienneBox>();
  if (!box->openSerialPort(name, binaryProtocol ? 8 : 7, true)) return false;
  {
    std::lock_guard lock(_lineLock);
    _line = box->lineSettings();
  }
  // A wake left over from the previous stop would end the new reader's first read.
  std::uint64_t pending;
  while (::read(_wakeFd, &pending, sizeof pending) > 0) {
  }
  box->setWakeDescriptor(_wakeFd);
  _isDecklink = name.rfind(kDeckControlPortPrefix, 0) == 0;
  _mustEnd.store(false);
  _isThreadRunning.store(true);
  if (binaryProtocol)
    _reader = std::thread([this, b = std::move(box)]() mutable { binaryThread(std::move(b)); });
  else
    _reader = std::thread([this, b = std::move(box)]() mutable { asciiThread(std::move(b)); });
  return true;
}

void AdrienneBoxController::stopRunning() {
  _mustEnd.store(true);
  const std::uint64_t one = 1;
  if (_wakeFd >= 0) (void)::write(_wakeFd, &one, sizeof one);
  std::unique_lock lock(_endLock);
  _clock->waitFor(lock, _ended, kStopWait, [this] { return !_isThreadRunning.load(); });
  lock.unlock();
  if (!_isThreadRunning.load() && _reader.joinable()) _reader.join();
}

TimeCodeSeconds AdrienneBoxController::currentTimeCodeSeconds() const {
  std::lock_guard lock(_currentTimeCodeLock);
  return _currentTimeCodeSeconds;
}

std::string AdrienneBoxController::currentTimeCodeString() const {
  std::lock_guard lock(_currentTimeCodeLock);
  return _currentTimeCodeString;
}

TimeCodeTime AdrienneBoxController::currentTimeCode() const {
  std::lock_guard lock(_currentTimeCodeLock);
  return _currentTimeCode;
}

std::optional<std::chrono::system_clock::time_point> AdrienneBoxController::lastTimeCodeChangeTimeStamp() const {
  std::lock_guard lock(_currentTimeCodeLock);
  return _lastTimeCodeChangeTimeStamp;
}

std::uint64_t AdrienneBoxController::timeCodesStored() const {
  std::lock_guard lock(_currentTimeCodeLock);
  return _timeCodesStored;
}

std::optional<platform::serial::LineSettings> AdrienneBoxController::lineSettings() const {
  std::lock_guard lock(_lineLock);
  return _line;
}

void AdrienneBoxController::storeTimeCode(TimeCodeTime label) {
  const bool drop = _dropFrame.load();
  const TimeCodeSeconds seconds = TimingUtilities::secondsWithTimeCodeTime(label, _framesPerSecond.load(), drop);
  std::string text = TimingUtilities::stringWithTimeCodeTime(label, drop);
  std::lock_guard lock(_currentTimeCodeLock);
  _currentTimeCodeSeconds = seconds;
  _currentTimeCode = label;
  _currentTimeCodeString = std::move(text);
  _lastTimeCodeChangeTimeStamp = _clock->wallNow();
  ++_timeCodesStored;
}

bool AdrienneBoxController::readByte(AdrienneBox& box, std::uint8_t& byte) { return box.getSerialBytes(&byte, 1); }

void AdrienneBoxController::pauseAfterHangUp() {
  // A line that hung up answers every read at once: wait out a read's time before the next.
  std::unique_lock lock(_endLock);
  _clock->waitFor(lock, _ended, AdrienneBox::kReadTimeout, [this] { return _mustEnd.load(); });
}

void AdrienneBoxController::finishThread(AdrienneBox& box) {
  box.closeSerialPort();
  {
    std::lock_guard lock(_endLock);
    _isThreadRunning.store(false);
  }
  _ended.notify_all();
}

void AdrienneBoxController::binaryThread(std::unique_ptr<AdrienneBox> box) {
  ReaderBoxBinaryFraming framing(_isDecklink);
  std::uint8_t bytes[13];
  while (!_mustEnd.load()) {
    // One byte at a time until a header; then the packet's bytes in one read. A read that times
    // out leaves the framing in step (the byte examined next is a fresh one); a packet whose
    // bytes do not all arrive in time is dropped.
    const std::size_t wanted = std::max<std::size_t>(framing.packetBytesWanted(), 1);
    if (!box->getSerialBytes(bytes, wanted)) {
      framing.timedOut();
      // A line that hung up answers at once: wait out the read time before asking again.
      if (box->hungUp()) pauseAfterHangUp();
      continue;
    }
    for (std::size_t i = 0; i < wanted; ++i)
      if (auto label = framing.take(bytes[i])) storeTimeCode(*label);
  }
  finishThread(*box);
}

void AdrienneBoxController::asciiThread(std::unique_ptr<AdrienneBox> box) {
  ReaderBoxASCIIFraming framing;
  while (!_mustEnd.load()) {
    std::uint8_t byte;
    // A message cut short by a silent line is dropped; the next carriage return starts afresh.
    if (!readByte(*box, byte)) {
      framing.timedOut();
      if (box->hungUp()) pauseAfterHangUp();
      continue;
    }
    if (auto label = framing.take(byte)) storeTimeCode(*label);
  }
  finishThread(*box);
}
