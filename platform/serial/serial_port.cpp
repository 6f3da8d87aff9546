/*
 * Finds serial ports and drives one open port with non-blocking POSIX I/O. enumeratePorts gathers
 * names from the kernel's tty class, the USB by-id links and an optional extra folder of links,
 * which is set by a call or taken from an environment variable. open() accepts only a name from
 * that list, then locks the device exclusively and applies the line settings. Reads and writes
 * never block in the system call: on EAGAIN they wait in waitFor, which polls the port together
 * with an optional wake descriptor until a deadline. hungUp_ and woken_ record why the last wait
 * or read ended.
 */
#include "platform/serial/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace platform::serial {

namespace fs = std::filesystem;

namespace {

// Guards the two globals below, which setExtraPortFolder and extraPortFolder may use from
// different threads.
std::mutex gFolderMutex;
std::string gExtraFolder;
// Once set, the folder overrides the environment variable, even when it is set to an empty string,
// which turns the extra folder off.
bool gExtraFolderSet = false;

std::string readSmallFile(const fs::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[64];
  // A single read of at most 64 bytes; trailing newlines and spaces are then stripped.
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> sortedEntries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Any error, including a missing folder, ends the listing quietly with the names read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

speed_t speedConstant(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    // B0 marks a rate that is not supported; configure rejects it.
    default: return B0;
  }
}

// Linux pseudo-terminal slaves (UNIX 98 ptys) have the character majors 136 to 143.
bool isPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned major = ::major(st.st_rdev);
  return major >= 136 && major <= 143;
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // One millisecond is added so poll does not wake just before the deadline; for example, 2.7 ms
  // left truncates to 2 and waits 3. The wait is capped at 60000 ms.
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

}  // namespace

void setExtraPortFolder(const std::string& folder) {
  std::lock_guard lock(gFolderMutex);
  gExtraFolder = folder;
  gExtraFolderSet = true;
}

std::string extraPortFolder() {
  std::lock_guard lock(gFolderMutex);
  if (gExtraFolderSet) return gExtraFolder;
  const char* fromEnvironment = std::getenv("LUMAPHORE_SERIAL_LINK_DIR");
  return fromEnvironment ? std::string(fromEnvironment) : std::string();
}

bool isAcceptablePortName(const std::string& name) {
  // Rejects names that are not a plain single file name: ".", anything containing "..", a slash, a
  // control character or DEL, or more than 255 bytes.
  if (name.empty() || name.size() > 255 || name == "." || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::vector<PortEntry> enumeratePorts() {
  std::vector<PortEntry> ports;
  std::set<std::string> seen;
  auto add = [&](const std::string& name, const std::string& path) {
    // The first source that lists a name wins; later entries with the same name are skipped.
    if (!isAcceptablePortName(name) || seen.count(name)) return;
    seen.insert(name);
    ports.push_back({name, path});
  };

  // Serial devices the kernel knows, with hardware behind them. A legacy UART slot with no
  // chip reports type 0.
  const fs::path ttyClass = "/sys/class/tty";
  for (const auto& name : sortedEntries(ttyClass)) {
    std::error_code ec;
    // Only tty entries with a device link count as having hardware behind them.
    if (!fs::exists(ttyClass / name / "device", ec)) continue;
    std::string type = readSmallFile(ttyClass / name / "type");
    if (type == "0") continue;
    fs::path device = fs::path("/dev") / name;
    if (fs::exists(device, ec)) add(name, device.string());
  }
  // Stable names of USB adapters.
  const fs::path byId = "/dev/serial/by-id";
  for (const auto& name : sortedEntries(byId)) add(name, (byId / name).string());
  // The extra folder of links.
  std::string extra = extraPortFolder();
  if (!extra.empty()) {
    for (const auto& name : sortedEntries(extra)) add(name, (fs::path(extra) / name).string());
  }
  return ports;
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const std::string& name, const LineSettings& settings, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    close();
    return false;
  };
  // A port that is already open stays open; only the later failures go through fail and close.
  if (fd_ >= 0) {
    if (error) *error = "already open";
    return false;
  }
  if (!isAcceptablePortName(name)) return fail("unacceptable port name");
  std::string path;
  // Only names from the enumeration can be opened, so the device path always comes from that list
  // and never from the caller.
  for (const auto& entry : enumeratePorts()) {
    if (entry.name == name) {
      path = entry.devicePath;
      break;
    }
  }
  if (path.empty()) return fail("no such port");

  // O_NONBLOCK keeps open from waiting on the line and makes every later read and write
  // non-blocking; O_NOCTTY keeps the port from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
  fd_ = fd;
  devicePath_ = path;
  hungUp_ = false;

  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd_)) return fail("not a terminal device");
  // TIOCEXCL refuses further opens of the terminal, and the non-blocking flock refuses any other
  // process that also takes the lock.
  if (::ioctl(fd_, TIOCEXCL) != 0) return fail(std::string("TIOCEXCL: ") + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail("port is in use");
  if (!configure(settings, error)) {
    close();
    return false;
  }
  return true;
}

