/*
 * Builds Sony 9-pin command blocks, writes them to the serial port and checks the replies. Each
 * deck command goes through request(), which packs CMD-1 with the data count, has sendVTRCommand()
 * drop stale input, add the checksum and write the block, then has getVTRData() read and verify
 * the reply. acknowledged() adds the 10 01 test on top, and transport() adds logging of failures.
 * Besides the port, the only state is mIsOpen: openSerialPort() sets it, closeSerialPort() clears
 * it, and both sending and reading refuse to run while it is false. Time labels cross the link as
 * BCD through bcd(), fromBcd(), cueData() and decodeTimeData().
 */
#include "recorder/timecode/serial_vtr.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/log_sink.h"

namespace {

// Tens in the high nibble, units in the low: 23 becomes 0x23, so value must lie in 0..99.
std::uint8_t bcd(int value) { return static_cast<std::uint8_t>(((value / 10) << 4) | (value % 10)); }
// Reverses bcd(): 0x59 gives 5 * 10 + 9 = 59.
int fromBcd(std::uint8_t byte) { return (byte >> 4) * 10 + (byte & 0x0F); }

platform::serial::LineSettings deckLine() {
  platform::serial::LineSettings settings;
  settings.baud = 38400;
  settings.parity = 'o';
  settings.dataBits = 8;
  settings.stopBits = 1;
  settings.flow = 'n';
  return settings;
}

}  // namespace

std::vector<std::string> CSerialVTR::serialPortsArray() {
  std::vector<std::string> names;
  for (const auto& port : platform::serial::enumeratePorts()) {
    // Checked before each push, so the list stops at kMaximumPorts however many ports are
    // enumerated.
    if (names.size() == kMaximumPorts) break;
    names.push_back(port.name);
  }
  return names;
}

bool CSerialVTR::openSerialPort(const std::string& name) {
  // An already open port is left as it is, and mIsOpen keeps its value.
  if (mPort.isOpen()) return false;
  std::string error;
  if (!mPort.open(name, deckLine(), &error)) {
    platform::writeToLog("Could not open specified port.", true);
    mIsOpen = false;
    return false;
  }
  mIsOpen = true;
  return true;
}

void CSerialVTR::closeSerialPort() {
  mPort.close();
  mIsOpen = false;
}

void CSerialVTR::computeCheckSum(Buffer& frame) {
  // The low nibble of CMD-1 is the data count. The sum covers CMD-1, CMD-2 and the data, and the
  // checksum goes right after them: for 20 01 the count is 0 and the sum 0x21 lands in frame[2].
  std::size_t count = frame[0] & 0x0F;
  unsigned sum = 0;
  for (std::size_t i = 0; i < count + 2; ++i) sum += frame[i];
  frame[count + 2] = static_cast<std::uint8_t>(sum & 0xFF);
}

bool CSerialVTR::sendVTRCommand(Buffer& frame) {
  if (!mIsOpen) return false;
  // Dropping leftovers first keeps a late reply to an earlier, timed-out request from being read
  // as the reply to this block.
  mPort.drainInput();
  computeCheckSum(frame);
  // Two command bytes, the data and the checksum: 3 bytes for 20 01, 7 for a cue carrying four
  // data bytes.
  std::size_t length = static_cast<std::size_t>(frame[0] & 0x0F) + 3;
  return mPort.writeAll(frame.data(), length, platform::serial::Clock::now() + kReplyTimeout);
}

bool CSerialVTR::getVTRData(Buffer& reply) {
  if (!mIsOpen) return false;
  // CMD-1 has to come first, because its low nibble tells how many data bytes still follow.
  if (!mPort.readExact(reply.data(), 2, platform::serial::Clock::now() + kReplyTimeout)) return false;
  std::size_t count = reply[0] & 0x0F;
  if (!mPort.readExact(reply.data() + 2, count + 1, platform::serial::Clock::now() + kReplyTimeout)) return false;
  unsigned sum = 0;
  // This is the same sum computeCheckSum() builds; a mismatch fails the reply even though all of
  // it was read.
  for (std::size_t i = 0; i < count + 2; ++i) sum += reply[i];
  return reply[count + 2] == static_cast<std::uint8_t>(sum & 0xFF);
}

bool CSerialVTR::request(std::uint8_t cmd1, std::uint8_t cmd2, const std::uint8_t* data, std::size_t count,
                         Buffer& reply) {
  if (!mIsOpen) return false;
  Buffer frame{};
  // Only the low four bits of count fit in CMD-1, so callers keep count at 15 or below; cmd1
  // contributes only its group nibble.
  frame[0] = static_cast<std::uint8_t>((cmd1 & 0xF0) | (count & 0x0F));
  frame[1] = cmd2;
  std::copy(data, data + count, frame.begin() + 2);
  if (!sendVTRCommand(frame)) return false;
  return getVTRData(reply);
}

