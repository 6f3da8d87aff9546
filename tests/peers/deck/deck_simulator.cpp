/*
 * Simulates a remote-controlled tape deck on a pseudo-terminal. A thread started by the
 * constructor reads bytes from the master side and splits them into blocks by the count nibble.
 * handleBlock applies the scripted NAKs, drops and silences; answer then builds the normal reply,
 * and sendReply checksums it and writes it back. All deck state is shared between that thread and
 * the test's calls and is guarded by mutex_; calls that read or move the position settle first, so
 * the frame count catches up with the deck clock. unplug, also run by the destructor, wakes the
 * thread through a pipe, joins it and only then closes the terminal.
 */
#include "peers/deck/deck_simulator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace peers {

namespace {

// Packs 0 to 99 as two BCD nibbles, e.g. 59 → 0x59; the tens digit is taken modulo 10, so 123
// gives 0x23.
std::uint8_t toBcd(int value) { return static_cast<std::uint8_t>(((value / 10) % 10) << 4 | (value % 10)); }
// Reverse of toBcd with no digit check: 0x59 → 59, and 0x3A → 40.
int fromBcd(std::uint8_t byte) { return (byte >> 4) * 10 + (byte & 0x0F); }

// Protocol checksum of the first count bytes, the low 8 bits of their sum, e.g. 0x71 + 0x20 + 0x81
// = 0x112 → 0x12. Callers pass size − 1 to check a received block, whose last byte is its
// checksum, or the full size to make one for a reply.
std::uint8_t sumOf(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

// Speed byte N of the jog, var and shuttle commands: 10^(N/32 - 2) times play speed; 0 is still.
double speedOfByte(std::uint8_t n) { return n == 0 ? 0.0 : std::pow(10.0, n / 32.0 - 2.0); }

}  // namespace

DeckSimulator::DeckSimulator(const Options& options)
    : start_(std::chrono::steady_clock::now()),
      pal_(options.pal),
      deviceTypeHigh_(options.deviceTypeHigh),
      deviceTypeLow_(options.deviceTypeLow),
      latency_(options.replyLatency) {
  // The simulator reads and writes the master end; the recorder opens the slave path. Any failure
  // aborts the process, since no test can run without the line.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    std::perror("deck simulator: posix_openpt");
    std::abort();
  }
  // ptsname returns a static buffer, so its text is copied into slavePath_ at once.
  slavePath_ = ::ptsname(master_);
  // If this open fails, tcgetattr below fails too and the raw setup is skipped.
  slaveKeeper_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The master side sees bytes exactly as written.
  termios raw {};
  if (::tcgetattr(slaveKeeper_, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(slaveKeeper_, TCSANOW, &raw);
  }
  // Non-blocking pipe whose read end wakes serve's poll when unplug writes a byte into it.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  // Started last, so serve finds master_ and wake_ already set up.
  thread_ = std::thread([this] { serve(); });
}

DeckSimulator::~DeckSimulator() {
  // unplug joins the thread before the pipe is closed, so serve never polls a closed descriptor.
  unplug();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

// Any old file or link at folder/name is removed first, its error ignored; the result reports only
// whether the symlink was made.
bool DeckSimulator::offerAs(const std::string& folder, const std::string& name) {
  std::error_code ec;
  std::filesystem::path link = std::filesystem::path(folder) / name;
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slavePath_, link, ec);
  return !ec;
}

void DeckSimulator::runOn(const cpu_set_t& processors) {
  // Has effect only while the thread runs, that is before unplug; the call's result is ignored.
  if (thread_.joinable()) ::pthread_setaffinity_np(thread_.native_handle(), sizeof processors, &processors);
}

void DeckSimulator::unplug() {
  {
    std::lock_guard lock(mutex_);
    // The flag makes unplug do its work once, so the destructor after an explicit unplug returns
    // here.
    if (unplugged_) return;
    unplugged_ = true;
  }
  // Any byte on the pipe ends serve's loop; joining before closing master_ keeps the thread off a
  // closed or reused descriptor.
  char byte = 1;
  (void)::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
  if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
  master_ = slaveKeeper_ = -1;
}

// ----------------------------------------------------------------------------------------------
// Clock and position

double DeckSimulator::now() const {
  // Deck clock in seconds: real time since construction plus all advance() steps, so tests can
  // jump ahead without sleeping.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() + advanced_;
}

// NTSC runs at 30000/1001 ≈ 29.97 frames per second, though its labels count 30 per second.
double DeckSimulator::framesPerSecond() const { return pal_ ? 25.0 : 30000.0 / 1001.0; }

// Adds frames per second × signed speed × elapsed deck seconds, e.g. play at 1.0 on PAL over 2 s
// adds 50 frames. Must run under mutex_ and before any change of speed, transport or rate, so
// elapsed time is charged at the old values.
void DeckSimulator::settle() {
  double t = now();
  // While cueing, the position is frozen until cueEnds_, then jumps to target plus landing offset
  // (clamped at 0) and the deck stops with cue-complete set; lastSettled_ still moves, so no
  // motion is charged for the cue time.
  if (transport_ == Transport::Cueing) {
    if (t >= cueEnds_) {
      position_ = static_cast<double>(std::max(0LL, cueTarget_ + cueOffset_));
      transport_ = Transport::Stop;
      speed_ = 0.0;
      cueDone_ = true;
    }
    lastSettled_ = t;
    return;
  }
  position_ += framesPerSecond() * speed_ * (t - lastSettled_);
  lastSettled_ = t;
  // The tape cannot go before frame 0; a reverse move that reaches it stops the deck.
  if (position_ < 0.0) {
    position_ = 0.0;
    if (speed_ < 0.0) enter(Transport::Stop, 0.0);
  }
}

void DeckSimulator::enter(Transport transport, double speed) {
  // Stop and Ejected force speed 0 whatever is passed, and any transport change clears
  // cue-complete. The direction flag follows the sign of speed and is left as it was for zero, so
  // a still jog keeps showing its last direction.
  transport_ = transport;
  speed_ = speed;
  cueDone_ = false;
  if (transport == Transport::Stop || transport == Transport::Ejected) speed_ = 0.0;
  if (speed < 0.0) reverse_ = true;
  if (speed > 0.0) reverse_ = false;
}

void DeckSimulator::advance(double seconds) {
  std::lock_guard lock(mutex_);
  // Settling before adding charges real time so far at the current speed; settling after charges
  // the added seconds and can end a cue whose end time has now passed.
  settle();
  advanced_ += seconds;
  settle();
}

long long DeckSimulator::labelToFrames(int h, int m, int s, int f) const {
  // PAL is a plain count, e.g. 01:00:00:00 → 3600 × 25 = 90000.
  if (pal_) return ((h * 60LL + m) * 60 + s) * 25 + f;
  // 29.97 drop frame: labels 00 and 01 are skipped at the start of every minute except each tenth.
  long long minutes = h * 60LL + m;
  // 108000 and 1800 are 30-per-second label counts per hour and minute; two are subtracted for
  // every minute not divisible by ten. E.g. 01:00:00;00 → 108000 − 2 × (60 − 6) = 107892, and
  // 00:01:00;02 → 1800 + 2 − 2 = 1800.
  return 108000LL * h + 1800LL * m + 30LL * s + f - 2 * (minutes - minutes / 10);
}

void DeckSimulator::framesToLabel(long long n, int& h, int& m, int& s, int& f) const {
  // Negative counts show as zero, and hours wrap at 24.
  if (n < 0) n = 0;
  if (pal_) {
    f = static_cast<int>(n % 25);
    long long secs = n / 25;
    s = static_cast<int>(secs % 60);
    m = static_cast<int>((secs / 60) % 60);
    h = static_cast<int>((secs / 3600) % 24);
    return;
  }
  long long tens = n / 17982;   // whole ten-minute blocks of 17982 frames
  long long rest = n % 17982;
  // Adds back the dropped labels: 18 per whole block (nine minutes × 2), plus 2 for each full
  // 1798-frame minute after the block's first 1800 frames. E.g. n = 1800 gives label 1802 →
  // 00:01:00;02, and n = 17982 gives 18000 → 00:10:00;00.
  long long label = n + 18 * tens + (rest >= 2 ? 2 * ((rest - 2) / 1798) : 0);
  f = static_cast<int>(label % 30);
  s = static_cast<int>((label / 30) % 60);
  m = static_cast<int>((label / 1800) % 60);
  h = static_cast<int>((label / 108000) % 24);
}

// ----------------------------------------------------------------------------------------------
// Settings from the test

void DeckSimulator::setLocal(bool local) {
  std::lock_guard lock(mutex_);
  local_ = local;
}

void DeckSimulator::setTapeLoaded(bool loaded) {
  std::lock_guard lock(mutex_);
  settle();
  tapeLoaded_ = loaded;
  // Loading or unloading always resets the transport: Stop with a tape, Ejected without.
  enter(loaded ? Transport::Stop : Transport::Ejected, 0.0);
}

void DeckSimulator::setTimerMode(std::uint8_t mode) {
  std::lock_guard lock(mutex_);
  timerMode_ = mode;
}

void DeckSimulator::setStandard(bool pal) {
  std::lock_guard lock(mutex_);
  // Motion so far is charged at the old rate. The frame count is kept, so the same position shows
  // a different label under the new standard.
  settle();
  pal_ = pal;
}

void DeckSimulator::setPosition(int hours, int minutes, int seconds, int frames) {
  std::lock_guard lock(mutex_);
  settle();
  // The label is converted under the current standard, so set the standard first.
  position_ = static_cast<double>(labelToFrames(hours, minutes, seconds, frames));
}

void DeckSimulator::setTransport(Transport transport, double speed) {
  std::lock_guard lock(mutex_);
  // Motion so far is charged at the old speed before the new transport takes over.
  settle();
  enter(transport, speed);
}

void DeckSimulator::setReplyLatency(std::chrono::microseconds latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}

void DeckSimulator::setCue(double seconds, int landingOffsetFrames) {
  std::lock_guard lock(mutex_);
  // The duration is read when a cue command arrives, the offset only when the cue ends.
  cueSeconds_ = seconds;
  cueOffset_ = landingOffsetFrames;
}

void DeckSimulator::nakNext(std::uint8_t cmd1, std::uint8_t cmd2, std::uint8_t errorBits, int count) {
  std::lock_guard lock(mutex_);
  // Entries are matched in the order added and stay in the list after their count reaches zero.
  naks_.push_back({cmd1, cmd2, errorBits, count});
}

void DeckSimulator::setSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void DeckSimulator::dropReplies(int count) {
  std::lock_guard lock(mutex_);
  // Replaces any remaining count rather than adding to it.
  dropCount_ = count;
}

void DeckSimulator::silenceNext(std::uint8_t cmd1, std::uint8_t cmd2, int count) {
  std::lock_guard lock(mutex_);
  // Stored as a Nak entry whose bits field is not used.
  silences_.push_back({cmd1, cmd2, 0, count});
}

void DeckSimulator::corruptNextReplies(int count) {
  std::lock_guard lock(mutex_);
  // Replaces any remaining count rather than adding to it.
  corruptCount_ = count;
}

// ----------------------------------------------------------------------------------------------
// Observations

DeckSimulator::Transport DeckSimulator::transport() const {
  std::lock_guard lock(mutex_);
  // settle changes state, hence the const_cast; it lets the answer include motion up to now and a
  // cue that has just ended.
  const_cast<DeckSimulator*>(this)->settle();
  return transport_;
}

double DeckSimulator::speed() const {
  std::lock_guard lock(mutex_);
  return speed_;
}

long long DeckSimulator::frameCount() const {
  std::lock_guard lock(mutex_);
  const_cast<DeckSimulator*>(this)->settle();
  // The fractional position is truncated toward zero.
  return static_cast<long long>(position_);
}

std::string DeckSimulator::timeCodeText() const {
  std::lock_guard lock(mutex_);
  const_cast<DeckSimulator*>(this)->settle();
  int h, m, s, f;
  framesToLabel(static_cast<long long>(position_), h, m, s, f);
  char text[16];
  // E.g. "23:59:30:15" on PAL and "00:01:00;02" on NTSC; the buffer holds the 11 characters and
  // the terminator.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", h, m, s, pal_ ? ':' : ';', f);
  return text;
}

std::vector<std::vector<std::uint8_t>> DeckSimulator::receivedBlocks() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock.
  return received_;
}

