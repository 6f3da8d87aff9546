// The scheduler driven by a clock of the test's own: starts within the start window, stops at the
// end, events after midnight, back-to-back events, refused starts retried, the modal gate, and
// recordings of the right real length across the summer-time changes of Europe/Berlin.
#include "common/captured_log.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/scheduling/scheduler.h"

#include <QDateTime>
#include <QTimeZone>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace automation {
namespace {

const QTimeZone kBerlin("Europe/Berlin");

using TestClock = platform::ManualClock;

struct Call {
  std::int64_t at;
  std::string what;
  double value = 0.0;
};

// The main controller as the scheduler sees it. A stop leaves the engine "stopping" for
// stoppingMs (the record road would refuse then); the road refuses while refuseUntil is in the
// future.
class TestRecorder : public CScheduler_Delegate {
 public:
  explicit TestRecorder(const TestClock& clock) : clock_(clock) {}
  bool isRecording() const override { return recording; }
  bool isStopping() const override { return stopping(); }
  bool stopping() const { return clock_.nowMSecsSinceEpoch() < stoppedAt + stoppingMs; }
  void setAutoNameFile(bool on) override { autoName = on; }
  void setRecordingName(const std::string& n) override { name = n; }
  void setDestinations(const std::vector<capture::RecordingDestination>& d) override { destinations = d; }
  void setLooping(bool on) override { looping = on; }
  void setMovieDuration(double seconds) override { duration = seconds; }
  void recordButtonPushed() override {
    // The road refuses while the engine is still stopping, or while told to.
    if (stopping() || clock_.nowMSecsSinceEpoch() < refuseUntil) {
      calls.push_back({clock_.nowMSecsSinceEpoch(), "refused", duration});
      return;
    }
    recording = true;
    calls.push_back({clock_.nowMSecsSinceEpoch(), "record", duration});
  }
  void stopButtonPushed() override {
    recording = false;
    stoppedAt = clock_.nowMSecsSinceEpoch();
    calls.push_back({clock_.nowMSecsSinceEpoch(), "stop"});
    if (scheduler) scheduler->cancelCurrentEvent();
  }
  void updateRecordingDuration(double seconds) override { calls.push_back({clock_.nowMSecsSinceEpoch(), "update", seconds}); }

  std::vector<Call> named(const std::string& what) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.what == what) out.push_back(c);
    return out;
  }

  CScheduler* scheduler = nullptr;
  bool recording = false;
  bool autoName = false;
  bool looping = true;
  std::string name;
  std::vector<capture::RecordingDestination> destinations;
  double duration = 0.0;
  std::int64_t stoppedAt = -1000000;
  std::int64_t stoppingMs = 0;
  std::int64_t refuseUntil = 0;
  std::vector<Call> calls;

 private:
  const TestClock& clock_;
};

std::int64_t berlin(const char* text) {
  const QDateTime t = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toTimeZone(kBerlin);
  QDateTime local(t.date(), t.time(), kBerlin);
  return local.toMSecsSinceEpoch();
}
std::int64_t utc(const char* text) {
  QDateTime t = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
  t.setTimeZone(QTimeZone::utc());
  return t.toMSecsSinceEpoch();
}
std::string utcText(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(Qt::ISODateWithMs).toStdString();
}

platform::PlistDate dayOf(const char* isoDate) {
  const QDate d = QDate::fromString(QString::fromLatin1(isoDate), Qt::ISODate);
  return platform::PlistDate{static_cast<double>(QDateTime(d, QTime(0, 0), kBerlin).toMSecsSinceEpoch()) / 1000.0};
}

CRecordingEvent weekly(double start, double end, std::vector<int> days = {0, 1, 2, 3, 4, 5, 6}, std::string name = "Show") {
  CRecordingEvent e;
  for (int d : days) e.setShouldRecord(true, d);
  e.setStartTime(start);
  e.setEndTime(end);
  e.setRecordingName(name);
  return e;
}

CRecordingEvent dated(const char* day, double start, double end, std::string name = "Once") {
  CRecordingEvent e;
  e.setDate(dayOf(day));
  e.setStartTime(start);
  e.setEndTime(end);
  e.setRecordingName(name);
  return e;
}

constexpr double H = 3600.0;

