#include "peers/readerbox/reader_box_simulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace peers {

namespace {
std::uint8_t toBcd(int value) { return static_cast<std::uint8_t>(((value / 10) % 10) << 4 | (value % 10)); }
}  // namespace

ReaderBoxSimulator::ReaderBoxSimulator() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    std::perror("reader box simulator: posix_openpt");
    std::abort();
  }
  slavePath_ = ::ptsname(master_);
  // Keeps the slave open so that writes never fail while the reader has it closed.
  slaveKeeper_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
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
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slavePath_, link, ec);
  return !ec;
}

std::vector<std::uint8_t> ReaderBoxSimulator::packet(Protocol protocol, int hours, int minutes, int seconds,
                                                     int frames, std::uint8_t flags, char separator) {
  if (protocol == Protocol::ASCII) {
    char text[32];
    std::snprintf(text, sizeof text, "\r%02d:%02d:%02d%c%02d ", hours % 100, minutes % 100, seconds % 100, separator,
                  frames % 100);
    return std::vector<std::uint8_t>(text, text + 13);
  }
  std::vector<std::uint8_t> bytes;
  if (protocol == Protocol::DeckControlPort) bytes = {0x00, 0x00};
  bytes.push_back(0x2B);
  bytes.push_back(static_cast<std::uint8_t>(toBcd(frames) | (flags & 0xC0)));
  bytes.push_back(static_cast<std::uint8_t>(toBcd(seconds) | (flags & 0x80)));
  bytes.push_back(static_cast<std::uint8_t>(toBcd(minutes) | (flags & 0x80)));
  bytes.push_back(static_cast<std::uint8_t>(toBcd(hours) | (flags & 0xC0)));
  // User bits and status: not read by the recorder.
  const std::size_t rest = protocol == Protocol::DeckControlPort ? 9 : 7;
  for (std::size_t i = 0; i < rest; ++i) bytes.push_back(static_cast<std::uint8_t>(0x10 + i));
  return bytes;
}

void ReaderBoxSimulator::write(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ReaderBoxSimulator::run(Protocol protocol, int hours, int minutes, int seconds, int frames,
                             int framesPerSecond) {
  stop();
  running_ = true;
  thread_ = std::thread([=, this] {
    long long n = ((hours * 60LL + minutes) * 60 + seconds) * framesPerSecond + frames;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / framesPerSecond);
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      const long long perDay = 86400LL * framesPerSecond;
      const long long m = n % perDay;
      const int f = int(m % framesPerSecond), s = int(m / framesPerSecond % 60), mi = int(m / framesPerSecond / 60 % 60),
                h = int(m / framesPerSecond / 3600);
      write(packet(protocol, h, mi, s, f));
      ++n;
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
}

void ReaderBoxSimulator::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

}  // namespace peers