bool CSerialVTR::acknowledged(std::uint8_t cmd1, std::uint8_t cmd2, const std::uint8_t* data, std::size_t count) {
  Buffer reply{};
  // A NAK, any data reply or a failed exchange all give false; only the exact ACK 10 01 counts.
  return request(cmd1, cmd2, data, count, reply) && reply[0] == 0x10 && reply[1] == 0x01;
}

bool CSerialVTR::transport(std::uint8_t cmd1, std::uint8_t cmd2, const std::uint8_t* data, std::size_t count) {
  if (!mIsOpen) return false;
  bool ok = acknowledged(cmd1, cmd2, data, count);
  if (!ok) platform::writeToLog("Control Command Failed!", true);
  return ok;
}

bool CSerialVTR::VTRStop() { return transport(0x20, 0x00); }
bool CSerialVTR::VTRPlay() { return transport(0x20, 0x01); }
bool CSerialVTR::VTRStandByOff() { return transport(0x20, 0x04); }
bool CSerialVTR::VTRStandByOn() { return transport(0x20, 0x05); }
bool CSerialVTR::VTREject() { return transport(0x20, 0x0F); }
bool CSerialVTR::VTRForward() { return transport(0x20, 0x10); }
bool CSerialVTR::VTRRewind() { return transport(0x20, 0x20); }

bool CSerialVTR::VTRRecord() {
  if (!mIsOpen) return false;
  // Standby on, then record; && sends record only once standby was acknowledged.
  bool ok = acknowledged(0x20, 0x05) && acknowledged(0x20, 0x02);
  if (!ok) platform::writeToLog("Control Command Failed!", true);
  return ok;
}

bool CSerialVTR::VTRStepForward() {
  if (!mIsOpen) return false;
  const std::uint8_t slow = 0x10, still = 0x00;
  // Both blocks are sent, first with speed byte 0x10 and then with 0x00. The step counts as done
  // if the deck acknowledged either one, and it is logged only when both failed.
  bool first = acknowledged(0x20, 0x12, &slow, 1);
  bool second = acknowledged(0x20, 0x12, &still, 1);
  if (!first && !second) platform::writeToLog("Control Command Failed!", true);
  return first || second;
}

bool CSerialVTR::VTRStepReverse() {
  if (!mIsOpen) return false;
  const std::uint8_t slow = 0x10, still = 0x00;
  bool first = acknowledged(0x20, 0x22, &slow, 1);
  bool second = acknowledged(0x20, 0x22, &still, 1);
  if (!first && !second) platform::writeToLog("Control Command Failed!", true);
  return first || second;
}

std::uint8_t CSerialVTR::shuttleSpeedByte(double speed) {
  // The negated test also turns NaN into 0. Speed 1 gives 32 * (0 + 2) = 64, speed 10 gives 96 and
  // 0.01 gives 0. Speeds below 0.01 clamp to 0, and those above about 10^5.97 clamp to 255.
  if (!(speed > 0.0)) return 0;
  double n = 32.0 * (std::log10(speed) + 2.0);
  n = std::clamp(n, 0.0, 255.0);
  return static_cast<std::uint8_t>(std::lround(n));
}

bool CSerialVTR::VTRShuttleForward(double speed) {
  const std::uint8_t n = shuttleSpeedByte(speed);
  return transport(0x20, 0x13, &n, 1);
}

bool CSerialVTR::VTRShuttleReverse(double speed) {
  const std::uint8_t n = shuttleSpeedByte(speed);
  return transport(0x20, 0x23, &n, 1);
}

bool CSerialVTR::cueData(TimeCodeTime time, std::uint8_t data[4]) {
  // The range is checked before any byte is written, so data is untouched on false. 01:02:03:04
  // becomes 04 03 02 01 in hex, frames first.
  if (time.hours > 23 || time.minutes > 59 || time.seconds > 59 || time.frames > 29) return false;
  data[0] = bcd(time.frames);
  data[1] = bcd(time.seconds);
  data[2] = bcd(time.minutes);
  data[3] = bcd(time.hours);
  return true;
}

bool CSerialVTR::VTRCue(TimeCodeTime time) {
  std::uint8_t data[4];
  if (!mIsOpen || !cueData(time, data)) return false;
  return acknowledged(0x20, 0x31, data, 4);
}

bool CSerialVTR::VTRPrepareRecord(TimeCodeTime time) {
  std::uint8_t data[4];
  if (!mIsOpen || !cueData(time, data)) return false;
  // Record (20 02) is sent only when the deck acknowledged the cue.
  return acknowledged(0x20, 0x31, data, 4) && acknowledged(0x20, 0x02);
}

