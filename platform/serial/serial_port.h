#pragma once
// Serial ports: discovery by name, exclusive opening, raw line set-up and reads and writes
// with deadlines. Shared by the deck link and the time-code reader box.
//
// Ports are offered under short names (no folders): the kernel's serial devices that have
// hardware behind them ("ttyS0", "ttyUSB0"), the stable names under /dev/serial/by-id, and the
// links in one extra folder (set by the program, or by LUMAPHORE_SERIAL_LINK_DIR), which lets a
// pseudo-terminal stand in for a deck. Only a name from that list can be opened, and only when
// it leads to a terminal device.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::serial {

using Clock = std::chrono::steady_clock;

// Line settings as requested and as applied by this layer. Pseudo-terminals silently keep
// 8 data bits without parity whatever is asked, so what the layer applied is recorded here
// rather than read back from the kernel.
struct LineSettings {
  int baud = 38400;
  int dataBits = 8;     // 5 to 8; any other count gives 5
  char parity = 'o';    // 'e'/'E' even, 'o'/'O' odd, anything else none
  int stopBits = 1;     // 2 gives two stop bits, anything else one
  char flow = 'n';      // 'x' XON/XOFF, 'd' DTR input flow, 'c' CTS output flow, else none
  bool raw = true;      // no line editing, no character translation
  bool receiverOn = true;
  bool modemLinesIgnored = true;
  bool dtrRaised = false;  // set when the modem-line call succeeded (ptys have no modem lines)

  bool operator==(const LineSettings&) const = default;
};

struct PortEntry {
  std::string name;        // the name offered to the user and accepted by open()
  std::string devicePath;  // where the name leads
};

// The extra folder of links that is searched after the system's ports ("" for none).
void setExtraPortFolder(const std::string& folder);
std::string extraPortFolder();

// Every port that can be opened, system ports first, names unique (first one wins).
std::vector<PortEntry> enumeratePorts();

// A name is acceptable when it is a single path component: not empty, no "/", no "..", no
// control characters.
bool isAcceptablePortName(const std::string& name);

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the named port (one of enumeratePorts()) read-write, without becoming its
  // controlling terminal, exclusively (TIOCEXCL and an advisory lock, since TIOCEXCL does not
  // stop root), non-blocking, and sets the line up. Any failure closes it again and returns
  // false with a short reason in *error.
  bool open(const std::string& name, const LineSettings& settings, std::string* error = nullptr);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& devicePath() const { return devicePath_; }
  // The settings the layer applied to the open line.
  const LineSettings& appliedSettings() const { return applied_; }

  // Throws away whatever input is waiting.
  void drainInput();
  // Writes all bytes before the deadline; false unless every byte was written.
  bool writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline);
  // Reads exactly count bytes before the deadline; false when fewer arrived or the line hung up.
  bool readExact(std::uint8_t* buffer, std::size_t count, Clock::time_point deadline);
  // Reads what arrives, up to max bytes, waiting until the deadline for the first byte.
  // Returns the number read (0 on time-out or hang-up).
  std::size_t readSome(std::uint8_t* buffer, std::size_t max, Clock::time_point deadline);
  // True when the last read ended because the other side hung up.
  bool hungUp() const { return hungUp_; }
  // A descriptor (an eventfd) watched beside the line in every wait: once it is readable, waits
  // end at once as if their deadline had passed, so another thread can end a reader's wait.
  // Not owned; -1 for none.
  void setWakeDescriptor(int fd) { wakeFd_ = fd; }
  // True when the last wait ended because the wake descriptor was readable.
  bool woken() const { return woken_; }

 private:
  bool configure(const LineSettings& settings, std::string* error);
  int waitFor(short events, Clock::time_point deadline);

  int fd_ = -1;
  std::string devicePath_;
  LineSettings applied_;
  bool hungUp_ = false;
  int wakeFd_ = -1;
  bool woken_ = false;
};

}  // namespace platform::serial
