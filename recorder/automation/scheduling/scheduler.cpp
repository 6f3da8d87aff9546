/*
 * Drives scheduled recordings from a repeating tick: each schedulerTimer call first runs any due
 * planned stop or reset, then scans the shared event list for events whose start time of day is
 * near the tick's lead time and starts the first due occurrence through the delegate.
 * startOccurrence sets up the delegate and runs the record road. When that succeeds, it records
 * the occurrence in lastFired_, marks the listed event as already scheduled, and calls plan, which
 * sets plannedStop_ and a planned reset. Refused starts are remembered in lastRefusal_ and retried
 * at most once per kRetryInterval. The stop road calls cancelCurrentEvent, and edits call
 * updateCurrentEvent, which re-plans from the current event's day.
 */
#include "recorder/automation/scheduling/scheduler.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"

#include <QDateTime>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace automation {
namespace {

constexpr double kSecondsPerDay = 86400.0;
// The tick looks this far ahead, so that a start falls on the tick just before it.
constexpr std::int64_t kTickLeadMs = 60;
// The planned stop is due 80 ms after the recording's planned end, and the planned reset, which
// clears the already-scheduled flag, 1050 ms after it, so the reset always follows the stop.
constexpr std::int64_t kStopDelayMs = 80;
constexpr std::int64_t kResetDelayMs = 1050;
// An occurrence is started only while the lead time is less than this far past its start, so a
// refused start gets many retries within the window.
constexpr std::int64_t kStartWindowMs = 10000;

// Parses the whole variable as a double with from_chars, which ignores the locale: unset, trailing
// characters, leading whitespace or plus sign, or a non-finite result all give nullopt.
std::optional<double> environmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  double value = 0.0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Rounds toward negative infinity, unlike integer division: -1500 gives s = -1 with remainder
// -500, so -2000; 1500 gives 1000.
std::int64_t floorToSecond(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  return (ms % 1000 < 0 ? s - 1 : s) * 1000;
}

}  // namespace

// ---- clocks ----

std::shared_ptr<platform::Clock> schedulerSystemClock() {
  return platform::SystemClock::withWallOffsetFromEnvironment("LUMAPHORE_CLOCK_OFFSET");
}

// Unparsable or out-of-range values fall back to 30 s: 4000 or -5 give 30, while 0 and 3600 are
// kept.
double CScheduler::launchDelay() {
  const auto value = environmentNumber("LUMAPHORE_SCHEDULER_START_DELAY");
  if (value && *value >= 0.0 && *value <= 3600.0) return *value;
  return 30.0;
}

// ---- the scheduler ----

CScheduler::CScheduler(ScheduledEvents& events, CScheduler_Delegate* delegate, std::shared_ptr<platform::Clock> clock)
    : events_(events),
      delegate_(delegate),
      clock_(clock ? std::move(clock) : schedulerSystemClock()),
      zone_(QTimeZone::systemTimeZone()) {}

// Stopping here cancels the pending delayed start and the timer, whose closures capture this and
// would otherwise outlive it.
CScheduler::~CScheduler() { stop(); }

void CScheduler::start() {
  // The timer runs in the common mode, so ticks continue while modal UI is up; runDueActions holds
  // back stops and resets separately.
  timer_ = platform::Timer::scheduled(kTickInterval, [this] { schedulerTimer(); }, true, platform::RunLoopMode::Common);
  running_ = true;
}

