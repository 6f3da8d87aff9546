/*
 * Drives one tape deck from a worker thread that alone owns the serial link, while any thread
 * queues commands under _commandsArrayLock and reads atomics or the time code under _timeCodeLock.
 * On each turn vtrThread asks the deck's identity to decide whether it is connected. It then
 * handles an abort, follows a running cue, or polls the status and runs one queued command, and
 * finally reads the time code. Main-thread notices reach the controller only through the Shared
 * block, which the destructor empties before it stops and joins the worker.
 */
#include "recorder/timecode/serial_vtr_controller.h"

#include <cmath>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/thread_priority.h"
#include "recorder/timecode/serial_vtr.h"

using namespace std::chrono_literals;

namespace {

// Wall-clock nanoseconds since the epoch, kept as a plain integer so it fits the atomic
// _lastTimeCodeChange; lastTimeCodeChangeTimeStamp turns it back into a time point.
std::int64_t wallStamp(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch()).count();
}

}  // namespace

// Reached by the notices queued for the main thread; cleared when the controller goes away, so
// a notice that runs later finds nobody and does nothing.
struct SerialVTRController::Shared {
  // Atomic because a main-thread notice loads these while the destructor or setDelegate may store
  // on another thread.
  std::atomic<SerialVTRController*> owner{nullptr};
  std::atomic<SerialVTRController_Delegate*> delegate{nullptr};
};

// Reading *clock for _lastTimeCodeChange works because that member is declared before _clock, so
// the parameter has not yet been moved from.
SerialVTRController::SerialVTRController(SerialVTRController_Delegate* delegate, std::shared_ptr<platform::Clock> clock)
    : _lastTimeCodeChange(wallStamp(*clock)), _clock(std::move(clock)), _shared(std::make_shared<Shared>()) {
  _shared->owner.store(this);
  _shared->delegate.store(delegate);
}

SerialVTRController::~SerialVTRController() {
  // Emptied first, so a drop-frame notice already queued for the main thread does nothing even if
  // it runs while the worker is still ending.
  _shared->owner.store(nullptr);
  _shared->delegate.store(nullptr);
  // Stop, then join: the worker uses this object's members and must end before they are destroyed.
  stopRunning();
  waitUntilStopped();
}

void SerialVTRController::setDelegate(SerialVTRController_Delegate* delegate) { _shared->delegate.store(delegate); }

bool SerialVTRController::startRunningWithSerialPortName(const std::string& name) {
  if (name.empty()) return false;
  // A running worker that has not been asked to stop keeps the port; one that is stopping is
  // joined next.
  if (_isRunning.load() && !_mustStop.load()) return false;
  // Joining also matters for a worker that has already ended: assigning a new thread to a
  // still-joinable _worker would call std::terminate.
  waitUntilStopped();
  auto link = std::make_unique<CSerialVTR>();
  link->openSerialPort(name);  // a failure shows as a deck that is not connected
  // Both flags are set before the thread starts, so its first check of _mustStop does not end it
  // and isRunning() is already true when this returns.
  _mustStop.store(false);
  _isRunning.store(true);
  // The link moves into the worker, so every serial exchange happens on that one thread.
  _worker = std::thread([this, l = std::move(link)]() mutable { vtrThread(std::move(l)); });
  return true;
}

void SerialVTRController::stopRunning() {
  {
    // The flag is stored under the same lock pause waits on, so a worker between testing the
    // predicate and blocking cannot miss the wake-up.
    std::lock_guard lock(_sleepLock);
    _mustStop.store(true);
  }
  _sleepWake.notify_all();
}

void SerialVTRController::waitUntilStopped() {
  // Not joinable when no worker was started or it was already joined, so repeated calls return at
  // once.
  if (_worker.joinable()) _worker.join();
}

TimeCodeSeconds SerialVTRController::currentTimeCode() const {
  std::lock_guard lock(_timeCodeLock);
  return _currentTimeCode;
}

SerialVTRController::TimeCodeReading SerialVTRController::currentTimeCodeReading() const {
  std::lock_guard lock(_timeCodeLock);
  // Both values come from one locked read, so the time stamp always belongs to that time code.
  return {_currentTimeCode, _currentTimeCodeReadNs};
}

std::chrono::system_clock::time_point SerialVTRController::lastTimeCodeChangeTimeStamp() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(_lastTimeCodeChange.load())));
}

// ----------------------------------------------------------------------------------------------
// The queue

