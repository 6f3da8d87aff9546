/*
 * Checks CRecordingEvent as a value: how start, duration and end stay consistent, its dictionary
 * form and plist XML round trip, copying, validity, which pairs of weekly or dated events overlap,
 * day arithmetic in local time, and its texts. Times of day are seconds after local midnight, and
 * weekdays run 0 (Sunday) to 6. Weekly events come from day flags and dated ones from a date, both
 * built by the helpers below. Every test first switches the process to the Europe/Berlin zone, so
 * local calendar days and clock changes differ from UTC.
 */
#include "recorder/automation/values/recording_event.h"

#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "support/test_support.h"

#include <QDate>
#include <QDateTime>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using automation::CRecordingEvent;
using capture::RecordingDestination;

namespace {

// Seconds in an hour, so 23 * H is a start of 23:00 and 2 * H a two-hour duration.
constexpr double H = 3600.0;

platform::PlistDate localAt(int year, int month, int day, int hour = 0, int minute = 0) {
  // Qt::LocalTime follows the TZ set in SetUp, so the date is a local wall-clock time turned into
  // whole seconds since 1970.
  const QDateTime t(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
  return platform::PlistDate{static_cast<double>(t.toSecsSinceEpoch())};
}

// Sets one flag per listed weekday, then sets start before duration, so the end follows from both.
CRecordingEvent weekly(std::initializer_list<int> days, double start, double duration) {
  CRecordingEvent e;
  for (int d : days) e.setShouldRecord(true, d);
  e.setStartTime(start);
  e.setDuration(duration);
  return e;
}

// Sets only a date, with no weekday flags.
CRecordingEvent dated(platform::PlistDate date, double start, double duration) {
  CRecordingEvent e;
  e.setDate(date);
  e.setStartTime(start);
  e.setDuration(duration);
  return e;
}

class RecordingEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone with daylight saving, so local days are not UTC days.
    setenv("TZ", "Europe/Berlin", 1);
    // tzset makes the C library reread TZ. The setting is process-wide and remains after the test.
    tzset();
  }
};

TEST_F(RecordingEventTest, TimeSettersKeepStartDurationAndEndTogether) {
  struct Case {
    const char* name;
    platform::PlistDictionary dict;
    double start, duration, end;
  } cases[] = {
      {"duration read last wins", {{"Start Time", 3600.0}, {"End Time", 7200.0}, {"Duration", 1800.0}}, 3600, 1800, 5400},
      {"end below start without duration", {{"Start Time", 23 * H}, {"End Time", 1 * H}}, 23 * H, 2 * H, 1 * H},
      {"start and duration past midnight", {{"Start Time", 23 * H}, {"Duration", 2 * H}}, 23 * H, 2 * H, 25 * H},
      {"integers are read as numbers", {{"Start Time", 60}, {"Duration", 30}}, 60, 30, 90},
  };
  // Keys are applied in reading order: in the first case Duration 1800 comes after End 7200, so
  // the end is recomputed as 3600 + 1800 = 5400. Without a duration, an end of 01:00 below a start
  // of 23:00 gives 24 - 23 + 1 = 2 hours. A start and duration crossing midnight give an end of 25
  // hours, not wrapped.
  for (const auto& c : cases) {
    CRecordingEvent e(c.dict);
    EXPECT_DOUBLE_EQ(e.startTime(), c.start) << c.name;
    EXPECT_DOUBLE_EQ(e.duration(), c.duration) << c.name;
    EXPECT_DOUBLE_EQ(e.endTime(), c.end) << c.name;
  }
}