int DeckSimulator::countReceived(std::uint8_t cmd1, std::uint8_t cmd2) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(received_.begin(), received_.end(), [&](const auto& block) {
    return block.size() >= 2 && block[0] == cmd1 && block[1] == cmd2;
  }));
}

std::uint8_t DeckSimulator::lastTimeSenseRequest() const {
  std::lock_guard lock(mutex_);
  return lastTimeSense_;
}

void DeckSimulator::clearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool DeckSimulator::waitForBlock(std::uint8_t cmd1, std::uint8_t cmd2, int already,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate recounts the whole log on each wake-up; handleBlock notifies after every block.
  // The result is false when the timeout ends first. clearReceived lowers the count, so `already`
  // is relative to the log as it stands.
  return received_cv_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& block : received_) {
      if (block.size() >= 2 && block[0] == cmd1 && block[1] == cmd2) ++n;
    }
    return n > already;
  });
}

long long DeckSimulator::answered() const {
  std::lock_guard lock(mutex_);
  // Counts replies actually written, after any latency; NAKs count, dropped and silenced blocks do
  // not.
  return answered_;
}

// ----------------------------------------------------------------------------------------------
// The line

void DeckSimulator::serve() {
  // Bytes received that do not yet form a whole block.
  std::vector<std::uint8_t> pending;
  auto firstByteAt = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A block whose bytes stop coming for 10 ms or more is abandoned, as the protocol says.
    int timeout = pending.empty() ? -1 : 10;
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    // A poll error or a byte on the wake pipe ends the thread.
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (r == 0) {
      // A partial block older than 10 ms is discarded and answered with a time-out NAK.
      if (!pending.empty() && std::chrono::steady_clock::now() - firstByteAt > std::chrono::milliseconds(10)) {
        pending.clear();
        sendReply({0x11, 0x12, kTimeOut});
      }
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint8_t buffer[256];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      // Read errors and end of file are skipped, and the loop polls again.
      if (n <= 0) continue;
      if (pending.empty()) firstByteAt = std::chrono::steady_clock::now();
      pending.insert(pending.end(), buffer, buffer + n);
      while (!pending.empty()) {
        // The count nibble plus CMD-1, CMD-2 and checksum, e.g. 0x61 → 4 bytes and 0x24 → 7.
        // Several blocks in one read are handled in turn, and a partial tail waits for more bytes.
        std::size_t length = static_cast<std::size_t>(pending[0] & 0x0F) + 3;
        if (pending.size() < length) break;
        std::vector<std::uint8_t> block(pending.begin(), pending.begin() + static_cast<long>(length));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
        handleBlock(block);
        // Restarts the 10 ms limit for any bytes left after a whole block.
        firstByteAt = std::chrono::steady_clock::now();
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Nobody on the other side yet; wait a little instead of spinning.
      ::poll(fds + 1, 1, 5);
    }
  }
}

