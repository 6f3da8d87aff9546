/*
 * Plays a reader box on a pseudo-terminal. The constructor opens the master, records the slave's
 * path and holds the slave open in raw mode; tests connect to that path or to a link made by
 * offerAs. packet builds the bytes of one label, write pushes bytes through the master, and run
 * starts a thread writing one packet a frame until stop, which the destructor calls before closing
 * the descriptors.
 */
#include "peers/readerbox/reader_box_simulator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace peers {

namespace {
// Only the last two digits survive: 42 gives 0x42, 123 gives 0x23.
std::uint8_t toBcd(int value) { return static_cast<std::uint8_t>(((value / 10) % 10) << 4 | (value % 10)); }
}  // namespace

ReaderBoxSimulator::ReaderBoxSimulator() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Without a terminal there is nothing to simulate, so the process aborts.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    std::perror("reader box simulator: posix_openpt");
    std::abort();
  }
  slavePath_ = ::ptsname(master_);
  // Keeps the slave open so that writes never fail while the reader has it closed.
  slaveKeeper_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  // cfmakeraw turns off echo and character translation, so binary bytes and the ASCII carriage
  // return reach the reader unchanged; if tcgetattr fails the default mode stays.
  if (::tcgetattr(slaveKeeper_, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(slaveKeeper_, TCSANOW, &raw);
  }
}

ReaderBoxSimulator::~ReaderBoxSimulator() {
  stop();
  if (master_ >= 0) ::close(master_);
  if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
}

bool ReaderBoxSimulator::offerAs(const std::string& folder, const std::string& name) {
  std::error_code ec;
  const auto link = std::filesystem::path(folder) / name;
  // An existing entry is removed first so the link can be replaced; create_symlink clears or sets
  // ec, so the result reflects only the link's creation.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slavePath_, link, ec);
  return !ec;
}

std::vector<std::uint8_t> ReaderBoxSimulator::packet(Protocol protocol, int hours, int minutes, int seconds,
                                                     int frames, char separator) {
  if (protocol == Protocol::ASCII) {
    char text[32];
    std::snprintf(text, sizeof text, "\r%02d:%02d:%02d%c%02d ", hours % 100, minutes % 100, seconds % 100, separator,
                  frames % 100);
    // Carriage return, 11 label characters and the trailing space make 13 bytes; the terminator is
    // dropped.
    return std::vector<std::uint8_t>(text, text + 13);
  }
  std::vector<std::uint8_t> bytes;
  if (protocol == Protocol::DeckControlPort) bytes = {0x00, 0x00};
  bytes.push_back(0x2B);
  for (int field : {frames, seconds, minutes, hours}) bytes.push_back(toBcd(field));
  // User bits and status: not read by the recorder.
  const std::size_t rest = protocol == Protocol::DeckControlPort ? 9 : 7;
  for (std::size_t i = 0; i < rest; ++i) bytes.push_back(static_cast<std::uint8_t>(0x10 + i));
  return bytes;
}

void ReaderBoxSimulator::write(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    // Partial writes are resumed; an error or a zero-byte write ends the loop silently.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int ReaderBoxSimulator::labelsPerSecond(double framesPerSecond) {
  // The negated range test also turns NaN away; 23.976 gives 24, 29.97 gives 30 and 59.94 gives
  // 60.
  if (!(framesPerSecond >= 1 && framesPerSecond <= 60)) return 0;
  return static_cast<int>(std::lround(framesPerSecond));
}

void ReaderBoxSimulator::run(Protocol protocol, int hours, int minutes, int seconds, int frames,
                             double framesPerSecond) {
  stop();
  const int base = labelsPerSecond(framesPerSecond);
  if (base == 0) return;
  running_ = true;
  thread_ = std::thread([=, this] {
    // The start label as a frame count, e.g. 01:00:00:00 at 25 is 90000.
    const long long first = ((hours * 60LL + minutes) * 60 + seconds) * base + frames;
    const long long perDay = 86400LL * base;
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; running_; ++i) {
      // The count wraps after a day, 2160000 labels at 25.
      const long long m = (first + i) % perDay;
      // E.g. m = 90001 at 25 gives 01:00:00:01.
      const int f = int(m % base), s = int(m / base % 60), mi = int(m / base / 60 % 60), h = int(m / base / 3600);
      write(packet(protocol, h, mi, s, f));
      // Frame i + 1 is due at (i + 1) / rate from the start: no drift at 59.94.
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(
                                                static_cast<long long>(double(i + 1) * 1e9 / framesPerSecond)));
    }
  });
}

void ReaderBoxSimulator::stop() {
  // Cleared before joining, so the loop ends after at most one more packet and one frame's sleep.
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

}  // namespace peers