void CScheduler::stop() {
  platform::cancelPerforms(this);
  running_ = false;
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void CScheduler::startAfterDelay(double delaySeconds) {
  // Cancelling first leaves one pending start: a second call replaces the earlier delay instead of
  // adding another.
  platform::cancelPerforms(this);
  platform::performAfterDelay(delaySeconds, [this] { start(); }, platform::RunLoopMode::Default, this);
}

std::int64_t CScheduler::instantOf(const QDate& day, double secondsOfDay, const QTimeZone& zone) {
  return wallClockInstant(day, secondsOfDay, zone);
}

bool CScheduler::isDateEqualToDate(const std::optional<platform::PlistDate>& a,
                                   const std::optional<platform::PlistDate>& b) const {
  if (!a || !b) return false;
  auto day = [this](platform::PlistDate d) {
    // Seconds are rounded to whole milliseconds and the calendar date is taken in zone_, so two
    // instants a second apart on either side of local midnight compare unequal.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(d.secondsSince1970 * 1000.0)), zone_).date();
  };
  return day(*a) == day(*b);
}

std::optional<CScheduler::Occurrence> CScheduler::occurrenceOn(const CRecordingEvent& event, const QDate& day) const {
  // A dated event occurs only on its own date, compared through local midnight of day; otherwise
  // the weekday rule applies, with Qt's Monday 1 to Sunday 7 mapped by % 7 so Sunday becomes 0.
  if (event.date()) {
    const platform::PlistDate midnight{static_cast<double>(QDateTime(day, QTime(0, 0), zone_).toMSecsSinceEpoch()) / 1000.0};
    if (!isDateEqualToDate(event.date(), midnight)) return std::nullopt;
  } else if (!event.shouldRecordOnDay(day.dayOfWeek() % 7)) {
    return std::nullopt;
  }
  return eventOccurrence(event, day, zone_);
}

void CScheduler::schedulerTimer() {
  // Due actions run before any start, so a stop planned for the previous recording lands before a
  // new start is tried in the same tick.
  const std::int64_t now = clock_->nowMSecsSinceEpoch();
  runDueActions(now);
  // A start at 09:00:00.000 is first matched by the tick whose now is 08:59:59.940 or later, since
  // lead is now + 60.
  const std::int64_t lead = now + kTickLeadMs;
  const QDateTime leadTime = QDateTime::fromMSecsSinceEpoch(lead, zone_);
  const QDate today = leadTime.date();
  // A close look only at the events whose start time of day is near now: the tick runs 50 times
  // a second over the whole schedule. Near allows for a clock change of a few hours either way.
  const double timeOfDay = leadTime.time().msecsSinceStartOfDay() / 1000.0;
  constexpr double kClockChangeSlack = 3 * 3600.0;
  // Copies: starting an event runs the record road, which may change the list.
  std::vector<CRecordingEvent> events;
  for (const auto& event : events_.events()) {
    if (event.alreadyScheduled()) continue;
    // How far the tick's time of day lies past the event's start time of day, wrapped into 0 to
    // 86400: a start of 23:59:50 and a time of 00:00:05 give -86385, wrapped to 15 s.
    double sinceStart = std::fmod(timeOfDay - event.startTime(), kSecondsPerDay);
    if (sinceStart < 0) sinceStart += kSecondsPerDay;
    // Skipped when more than 3 h 10 s after, or more than 3 h before, the start time of day.
    if (sinceStart > kClockChangeSlack + kStartWindowMs / 1000.0 && sinceStart < kSecondsPerDay - kClockChangeSlack)
      continue;
    events.push_back(event.copy());
  }
  for (const auto& event : events) {
    // Yesterday too, for a start just before midnight seen by the first tick after it.
    for (const QDate& day : {today, today.addDays(-1)}) {
      const auto occurrence = occurrenceOn(event, day);
      if (!occurrence) continue;
      // Due only when the start is not after lead, lies less than 10 s before it, and the
      // occurrence has not ended.
      if (occurrence->start > lead || lead - occurrence->start >= kStartWindowMs || lead > occurrence->end) continue;
      const bool fired = std::any_of(lastFired_.begin(), lastFired_.end(), [&](const auto& f) {
        return f.first == event.uuid() && f.second == occurrence->start;
      });
      if (fired) continue;
      // The same occurrence refused less than kRetryInterval ago waits for a later tick.
      if (lastRefusal_ && lastRefusal_->uuid == event.uuid() && lastRefusal_->start == occurrence->start &&
          now - lastRefusal_->at < static_cast<std::int64_t>(kRetryInterval * 1000.0))
        continue;
      // At most one start per tick; a refused start lets the loop go on to the next candidate.
      if (startOccurrence(event, day, *occurrence, now)) return;
    }
  }
}

bool CScheduler::performEventNow(const CRecordingEvent& event) {
  const std::int64_t now = clock_->nowMSecsSinceEpoch();
  const QDate today = QDateTime::fromMSecsSinceEpoch(now, zone_).date();
  // Today's occurrence, or yesterday's when it runs past midnight into now.
  QDate day = today;
  Occurrence occurrence = eventOccurrence(event, today, zone_);
  const Occurrence yesterday = eventOccurrence(event, today.addDays(-1), zone_);
  // Yesterday's occurrence wins only while it is running at now; otherwise today's is used, even
  // if it has already ended or not yet begun.
  if (yesterday.end > now && yesterday.start <= now) {
    day = today.addDays(-1);
    occurrence = yesterday;
  }
  return startOccurrence(event, day, occurrence, now);
}

bool CScheduler::startOccurrence(const CRecordingEvent& event, const QDate& day, const Occurrence& occurrence,
                                 std::int64_t now) {
  // A busy recorder refuses before the delegate's settings or lastRefusal_ are touched, so the
  // tick simply tries again at its next pass.
  if (!delegate_ || delegate_->isRecording() || delegate_->isStopping()) return false;
  delegate_->setAutoNameFile(event.autoNameFile());
  delegate_->setRecordingName(event.recordingName().value_or(std::string()));
  delegate_->setDestinations(event.destinations());
  // current_ is set before the record road runs, so the road sees the event; it is cleared again
  // on refusal.
  current_ = Current{event.copy(), day, now};

  // Remaining time is counted from the next whole second after now: end 10:00:00 and now
  // 09:00:00.400 give 3,599,000 ms, so a duration of 3599 s, never below 1 s.
  const std::int64_t remainingMs = occurrence.end - (floorToSecond(now) + 1000);
  const double duration = std::max(1.0, static_cast<double>(remainingMs) / 1000.0);
  delegate_->setLooping(false);
  delegate_->setMovieDuration(duration);
  delegate_->recordButtonPushed();
  if (!delegate_->isRecording()) {
    current_.reset();
    // Not done: tried again while the start window lasts. Logged once per occurrence.
    const bool sameOccurrence = lastRefusal_ && lastRefusal_->uuid == event.uuid() && lastRefusal_->start == occurrence.start;
    if (!sameOccurrence)
      platform::writeToLogf("Scheduled recording \"{}\" could not start; trying again while its start window lasts",
                            event.recordingName().value_or(std::string()));
    lastRefusal_ = Refusal{event.uuid(), occurrence.start, now};
    return false;
  }
  current_->recordingStart = now;
  // With the example above, the stop is planned for 3599 s plus 80 ms after now.
  plan(now, now + std::llround(duration * 1000.0));
  if (occurrence.startSkipped)
    platform::writeToLogf("The clock skips {} on {} (summer time begins): \"{}\" starts at {} instead.",
                          event.startTimeString(), day.toString(Qt::ISODate).toStdString(),
                          event.recordingName().value_or(std::string()),
                          QDateTime::fromMSecsSinceEpoch(occurrence.start, zone_).time().toString("HH:mm:ss").toStdString());
  platform::writeToLogf("Scheduling Stop after: {:f} seconds", duration);

  // The flag is set on the listed event, not the copy, so the tick's filter skips it until the
  // planned reset clears it.
  if (auto* listed = events_.eventWithUuid(event.uuid())) listed->setAlreadyScheduled(true);
  // The event's earlier entry is replaced, keeping one start instant per uuid.
  std::erase_if(lastFired_, [&](const auto& f) { return f.first == event.uuid(); });
  lastFired_.emplace_back(event.uuid(), occurrence.start);
  return true;
}

double CScheduler::plan(std::int64_t now, std::int64_t end) {
  (void)now;
  // Requires current_, since the reset and the returned length are keyed to it; returns the
  // seconds from the recording's start to end.
  plannedStop_ = end + kStopDelayMs;
  forgetPlannedReset(current_->event.uuid());
  plannedResets_.push_back({end + kResetDelayMs, current_->event.uuid()});
  return static_cast<double>(end - current_->recordingStart) / 1000.0;
}

void CScheduler::forgetPlannedReset(const std::string& uuid) {
  std::erase_if(plannedResets_, [&](const PlannedReset& r) { return r.uuid == uuid; });
}

std::optional<std::int64_t> CScheduler::plannedResetAt(const std::string& uuid) const {
  for (const auto& r : plannedResets_)
    if (r.uuid == uuid) return r.due;
  return std::nullopt;
}

void CScheduler::runDueActions(std::int64_t now) {
  // Planned actions belong to the default mode: they wait while a modal alert or panel is up.
  if (platform::ModalGate::isRaised()) return;
  // Cleared before stopButtonPushed, so a stop road that calls cancelCurrentEvent finds no stop
  // left to cancel and the stop runs once.
  if (plannedStop_ && now >= *plannedStop_) {
    plannedStop_.reset();
    if (delegate_) delegate_->stopButtonPushed();
  }
  // UUIDs are gathered first because resetAlreadyScheduled erases from plannedResets_, which would
  // invalidate this loop's iterators.
  std::vector<std::string> due;
  for (const auto& r : plannedResets_)
    if (now >= r.due) due.push_back(r.uuid);
  for (const auto& uuid : due) resetAlreadyScheduled(uuid);
}

void CScheduler::resetAlreadyScheduled(const std::string& uuid) {
  if (auto* listed = events_.eventWithUuid(uuid)) listed->setAlreadyScheduled(false);
  forgetPlannedReset(uuid);
  // Only this event stops being current: a later event may already be recording.
  if (current_ && current_->event.uuid() == uuid) current_.reset();
}

void CScheduler::cancelCurrentEvent() {
  if (!current_) return;
  plannedStop_.reset();
  if (current_->event.date()) {
    // Its flag stays set until the planned reset, so it does not start again today.
    current_.reset();
    return;
  }
  // A weekly event is ready again at once for its next occurrence; a stop ends this occurrence
  // (remembered as started), so one stopped within its start window does not start again.
  resetAlreadyScheduled(current_->event.uuid());
}

void CScheduler::updateCurrentEvent() {
  if (!current_) return;
  // The listed event's current values replace the copy, so edited times reach the re-plan; a
  // removed event keeps the old copy.
  if (const auto* listed = events_.eventWithUuid(current_->event.uuid())) current_->event = listed->copy();
  const CRecordingEvent& event = current_->event;
  plannedStop_.reset();
  forgetPlannedReset(event.uuid());
  platform::writeToLogf("Currently recording scheduled event duration updated to: {:f}", event.endTime());
  const std::int64_t now = clock_->nowMSecsSinceEpoch();
  const std::int64_t end = eventOccurrence(event, current_->day, zone_).end;
  // At least 1 s is left even when the edited end is already past.
  const std::int64_t remainingMs = std::max<std::int64_t>(1000, end - (floorToSecond(now) + 1000));
  // plan counts from the recording's start, not from now: started 600 s ago with 300 s left gives
  // the delegate 900.
  const double total = plan(now, now + remainingMs);
  if (delegate_) delegate_->updateRecordingDuration(total);
}

}  // namespace automation