void DeckSimulator::handleBlock(const std::vector<std::uint8_t>& block) {
  std::vector<std::uint8_t> reply;
  std::chrono::microseconds latency;
  bool send = true;
  bool corrupt = false;
  {
    std::lock_guard lock(mutex_);
    // Every block is logged, even one that gets a NAK or no reply.
    received_.push_back(block);
    settle();
    latency = latency_;
    bool silenced = false;
    // The first silence entry with count left that matches both command bytes is used; its count
    // drops even while the deck is silent.
    for (auto& silence : silences_) {
      if (silence.count > 0 && silence.cmd1 == block[0] && silence.cmd2 == block[1]) {
        --silence.count;
        silenced = true;
        break;
      }
    }
    // Each handled block uses up one corrupt count, even when its reply is then held back.
    if (corruptCount_ > 0) {
      --corruptCount_;
      corrupt = true;
    }
    // Precedence: silence, then dropped replies, then the checksum NAK, then a scripted NAK, then
    // the normal answer.
    if (silent_ || silenced) {
      send = false;
    } else if (dropCount_ > 0) {
      --dropCount_;
      send = false;
    } else if (sumOf(block, block.size() - 1) != block.back()) {
      reply = {0x11, 0x12, kChecksumError};
    } else {
      for (auto& nak : naks_) {
        // cmd1 0xFF matches any block; otherwise the full CMD-1 byte, count nibble included, must
        // match.
        if (nak.count > 0 && (nak.cmd1 == 0xFF || (nak.cmd1 == block[0] && nak.cmd2 == block[1]))) {
          --nak.count;
          reply = {0x11, 0x12, nak.bits};
          break;
        }
      }
      if (reply.empty()) reply = answer(block);
    }
    // Wakes waitForBlock once the block is logged, before the reply goes out.
    received_cv_.notify_all();
  }
  if (!send) return;
  // The lock is already released, so latency does not hold up the test's calls.
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  sendReply(std::move(reply), corrupt);
  std::lock_guard lock(mutex_);
  ++answered_;
}