void SerialVTRController::enqueue(std::int32_t code, std::optional<double> argument, bool replaceShuttles) {
  auto command = std::make_shared<SerialVTRCommand>(code, argument);
  std::lock_guard lock(_commandsArrayLock);
  // Only queued shuttles are removed; one the worker has already taken keeps running. Example:
  // [Play, ShuttleForward 0.5, ShuttleReverse 1] plus ShuttleForward 2 gives [Play, ShuttleForward
  // 2].
  if (replaceShuttles) {
    std::erase_if(_commandsToProcess, [](const auto& queued) {
      return queued->commandCode() == kDeckCommandShuttleForward || queued->commandCode() == kDeckCommandShuttleReverse;
    });
  }
  _commandsToProcess.push_back(std::move(command));
}

void SerialVTRController::vtrPlay() { enqueue(kDeckCommandPlay, std::nullopt); }
void SerialVTRController::vtrStop() { enqueue(kDeckCommandStop, std::nullopt); }
void SerialVTRController::vtrRewind() { enqueue(kDeckCommandRewind, std::nullopt); }
void SerialVTRController::vtrFastForward() { enqueue(kDeckCommandFastForward, std::nullopt); }
void SerialVTRController::vtrEject() { enqueue(kDeckCommandEject, std::nullopt); }
void SerialVTRController::vtrStandByOff() { enqueue(kDeckCommandStandByOff, std::nullopt); }
void SerialVTRController::vtrStepForward() { enqueue(kDeckCommandStepForward, std::nullopt); }
void SerialVTRController::vtrStepReverse() { enqueue(kDeckCommandStepReverse, std::nullopt); }
void SerialVTRController::vtrShuttleForward(double speed) { enqueue(kDeckCommandShuttleForward, speed, true); }
void SerialVTRController::vtrShuttleReverse(double speed) { enqueue(kDeckCommandShuttleReverse, speed, true); }

void SerialVTRController::vtrCueAtPosition(TimeCodeSeconds position, std::weak_ptr<void> sender, CueDidEnd didEnd) {
  auto command = std::make_shared<SerialVTRCommand>(kDeckCommandCue, position);
  std::lock_guard lock(_commandsArrayLock);
  // The completion is held under the queue's lock. A later cue overwrites it even while an earlier
  // cue is still queued or running, and finishCue reads whichever completion is stored when a cue
  // ends.
  _cueSender = std::move(sender);
  _cueDidEnd = std::move(didEnd);
  _commandsToProcess.push_back(std::move(command));
}

std::vector<std::shared_ptr<SerialVTRCommand>> SerialVTRController::queuedCommands() const {
  std::lock_guard lock(_commandsArrayLock);
  // The pointers are copied, so the caller holds the same command objects whose status the worker
  // later sets.
  return {_commandsToProcess.begin(), _commandsToProcess.end()};
}

// ----------------------------------------------------------------------------------------------
// The worker

bool SerialVTRController::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(_sleepLock);
  // The wait ends early once _mustStop is true; pause then reports false.
  return !_clock->waitFor(lock, _sleepWake, duration, [this] { return _mustStop.load(); });
}

