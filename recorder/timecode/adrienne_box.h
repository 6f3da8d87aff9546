#pragma once
// The serial port of a time-code reader box: 38400 baud, odd parity, one stop bit, no flow
// control, raw, with 8 data bits for the binary protocol and 7 for the ASCII one. Reads wait at
// most about ten ticks of a 60 Hz clock, and end at once when the owner's wake descriptor fires.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/serial/serial_port.h"

class AdrienneBox {
 public:
  // How long one read may wait for its bytes.
  static constexpr std::chrono::milliseconds kReadTimeout{167};

  AdrienneBox() = default;
  ~AdrienneBox() { closeSerialPort(); }
  AdrienneBox(const AdrienneBox&) = delete;
  AdrienneBox& operator=(const AdrienneBox&) = delete;

  // Opens one of the enumerated ports. False at once when a port is already open; false with
  // "Could not open the specified serial port." in the log when it cannot be opened.
  bool openSerialPort(const std::string& name, int dataBits, bool parity);
  void closeSerialPort();
  bool isOpen() const { return mPort.isOpen(); }
  // Reads exactly count bytes; false when they did not all arrive in time (or the wait was
  // woken).
  bool getSerialBytes(std::uint8_t* buffer, std::size_t count);
  // The eventfd that ends a read at once (not owned).
  void setWakeDescriptor(int fd) { mPort.setWakeDescriptor(fd); }
  bool woken() const { return mPort.woken(); }
  bool hungUp() const { return mPort.hungUp(); }
  // The line settings applied (pseudo-terminals keep neither parity nor 7 data bits).
  const platform::serial::LineSettings& lineSettings() const { return mPort.appliedSettings(); }

 private:
  platform::serial::SerialPort mPort;
};
