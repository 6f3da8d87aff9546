/*
 * Tests the serial port layer against pseudo-terminals. OfferedPty places a link to a pty's slave
 * side in a temporary folder and registers that folder with setExtraPortFolder; the layer then
 * lists the link in enumeratePorts and opens it by the link's name. Each test makes its own pty
 * under a fresh name and plays the far end of the line by reading and writing the master fd
 * directly. The tests cover the settings applied on open, names that must be refused, exclusive
 * opening, an unsupported speed, reads and writes bounded by deadlines, and hang-up.
 */
#include "platform/serial/serial_port.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "support/test_support.h"

namespace fs = std::filesystem;
using platform::serial::Clock;
using platform::serial::LineSettings;
using platform::serial::SerialPort;
using namespace std::chrono_literals;

namespace {

// A pseudo-terminal offered as a serial port under a name in the extra folder of links.
struct OfferedPty {
  // The test may close this fd itself and set it to -1; the destructor then skips its own close.
  int master = -1;
  std::string slavePath;
  std::string folder;

  // grantpt and unlockpt run before ptsname is read. The link is created in a fresh folder, and
  // only after that is the folder handed to the layer, so the name is already there when the layer
  // looks.
  explicit OfferedPty(const std::string& name) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    slavePath = ::ptsname(master);
    folder = testsupport::makeTempDir("ports");
    fs::create_symlink(slavePath, fs::path(folder) / name);
    platform::serial::setExtraPortFolder(folder);
  }
  ~OfferedPty() {
    if (master >= 0) ::close(master);
    // Unregisters the folder so the next OfferedPty starts with only its own link visible.
    platform::serial::setExtraPortFolder("");
  }
  // Reads from the master until count bytes have arrived. Each read asks for no more than the
  // bytes still missing. The loop stops early on a 2000 ms poll timeout, on a read error or on end
  // of file, so the result can be shorter than count.
  std::string readMaster(std::size_t count) {
    std::string out;
    while (out.size() < count) {
      pollfd p {master, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buffer[64];
      ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// True only when a listed entry's name equals the given name exactly.
bool listed(const std::string& name) {
  for (const auto& entry : platform::serial::enumeratePorts()) {
    if (entry.name == name) return true;
  }
  return false;
}

}  // namespace

TEST(SerialPort, OffersAndOpensAPtyUnderItsListedName) {
  OfferedPty pty("deck-a");
  ASSERT_TRUE(listed("deck-a"));

  SerialPort port;
  std::string error;
  ASSERT_TRUE(port.open("deck-a", LineSettings{}, &error)) << error;
  EXPECT_TRUE(port.isOpen());

  // The layer's own record says 38400 8O1 raw; ptys cannot hold parity or modem lines.
  const LineSettings& applied = port.appliedSettings();
  EXPECT_EQ(applied.baud, 38400);
  EXPECT_EQ(applied.dataBits, 8);
  EXPECT_EQ(applied.parity, 'o');
  EXPECT_EQ(applied.stopBits, 1);
  EXPECT_EQ(applied.flow, 'n');
  EXPECT_TRUE(applied.raw);
  EXPECT_FALSE(applied.dtrRaised);

  // What the kernel kept, seen by stty.
  auto stty = testsupport::runProgram("stty", {"-a", "-F", pty.slavePath});
  ASSERT_EQ(stty.exitCode, 0) << stty.err;
  // Each flag is checked as a substring of the stty -a output. "-cstopb" means one stop bit, and
  // "-crtscts" means no hardware flow control.
  for (const char* flag : {"speed 38400", "cs8", "-icanon", "-echo", "-isig", "-opost", "-ixon", "-cstopb",
                           "clocal", "cread", "-crtscts"}) {
    EXPECT_NE(stty.out.find(flag), std::string::npos) << flag << " in " << stty.out;
  }
}

TEST(SerialPort, RefusesNamesOutsideTheListAndDevicesThatAreNotTerminals) {
  OfferedPty pty("deck-b");
  // A link to something that is not a terminal, in the same folder.
  fs::create_symlink("/dev/null", fs::path(pty.folder) / "not-a-tty");
  std::ofstream(fs::path(pty.folder) / "plain-file") << "x";

  // Every name here must fail and leave the port closed. The list holds the empty name, the dot
  // entries, paths that climb or end in a slash, the slave's absolute path (a real terminal, but
  // not a listed name), a name with nothing behind it, a link to a non-terminal and a plain file.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../deck-b", "x/../deck-b", "deck-b/", pty.slavePath,
                                 "ttyNoSuchPort", "not-a-tty", "plain-file"}) {
    SerialPort port;
    EXPECT_FALSE(port.open(name, LineSettings{})) << name;
    EXPECT_FALSE(port.isOpen()) << name;
  }
  // The name check is also called directly: a path separator or a newline is rejected, and a
  // typical by-id name made of dashes and underscores is accepted.
  EXPECT_FALSE(platform::serial::isAcceptablePortName("a/b"));
  EXPECT_FALSE(platform::serial::isAcceptablePortName(std::string("a\nb")));
  EXPECT_TRUE(platform::serial::isAcceptablePortName("usb-FTDI_USB_Serial-if00-port0"));
}

TEST(SerialPort, SecondOpenOfTheSamePortIsRefusedUntilTheFirstCloses) {
  OfferedPty pty("deck-c");
  SerialPort first, second;
  // While the first object holds the port, a second open of the same name fails; after close, the
  // same second object can open it.
  ASSERT_TRUE(first.open("deck-c", LineSettings{}));
  std::string error;
  EXPECT_FALSE(second.open("deck-c", LineSettings{}, &error));
  first.close();
  EXPECT_TRUE(second.open("deck-c", LineSettings{}, &error)) << error;
}

TEST(SerialPort, UnsupportedSpeedFailsTheOpen) {
  OfferedPty pty("deck-d");
  SerialPort port;
  LineSettings settings;
  // 12345 is not a supported speed, so open fails and the port stays closed.
  settings.baud = 12345;
  EXPECT_FALSE(port.open("deck-d", settings));
  EXPECT_FALSE(port.isOpen());
}

TEST(SerialPort, WritesDrainsAndReadsAgainstDeadlines) {
  OfferedPty pty("deck-e");
  SerialPort port;
  ASSERT_TRUE(port.open("deck-e", LineSettings{}));

  const std::uint8_t frame[] = {0x20, 0x01, 0x21};
  // Deadlines are absolute time points on the layer's Clock, not durations.
  ASSERT_TRUE(port.writeAll(frame, sizeof frame, Clock::now() + 500ms));
  EXPECT_EQ(pty.readMaster(3), std::string("\x20\x01\x21", 3));

  // Stale input is thrown away.
  ASSERT_EQ(::write(pty.master, "stale", 5), 5);
  // Gives the bytes time to reach the slave side before drainInput runs, so the drain actually has
  // something to discard.
  std::this_thread::sleep_for(20ms);
  port.drainInput();
  std::uint8_t buffer[8] = {};
  // The drain left nothing behind, so even a one-byte read runs out at its 30 ms deadline.
  EXPECT_FALSE(port.readExact(buffer, 1, Clock::now() + 30ms));

  // A reply that arrives in pieces is put together; a short one times out.
  ASSERT_EQ(::write(pty.master, "\x10", 1), 1);
  // The second byte arrives about 30 ms after the first, from another thread. readExact must wait
  // across both arrivals and return true within its 2 s deadline.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    (void)::write(pty.master, "\x01", 1);
  });
  EXPECT_TRUE(port.readExact(buffer, 2, Clock::now() + 2s));
  later.join();
  EXPECT_EQ(buffer[0], 0x10);
  EXPECT_EQ(buffer[1], 0x01);
  ASSERT_EQ(::write(pty.master, "\x74", 1), 1);
  // Only one of the two bytes arrives, so the read fails at its deadline. Because the master is
  // still open, this is not reported as a hang-up.
  EXPECT_FALSE(port.readExact(buffer, 2, Clock::now() + 50ms));
  EXPECT_FALSE(port.hungUp());
}

TEST(SerialPort, HangUpEndsAReadAtOnce) {
  OfferedPty pty("deck-f");
  SerialPort port;
  ASSERT_TRUE(port.open("deck-f", LineSettings{}));
  ::close(pty.master);
  pty.master = -1;
  // A deadline the test never reaches: the read can only end because the line hung up.
  std::uint8_t buffer[2];
  EXPECT_FALSE(port.readExact(buffer, 2, Clock::now() + 1h));
  EXPECT_TRUE(port.hungUp());
}