void SerialVTRController::vtrThread(std::unique_ptr<CSerialVTR> link) {
  // The deck's questions and the out point's time code must not wait behind the encoders.
  platform::raiseCallingThreadPriority();
  // Stays true for the rest of this worker's run after the first identity answer, which is what
  // lets _rateKnown be set.
  bool standardTold = false;
  for (;;) {
    if (_mustStop.load()) break;

    std::int16_t deviceType = 0;
    std::int32_t standard = 0;
    // The identity question is asked on every turn, and its answer alone decides whether the deck
    // is connected.
    const bool answered = link->VTRInfo(deviceType, standard);
    const auto now = _clock->now();
    if (answered) {
      _deviceType.store(deviceType);
      _deviceStandard.store(standard);
      standardTold = true;
      _lastAnswer = now;
      _unansweredQuestions = 0;
    } else {
      ++_unansweredQuestions;
    }
    // A line that hung up has no deck at its end.
    const bool connected = answered || (_isConnected.load() && !link->lineHungUp() &&
                                        (_unansweredQuestions < kUnansweredQuestionsLimit || now - _lastAnswer < kSilenceLimit));
    // Logged only when the state changes from connected to gone, not on every silent turn.
    if (!connected && _isConnected.load())
      platform::writeProblemToLogf("The deck stopped answering: {} questions unanswered in {:.1f} s", _unansweredQuestions,
                                   std::chrono::duration<double>(now - _lastAnswer).count());
    _isConnected.store(connected);
    // A standard of 1 gives 25 frames per second and any other value gives 30, including 0 before
    // the deck has told its standard.
    _framesPerSecond.store(_deviceStandard.load() == 1 ? 25.0 : 30.0);
    // A deck still taken to be there but silent just now: ask again before anything else.
    if (connected && !answered && !_mustAbortAllCommands.load()) {
      if (!pause(20ms)) break;
      continue;
    }

    // Reached even when the deck is not connected. A cue in progress is dropped here without
    // calling its completion. Commands queued between the clear and the reset of the flag stay
    // queued.
    if (_mustAbortAllCommands.load()) {
      link->VTRStop();
      link->VTRStandByOff();
      _currentCommand.reset();
      {
        std::lock_guard lock(_commandsArrayLock);
        _commandsToProcess.clear();
      }
      _mustAbortAllCommands.store(false);
      updateStatus(*link);
      updateTimeCode(*link);
      continue;
    }

    if (!connected) {
      // An absent deck is asked once a second; the wait ends early when the worker must stop.
      _status.store(kDeckNotConnected);
      // The result is ignored: the check of _mustStop at the top of the loop ends the worker.
      pause(1000ms);
      continue;
    }

    if (_currentCommand && _currentCommand->commandCode() == kDeckCommandCue) {
      // Polled every 100 ms; when asked to stop, continue returns to the top of the loop, which
      // breaks.
      if (!pause(100ms)) continue;
      bool answered = false;
      bool cueing = link->VTRIsCueing(&answered);
      updateStatus(*link);
      updateTimeCode(*link);
      // A status query that got no answer says nothing about the cue: ask again next turn, until
      // the deck has been silent too long.
      const auto now = _clock->now();
      if (answered) _cueLastAnswer = now;
      // Overdue after 3 s without a status answer or 300 s since the cue began, whichever comes
      // first.
      const bool overdue = now - _cueLastAnswer > kCueUnansweredLimit || now - _cueStarted > kCueLimit;
      if ((answered && !cueing) || overdue) {
        double target = _currentCommand->argument().value_or(0.0);
        // Truncation toward zero counts anything less than a second off in either direction as
        // reached. Example: target 10.0 and time code 10.9 or 9.5 gives 0, while 11.0 gives 1.
        double away = std::trunc(currentTimeCode() - target);
        // An overdue cue always fails, even when the tape happens to stand at the target.
        bool reached = !overdue && away == 0.0;
        if (reached) {
          _currentCommand->setCommandStatus(kDeckCommandDone);
        } else {
          if (overdue) platform::writeToLog("The deck did not finish the cue in time", true);
          platform::writeToLog("Cueing failed", true);
          _currentCommand->setCommandStatus(kDeckCommandFailed);
        }
        _currentCommand.reset();
        finishCue(reached);
      }
      continue;
    }

    // While updates are disabled the status is left as it was and the queue waits, but the time
    // code below is still read.
    if (_updatesAllowed.load()) {
      updateStatus(*link);
      runOneCommand(*link);
    }
    // The rate of the deck's labels is known once it has told its standard and a time code has
    // said whether it counts drop frame.
    if (updateTimeCode(*link) && standardTold) _rateKnown.store(true);
    TimeCodeSeconds current = currentTimeCode();
    // _previousTimeCode starts at -1, so the first reading counts as a change. A failed read
    // leaves the old time code and records no change.
    if (current != _previousTimeCode) {
      _lastTimeCodeChange.store(wallStamp(*_clock));
      _previousTimeCode = current;
    }
  }
  // _isRunning is cleared last, after the port is closed, so a restart that sees it false finds
  // the port free.
  link->closeSerialPort();
  _isConnected.store(false);
  _isRunning.store(false);
}

void SerialVTRController::finishCue(bool reached) {
  // Copied under the lock and called outside it. The stored completion is not cleared, so it stays
  // until a later cue replaces it.
  std::weak_ptr<void> sender;
  CueDidEnd didEnd;
  {
    std::lock_guard lock(_commandsArrayLock);
    sender = _cueSender;
    didEnd = _cueDidEnd;
  }
  if (!didEnd) return;
  platform::performOnMainThread([sender = std::move(sender), didEnd = std::move(didEnd), reached] {
    // Whether the sender is alive is checked on the main thread when the notice runs, not when the
    // cue ended.
    if (sender.lock()) didEnd(reached);
  });
}