TEST_F(RecordingEventTest, DictionaryFormRoundTripsThroughXml) {
  CRecordingEvent e;
  e.setDate(localAt(2026, 3, 2, 14, 30));
  e.setStartTime(10 * H);
  e.setDuration(1800);
  e.setDeviceGUID(0xFEDCBA9876543210ull);
  e.setRecordingName("Morning show");
  e.setAutoNameFile(true);
  RecordingDestination proxy;
  proxy.setIsProxy(true);
  e.setDestinations({RecordingDestination(), proxy});
  const auto dict = e.settingsDictionary();
  // The order of keys is compared exactly, and all seven day flags are written even when false.
  EXPECT_EQ(dict.keys(), (std::vector<std::string>{"UUID", "Date", "Should Record On Day 0", "Should Record On Day 1",
                                                   "Should Record On Day 2", "Should Record On Day 3",
                                                   "Should Record On Day 4", "Should Record On Day 5",
                                                   "Should Record On Day 6", "Start Time", "End Time", "Duration",
                                                   "Device GUID", "Recording Name", "Auto Name File", "Destinations"}));
  EXPECT_TRUE(dict["Start Time"].isReal());
  EXPECT_TRUE(dict["Should Record On Day 3"].isBoolean());
  // Writes the dictionary to XML text and parses it back, so the check covers the serialised form
  // and not just the in-memory dictionary.
  const auto parsed = platform::parsePlist(platform::writePlist(platform::PlistValue(dict)));
  ASSERT_TRUE(parsed && parsed->dictionary());
  CRecordingEvent back(*parsed->dictionary());
  EXPECT_EQ(back.uuid(), e.uuid());
  ASSERT_TRUE(back.date());
  EXPECT_DOUBLE_EQ(back.date()->secondsSince1970, e.date()->secondsSince1970);
  EXPECT_EQ(back.deviceGUID(), 0xFEDCBA9876543210ull);
  EXPECT_EQ(back.recordingName(), std::optional<std::string>("Morning show"));
  EXPECT_TRUE(back.autoNameFile());
  ASSERT_EQ(back.destinations().size(), 2u);
  EXPECT_TRUE(back.destinations()[1].isProxy());
  // The end is derived again on reading: 36000 + 1800 = 37800.
  EXPECT_DOUBLE_EQ(back.endTime(), 10 * H + 1800);

  // A weekly event has no "Date"; a missing name is written empty; unknown keys are ignored.
  CRecordingEvent w = weekly({1, 3}, 0, 60);
  const auto wd = w.settingsDictionary();
  EXPECT_FALSE(wd.contains("Date"));
  // An unset name is written as an empty string.
  EXPECT_EQ(wd["Recording Name"], platform::PlistValue(""));
  platform::PlistDictionary extra = wd;
  extra.set("Movie Folder Path", platform::PlistValue("/elsewhere"));
  // The extra "Movie Folder Path" key is ignored on reading, and the weekday flags 1 and 3
  // survive.
  CRecordingEvent fromExtra(extra);
  EXPECT_TRUE(fromExtra.shouldRecordOnDay(1));
  EXPECT_TRUE(fromExtra.shouldRecordOnDay(3));
  EXPECT_FALSE(fromExtra.shouldRecordOnDay(2));
}

TEST_F(RecordingEventTest, CopyIsEqualWithItsOwnIdentifierKept) {
  CRecordingEvent e = weekly({0}, 5, 10);
  e.setDeviceGUID(7);
  const CRecordingEvent c = e.copy();
  // A copy keeps the uuid of its source, while a freshly built event gets a different one.
  EXPECT_EQ(c.uuid(), e.uuid());
  EXPECT_EQ(c.deviceGUID(), 7u);
  EXPECT_NE(CRecordingEvent().uuid(), e.uuid());
}

