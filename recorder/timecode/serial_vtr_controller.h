#pragma once
// Runs one tape deck over the 9-pin link. A worker thread does all serial input and output: on
// every turn it checks that the deck answers, keeps the deck's state and time code up to date
// and runs at most one queued command. Other threads queue commands, read the last state and
// time code, and get two notices on the main thread: the drop-frame flag changed, and a cue
// ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"
#include "recorder/timecode/deck_status.h"
#include "recorder/timecode/serial_vtr_command.h"
#include "recorder/timecode/timing_utilities.h"

class CSerialVTR;

class SerialVTRController_Delegate {
 public:
  virtual ~SerialVTRController_Delegate() = default;
  // The drop-frame flag of the deck's time code changed (main thread).
  virtual void dropFrameChangedTo(bool /*dropFrame*/) {}
};

class SerialVTRController {
 public:
  // Called on the main thread when a cue ends: true when the deck stopped less than a second
  // from the target.
  using CueDidEnd = std::function<void(bool reached)>;

  // A cue fails when the deck leaves its status questions unanswered this long, or when it is
  // still cueing after the longer limit (more than a whole tape's shuttle takes), so that a deck
  // that answers time code but not status cannot hold the queue for ever.
  static constexpr std::chrono::seconds kCueUnansweredLimit{3};
  static constexpr std::chrono::seconds kCueLimit{300};
  // A deck that answered is declared gone only when it has left this many questions in a row
  // unanswered over at least this long (or its line hung up): on a loaded machine a reply can miss
  // its time-out now and then while the deck goes on answering.
  static constexpr int kUnansweredQuestionsLimit = 4;
  static constexpr std::chrono::seconds kSilenceLimit{2};

  // The delegate is not owned; the owner outlives the controller or clears it with setDelegate.
  // The worker's pauses, silence limits and time stamps follow clock; the link's reply time-outs
  // are the line's own, in real time.
  explicit SerialVTRController(SerialVTRController_Delegate* delegate,
                               std::shared_ptr<platform::Clock> clock = platform::systemClock());
  ~SerialVTRController();
  SerialVTRController(const SerialVTRController&) = delete;
  SerialVTRController& operator=(const SerialVTRController&) = delete;

  void setDelegate(SerialVTRController_Delegate* delegate);

  // Opens the named port and starts the worker. A port that cannot be opened is not reported
  // here: the worker then finds the deck not connected. An empty name does nothing. Refused
  // (false) while a worker runs that has not been asked to stop; a worker that is stopping is
  // waited for first.
  bool startRunningWithSerialPortName(const std::string& name);
  // Asks the worker to end after its current turn and returns at once; the port closes when
  // the worker ends.
  void stopRunning();
  // Waits for a stopping worker to end.
  void waitUntilStopped();
  bool isRunning() const { return _isRunning.load(); }
  bool isConnected() const { return _isConnected.load(); }

  // Readings, from any thread.
  TimeCodeSeconds currentTimeCode() const;
  // The deck's last time code with the moment it was read (the clock's monotonic nanoseconds): a reading that waited before anyone looked at it still tells where the tape was when.
  struct TimeCodeReading {
    TimeCodeSeconds seconds = 0.0;
    std::int64_t readNs = 0;
  };
  TimeCodeReading currentTimeCodeReading() const;
  double framesPerSecond() const { return _framesPerSecond.load(); }
  // True once a deck has told its device type (and so its standard) and a time code (and so its
  // drop-frame flag): until then framesPerSecond() and dropFrame() are guesses.
  bool rateKnown() const { return _rateKnown.load(); }
  bool dropFrame() const { return _dropFrame.load(); }
  std::string vtrStatus() const { return deckStatusText(_status.load()); }
  std::int32_t serialVTRStatus() const { return _status.load(); }
  std::chrono::system_clock::time_point lastTimeCodeChangeTimeStamp() const;
  bool updatesAllowed() const { return _updatesAllowed.load(); }
  bool useVITC() const { return _isUsingVITC.load(); }
  std::int16_t deviceType() const { return _deviceType.load(); }
  std::int32_t deviceStandard() const { return _deviceStandard.load(); }

