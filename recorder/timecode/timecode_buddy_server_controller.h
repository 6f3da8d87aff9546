#pragma once
// Client of a local time-code server: another program on the session D-Bus under the name
// "timecodeBuddyServer.distributedObjects" that tells its current time code, frame rate and
// drop-frame flag (interface in the README). A worker thread asks the server for all three
// about twice per frame and keeps the answers as a snapshot; the per-frame readings of the
// capture engine return the snapshot at once, so a slow or hung server never holds the main
// thread. Each call has a 10 s time-out; a failed call, and a snapshot older than 10 s, read as
// not connected: 00:00:00:00, 25.0 frames per second, no drop frame.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/foundation/clock.h"
#include "recorder/timecode/timing_utilities.h"

class TimecodeBuddyServerController {
 public:
  static constexpr const char* kServiceName = "timecodeBuddyServer.distributedObjects";
  static constexpr const char* kObjectPath = "/";
  static constexpr const char* kInterface = "timecodeBuddyServer.TimecodeBuddyServerProtocol";
  static constexpr std::chrono::seconds kCallTimeout{10};
  static constexpr std::chrono::seconds kSnapshotLimit{10};

  // The worker's pauses, the call deadline and the snapshot's age follow clock; the bus's own
  // call time-out runs in real time.
  explicit TimecodeBuddyServerController(std::shared_ptr<platform::Clock> clock = platform::systemClock());
  ~TimecodeBuddyServerController();
  TimecodeBuddyServerController(const TimecodeBuddyServerController&) = delete;
  TimecodeBuddyServerController& operator=(const TimecodeBuddyServerController&) = delete;

  // True when the server's name is on the session bus; the worker then starts (a running one is
  // replaced). False otherwise, and a running worker is left as it is.
  bool start();
  // Ends the worker without waiting for a call in progress to be answered.
  void stop();
  bool isConnected() const;

  // The snapshot's readings.
  double framesPerSecond() const;
  bool dropFrame() const;
  TimeCodeSeconds currentTimeCodeSeconds() const;
  TimeCodeTime currentTimeCode() const;

 private:
  struct Snapshot {
    bool connected = false;
    TimeCodeTime label{};
    double framesPerSecond = 25.0;
    bool dropFrame = false;
    platform::Clock::TimePoint taken{};
  };
  struct Worker;
  Snapshot snapshot() const;

  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
};
