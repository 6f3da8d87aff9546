/*
 * Follows a Timecode Buddy device. UDP datagrams are decoded into status packets, and each packet
 * re-derives the time origin of the device's label. A local clock counts from that origin on the
 * injected clock to give a label at any moment. udpSocketReceivedPacket moves startTime_ and steps
 * the initialSync_ counter, while clockLabel turns elapsed time into a label for each rate mode.
 * When a delegate is set, the timer pushes the label text on each tick, and stop() freezes the
 * last label for later readings. A separate TCP path asks the device for its rate mode.
 */
#include "recorder/timecode/timecode_buddy_controller.h"

#include <chrono>
#include <cmath>
#include <string_view>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "recorder/timecode/time_code_arithmetic.h"

namespace {

// Seconds allowed for the TCP connection and then for the reply.
constexpr double kConnectTimeout = 10.0;
constexpr double kReplyTimeout = 1.0;

struct RateMode {
  float rate;
  bool drop;
};

// The rate and drop flag reported for a mode.
RateMode reportedRate(int mode) {
  switch (mode) {
    case 1: return {23.98f, false};
    case 2: return {24.0f, false};
    case 3: return {29.97f, false};
    case 4: return {29.97f, true};
    case 5: return {30.0f, false};
    case 6: return {29.97f, true};
    default: return {25.0f, false};
  }
}

struct Correction {
  double a, k, r;
};

// The clock's correction of a mode: e += a + (fineTune + deviceOffset + k) / r.
void applyCorrections(int mode, double& e, int offsetFrames) {
  // With no offsets, mode 0 adds -0.005 + 11/250 = 0.039 s. Each unit of fineTune or deviceOffset
  // adds 1/r s, which is 4 ms at 250.
  auto apply = [&](Correction c) { e += c.a + (offsetFrames + c.k) / c.r; };
  switch (mode) {
    case 0: apply({-0.005, 11, 250}); break;
    case 1: apply({-0.005, 14, 239.8}); break;
    case 2: apply({-0.003, 13, 240}); break;
    case 3: apply({-0.003, -2, 299.7}); break;
    // Mode 4 applies its own correction and then mode 5's. With no offsets that is -0.003 -
    // 1/299.7 - 0.003 - 7/300 ≈ -0.0327 s, and each offset unit counts in both.
    case 4:
      apply({-0.003, -1, 299.7});
      apply({-0.003, -7, 300});
      break;
    case 5: apply({-0.003, -7, 300}); break;
    case 6: apply({-0.003, -5, 300}); break;
    default: break;
  }
}

struct Counted {
  int hours, minutes, seconds, frames;
};

// Labels counted at a whole number of labels per second from the elapsed frame count.
Counted countedLabel(long long n, int perSecond) {
  // n = 108030 at 30 gives 01:00:01:00. Hours are not wrapped here; clockLabel does that.
  return {static_cast<int>(n / (perSecond * 3600LL)), static_cast<int>(n / (perSecond * 60LL) % 60),
          static_cast<int>(n / perSecond % 60), static_cast<int>(n % perSecond)};
}

}  // namespace