bool SerialPort::configure(const LineSettings& settings, std::string* error) {
  termios options {};
  if (::tcgetattr(fd_, &options) != 0) {
    if (error) *error = std::string("tcgetattr: ") + std::strerror(errno);
    return false;
  }
  LineSettings applied = settings;
  // cfmakeraw only when raw is asked for; otherwise, the device's current modes are kept except
  // for the fields set below.
  if (settings.raw) ::cfmakeraw(&options);
  speed_t speed = speedConstant(settings.baud);
  if (speed == B0) {
    if (error) *error = "unsupported speed";
    return false;
  }
  ::cfsetispeed(&options, speed);
  ::cfsetospeed(&options, speed);
  // CLOCAL ignores the modem control lines and CREAD turns the receiver on; applied records both.
  options.c_cflag |= CREAD | CLOCAL;
  applied.receiverOn = true;
  applied.modemLinesIgnored = true;

  options.c_cflag &= ~CSIZE;
  switch (settings.dataBits) {
    case 6: options.c_cflag |= CS6; break;
    case 7: options.c_cflag |= CS7; break;
    case 8: options.c_cflag |= CS8; break;
    // Any other data-bit count falls back to 5, and applied says so; for example, 9 gives CS5 with
    // dataBits 5.
    default: options.c_cflag |= CS5; applied.dataBits = 5; break;
  }
  if (settings.stopBits == 2) {
    options.c_cflag |= CSTOPB;
  } else {
    options.c_cflag &= ~CSTOPB;
    // Any value other than 2 means one stop bit.
    applied.stopBits = 1;
  }
  switch (settings.parity) {
    case 'e': case 'E':
      options.c_cflag |= PARENB;
      options.c_cflag &= ~PARODD;
      applied.parity = 'e';
      break;
    case 'o': case 'O':
      options.c_cflag |= PARENB | PARODD;
      applied.parity = 'o';
      break;
    default:
      options.c_cflag &= ~(PARENB | PARODD);
      applied.parity = 'n';
      break;
  }
  options.c_iflag &= ~(IXON | IXOFF | IXANY);
  options.c_cflag &= ~CRTSCTS;
  // applied keeps the requested flow letter for 'x', 'c' and 'd'; anything else turns flow control
  // off and is recorded as 'n'.
  switch (settings.flow) {
    case 'x':
      options.c_iflag |= IXON | IXOFF;
      // The start and stop characters for software flow control.
      options.c_cc[VSTART] = 0x11;
      options.c_cc[VSTOP] = 0x13;
      break;
    case 'c':
    case 'd':
      // Linux has one hardware handshake for both directions.
      options.c_cflag |= CRTSCTS;
      break;
    default:
      applied.flow = 'n';
      break;
  }
  // With VMIN and VTIME at 0, read returns at once with whatever is there; readSome relies on
  // this.
  options.c_cc[VMIN] = 0;
  options.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSANOW, &options) != 0) {
    // A pseudo-terminal keeps 8 data bits without parity whatever is asked, and the C library
    // reports that partial success as EINVAL. Accept it there when everything else held.
    int saved = errno;
    termios kept {};
    const tcflag_t forced = PARENB | PARODD | CSIZE;
    // The pty's parity and data-size bits are masked out of the comparison, so only those may
    // differ from what was asked.
    bool onlyPtyLimitsMet = saved == EINVAL && isPseudoTerminal(fd_) && ::tcgetattr(fd_, &kept) == 0 &&
                          (kept.c_cflag & ~forced) == (options.c_cflag & ~forced) &&
                          kept.c_iflag == options.c_iflag && kept.c_lflag == options.c_lflag &&
                          kept.c_oflag == options.c_oflag;
    if (!onlyPtyLimitsMet) {
      if (error) *error = std::string("tcsetattr: ") + std::strerror(saved);
      return false;
    }
  }
  // Raise DTR. Pseudo-terminals have no modem lines (ENOTTY); that is not a failure.
  int lines = TIOCM_DTR;
  // Whether DTR went up is reported in applied, not as a failure.
  applied.dtrRaised = ::ioctl(fd_, TIOCMBIS, &lines) == 0;
  // applied_ is replaced only when configuration succeeded.
  applied_ = applied;
  return true;
}

