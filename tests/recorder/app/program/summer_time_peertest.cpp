// Scheduled takes across the summer-time changes of Europe/Berlin, through the running recorder:
// its scheduler's clock is placed a few seconds before the event on the last Sunday of March or
// October 2027. A take lasts its 30 s whatever the clock does; a start the clock skips starts at
// the end of the gap and the log says so.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <ostream>
#include <string>

#include "console/recorders/recorder_instance.h"
#include "peers/remote/own_network_namespace.h"
#include "recorder/automation/values/recording_event.h"
#include "remote_ask.h"

namespace {

using programtest::waitFor;

struct SummerCase {
  const char* name;
  const char* day;          // the event's local day
  double start;             // its start time of day, seconds
  const char* clockAt;      // where the recorder's clock starts, UTC
  const char* skippedLine;  // the log line of a start the clock skips, if any
};

void PrintTo(const SummerCase& c, std::ostream* out) { *out << c.name; }

// The seconds of picture a take at the test pattern's 25 fps lost, as the log counts them: frames
// the device delivered late and frames the movie's writer could not keep.
double lostSeconds(const QString& log, const std::string& movie) {
  long long frames = 0;
  const QRegularExpression device("Dropped (\\d+) frame\\(s\\) at ");
  const QRegularExpression writer("Dropped (\\d+) frames while writing " + QRegularExpression::escape(QString::fromStdString(movie)) + "\\b");
  for (const QRegularExpression* line : {&device, &writer})
    for (auto it = line->globalMatch(log); it.hasNext();) frames += it.next().captured(1).toLongLong();
  return static_cast<double>(frames) / 25.0;
}

class SummerTime : public ::testing::TestWithParam<SummerCase> {};

TEST_P(SummerTime, AScheduledTakeLastsItsDurationInRealSeconds) {
  const SummerCase& c = GetParam();
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const QTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(berlin.isValid());
  const std::string takes = testsupport::makeTempDir("summer-takes");

  automation::CRecordingEvent event;
  const QDate day = QDate::fromString(QString::fromLatin1(c.day), Qt::ISODate);
  event.setDate(platform::PlistDate{static_cast<double>(QDateTime(day, QTime(0, 0), berlin).toSecsSinceEpoch())});
  event.setStartTime(c.start);
  event.setDuration(30);
  event.setRecordingName(std::string("Summer"));
  capture::RecordingDestination destination;
  destination.setFolderPath(takes);
  destination.setIsHighResValue(platform::PlistValue(true));
  event.setDestinations({destination});

  QDateTime placed = QDateTime::fromString(QString::fromLatin1(c.clockAt), Qt::ISODate);
  placed.setTimeZone(QTimeZone::utc());
  const double offset = static_cast<double>(placed.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  RecorderInstance recorder(
      "Lumaphore1",
      PlistDictionary{{"Recording Settings 1", testPatternRecordingSettings("Unscheduled")},
                      {"Scheduling Events", PlistArray{PlistValue(event.settingsDictionary())}}},
      {{"TZ", "Europe/Berlin"},
       {"LUMAPHORE_CLOCK_OFFSET", std::to_string(offset)},
       {"LUMAPHORE_SCHEDULER_START_DELAY", "0"}});
  ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();

  const QRegularExpression stopAfter("Scheduling Stop after: ([0-9.]+) seconds");
  ASSERT_TRUE(waitFor([&] { return stopAfter.match(recorder.logText()).hasMatch(); }, 40000)) << recorder.output();
  const double planned = stopAfter.match(recorder.logText()).captured(1).toDouble();
  ASSERT_TRUE(waitFor([&] { return recorder.logText().contains("\tClosing movie file"); }, 60000)) << recorder.output();
  const QString log = recorder.logText();
  recorder.stop();

  // The tick just before the start plans 30 s; a late tick on a loaded machine a little less.
  EXPECT_LE(planned, 30.0) << log.toStdString();
  EXPECT_GE(planned, 28.0) << log.toStdString();
  EXPECT_EQ(log.count("Scheduling Stop after:"), 1) << log.toStdString();
  EXPECT_EQ(log.count("\tStarted Recording"), 1) << log.toStdString();
  if (c.skippedLine)
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.skippedLine))) << log.toStdString();
  else
    EXPECT_FALSE(log.contains("The clock skips")) << log.toStdString();
  const auto probe = testsupport::runProgram(
      "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", takes + "/Summer.mov"});
  ASSERT_EQ(probe.exitCode, 0) << probe.err << log.toStdString();
  // On a loaded machine a take may lose frames; each one it loses is counted in the log, and the
  // movie plus what was counted lost lasts the planned time.
  EXPECT_NEAR(std::stod(probe.out) + lostSeconds(log, takes + "/Summer.mov"), planned, 1.0) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Berlin2027, SummerTime,
    ::testing::Values(
        // 02:59:40 CEST; 30 s later the clock shows 02:00:10 CET.
        SummerCase{"autumn", "2027-10-31", 2 * 3600 + 59 * 60 + 40, "2027-10-31T00:59:32Z", nullptr},
        // 01:59:40 CET; 30 s later the clock shows 03:00:10 CEST.
        SummerCase{"spring", "2027-03-28", 1 * 3600 + 59 * 60 + 40, "2027-03-28T00:59:32Z", nullptr},
        // 02:30 does not exist that day: the take starts at 03:00 CEST.
        SummerCase{"spring_skipped", "2027-03-28", 2 * 3600 + 30 * 60, "2027-03-28T00:59:52Z",
                   "The clock skips 02:30:00 on 2027-03-28 (summer time begins): \"Summer\" starts at 03:00:00 instead."}),
    [](const ::testing::TestParamInfo<SummerCase>& info) { return std::string(info.param.name); });

}  // namespace