TimecodeBuddyController::TimecodeBuddyController(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

TimecodeBuddyController::~TimecodeBuddyController() { stop(); }

double TimecodeBuddyController::now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

bool TimecodeBuddyController::start() {
  // Any previous socket and timer are dropped first, so start() can be called again after changing
  // the port.
  stop();
  if (udpPortNumber_ <= 0 || udpPortNumber_ > 65535) return false;
  udpSocketController_ = std::make_unique<UDPSocketController>(static_cast<std::uint16_t>(udpPortNumber_), this);
  // A socket that failed to bind is discarded so that isRunning() stays false.
  if (!udpSocketController_->isBound()) {
    udpSocketController_.reset();
    return false;
  }
  // Elapsed time counts from now until the first packet moves startTime_ to the device's origin.
  startTime_ = now();
  if (delegate_) startTicking();
  return true;
}

void TimecodeBuddyController::startTicking() {
  timer_ = std::make_unique<platform::Timer>();
  // The repeating timer captures this. The destructor's stop() resets timer_ before the object
  // goes away.
  timer_->start(kTickInterval, [this] { timerAction(); }, true, platform::RunLoopMode::Common);
}

void TimecodeBuddyController::setDelegate(TimecodeBuddyControllerDelegate* delegate) {
  delegate_ = delegate;
  // Ticks run only while there is a delegate. Clearing the delegate stops them, and setting one on
  // a running controller starts them.
  if (!delegate_) timer_.reset();
  else if (isRunning() && !timer_) startTicking();
}

void TimecodeBuddyController::stop() {
  // The label must be taken before the socket is reset, because isRunning() depends on the socket.
  // After stop(), label() returns this frozen value.
  if (isRunning()) last_ = clockLabel();
  timer_.reset();
  udpSocketController_.reset();
}

void TimecodeBuddyController::setFrameRateMode(int mode) {
  // Besides the reported rate, this changes the counting branch clockLabel takes.
  frameRateMode_ = mode;
  const RateMode r = reportedRate(mode);
  framesPerSecond_ = r.rate;
  dropFrame_ = r.drop;
}

TimecodeBuddyController::Label TimecodeBuddyController::label() const {
  return isRunning() ? clockLabel() : last_;
}

TimeCodeSeconds TimecodeBuddyController::currentTimeCodeSeconds() const {
  // Fields are narrowed to 8 bits for TimeCodeTime. Seconds use the reported rate and flag, such
  // as 29.97 for mode 3, not the counting rate.
  const Label l = label();
  const TimeCodeTime time{static_cast<std::uint8_t>(l.hours), static_cast<std::uint8_t>(l.minutes),
                          static_cast<std::uint8_t>(l.seconds), static_cast<std::uint8_t>(l.frames)};
  return TimingUtilities::secondsWithTimeCodeTime(time, framesPerSecond(), dropFrame_);
}

std::string TimecodeBuddyController::currentTimeCodeString() const {
  const Label l = label();
  return timeCodeText(l.hours, l.minutes, l.seconds, l.frames, dropFrame_);
}

void TimecodeBuddyController::udpSocketReceivedPacket(const std::vector<std::uint8_t>& bytes,
                                                      const std::string& sender) {
  const std::optional<TimecodeBuddyStatusPacket> packet = readTimecodeBuddyStatusPacket(bytes.data(), bytes.size());
  if (!packet) return;

  // Only a valid packet names the device.
  if (ipAddress_.empty()) {
    platform::writeToLogf("TCBuddy detected at address: {}", sender);
  } else if (sender != ipAddress_) {
    platform::writeToLogf("TCBuddy address changed from {} to {}", ipAddress_, sender);
  }
  // The latest valid sender replaces any configured address, and it is where sendCommandToBuddy
  // connects.
  ipAddress_ = sender;

  remoteFrames_ = packet->frames;
  remoteSeconds_ = packet->seconds;
  remoteMinutes_ = packet->minutes;
  remoteHours_ = packet->hours;

  const int mode = packet->mode;
  // A new mode or run state restarts synchronization. initialSync_ becomes 1 after this packet, so
  // the next packet sets startTime_ outright.
  if (mode != frameRateMode_) {
    setFrameRateMode(mode);
    initialSync_ = 0;
  }
  const bool stopFlag = packet->stopped;
  if (stopFlag != stopped_) initialSync_ = 0;
  stopped_ = stopFlag;

  // The origin this packet implies: when the label hh:mm:ss:00 began. Drop-frame labels are
  // placed by their frame number in the standard drop-frame numbering.
  const double t = now();
  // Whole seconds only; the packet's frames are ignored, so the origin is where frame 00 of this
  // label began.
  const double S = 3600.0 * remoteHours_ + 60.0 * remoteMinutes_ + remoteSeconds_;
  if (mode == 4 || mode == 6) {
    const TimeCodeTime whole{static_cast<std::uint8_t>(remoteHours_), static_cast<std::uint8_t>(remoteMinutes_),
                             static_cast<std::uint8_t>(remoteSeconds_), 0};
    // Frame number of hh:mm:ss:00 in drop-frame numbering, divided by the rate clockLabel counts
    // at in this mode, so that clockLabel would show this label at t before lead and corrections.
    // For example, 00:10:00:00 is frame 17982, which is 599.4 s at 30 or 600 s at 29.97.
    const double frameNumber = TimingUtilities::secondsWithTimeCodeTime(whole, 29.97, true) * 29.97;
    calcStartTime_ = t - frameNumber / (mode == 4 ? 30.0 : 29.97);
  } else {
    calcStartTime_ = t - S;
  }

  // initialSync_ is 1 here only after a reset or after the more-than-3 s case below, so this
  // resync happens once per trigger.
  if (initialSync_ == 1) {
    startTime_ = calcStartTime_;
    platform::writeToLog("Resync");
  }
  ++initialSync_;
  endTime_ = t;
  // elapsedTime_ and endTime_ are only recorded here. adjust_ counts forward jumps minus
  // slowdowns.
  elapsedTime_ = t - startTime_;

  // A startTime_ earlier than the origin means the clock shows a later label than the device.
  if (startTime_ - calcStartTime_ < -3.0) {
    // The clock runs more than 3 s ahead of the device: reset it at the next packet.
    initialSync_ = 1;
  } else if (startTime_ > calcStartTime_) {
    // Behind the device: jump forward at once.
    startTime_ = calcStartTime_;
    // Restarting the count at 2 means five more packets, counted 3 through 7, before any slowdown.
    initialSync_ = 2;
    ++adjust_;
  } else if (initialSync_ >= 7) {
    // Five packets in a row ahead of the device: slow down by 8 ms.
    startTime_ += 0.008;
    initialSync_ = 2;
    --adjust_;
  }
}

void TimecodeBuddyController::timerAction() {
  // Each tick also refreshes last_, so readings after stop() show the latest tick's label.
  last_ = clockLabel();
  if (delegate_) delegate_->updateTimeCodeString(currentTimeCodeString());
}

TimecodeBuddyController::Label TimecodeBuddyController::clockLabel() const {
  // kLead shifts the label ahead. elapsedTime_ keeps the corrected value before clamping, and a
  // negative elapsed time shows 00:00:00:00.
  double e = now() - startTime_ + kLead;
  applyCorrections(frameRateMode_, e, fineTune_ + deviceOffset_);
  elapsedTime_ = e;
  if (e < 0) e = 0;

  Counted label{};
  switch (frameRateMode_) {
    // Modes 1 and 3 report 23.98 and 29.97 but label frames counted at a whole 24 and 30 per
    // second.
    case 1: label = countedLabel(static_cast<long long>(24.0 * e), 24); break;
    case 3: label = countedLabel(static_cast<long long>(30.0 * e), 30); break;
    case 4:
    case 6: {
      // Frames counted at 30 (mode 4) or 29.97 (mode 6) per second, labelled by the standard
      // drop-frame numbering.
      const double frames = std::trunc((frameRateMode_ == 4 ? 30.0 : 29.97) * e);
      // The frame count is converted back to seconds at 29.97 so that dropFrameLabel recovers the
      // same frame number and names it.
      const tcmath::DropLabel l = tcmath::dropFrameLabel(frames / 29.97, 29.97, true);
      label = {l.hours, l.minutes, l.seconds, l.frames};
      break;
    }
    default: {
      // Modes 0, 2, 5 and unknown modes count whole seconds and take frames from the fraction. For
      // example, e = 3725.5 at 25 gives 01:02:05:12.
      const double rate = frameRateMode_ == 2 ? 24.0 : frameRateMode_ == 5 ? 30.0 : 25.0;
      const double whole = std::trunc(e);
      const long long s = static_cast<long long>(whole);
      label = {static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
               static_cast<int>((e - whole) * rate)};
      break;
    }
  }
  // While the device reports stopped, the last packet's label is shown exactly as sent, frames
  // included, and the count above is discarded.
  if (stopped_) label = {remoteHours_, remoteMinutes_, remoteSeconds_, remoteFrames_};
  // Only hours wrap, so a count reaching 24 hours shows 00 again.
  return Label{label.hours % 24, label.minutes, label.seconds, label.frames};
}

void TimecodeBuddyController::sendCommandToBuddy(
    const std::string& text, std::function<void(std::optional<std::vector<std::uint8_t>>)> done) {
  // Each command gets a new connection object in tcp_. A TCP port outside 1..65535 is passed as 0.
  tcp_ = std::make_unique<TCPSocketController>();
  tcp_->setIpAddress(ipAddress_);
  tcp_->setPortNumber(tcpPortNumber_ > 0 && tcpPortNumber_ <= 65535 ? static_cast<std::uint16_t>(tcpPortNumber_) : 0);
  TCPSocketController* tcp = tcp_.get();
  tcp->openConnectionWithTimeout(kConnectTimeout, [tcp, text, done = std::move(done)](bool opened) mutable {
    auto finish = [tcp, done](std::optional<std::vector<std::uint8_t>> reply) {
      tcp->closeConnection();
      if (done) done(std::move(reply));
    };
    // A failed connect or a failed send reports nothing to done. Otherwise sendString's callback
    // delivers the reply or nothing, and either path closes the connection first.
    if (!opened || !tcp->sendString(text, kReplyTimeout, finish)) finish(std::nullopt);
  });
}

void TimecodeBuddyController::getFrameRate(std::function<void(std::optional<int>)> done) {
  sendCommandToBuddy("F?\n\r", [this, done = std::move(done)](std::optional<std::vector<std::uint8_t>> reply) {
    std::optional<int> mode;
    if (reply) {
      // The reply as text without its control characters, split at "=".
      std::string text;
      for (std::uint8_t c : *reply)
        if (c >= 0x20 && c != 0x7F) text.push_back(static_cast<char>(c));
      const auto equals = text.find('=');
      if (equals != std::string::npos) {
        const std::string value = text.substr(equals + 1);
        int v = 0;
        std::size_t i = 0;
        while (i < value.size() && value[i] == ' ') ++i;
        bool any = false;
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && v < 1000; ++i, any = true)
          v = v * 10 + (value[i] - '0');
        if (any) mode = v;
      }
    }
    // Only the reported rate and flag change. frameRateMode_, and with it clockLabel's counting,
    // stays as the packets set it.
    if (mode) {
      const RateMode r = reportedRate(*mode);
      framesPerSecond_ = r.rate;
      dropFrame_ = r.drop;
    }
    if (done) done(mode);
  });
}