void SerialPort::close() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  fd_ = -1;
  devicePath_.clear();
  // hungUp_ is not cleared here; open() clears it.
  applied_ = LineSettings{};
}

void SerialPort::drainInput() {
  if (fd_ < 0) return;
  std::uint8_t buffer[256];
  // Bounded, so a line that never stops talking cannot hold the caller here.
  for (int i = 0; i < 256; ++i) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // A read of 0 or EAGAIN means the input is empty; at most 256 reads of 256 bytes, 64 KiB in
    // all, are discarded.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
}

int SerialPort::waitFor(short events, Clock::time_point deadline) {
  // Returns 1 when the wanted event is ready, 0 on the deadline or a wake, and -1 on a poll error
  // or a hang-up.
  for (;;) {
    // The wake descriptor goes second and is polled only when it is set.
    pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, wakeFd_ >= 0 ? 2 : 1, millisecondsUntil(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    // A wake is checked before the port's own events, so it wins when both are ready; the wake
    // descriptor is not read here.
    if (wakeFd_ >= 0 && (p[1].revents & POLLIN)) {
      woken_ = true;
      return 0;
    }
    if (p[0].revents & events) return 1;
    // Events that are neither wanted nor an error or hang-up start the poll again.
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      hungUp_ = true;
      return -1;
    }
  }
}

bool SerialPort::writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the output buffer is full and a wait follows; any other error fails at once.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A deadline, a wake or a hang-up during the wait ends the write with false; bytes already
    // written stay written.
    if (waitFor(POLLOUT, deadline) <= 0) return false;
  }
  return true;
}

bool SerialPort::readExact(std::uint8_t* buffer, std::size_t count, Clock::time_point deadline) {
  if (fd_ < 0) return false;
  std::size_t got = 0;
  while (got < count) {
    std::size_t n = readSome(buffer + got, count - got, deadline);
    // readSome gives 0 on the deadline, a wake or a hang-up; the bytes read so far stay in the
    // buffer, but the call fails.
    if (n == 0) return false;
    got += n;
  }
  return true;
}

std::size_t SerialPort::readSome(std::uint8_t* buffer, std::size_t max, Clock::time_point deadline) {
  // Cleared on entry, so woken_ reports only a wake during this call.
  woken_ = false;
  if (fd_ < 0 || max == 0) return 0;
  bool readable = false;  // poll said input (or its end) is there
  for (;;) {
    ssize_t n = ::read(fd_, buffer, max);
    if (n > 0) {
      hungUp_ = false;
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    // With VMIN and VTIME at 0 a terminal answers 0 when nothing is waiting. After poll said
    // the line is readable, 0 is its end; EIO (a pty whose other side closed) is too.
    if ((n == 0 && readable) || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      hungUp_ = true;
      return 0;
    }
    // Checked before waiting, so a deadline already past costs only one read.
    if (Clock::now() >= deadline || woken_) return 0;
    int r = waitFor(POLLIN, deadline);
    if (r <= 0) return 0;
    // From here on, a read of 0 bytes means the line has ended, not that the buffer is empty.
    readable = true;
  }
}

}  // namespace platform::serial
