#pragma once
// The scheduler: a 20 ms tick, in every run-loop mode, that starts a scheduled recording within
// the first 10 s after its start and plans its stop at its end.
//
// Times are instants (eventOccurrence, the overlap rule's own): an event starts at the instant at
// which the local clock (of the scheduler's time zone) shows its start time on the event's day and
// records for its duration in real seconds, whatever the clock does meanwhile. A start time that
// the clock skips (the hour lost when summer time begins) starts at the first instant after it,
// with a log line that says so; a start time that the clock shows twice (the hour repeated when
// it ends) starts once, at the first of the two.
//
// The planned stop and the planned reset run only while no modal alert or panel is up (the
// ModalGate), as delayed performs in the default mode would; they are due at instants of the
// scheduler's clock, so tests drive everything with a clock of their own.
//
// Main thread only.
#include "recorder/automation/scheduling/scheduled_events.h"
#include "recorder/automation/values/event_overlap.h"
#include "platform/foundation/clock.h"

#include <QTimeZone>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Timer;
}

namespace automation {

// The recorder as the scheduler drives it. The main controller implements it.
class CScheduler_Delegate {
 public:
  virtual ~CScheduler_Delegate() = default;
  // True while a recording runs: a scheduled start then waits. After the record road, whether it
  // started.
  virtual bool isRecording() const = 0;
  // The automatic-naming flag, as the scripting property sets it (name field and check box follow).
  virtual void setAutoNameFile(bool on) = 0;
  virtual void setRecordingName(const std::string& name) = 0;
  // The recording settings' destinations.
  virtual void setDestinations(const std::vector<capture::RecordingDestination>& destinations) = 0;
  // Looping in the recording settings.
  virtual void setLooping(bool on) = 0;
  // The planned length of the next recording, in seconds.
  virtual void setMovieDuration(double seconds) = 0;
  // True while a recording is still being finished: a scheduled start waits for the next ticks
  // without running the record road.
  virtual bool isStopping() const { return false; }
  // Runs the record road; it refused when nothing is recording afterwards.
  virtual void recordButtonPushed() = 0;
  // Runs the stop road (which calls cancelCurrentEvent).
  virtual void stopButtonPushed() = 0;
  // The running recording's planned length becomes seconds from its start.
  virtual void updateRecordingDuration(double /*seconds*/) {}
};

// The scheduler's clock: the system clock whose wall time carries the offset in the environment
// variable LUMAPHORE_CLOCK_OFFSET (a decimal number of seconds, C locale; may be negative), so
// that a test can run a recorder as if it were another day and hour.
std::shared_ptr<platform::Clock> schedulerSystemClock();

class CScheduler {
 public:
  // The tick interval and the window in which an event is started.
  static constexpr double kTickInterval = 0.02;
  static constexpr double kStartWindow = 10.0;
  // After the record road refused an event, the ticks try it again this often, not at every tick:
  // each refusal may show an alert and restarts the preview.
  static constexpr double kRetryInterval = 1.0;
  // How long after launch the recorder starts the scheduler: 30 s, or the environment variable
  // LUMAPHORE_SCHEDULER_START_DELAY (seconds, C locale) when it holds a number from 0 to 3600.
  static double launchDelay();

  // clock null: schedulerSystemClock(). The scheduler reads the clock's wall time.
  explicit CScheduler(ScheduledEvents& events, CScheduler_Delegate* delegate = nullptr,
                      std::shared_ptr<platform::Clock> clock = {});
  ~CScheduler();
  CScheduler(const CScheduler&) = delete;
  CScheduler& operator=(const CScheduler&) = delete;

  void setDelegate(CScheduler_Delegate* delegate) { delegate_ = delegate; }
  // The zone whose local clock gives the times of day (the system's by default).
  void setTimeZone(const QTimeZone& zone) { zone_ = zone; }
  const QTimeZone& timeZone() const { return zone_; }

  // Starts the repeating tick (every mode); stop() ends it.
  void start();
  void stop();
  bool isRunning() const { return running_; }
  // Starts the scheduler once delay seconds have passed (a delayed perform); cancelled by
  // stop() or by the scheduler's end.
  void startAfterDelay(double delaySeconds);

  // The event whose recording the scheduler started and whose stop is planned, if any.
  std::optional<CRecordingEvent> currentEvent() const { return current_ ? std::optional(current_->event) : std::nullopt; }

  // One tick: runs a due planned stop or reset (when the gate is lowered), then starts the first
  // event, in list order, whose start is within the last 10 s.
  void schedulerTimer();
  // Starts the event now, to end at its end instant of today's (or, after midnight, yesterday's)
  // occurrence. False when the recorder is recording or the record road refused.
  bool performEventNow(const CRecordingEvent& event);
  // Clears the event's already-scheduled flag and the current event.
  void resetAlreadyScheduled(const std::string& uuid);
  // Called by the stop road on every stop.
  void cancelCurrentEvent();
  // Re-plans the stop (and the running recording's length) after the current event was edited.
  void updateCurrentEvent();

  // Whether both dates fall on the same calendar day of the scheduler's zone; none never matches.
  bool isDateEqualToDate(const std::optional<platform::PlistDate>& a, const std::optional<platform::PlistDate>& b) const;

  // The instant (ms since 1970) at which the zone's clock shows secondsOfDay on day (which may
  // run past 86400 into the next days): the earliest such instant, or the first instant after a
  // time the clock skips.
  static std::int64_t instantOf(const QDate& day, double secondsOfDay, const QTimeZone& zone);

  // Planned actions, for tests and diagnostics: the due instant, if planned.
  std::optional<std::int64_t> plannedStopAt() const { return plannedStop_; }
  std::optional<std::int64_t> plannedResetAt(const std::string& uuid) const;

 private:
  using Occurrence = EventOccurrence;
  struct Current {
    CRecordingEvent event;
    QDate day;  // the day whose occurrence runs
    std::int64_t recordingStart = 0;
  };
  struct PlannedReset {
    std::int64_t due = 0;
    std::string uuid;
  };

  std::optional<Occurrence> occurrenceOn(const CRecordingEvent& event, const QDate& day) const;
  bool startOccurrence(const CRecordingEvent& event, const QDate& day, const Occurrence& occurrence, std::int64_t now);
  // Plans the stop and the reset of the current event for a recording that ends at end.
  double plan(std::int64_t now, std::int64_t end);
  void forgetPlannedReset(const std::string& uuid);
  void runDueActions(std::int64_t now);

  ScheduledEvents& events_;
  CScheduler_Delegate* delegate_;
  std::shared_ptr<platform::Clock> clock_;
  QTimeZone zone_;
  std::unique_ptr<platform::Timer> timer_;
  bool running_ = false;
  std::optional<Current> current_;
  std::optional<std::int64_t> plannedStop_;
  std::vector<PlannedReset> plannedResets_;
  // The start instant each event was last started for, so that one occurrence starts once; and
  // the occurrence whose refused start was last logged, so a retry is logged once.
  std::vector<std::pair<std::string, std::int64_t>> lastFired_;
  struct Refusal {
    std::string uuid;
    std::int64_t start = 0;  // the occurrence
    std::int64_t at = 0;     // the last refused attempt
  };
  std::optional<Refusal> lastRefusal_;
};

}  // namespace automation