  // Settings.
  void setUseVITC(bool useVITC) { _isUsingVITC.store(useVITC); }
  // While updates are disabled the worker stops polling the status and running queued
  // commands, but keeps reading the time code.
  void disableUpdates() { _updatesAllowed.store(false); }
  void enableUpdates() { _updatesAllowed.store(true); }

  // Commands: each is queued and the call returns at once.
  void vtrPlay();
  void vtrStop();
  void vtrRewind();
  void vtrFastForward();
  void vtrEject();
  void vtrStandByOff();
  void vtrStepForward();
  void vtrStepReverse();
  // A shuttle request replaces every shuttle request still queued, in either direction, so a
  // slider drag never builds a backlog.
  void vtrShuttleForward(double speed);
  void vtrShuttleReverse(double speed);
  // Cues to a time code. The completion is called only while `sender` is alive; an empty
  // completion asks for none. Replaces the stored completion of an earlier cue.
  void vtrCueAtPosition(TimeCodeSeconds position, std::weak_ptr<void> sender, CueDidEnd didEnd);
  // On its next turn the worker sends stop and standby off, forgets a cue in progress (without
  // its completion) and empties the queue.
  void vtrAbortAllCommands() { _mustAbortAllCommands.store(true); }

  // The commands still queued, oldest first.
  std::vector<std::shared_ptr<SerialVTRCommand>> queuedCommands() const;

 private:
  struct Shared;  // what the main-thread notices may still reach after the controller is gone

  void enqueue(std::int32_t code, std::optional<double> argument, bool replaceShuttles = false);
  void vtrThread(std::unique_ptr<CSerialVTR> link);
  bool pause(std::chrono::milliseconds duration);  // false when asked to stop
  // Reads the transport status; a status the deck did not wholly answer leaves the last one.
  void updateStatus(CSerialVTR& link);
  bool updateTimeCode(CSerialVTR& link);  // true when the deck told its time code
  void runOneCommand(CSerialVTR& link);
  void finishCue(bool reached);

  std::atomic<bool> _mustStop{false};
  std::atomic<bool> _isConnected{false};
  std::atomic<bool> _isRunning{false};
  std::atomic<bool> _mustAbortAllCommands{false};
  std::atomic<bool> _isUsingVITC{false};
  mutable std::mutex _timeCodeLock;
  TimeCodeSeconds _currentTimeCode = 0.0;  // under _timeCodeLock
  std::int64_t _currentTimeCodeReadNs = 0;  // under _timeCodeLock
  TimeCodeSeconds _previousTimeCode = -1.0;  // worker only
  mutable std::mutex _commandsArrayLock;
  std::deque<std::shared_ptr<SerialVTRCommand>> _commandsToProcess;  // under _commandsArrayLock
  std::weak_ptr<void> _cueSender;  // under _commandsArrayLock
  CueDidEnd _cueDidEnd;            // under _commandsArrayLock
  std::shared_ptr<SerialVTRCommand> _currentCommand;  // worker only
  platform::Clock::TimePoint _cueStarted;     // worker only
  platform::Clock::TimePoint _cueLastAnswer;  // worker only
  platform::Clock::TimePoint _lastAnswer;     // worker only: the deck's last identity reply
  int _unansweredQuestions = 0;                          // worker only: identity questions unanswered since
  std::atomic<double> _framesPerSecond{25.0};
  std::atomic<bool> _rateKnown{false};
  std::atomic<bool> _dropFrame{false};
  std::atomic<std::int16_t> _deviceType{0};
  std::atomic<std::int32_t> _deviceStandard{0};
  std::atomic<std::int32_t> _status{kDeckNotConnected};
  std::atomic<bool> _updatesAllowed{true};
  std::atomic<std::int64_t> _lastTimeCodeChange;  // wall time, nanoseconds since the epoch

  std::shared_ptr<platform::Clock> _clock;
  std::shared_ptr<Shared> _shared;
  std::mutex _sleepLock;
  std::condition_variable _sleepWake;
  std::thread _worker;
};
