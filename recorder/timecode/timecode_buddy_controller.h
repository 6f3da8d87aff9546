#pragma once
// Time code from a Timecode Buddy device on the local network. The device broadcasts 16-byte
// status datagrams; the controller listens for them on a UDP port and runs a clock of its own,
// ticking 120 times a second on the main thread, that follows the packets and fills the time
// between them. The capture engine polls the clock's label, rate and drop-frame flag per frame.
//
// A datagram that is not a valid status packet (timecode_buddy_status_packet.h) is ignored and
// names no sender. The clock never runs behind the device: it jumps forward to it at once, slows
// by 8 ms every fifth packet while it runs ahead, and is reset outright at the next packet after a
// change of mode or run state, or when it runs more than 3 s ahead. Every time is taken from the
// monotonic scale of the clock the controller is given.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"
#include "recorder/timecode/tcp_socket_controller.h"
#include "recorder/timecode/timecode_buddy_status_packet.h"
#include "recorder/timecode/timing_utilities.h"
#include "recorder/timecode/udp_socket_controller.h"

namespace platform {
class Timer;
}

class TimecodeBuddyControllerDelegate {
 public:
  virtual ~TimecodeBuddyControllerDelegate() = default;
  // The clock's label as text, on every tick.
  virtual void updateTimeCodeString(const std::string& /*text*/) {}
};

class TimecodeBuddyController : public UDPSocketControllerDelegate {
 public:
  // The clock shows the label this far ahead of the packets' origin.
  static constexpr double kLead = 0.395;
  static constexpr double kTickInterval = 1.0 / 120.0;

    // The controller's clock counts on clock's monotonic scale.
  explicit TimecodeBuddyController(std::shared_ptr<platform::Clock> clock = platform::systemClock());
  ~TimecodeBuddyController() override;
  TimecodeBuddyController(const TimecodeBuddyController&) = delete;
  TimecodeBuddyController& operator=(const TimecodeBuddyController&) = delete;

  void setUdpPortNumber(std::int32_t port) { udpPortNumber_ = port; }
  std::int32_t udpPortNumber() const { return udpPortNumber_; }
  void setTcpPortNumber(std::int32_t port) { tcpPortNumber_ = port; }
  std::int32_t tcpPortNumber() const { return tcpPortNumber_; }
  void setIpAddress(const std::string& address) { ipAddress_ = address; }
  const std::string& ipAddress() const { return ipAddress_; }
  void setDelegate(TimecodeBuddyControllerDelegate* delegate);

  // Binds the UDP port and starts the clock. False for port 0 or outside 1..65535, and when the
  // port cannot be bound (nothing then runs). The clock ticks 120 times a second while a delegate
  // wants its text; without one it is read when asked, at the moment of the reading, so an idle
  // device costs nothing.
  bool start();
  void stop();
  bool isRunning() const { return static_cast<bool>(udpSocketController_); }

  // Readings (main thread): the clock's label now while running, else the last one.
  TimeCodeSeconds currentTimeCodeSeconds() const;
  double framesPerSecond() const { return static_cast<double>(framesPerSecond_); }
  bool dropFrame() const { return dropFrame_; }
  int hours() const { return label().hours; }
  int minutes() const { return label().minutes; }
  int seconds() const { return label().seconds; }
  int frames() const { return label().frames; }
  int frameRateMode() const { return frameRateMode_; }
  bool stopped() const { return stopped_; }
  std::string currentTimeCodeString() const;

  // The reported rate and flag of a mode (29.97 with the drop flag for modes 4 and 6).
  void setFrameRateMode(int mode);

  // Asks the device for its rate mode over TCP ("F?\n\r", answered "...=<mode>") and sets the
  // reported rate and flag from the answer. Nothing waits: `done` (may be empty) gets the mode,
  // or nothing when the device did not answer within the time-outs.
  void getFrameRate(std::function<void(std::optional<int> mode)> done = {});
  // Sends the text to the device's TCP port (10 s to connect, 1.0 s for the reply) and hands the
  // reply, or nothing, to `done` on the main thread.
  void sendCommandToBuddy(const std::string& text, std::function<void(std::optional<std::vector<std::uint8_t>>)> done);

  // One tick of the clock (the timer calls it; tests may too).
  void timerAction();
  // A datagram from the socket.
  void udpSocketReceivedPacket(const std::vector<std::uint8_t>& bytes, const std::string& sender) override;

 private:
  struct Label {
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
  };
  double now() const;
  // The clock's label at this moment.
  Label clockLabel() const;
  Label label() const;
  void startTicking();

  std::shared_ptr<platform::Clock> clock_;
  std::unique_ptr<UDPSocketController> udpSocketController_;
  std::unique_ptr<platform::Timer> timer_;
  std::unique_ptr<TCPSocketController> tcp_;
  TimecodeBuddyControllerDelegate* delegate_ = nullptr;
  std::string ipAddress_;
  std::int32_t tcpPortNumber_ = 0;
  std::int32_t udpPortNumber_ = 0;
  int frameRateMode_ = -1;
  float framesPerSecond_ = 25.0f;
  bool dropFrame_ = false;
  bool stopped_ = false;
  int remoteHours_ = 0, remoteMinutes_ = 0, remoteSeconds_ = 0, remoteFrames_ = 0;
  Label last_;  // the label of the last tick or reading
  int initialSync_ = 0;
  int adjust_ = 0;
  int fineTune_ = 0, deviceOffset_ = 0;
  double startTime_ = 0;
  double calcStartTime_ = 0;
  double endTime_ = 0;
  mutable double elapsedTime_ = 0;
};