// Where a recording started by the scheduler ends: its duration counts from the whole second
// after its start.
std::int64_t endOf(const Call& record) {
  return (record.at / 1000) * 1000 + 1000 + static_cast<std::int64_t>(record.value * 1000);
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates of events are local midnights: the process's local zone is Berlin too.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>("test.scheduler", ""));
    clock = std::make_shared<TestClock>();
    recorder = std::make_unique<TestRecorder>(*clock);
    scheduler = std::make_unique<CScheduler>(events, recorder.get(), clock);
    scheduler->setTimeZone(kBerlin);
    recorder->scheduler = scheduler.get();
  }

  // Ticks every 20 ms from `from` for `seconds`.
  void tick(std::int64_t from, double seconds) {
    for (std::int64_t t = from; t <= from + static_cast<std::int64_t>(seconds * 1000.0); t += 20) {
      clock->setMSecsSinceEpoch(t);
      scheduler->schedulerTimer();
    }
  }

  ScheduledEvents events;
  std::shared_ptr<TestClock> clock;
  std::unique_ptr<TestRecorder> recorder;
  std::unique_ptr<CScheduler> scheduler;
};

TEST_F(SchedulerTest, StartsWithinItsWindowWithTheDurationToItsEndAndStopsThere) {
  struct Case {
    const char* firstTick;  // local time of the first tick on 2026-06-10
    bool starts;
    double duration;
  } cases[] = {
      {"2026-06-10T09:59:59.950", true, 3600.0},   // the tick just before the start
      {"2026-06-10T10:00:00.010", true, 3599.0},   // the whole current second plus one is subtracted
      {"2026-06-10T10:00:09.900", true, 3590.0},   // last moment of the window
      {"2026-06-10T09:59:59.930", true, 3600.0},   // too early for this tick, started by the next one
      {"2026-06-10T10:00:09.950", false, 0.0},     // 10 s after the start: missed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstTick);
    SetUp();
    events.setEvents({weekly(10 * H, 11 * H)});
    const std::int64_t first = berlin(c.firstTick);
    clock->setMSecsSinceEpoch(first);
    scheduler->schedulerTimer();
    if (!c.starts) {
      tick(first, 5);
      EXPECT_TRUE(recorder->named("record").empty());
      continue;
    }
    if (recorder->named("record").empty()) tick(first + 20, 0);
    const auto records = recorder->named("record");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_DOUBLE_EQ(records[0].value, c.duration);
    EXPECT_FALSE(recorder->looping);
    EXPECT_EQ(recorder->name, "Show");
    EXPECT_TRUE(events.events()[0].alreadyScheduled());
    ASSERT_TRUE(scheduler->currentEvent());
    // Stopped 0.08 s after the duration.
    EXPECT_EQ(*scheduler->plannedStopAt(), records[0].at + static_cast<std::int64_t>(c.duration * 1000) + 80);
    tick(*scheduler->plannedStopAt() - 100, 2);
    const auto stops = recorder->named("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_GE(stops[0].at, records[0].at + static_cast<std::int64_t>(c.duration * 1000) + 80);
    EXPECT_LT(stops[0].at, records[0].at + static_cast<std::int64_t>(c.duration * 1000) + 100);
    EXPECT_FALSE(scheduler->currentEvent());
    // Weekly: ready again at once, and not started again after its end.
    EXPECT_FALSE(events.events()[0].alreadyScheduled());
    EXPECT_EQ(recorder->named("record").size(), 1u);
  }
}

TEST_F(SchedulerTest, EventsPastMidnightRecordUntilTheNextDay) {
  // Stored with the end past 24 h or below the start: both end at 01:00 on the next day.
  for (double end : {25 * H, 1 * H}) {
    SCOPED_TRACE(end);
    SetUp();
    events.setEvents({weekly(23 * H, end, {3})});  // Wednesdays
    tick(berlin("2026-06-10T22:59:59.000"), 2);
    const auto records = recorder->named("record");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(endOf(records[0]), berlin("2026-06-11T01:00:00.000"));
  }
  // A dated event spilling into the next day is still run by the first ticks after midnight of
  // its start day when the start was just before midnight.
  SetUp();
  events.setEvents({dated("2026-06-10", 86395, 86395 + 2 * H)});
  tick(berlin("2026-06-11T00:00:00.000"), 1);
  const auto records = recorder->named("record");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(endOf(records[0]), berlin("2026-06-11T01:59:55.000"));
}

TEST_F(SchedulerTest, BackToBackEventsWaitForTheEngineToFinishStopping) {
  recorder->stoppingMs = 2500;  // the engine takes 2.5 s to stop
  auto first = weekly(10 * H, 11 * H, {3}, "First");
  auto second = weekly(11 * H + 2, 12 * H, {3}, "Second");
  events.setEvents({first, second});
  tick(berlin("2026-06-10T09:59:59.000"), 2);
  tick(berlin("2026-06-10T10:59:59.000"), 12);
  const auto records = recorder->named("record");
  ASSERT_EQ(records.size(), 2u);
  const auto stops = recorder->named("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(endOf(records[0]), berlin("2026-06-10T11:00:00.000"));
  EXPECT_EQ(stops[0].at, records[0].at + 3600 * 1000 + 80);
  // The second waits, without running the record road, until the first has stopped; then it runs
  // to its own end.
  EXPECT_TRUE(recorder->named("refused").empty());
  EXPECT_GE(records[1].at, stops[0].at + 2500);
  EXPECT_LT(records[1].at, stops[0].at + 2500 + 40);
  EXPECT_EQ(recorder->name, "Second");
  EXPECT_EQ(endOf(records[1]), berlin("2026-06-10T12:00:00.000"));
  EXPECT_EQ(scheduler->currentEvent()->recordingName(), std::optional<std::string>("Second"));
}

TEST_F(SchedulerTest, ARefusedRecordRoadIsRetriedWithinTheWindowAndNotMarkedDone) {
  events.setEvents({weekly(10 * H, 11 * H, {3})});
  recorder->refuseUntil = berlin("2026-06-10T10:00:03.000");
  tick(berlin("2026-06-10T09:59:59.000"), 5);
  const auto records = recorder->named("record");
  ASSERT_EQ(records.size(), 1u);
  // Tried again once a second (each refusal may alert and restarts the preview), not every tick.
  EXPECT_GE(records[0].at, recorder->refuseUntil);
  EXPECT_LT(records[0].at, recorder->refuseUntil + 1020);
  const auto refused = recorder->named("refused");
  ASSERT_EQ(refused.size(), 4u);
  for (std::size_t i = 1; i < refused.size(); ++i) EXPECT_EQ(refused[i].at - refused[i - 1].at, 1000);
  EXPECT_EQ(records[0].at - refused.back().at, 1000);

  // Refused for the whole window: never marked done, no current event, no planned stop.
  SetUp();
  events.setEvents({dated("2026-06-10", 10 * H, 11 * H)});
  recorder->refuseUntil = berlin("2026-06-10T12:00:00.000");
  tick(berlin("2026-06-10T09:59:59.000"), 15);
  EXPECT_TRUE(recorder->named("record").empty());
  EXPECT_FALSE(events.events()[0].alreadyScheduled());
  EXPECT_FALSE(scheduler->currentEvent());
  EXPECT_FALSE(scheduler->plannedStopAt());
}

TEST_F(SchedulerTest, ARecordingAlreadyRunningKeepsRunningAndTheEventIsMissed) {
  events.setEvents({weekly(10 * H, 11 * H, {3})});
  recorder->recording = true;
  tick(berlin("2026-06-10T09:59:59.000"), 12);
  EXPECT_TRUE(recorder->named("record").empty());
  recorder->recording = false;
  tick(berlin("2026-06-10T10:00:11.000"), 5);
  EXPECT_TRUE(recorder->named("record").empty());
}

TEST_F(SchedulerTest, StoppingAndRestartingFollowTheKindOfEvent) {
  // An operator's stop within the start window ends the occurrence: neither a weekly nor a dated
  // event starts again, nor does a dated event shorter than the window after its planned reset.
  // The weekly event starts again a week later.
  struct Case {
    CRecordingEvent event;
    int startsNextWeek;
  } cases[] = {
      {weekly(10 * H, 11 * H, {3}), 1},
      {dated("2026-06-10", 10 * H, 11 * H), 0},
      {dated("2026-06-10", 10 * H, 10 * H + 2), 0},
  };
  for (auto& c : cases) {
    SetUp();
    events.setEvents({c.event});
    tick(berlin("2026-06-10T09:59:59.900"), 1);
    ASSERT_EQ(recorder->named("record").size(), 1u);
    if (c.event.duration() > 60) recorder->stopButtonPushed();  // the user stops it
    tick(clock->nowMSecsSinceEpoch() + 20, 11);
    EXPECT_EQ(recorder->named("record").size(), 1u) << c.event.daysString();
    if (recorder->recording) recorder->stopButtonPushed();
    tick(berlin("2026-06-17T09:59:59.900"), 2);
    EXPECT_EQ(static_cast<int>(recorder->named("record").size()), 1 + c.startsNextWeek) << c.event.daysString();
  }
}

TEST_F(SchedulerTest, PlannedStopAndResetWaitWhileAModalPanelIsUp) {
  events.setEvents({dated("2026-06-10", 10 * H, 10 * H + 20)});
  tick(berlin("2026-06-10T09:59:59.900"), 1);
  ASSERT_EQ(recorder->named("record").size(), 1u);
  {
    platform::ModalGate::Guard gate;
    tick(clock->nowMSecsSinceEpoch() + 20, 30);  // ticks go on, the stop waits
    EXPECT_TRUE(recorder->named("stop").empty());
    EXPECT_TRUE(events.events()[0].alreadyScheduled());
  }
  tick(clock->nowMSecsSinceEpoch() + 20, 0);
  EXPECT_EQ(recorder->named("stop").size(), 1u);
  EXPECT_FALSE(events.events()[0].alreadyScheduled());
}

TEST_F(SchedulerTest, EditingTheRunningEventReplansItsStopAndTheMovieLength) {
  events.setEvents({weekly(10 * H, 11 * H, {3})});
  tick(berlin("2026-06-10T09:59:59.950"), 0);
  ASSERT_EQ(recorder->named("record").size(), 1u);
  clock->setMSecsSinceEpoch(berlin("2026-06-10T10:30:00.500"));
  auto edited = events.events()[0].copy();
  edited.setEndTime(11.5 * H);
  *events.eventWithUuid(edited.uuid()) = edited;
  scheduler->updateCurrentEvent();
  // The remaining time counts from now's whole second plus one, as at the start; the movie's
  // length counts from the recording's start.
  EXPECT_EQ(*scheduler->plannedStopAt(), berlin("2026-06-10T11:29:59.580"));
  const auto updates = recorder->named("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_DOUBLE_EQ(updates[0].value, (berlin("2026-06-10T11:29:59.500") - berlin("2026-06-10T09:59:59.950")) / 1000.0);
  tick(berlin("2026-06-10T11:00:00.000"), 1);
  EXPECT_TRUE(recorder->named("stop").empty());
  tick(berlin("2026-06-10T11:30:00.500"), 1);
  EXPECT_EQ(recorder->named("stop").size(), 1u);
}

TEST_F(SchedulerTest, SummerTimeChangesGiveRecordingsOfTheirRealLength) {
  // 2026-03-29 02:00 CET becomes 03:00 CEST; 2026-10-25 03:00 CEST becomes 02:00 CET. Both are
  // Sundays. Starts are given in UTC; a recording lasts its duration in real seconds whatever the
  // clock does meanwhile. A start the clock skips starts at the end of the gap, and says so; a
  // start the clock shows twice starts once, at the first.
  struct Case {
    const char* name;
    double start, end;
    const char* tickFrom;  // UTC
    const char* expectedStart;  // UTC instant of the event's start
    double duration;
    const char* skipped;  // the log line of a start the clock skips
  } cases[] = {
      {"spring: across the lost hour", 1.5 * H, 3.5 * H, "2026-03-29T00:29:59Z", "2026-03-29T00:30:00Z", 2 * H, nullptr},
      {"spring: start in the lost hour", 2.5 * H, 4 * H, "2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z", 1.5 * H,
       "The clock skips 02:30:00 on 2026-03-29 (summer time begins): \"Show\" starts at 03:00:00 instead."},
      {"spring: 30 s ending in the lost hour", 1 * H + 59 * 60 + 40, 2 * H + 10, "2026-03-29T00:59:39Z",
       "2026-03-29T00:59:40Z", 30, nullptr},
      {"spring: 30 s from a start that does not exist", 2.5 * H, 2.5 * H + 30, "2026-03-29T00:59:59Z",
       "2026-03-29T01:00:00Z", 30,
       "The clock skips 02:30:00 on 2026-03-29 (summer time begins): \"Show\" starts at 03:00:00 instead."},
      {"autumn: across the repeated hour", 1.5 * H, 3.5 * H, "2026-10-24T23:29:59Z", "2026-10-24T23:30:00Z", 2 * H,
       nullptr},
      {"autumn: inside the repeated hour", 2.5 * H, 2.75 * H, "2026-10-25T00:29:59Z", "2026-10-25T00:30:00Z", 0.25 * H,
       nullptr},
      {"autumn: 30 s from the end of the first 02:59", 2 * H + 59 * 60 + 40, 3 * H + 10, "2026-10-25T00:59:39Z",
       "2026-10-25T00:59:40Z", 30, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto log = std::make_shared<testsupport::CapturedLog>();
    platform::setLogSink(log);
    events.setEvents({weekly(c.start, c.end, {0})});
    tick(utc(c.tickFrom), 2);
    const auto records = recorder->named("record");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LE(std::llabs(records[0].at - utc(c.expectedStart)), 60) << utcText(records[0].at);
    // The tick before a whole second gives exactly the real length.
    EXPECT_DOUBLE_EQ(records[0].value, c.duration);
    EXPECT_EQ(log->count(fmt::format("Scheduling Stop after: {:f} seconds", c.duration)), 1) << log->text();
    EXPECT_EQ(log->countContaining("The clock skips"), c.skipped ? 1 : 0) << log->text();
    if (c.skipped) EXPECT_EQ(log->count(c.skipped), 1) << log->text();
    // Stopped after that many real seconds from the start (and the stop's 0.08 s).
    EXPECT_EQ(*scheduler->plannedStopAt(), records[0].at + std::llround(c.duration * 1000) + 80);
    tick(*scheduler->plannedStopAt() - 40, 2);
    EXPECT_EQ(recorder->named("stop").size(), 1u);
    // Through the repeated hour: one recording.
    tick(utc(c.expectedStart) + 3600 * 1000 - 1000, 12);
    EXPECT_EQ(recorder->named("record").size(), 1u);
    platform::setLogSink(nullptr);
  }
}

TEST(SchedulerInstants, WallClockTimesMapToInstants) {
  struct Case {
    const char* day;
    double seconds;
    const char* expected;  // UTC
  } cases[] = {
      {"2026-06-10", 10 * H, "2026-06-10T08:00:00Z"},
      {"2026-06-10", 25 * H, "2026-06-10T23:00:00Z"},         // past midnight
      {"2026-03-29", 2.5 * H, "2026-03-29T01:00:00Z"},        // skipped: the first instant after
      {"2026-03-29", 3 * H, "2026-03-29T01:00:00Z"},
      {"2026-10-25", 2.5 * H, "2026-10-25T00:30:00Z"},        // shown twice: the first
      {"2026-10-25", 3 * H, "2026-10-25T02:00:00Z"},
      {"2026-10-24", 26.5 * H, "2026-10-25T00:30:00Z"},       // the same through the spill
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.day) + " " + std::to_string(c.seconds));
    EXPECT_EQ(utcText(CScheduler::instantOf(QDate::fromString(QString::fromLatin1(c.day), Qt::ISODate), c.seconds, kBerlin)),
              utcText(utc(c.expected)));
  }
}

TEST(SchedulerLaunch, StartDelayComesFromTheEnvironmentWithinBounds) {
  struct Case {
    const char* value;
    double expected;
  } cases[] = {{nullptr, 30.0}, {"0.5", 0.5}, {"0", 0.0}, {"-1", 30.0}, {"abc", 30.0}, {"1e9", 30.0}, {"nan", 30.0}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("LUMAPHORE_SCHEDULER_START_DELAY", c.value, 1);
    else
      unsetenv("LUMAPHORE_SCHEDULER_START_DELAY");
    EXPECT_DOUBLE_EQ(CScheduler::launchDelay(), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv("LUMAPHORE_SCHEDULER_START_DELAY");
  setenv("LUMAPHORE_CLOCK_OFFSET", "-86400", 1);
  const auto clock = schedulerSystemClock();
  const std::int64_t expected = QDateTime::currentMSecsSinceEpoch() - 86400000;
  EXPECT_LE(std::llabs(clock->nowMSecsSinceEpoch() - expected), 5000);
  unsetenv("LUMAPHORE_CLOCK_OFFSET");
}

}  // namespace
}  // namespace automation
