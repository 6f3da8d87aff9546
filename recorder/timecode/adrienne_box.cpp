/*
 * Wraps one SerialPort: an open applies fixed line settings with the caller's data bits and parity
 * choice, and each read must finish by a deadline kReadTimeout after the call.
 */
#include "recorder/timecode/adrienne_box.h"

#include "platform/foundation/log_sink.h"

bool AdrienneBox::openSerialPort(const std::string& name, int dataBits, bool parity) {
  if (mPort.isOpen()) return false;
  platform::serial::LineSettings line;
  line.baud = 38400;
  line.dataBits = dataBits;
  // A true parity means odd ('o'); false means none.
  line.parity = parity ? 'o' : 'n';
  line.stopBits = 1;
  line.flow = 'n';
  if (!mPort.open(name, line)) {
    platform::writeToLog("Could not open the specified serial port.", true);
    return false;
  }
  return true;
}

void AdrienneBox::closeSerialPort() { mPort.close(); }

bool AdrienneBox::getSerialBytes(std::uint8_t* buffer, std::size_t count) {
  return mPort.readExact(buffer, count, platform::serial::Clock::now() + kReadTimeout);
}
