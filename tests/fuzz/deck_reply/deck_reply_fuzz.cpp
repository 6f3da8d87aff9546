// The 9-pin deck link reading what a deck answers: the link is opened on a pseudo-terminal
// offered as a serial port, and a thread standing in for the deck answers each command block the
// link writes with the next reply of the input. Every operation of the link runs on those replies,
// and the time codes it reads go through the time-code arithmetic the deck controller applies.
// Nothing a deck answers may fault.
//
// Input: one byte N, then N operation bytes, then the reply blocks, each a flags byte (bit 0: the
// checksum byte is in the input, else the harness makes it right; bit 1: one stray byte follows
// the block), CMD-1, CMD-2, the data bytes CMD-1 counts, and the checksum when bit 0 is set.
// Missing bytes are zeros; when the replies run out the deck answers 00 00 00, so no read waits.
#include "fuzz_support.h"
#include "platform/serial/serial_port.h"
#include "recorder/timecode/serial_vtr.h"
#include "recorder/timecode/timing_utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

class PtyDeck {
 public:
  PtyDeck() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("no pseudo-terminal");
    const std::string slave = ::ptsname(master_);
    // Held open so that the line never hangs up between inputs.
    keeper_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const std::string folder = testsupport::testHome() + "/ports";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(slave, folder + "/deck");
    platform::serial::setExtraPortFolder(folder);
    if (!vtr_.openSerialPort("deck")) fail("the link does not open the offered port");
    std::thread([this] { answer(); }).detach();  // lives as long as the process
  }

  CSerialVTR& vtr() { return vtr_; }

  void setReplies(std::deque<std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }

 private:
  static void fail(const char* why) {
    std::fprintf(stderr, "deck_reply: %s\n", why);
    std::abort();
  }

  bool readExact(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
      // libFuzzer's time-out alarm interrupts calls on any thread.
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      const ssize_t n = ::read(master_, out, count);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      out += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads each command block the link writes and answers it.
  void answer() {
    std::uint8_t block[3 + 15];
    for (;;) {
      if (!readExact(block, 2) || !readExact(block + 2, (block[0] & 0x0F) + 1u)) fail("the deck's line failed");
      std::string reply("\0\0\0", 3);
      {
        std::lock_guard lock(mutex_);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      ssize_t n;
      do n = ::write(master_, reply.data(), reply.size());
      while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(reply.size())) fail("the deck cannot answer");
    }
  }

  int master_ = -1;
  int keeper_ = -1;
  CSerialVTR vtr_;
  std::mutex mutex_;
  std::deque<std::string> replies_;
};

PtyDeck* gDeck = nullptr;

std::deque<std::string> repliesOf(std::string_view input) {
  std::deque<std::string> replies;
  const auto next = [&input]() -> std::uint8_t {
    if (input.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(input.front());
    input.remove_prefix(1);
    return byte;
  };
  while (!input.empty()) {
    const std::uint8_t flags = next();
    std::string block;
    block += static_cast<char>(next());
    block += static_cast<char>(next());
    for (unsigned i = 0; i < (static_cast<std::uint8_t>(block[0]) & 0x0Fu); ++i) block += static_cast<char>(next());
    if (flags & 1) {
      block += static_cast<char>(next());
    } else {
      unsigned sum = 0;
      for (char c : block) sum += static_cast<std::uint8_t>(c);
      block += static_cast<char>(sum & 0xFF);
    }
    if (flags & 2) block += static_cast<char>(next());
    replies.push_back(std::move(block));
  }
  return replies;
}

// What the deck controller does with a time code read from the deck.
void useTimeCode(const TimeCodeRecord& record, bool dropFrame) {
  for (const double rate : {25.0, 30000.0 / 1001.0, 24.0}) {
    const TimeCodeSeconds seconds = TimingUtilities::secondsWithTimeCodeTime(record.t, rate, dropFrame);
    const TimeCodeRecord back = TimingUtilities::timeCodeRecordWithSeconds(seconds, rate, dropFrame);
    (void)TimingUtilities::stringWithSeconds(seconds, rate, dropFrame);
    (void)TimingUtilities::stringWithTimeCodeTime(back.t, dropFrame);
  }
}

void runOperation(CSerialVTR& vtr, std::uint8_t op) {
  const TimeCodeTime cueTo{static_cast<std::uint8_t>(op % 24), 59, 30, 29};
  switch (op % 30) {
    case 0: vtr.VTRStop(); break;
    case 1: vtr.VTRPlay(); break;
    case 2: vtr.VTRStandByOff(); break;
    case 3: vtr.VTRStandByOn(); break;
    case 4: vtr.VTREject(); break;
    case 5: vtr.VTRForward(); break;
    case 6: vtr.VTRRewind(); break;
    case 7: vtr.VTRRecord(); break;
    case 8: vtr.VTRStepForward(); break;
    case 9: vtr.VTRStepReverse(); break;
    case 10: vtr.VTRShuttleForward(op / 8.0); break;
    case 11: vtr.VTRShuttleReverse(op / 64.0); break;
    case 12: vtr.VTRCue(cueTo); break;
    case 13: vtr.VTRPrepareRecord(cueTo); break;
    case 14: vtr.VTRResetCounter(); break;
    case 15: {
      std::int16_t type = 0;
      std::int32_t standard = 0;
      vtr.VTRInfo(type, standard);
      break;
    }
    case 16:
    case 17: {
      TimeCodeRecord record;
      bool drop = false;
      if (vtr.VTRCurrentTimeCode(record, drop, op % 30 == 17)) useTimeCode(record, drop);
      break;
    }
    case 18: vtr.VTRIsInRemoteMode(); break;
    case 19: vtr.VTRHasTape(); break;
    case 20: vtr.VTRIsPlaying(); break;
    case 21: vtr.VTRIsRecording(); break;
    case 22: vtr.VTRIsForwarding(); break;
    case 23: vtr.VTRIsRewinding(); break;
    case 24: vtr.VTRIsJogging(); break;
    case 25: vtr.VTRIsShuttling(); break;
    case 26: vtr.VTRIsCueing(); break;
    case 27: vtr.VTRAtEndOfTape(); break;
    default: {
      CSerialVTR::Buffer reply{};
      vtr._vGetStatusBuffer(op % 16, reply);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  gDeck = new PtyDeck;  // kept for the life of the process, with its thread
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzzsupport::asText(data, size);
  if (input.empty()) return 0;
  const std::size_t count = std::min<std::size_t>(static_cast<std::uint8_t>(input.front()), input.size() - 1);
  const std::string_view ops = input.substr(1, count);
  gDeck->setReplies(repliesOf(input.substr(1 + count)));
  for (char op : ops) runOperation(gDeck->vtr(), static_cast<std::uint8_t>(op));
  return 0;
}