// There is no mIsOpen test here because request() makes it.
bool CSerialVTR::VTRResetCounter() { return acknowledged(0x40, 0x08); }

bool CSerialVTR::VTRInfo(std::int16_t& deviceType, std::int32_t& standard) {
  Buffer reply{};
  if (!request(0x00, 0x11, nullptr, 0, reply)) return false;
  // Only a 12 11 reply carries the type and standard, in reply[3] and reply[2].
  if (reply[0] != 0x12 || reply[1] != 0x11) return false;
  deviceType = static_cast<std::int16_t>(fromBcd(reply[3]));
  standard = reply[2] & 0x0F;
  return true;
}

void CSerialVTR::decodeTimeData(const std::uint8_t data[4], TimeCodeTime& time, bool& dropFrame) {
  // The masks strip the flag bits before BCD decoding: a frames byte of 0x45 reads as drop on and
  // frame 5.
  dropFrame = (data[0] & 0x40) != 0;
  time.frames = static_cast<std::uint8_t>(fromBcd(data[0] & 0x3F));
  time.seconds = static_cast<std::uint8_t>(fromBcd(data[1] & 0x7F));
  time.minutes = static_cast<std::uint8_t>(fromBcd(data[2] & 0x7F));
  time.hours = static_cast<std::uint8_t>(fromBcd(data[3] & 0x3F));
}

bool CSerialVTR::VTRCurrentTimeCode(TimeCodeRecord& timeCode, bool& dropFrame, bool vitc) {
  timeCode = TimeCodeRecord{};
  Buffer reply{};
  if (!request(0x60, 0x36, nullptr, 0, reply)) return false;
  // The timer mode is read only from a timer-mode reply (71 36 M); a deck that does not know
  // the request (a NAK) is taken to be showing time code.
  std::uint8_t mode = (reply[0] == 0x71 && reply[1] == 0x36) ? reply[2] : 0;
  // Any non-zero timer mode selects the timer (04); otherwise the request asks for LTC (01) or
  // VITC (02).
  const std::uint8_t which = mode != 0 ? 0x04 : (vitc ? 0x02 : 0x01);
  reply = Buffer{};
  if (!request(0x60, 0x0C, &which, 1, reply)) return false;
  // The reply must be in the 7x group with at least four data bytes; the time starts at reply[2].
  if ((reply[0] & 0xF0) != 0x70 || (reply[0] & 0x0F) < 4) return false;
  TimeCodeTime time;
  bool drop = false;
  decodeTimeData(reply.data() + 2, time, drop);
  timeCode = TimeCodeRecord(time);
  dropFrame = drop;
  return true;
}

bool CSerialVTR::_vGetStatusBuffer(int startByte, Buffer& reply) {
  // The start byte goes in the high nibble and a byte count of 1 in the low nibble: start byte 8
  // sends 0x81.
  const std::uint8_t which = static_cast<std::uint8_t>(((startByte & 0x0F) << 4) | 0x01);
  if (!request(0x60, 0x20, &which, 1, reply)) return false;
  return reply[0] == 0x71 && reply[1] == 0x20;
}

bool CSerialVTR::statusBit(int startByte, int bit, bool* answered) {
  Buffer reply{};
  bool ok = _vGetStatusBuffer(startByte, reply);
  if (answered) *answered = ok;
  // reply[2] is the single status byte that was asked for, and bit selects within it.
  return ok && (reply[2] & (1u << bit)) != 0;
}

// For these two, a set bit means the opposite of the name, so the result is negated: remote mode
// and tape read true when bits 0 and 5 of byte 0 are clear.
bool CSerialVTR::VTRIsInRemoteMode(bool* answered) { return !statusBit(0, 0, answered); }
bool CSerialVTR::VTRHasTape(bool* answered) { return !statusBit(0, 5, answered); }
bool CSerialVTR::VTRIsPlaying(bool* answered) { return statusBit(1, 0, answered); }
bool CSerialVTR::VTRIsRecording(bool* answered) { return statusBit(1, 1, answered); }
bool CSerialVTR::VTRIsForwarding(bool* answered) { return statusBit(1, 2, answered); }
bool CSerialVTR::VTRIsRewinding(bool* answered) { return statusBit(1, 3, answered); }
bool CSerialVTR::VTRIsJogging(bool* answered) { return statusBit(2, 4, answered); }
bool CSerialVTR::VTRIsShuttling(bool* answered) { return statusBit(2, 5, answered); }
bool CSerialVTR::VTRIsCueing(bool* answered) { return statusBit(4, 0, answered); }
bool CSerialVTR::VTRAtEndOfTape(bool* answered) { return statusBit(8, 4, answered); }