TEST_F(RecordingEventTest, Validity) {
  struct Case {
    const char* name;
    CRecordingEvent event;
    bool valid;
  };
  CRecordingEvent emptyName = weekly({1}, 0, 60);
  emptyName.setRecordingName("");
  CRecordingEvent named = weekly({1}, 0, 60);
  named.setRecordingName("x");
  CRecordingEvent datedMonday = dated(localAt(2026, 3, 2), 0, 60);
  datedMonday.setShouldRecord(true, 1);
  CRecordingEvent endBeforeStart = weekly({1}, 10 * H, 60);
  endBeforeStart.setEndTime(9 * H);
  // An unset name passes but an empty one fails. Zero duration fails, and a dated event that also
  // has a weekday flag fails. Setting the end below the start after a duration fails too, unlike
  // the dictionary case in the first test, where that gives a duration that crosses midnight.
  const Case cases[] = {
      {"no name passes", weekly({1}, 0, 60), true},
      {"named", named, true},
      {"empty name", emptyName, false},
      {"zero duration", weekly({1}, 0, 0), false},
      {"dated and on Monday", datedMonday, false},
      {"dated", dated(localAt(2026, 3, 2), 0, 60), true},
      {"end set below start", endBeforeStart, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.isValid(), c.valid) << c.name;
}

TEST_F(RecordingEventTest, Overlaps) {
  // 2026-03-02 is a Monday.
  const auto monday = localAt(2026, 3, 2);
  const auto mondayAfternoon = localAt(2026, 3, 2, 15, 12);
  const auto tuesday = localAt(2026, 3, 3);
  struct Case {
    const char* name;
    CRecordingEvent a, b;
    bool overlap;
  } cases[] = {
      {"weekly touching", weekly({1}, 10 * H, H), weekly({1}, 11 * H, H), true},
      {"weekly apart", weekly({1}, 10 * H, H), weekly({1}, 11 * H + 1, H), false},
      {"weekly other days", weekly({1}, 10 * H, H), weekly({2}, 10 * H, H), false},
      {"weekly spill into next day", weekly({2}, 0.5 * H, 0.5 * H), weekly({1}, 23 * H, 2 * H), true},
      {"weekly spill, receiver crossing", weekly({1}, 23 * H, 2 * H), weekly({2}, 0.5 * H, 0.5 * H), true},
      {"weekly Saturday spills into Sunday", weekly({6}, 23 * H, 2 * H), weekly({0}, 0.5 * H, 0.5 * H), true},
      {"weekly spill ends before", weekly({1}, 23 * H, 1.5 * H), weekly({2}, 0.75 * H, 0.25 * H), false},
      // Both record on Sunday, apart; the Sunday night of one spills into the Monday of the other.
      {"weekly spill meets the next day of an event sharing an earlier day",
       weekly({0}, 23 * H, 2 * H), weekly({0, 1}, 0.5 * H, 0.25 * H), true},
      {"the same, receiver and argument exchanged", weekly({0, 1}, 0.5 * H, 0.25 * H), weekly({0}, 23 * H, 2 * H), true},
      {"dated Monday spill, weekly Tuesday", dated(monday, 23 * H, 2 * H), weekly({2}, 0.5 * H, 0.5 * H), true},
      {"weekly Tuesday, dated Monday spill", weekly({2}, 0.5 * H, 0.5 * H), dated(monday, 23 * H, 2 * H), true},
      {"dated Monday, weekly Monday", dated(monday, 10 * H, H), weekly({1, 4}, 10.5 * H, H), true},
      {"dated Monday, weekly Tuesday same hours", dated(monday, 10 * H, H), weekly({2}, 10 * H, H), false},
      {"dated same day, different time of day in the dates",
       dated(monday, 10 * H, H), dated(mondayAfternoon, 10.5 * H, H), true},
      {"dated same day apart", dated(monday, 10 * H, H), dated(mondayAfternoon, 12 * H, H), false},
      {"dated spill into the next day", dated(tuesday, 0.5 * H, H), dated(mondayAfternoon, 23 * H, 2 * H), true},
      {"dated spill, receiver crossing", dated(monday, 23 * H, 2 * H), dated(tuesday, 0.5 * H, H), true},
      {"dated two days apart", dated(monday, 23 * H, 2 * H), dated(localAt(2026, 3, 4), 0.5 * H, H), false},
  };
  // Checks one direction only; the clock-change test checks both.
  for (const auto& c : cases) EXPECT_EQ(c.a.isOverlappingEvent(c.b), c.overlap) << c.name;
}

// Across the clock changes the rule compares what the scheduler records: from the start instant
// for the duration in real seconds. 2026-03-29 02:00 CET becomes 03:00 CEST; 2026-10-25 03:00
// CEST becomes 02:00 CET; both are Sundays. Weekly events meet when they meet on any Sunday,
// the change days of the coming years included.
TEST_F(RecordingEventTest, OverlapsAcrossSummerTimeFollowTheScheduler) {
  const auto spring = localAt(2026, 3, 29), autumn = localAt(2026, 10, 25), ordinarySunday = localAt(2026, 3, 22);
  const double lateStart = 2 * H + 59 * 60 + 40;  // 02:59:40
  const double earlyStart = 1 * H + 59 * 60 + 40;  // 01:59:40
  struct Case {
    const char* name;
    CRecordingEvent a, b;
    bool overlap;
  } cases[] = {
      // 02:59:40 CEST for 30 s ends at 02:00:10 CET, an hour before 03:00 CET.
      {"autumn: 30 s from the first 02:59:40, then 03:00", dated(autumn, lateStart, 30), dated(autumn, 3 * H, 60), false},
      {"autumn: against a weekly Sunday 03:00", dated(autumn, lateStart, 30), weekly({0}, 3 * H, 60), false},
      // 01:59:40 CET for 30 s ends at 03:00:10 CEST.
      {"spring: 30 s from 01:59:40, then 03:00", dated(spring, earlyStart, 30), dated(spring, 3 * H, 60), true},
      {"spring: against a weekly Sunday 03:00", dated(spring, earlyStart, 30), weekly({0}, 3 * H, 60), true},
      {"ordinary Sunday: against a weekly Sunday 03:00", dated(ordinarySunday, earlyStart, 30), weekly({0}, 3 * H, 60),
       false},
      // 02:30 does not exist on the spring Sunday: it starts at 03:00 CEST.
      {"spring: 02:30, which the clock skips, and 03:00", dated(spring, 2.5 * H, 600), dated(spring, 3 * H, 600), true},
      {"weekly: 02:30 and 03:00 on Sundays", weekly({0}, 2.5 * H, 600), weekly({0}, 3 * H, 600), true},
      {"weekly: 01:59:40 for 30 s and 03:00 on Sundays", weekly({0}, earlyStart, 30), weekly({0}, 3 * H, 60), true},
      {"weekly: the same on Mondays", weekly({1}, earlyStart, 30), weekly({1}, 3 * H, 60), false},
      {"weekly: 02:59:40 for 30 s and 03:00 on Sundays", weekly({0}, lateStart, 30), weekly({0}, 3 * H, 60), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.isOverlappingEvent(c.b), c.overlap) << c.name;
    // Each pair is checked in both directions, so the rule must give the same answer from either
    // event.
    EXPECT_EQ(c.b.isOverlappingEvent(c.a), c.overlap) << c.name << " (exchanged)";
  }
}

TEST_F(RecordingEventTest, DaysOfTheWeekAndNextDayInLocalTime) {
  EXPECT_EQ(CRecordingEvent::dayOfWeek(localAt(2026, 3, 1)), 0);   // Sunday
  // 2026-03-07 is a Saturday, and 23:59 is still that day.
  EXPECT_EQ(CRecordingEvent::dayOfWeek(localAt(2026, 3, 7, 23, 59)), 6);
  // Across the spring change (2026-03-29 in Berlin) the next day still starts at local midnight.
  const auto next = CRecordingEvent::dateByAddingOneDay(localAt(2026, 3, 28, 18));
  // Starting from 18:00, the next day is returned at local midnight, not at 18:00.
  EXPECT_DOUBLE_EQ(next.secondsSince1970, localAt(2026, 3, 29).secondsSince1970);
  const auto after = CRecordingEvent::dateByAddingOneDay(next);
  // The spring change skips an hour, so midnight on the 29th to midnight on the 30th is 23 hours.
  EXPECT_DOUBLE_EQ(after.secondsSince1970 - next.secondsSince1970, 23 * H);
}

TEST_F(RecordingEventTest, Texts) {
  CRecordingEvent e = weekly({1, 3}, 23 * H + 30 * 60, 2 * H);
  EXPECT_EQ(e.startTimeString(), "23:30:00");
  // The end wraps: 23:30 + 2:00 = 25:30, shown as 01:30:00.
  EXPECT_EQ(e.endTimeString(), "01:30:00");
  EXPECT_EQ(e.durationString(), "02:00:00");
  // One letter per weekday from Sunday to Saturday, with '-' for days not recorded: days 1 and 3
  // give "-M-W---".
  EXPECT_EQ(e.daysString(), "-M-W---");
  EXPECT_EQ(weekly({0, 1, 2, 3, 4, 5, 6}, 0, 1).daysString(), "SMTWTFS");
  EXPECT_EQ(CRecordingEvent().daysString(), "-------");
  EXPECT_EQ(CRecordingEvent::appleEventCode(), 0x45766E74u);

  CRecordingEvent d = dated(localAt(2026, 3, 2, 0, 0), 0, 1);
  EXPECT_EQ(d.dateString(), "03/02/26");
  // For a dated event the days text is its date.
  EXPECT_EQ(d.daysString(), "03/02/26");
  // The format is strftime-style: %e pads the day with a space, giving "Monday  2 Mar 2026", and
  // %% prints a single %. The key is removed afterwards because the standard defaults outlive this
  // test.
  platform::UserDefaults::standard()->setString("NSShortDateFormatString", "%A %e %b %Y, 100%%");
  EXPECT_EQ(d.dateString(), "Monday  2 Mar 2026, 100%");
  platform::UserDefaults::standard()->removeObject("NSShortDateFormatString");
}

TEST_F(RecordingEventTest, DateStringIsReadWithTheFirstFormatThatFits) {
  // Formats are tried in order until one fits.
  const std::vector<std::string> formats{"MM/dd/yyyy", "MM/dd/yy", "yyyy-MM-dd", "dd.MM.yyyy", "MMM d, yyyy"};
  struct Case {
    const char* text;
    int year, month, day;
  } cases[] = {
      {"03/02/2026", 2026, 3, 2},
      {"03/02/26", 2026, 3, 2},
      {"2026-12-31", 2026, 12, 31},
      {"24.12.2026", 2026, 12, 24},
      {"Mar 2, 2026", 2026, 3, 2},
  };
  for (const auto& c : cases) {
    CRecordingEvent e;
    ASSERT_TRUE(e.setDateString(c.text, formats)) << c.text;
    ASSERT_TRUE(e.date());
    EXPECT_DOUBLE_EQ(e.date()->secondsSince1970, localAt(c.year, c.month, c.day).secondsSince1970) << c.text;
  }
  CRecordingEvent e;
  e.setDate(localAt(2026, 1, 1));
  // A text no format fits returns false and leaves the earlier date unchanged.
  EXPECT_FALSE(e.setDateString("not a date", formats));
  EXPECT_DOUBLE_EQ(e.date()->secondsSince1970, localAt(2026, 1, 1).secondsSince1970) << "unchanged";
}

}  // namespace