void SerialVTRController::updateStatus(CSerialVTR& link) {
  if (!_isConnected.load()) {
    _status.store(kDeckNotConnected);
    return;
  }
  // Each question must be answered: an unanswered one reads as a clear bit, and would make a
  // playing deck look idle.
  bool answered = true;
  // Each question reports through its pointer whether the deck replied; answered stays true only
  // if every question actually asked got a reply.
  const auto ask = [&](bool (CSerialVTR::*question)(bool*)) {
    bool a = false;
    const bool bit = (link.*question)(&a);
    answered = answered && a;
    return bit;
  };
  std::int32_t status;
  // The order sets the precedence, and later questions are asked only when earlier ones miss.
  // Example: a playing deck is asked remote, tape and playing, three questions in all.
  if (!ask(&CSerialVTR::VTRIsInRemoteMode)) status = kDeckNotInRemote;
  else if (!ask(&CSerialVTR::VTRHasTape)) status = kDeckNoTape;
  else if (ask(&CSerialVTR::VTRIsPlaying)) status = kDeckPlaying;
  else if (ask(&CSerialVTR::VTRIsRewinding)) status = kDeckRewinding;
  else if (ask(&CSerialVTR::VTRIsForwarding)) status = kDeckFastForwarding;
  else if (ask(&CSerialVTR::VTRIsCueing)) status = kDeckCueing;
  else if (ask(&CSerialVTR::VTRIsShuttling)) status = kDeckShuttle;
  else if (ask(&CSerialVTR::VTRIsJogging)) status = kDeckJog;
  else status = kDeckIdle;
  if (answered) _status.store(status);
}

bool SerialVTRController::updateTimeCode(CSerialVTR& link) {
  TimeCodeRecord record;
  // Starts from the last known flag, and the call may change it, which the comparison below
  // detects.
  bool drop = _dropFrame.load();
  if (!link.VTRCurrentTimeCode(record, drop, _isUsingVITC.load())) return false;
  if (drop != _dropFrame.load()) {
    _dropFrame.store(drop);
    // The notice carries only a weak pointer and reads owner->dropFrame() when it runs, so it
    // reports the flag at that moment.
    platform::performOnMainThread([weak = std::weak_ptr<Shared>(_shared)] {
      auto shared = weak.lock();
      if (!shared) return;
      SerialVTRController* owner = shared->owner.load();
      SerialVTRController_Delegate* delegate = shared->delegate.load();
      if (owner && delegate) delegate->dropFrameChangedTo(owner->dropFrame());
    });
  }
  // Converted with the frame rate set earlier on this turn.
  TimeCodeSeconds seconds =
      TimingUtilities::secondsWithTimeCodeTime(record.t, _framesPerSecond.load(), _dropFrame.load());
  // Taken after the conversion and stored with the seconds under one lock.
  const std::int64_t readNs = _clock->nowNanoseconds();
  std::lock_guard lock(_timeCodeLock);
  _currentTimeCode = seconds;
  _currentTimeCodeReadNs = readNs;
  return true;
}

void SerialVTRController::runOneCommand(CSerialVTR& link) {
  {
    std::lock_guard lock(_commandsArrayLock);
    if (_commandsToProcess.empty()) return;
    _currentCommand = _commandsToProcess.front();
    _commandsToProcess.pop_front();
  }
  SerialVTRCommand& command = *_currentCommand;
  // Commands without an argument get 0.0, which only the shuttle and cue cases use.
  double argument = command.argument().value_or(0.0);
  bool ok = false;
  switch (command.commandCode()) {
    case kDeckCommandPlay: ok = link.VTRPlay(); break;
    case kDeckCommandStop: ok = link.VTRStop(); break;
    case kDeckCommandRewind: ok = link.VTRRewind(); break;
    case kDeckCommandFastForward: ok = link.VTRForward(); break;
    case kDeckCommandEject: ok = link.VTREject(); break;
    case kDeckCommandStepForward: ok = link.VTRStepForward(); break;
    case kDeckCommandStepReverse: ok = link.VTRStepReverse(); break;
    case kDeckCommandShuttleForward: ok = link.VTRShuttleForward(argument); break;
    case kDeckCommandShuttleReverse: ok = link.VTRShuttleReverse(argument); break;
    // Standby off is sent only after a successful stop, and the command's result reflects the stop
    // alone.
    case kDeckCommandStandByOff:
      ok = link.VTRStop();
      if (ok) link.VTRStandByOff();
      break;
    case kDeckCommandCue: {
      // The cue's own answer is not examined: a refused cue shows as a deck that is not cueing
      // and ends as a failed cue.
      TimeCodeRecord target =
          TimingUtilities::timeCodeRecordWithSeconds(argument, _framesPerSecond.load(), _dropFrame.load());
      link.VTRCue(target.t);
      command.setCommandStatus(kDeckCommandCueInProgress);
      // Both cue timers start here; _cueLastAnswer then moves forward with each answered status
      // poll.
      _cueStarted = _cueLastAnswer = _clock->now();
      return;  // stays the current command; the next turns follow it
    }
    // An unknown code leaves ok false, so it ends as a failed command.
    default: break;
  }
  command.setCommandStatus(ok ? kDeckCommandDone : kDeckCommandFailed);
  _currentCommand.reset();
}
