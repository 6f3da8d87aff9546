#include "recorder/timecode/adrienne_box_controller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "recorder/timecode/adrienne_box.h"

namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::chrono::seconds kStopWait{2};

bool isHeader(std::uint8_t byte) { return byte == 0x2B || byte == 0xAB || byte == 0xBB; }

// A BCD field after its flag bits are masked off; nothing when a digit is above 9 or the value
// above the limit.
std::optional<std::uint8_t> bcdField(std::uint8_t byte, std::uint8_t mask, int limit) {
  const std::uint8_t v = byte & mask;
  const int tens = v >> 4, units = v & 0x0F;
  if (tens > 9 || units > 9 || tens * 10 + units > limit) return std::nullopt;
  return static_cast<std::uint8_t>(tens * 10 + units);
}

bool isDigit(std::uint8_t c, char highest) { return c >= '0' && c <= highest; }

}  // namespace

AdrienneBoxController::AdrienneBoxController() { _wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

AdrienneBoxController::~AdrienneBoxController() {
  stopRunning();
  if (_reader.joinable()) _reader.join();
  if (_wakeFd >= 0) ::close(_wakeFd);
}

std::optional<TimeCodeTime> AdrienneBoxController::decodeBinaryTime(const std::uint8_t bytes[4]) {
  auto frames = bcdField(bytes[0], 0x3F, 29);
  auto seconds = bcdField(bytes[1], 0x7F, 59);
  auto minutes = bcdField(bytes[2], 0x7F, 59);
  auto hours = bcdField(bytes[3], 0x3F, 23);
  if (!frames || !seconds || !minutes || !hours) return std::nullopt;
  return TimeCodeTime{*hours, *minutes, *seconds, *frames};
}

std::optional<TimeCodeTime> AdrienneBoxController::decodeASCIIMessage(const std::uint8_t c[12]) {
  const bool valid = isDigit(c[0], '2') && isDigit(c[1], '9') && c[2] == ':' && isDigit(c[3], '5') &&
                     isDigit(c[4], '9') && c[5] == ':' && isDigit(c[6], '5') && isDigit(c[7], '9') &&
                     (c[8] == '.' || c[8] == ':' || c[8] == ';') && isDigit(c[9], '3') && isDigit(c[10], '9');
  if (!valid) return std::nullopt;
  auto two = [&](int i) { return static_cast<std::uint8_t>((c[i] - '0') * 10 + (c[i + 1] - '0')); };
  // The digits allow hours up to 29 and frames up to 39: no label of the day has those.
  if (two(0) > 23 || two(9) > 29) return std::nullopt;
  return TimeCodeTime{two(0), two(3), two(6), two(9)};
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
  _ended.wait_for(lock, kStopWait, [this] { return !_isThreadRunning.load(); });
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
  _lastTimeCodeChangeTimeStamp = std::chrono::system_clock::now();
  ++_timeCodesStored;
}

bool AdrienneBoxController::readByte(AdrienneBox& box, std::uint8_t& byte) { return box.getSerialBytes(&byte, 1); }

void AdrienneBoxController::pauseAfterHangUp() {
  // A line that hung up answers every read at once: wait out a read's time before the next.
  std::unique_lock lock(_endLock);
  _ended.wait_for(lock, AdrienneBox::kReadTimeout, [this] { return _mustEnd.load(); });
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
  // Synchronisation: 2 when a header may come; a capture-card port first needs 00 00 (0 and 1).
  int matching = _isDecklink ? 0 : 2;
  const std::size_t packetLength = _isDecklink ? 13 : 11;
  std::uint8_t packet[13];
  while (!_mustEnd.load()) {
    std::uint8_t byte;
    // A read that times out leaves the state alone: the byte examined next is a fresh one.
    if (!readByte(*box, byte)) {
      // A line that hung up answers at once: wait out the read time before asking again.
      if (box->hungUp()) pauseAfterHangUp();
      continue;
    }
    if (matching == 2) {
      if (isHeader(byte)) {
        // A packet whose bytes do not all arrive in time is discarded.
        if (box->getSerialBytes(packet, packetLength)) {
          if (auto label = decodeBinaryTime(packet)) storeTimeCode(*label);
        } else if (_isDecklink) {
          matching = 0;
        }
      } else if (_isDecklink && byte != 0) {
        // A zero keeps the reader in step: a run of zeros ends in the next packet's 00 00.
        matching = 0;
      }
    } else if (matching == 1) {
      matching = byte == 0 ? 2 : 0;
    } else {
      matching = byte == 0 ? 1 : 0;
    }
  }
  finishThread(*box);
}

void AdrienneBoxController::asciiThread(std::unique_ptr<AdrienneBox> box) {
  std::uint8_t message[12];
  while (!_mustEnd.load()) {
    std::uint8_t byte;
    if (!readByte(*box, byte)) {
      if (box->hungUp()) pauseAfterHangUp();
      continue;
    }
    if ((byte & 0x7F) != kCarriageReturn) continue;
    // The message, one character at a time; a "?" first abandons it, a time-out discards it.
    std::size_t got = 0;
    bool complete = true;
    while (got < 12) {
      if (!readByte(*box, byte)) {
        complete = false;
        break;
      }
      byte &= 0x7F;  // seven data bits
      message[got++] = byte;
      if (got == 1 && byte == '?') {
        complete = false;
        break;
      }
    }
    if (!complete) continue;
    if (auto label = decodeASCIIMessage(message)) storeTimeCode(*label);
  }
  finishThread(*box);
}