void DeckSimulator::sendReply(std::vector<std::uint8_t> reply, bool corrupt) {
  // Appends the checksum; corrupt makes it one too high.
  reply.push_back(static_cast<std::uint8_t>(sumOf(reply, reply.size()) + (corrupt ? 1 : 0)));
  std::size_t done = 0;
  while (done < reply.size()) {
    ssize_t n = ::write(master_, reply.data() + done, reply.size() - done);
    // A partial write continues where it stopped and EINTR is retried; any other failure, or a
    // zero-byte write, drops the rest of the reply.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> DeckSimulator::statusBytes() {
  // Sixteen status bytes, all clear unless set below.
  std::vector<std::uint8_t> s(16, 0);
  if (local_) s[0] |= 0x01;
  if (!tapeLoaded_) s[0] |= 0x20;
  bool moving = transport_ == Transport::Jog || transport_ == Transport::Var || transport_ == Transport::Shuttle;
  switch (transport_) {
    case Transport::Play: s[1] |= 0x01; s[2] |= 0x80; break;
    case Transport::Record: s[1] |= 0x03; s[2] |= 0x80; break;
    case Transport::FastForward: s[1] |= 0x04; break;
    case Transport::Rewind: s[1] |= 0x08; break;
    case Transport::Ejected: s[1] |= 0x10; break;
    case Transport::Stop: s[1] |= 0x20; s[2] |= 0x02; break;
    case Transport::Jog: s[2] |= 0x10; break;
    case Transport::Var: s[2] |= 0x08; break;
    case Transport::Shuttle: s[2] |= 0x20; break;
    case Transport::Cueing: s[4] |= 0x01; break;
  }
  // A jog, var or shuttle at speed 0 also shows the still bit, as stop does.
  if (moving && speed_ == 0.0) s[2] |= 0x02;
  // The direction bit comes from reverse_, which keeps the last nonzero direction.
  if (reverse_) s[2] |= 0x04;
  if (cueDone_) s[2] |= 0x01;
  if (standby_) s[1] |= 0x80;
  return s;
}

std::vector<std::uint8_t> DeckSimulator::timeData(bool withDropFlag) {
  int h, m, s, f;
  framesToLabel(static_cast<long long>(position_), h, m, s, f);
  std::uint8_t frames = toBcd(f);
  // Bit 6 of the frames byte, only on NTSC, e.g. frame 02 → 0x42.
  if (withDropFlag && !pal_) frames |= 0x40;
  // Order: frames, seconds, minutes, hours.
  return {frames, toBcd(s), toBcd(m), toBcd(h)};
}

std::vector<std::uint8_t> DeckSimulator::answer(const std::vector<std::uint8_t>& block) {
  const std::uint8_t cmd1 = block[0];
  const std::uint8_t group = cmd1 & 0xF0;
  const std::uint8_t count = cmd1 & 0x0F;
  const std::uint8_t cmd2 = block[1];
  const std::vector<std::uint8_t> ack = {0x10, 0x01};
  const std::vector<std::uint8_t> undefined = {0x11, 0x12, kUndefinedCommand};
  // Data bytes past the count read as 0, so a jog with no data gets speed byte 0 and stays still.
  auto data = [&](int i) -> std::uint8_t { return i < count ? block[2 + static_cast<std::size_t>(i)] : 0; };
  // Transport commands are taken only in remote and with a tape in; they are acknowledged anyway.
  bool obeys = !local_ && tapeLoaded_;

  if (group == 0x00) {
    switch (cmd2) {
      // D1 gets bit 0 set on PAL: the default 0x20 becomes 0x21.
      case 0x11: return {0x12, 0x11, static_cast<std::uint8_t>(deviceTypeHigh_ | (pal_ ? 0x01 : 0x00)), deviceTypeLow_};
      case 0x0C: case 0x1D: return ack;
      default: return undefined;
    }
  }
  if (group == 0x20) {
    // Computed for every 0x2X command but used only by jog, var and shuttle, e.g. 0x40 → 1.0 and
    // 0x60 → 10.0.
    double v = speedOfByte(data(0));
    switch (cmd2) {
      case 0x00: if (obeys) enter(Transport::Stop, 0.0); return ack;
      // Play and record also turn standby on.
      case 0x01: if (obeys) { standby_ = true; enter(Transport::Play, 1.0); } return ack;
      case 0x02: if (obeys) { standby_ = true; enter(Transport::Record, 1.0); } return ack;
      // Standby goes off only from Stop.
      case 0x04: if (obeys && transport_ == Transport::Stop) standby_ = false; return ack;
      case 0x05: if (obeys) standby_ = true; return ack;
      // Eject needs only remote; it works without a tape.
      case 0x0F: if (!local_) { tapeLoaded_ = false; enter(Transport::Ejected, 0.0); } return ack;
      case 0x10: if (obeys) enter(Transport::FastForward, 10.0); return ack;
      case 0x20: if (obeys) enter(Transport::Rewind, -10.0); return ack;
      case 0x11: if (obeys) enter(Transport::Jog, v); return ack;
      case 0x21: if (obeys) enter(Transport::Jog, -v); return ack;
      case 0x12: if (obeys) enter(Transport::Var, v); return ack;
      case 0x22: if (obeys) enter(Transport::Var, -v); return ack;
      case 0x13: if (obeys) enter(Transport::Shuttle, v); return ack;
      case 0x23: if (obeys) enter(Transport::Shuttle, -v); return ack;
      case 0x31:
        // Cue with data needs four bytes, e.g. 24 31 00 00 00 01 → 01:00:00:00.
        if (count != 4) return undefined;
        if (obeys) {
          // The masks strip the flag bits above the BCD digits, such as the drop-frame bit 0x40 in
          // the frames byte.
          cueTarget_ = labelToFrames(fromBcd(data(3) & 0x3F), fromBcd(data(2) & 0x7F), fromBcd(data(1) & 0x7F),
                                     fromBcd(data(0) & 0x3F));
          enter(Transport::Cueing, 0.0);
          // The end time is on the deck clock, so advance() can finish the cue.
          cueEnds_ = now() + cueSeconds_;
        }
        return ack;
      default: return undefined;
    }
  }
  if (group == 0x40) {
    if (cmd2 == 0x08) return ack;  // timer-1 reset
    return undefined;
  }
  if (group == 0x60) {
    if (cmd2 == 0x36) return {0x71, 0x36, timerMode_};
    if (cmd2 == 0x0C) {
      std::uint8_t which = data(0);
      lastTimeSense_ = which;
      std::vector<std::uint8_t> reply;
      // With several bits set, the first one tested wins: LTC, then VITC, timer-2, timer-1.
      if (which & 0x01) reply = {0x74, 0x04};       // LTC time data
      else if (which & 0x02) reply = {0x74, 0x06};  // VITC time data
      else if (which & 0x04) reply = {0x74, 0x01};  // timer-2
      else if (which & 0x08) reply = {0x74, 0x00};  // timer-1
      else return undefined;
      // All four replies carry the same position; only the time-code ones get the drop-frame flag.
      bool timecode = reply[1] == 0x04 || reply[1] == 0x06;
      auto time = timeData(timecode);
      reply.insert(reply.end(), time.begin(), time.end());
      return reply;
    }
    if (cmd2 == 0x20) {
      // DATA-1 high nibble is the first status byte, low nibble how many; e.g. 0x41 asks for byte
      // 4 alone. Indices past 15 are padded with 0, and the reply's CMD-1 0x7N carries the count.
      int first = data(0) >> 4;
      int n = data(0) & 0x0F;
      auto status = statusBytes();
      std::vector<std::uint8_t> reply = {static_cast<std::uint8_t>(0x70 | n), 0x20};
      for (int i = 0; i < n; ++i) reply.push_back(first + i < 16 ? status[static_cast<std::size_t>(first + i)] : 0);
      return reply;
    }
    return undefined;
  }
  return undefined;
}

}  // namespace peers
