// The schedule list: edits with the overlap rule, the list's file beside the defaults (and the old
// "Scheduling Events" defaults entry), and schedule XML files written and read back, with every
// import case as one table.
#include "common/captured_log.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>

namespace automation {
namespace {

// One hour in seconds; times in these tests are seconds since midnight, so 11.5 * H is 41400
// (11:30).
constexpr double H = 3600.0;

using testsupport::CapturedLog;

// Builds an event with the given start, end, weekdays and name. An empty uuid leaves the
// identifier the new event already has. Days are weekday indices, with 0 as Sunday and 6 as
// Saturday, as the overlap cases use them.
CRecordingEvent weekly(double start, double end, std::vector<int> days, std::string name, std::string uuid = {}) {
  CRecordingEvent e;
  if (!uuid.empty()) e.setUuid(uuid);
  for (int d : days) e.setShouldRecord(true, d);
  e.setStartTime(start);
  e.setEndTime(end);
  e.setRecordingName(std::move(name));
  return e;
}

// Opens in binary mode so the text reaches the file byte for byte, with no line-ending
// translation.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ScheduleStorageTest : public ::testing::Test {
 protected:
  // Each run gets a fresh temporary folder and defaults, a scripted alert presenter and a captured
  // log, all installed globally. ImportCases calls SetUp again for every run so no run sees
  // another's alerts or log lines.
  void SetUp() override {
    folder = testsupport::makeTempDir("schedule");
    defaults = std::make_shared<platform::UserDefaults>("test.schedule", folder + "/defaults.plist");
    platform::UserDefaults::setStandard(defaults);
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    log = std::make_shared<CapturedLog>();
    platform::setLogSink(log);
    events = std::make_unique<ScheduledEvents>(defaults);
    // The recorder's rule in short: no ":", "/", "\" or ".".
    events->setRecordingNameRule([](const std::string& name) { return name.find_first_of(":/\\.") == std::string::npos; });
  }
  void TearDown() override {
    // The global sink and presenter are cleared so later tests do not report into this test's
    // captures.
    platform::setLogSink(nullptr);
    platform::setAlertPresenter(nullptr);
  }

  std::string folder;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::shared_ptr<CapturedLog> log;
  std::unique_ptr<ScheduledEvents> events;
};

TEST_F(ScheduleStorageTest, EditsKeepTheScheduleFreeOfOverlapsAndReachTheDefaultsAtOnce) {
  // Counts change notifications: each accepted edit should post one and a refused edit none.
  int announced = 0;
  const auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kScheduleEventsChangedNotification, [&](const platform::Notification&) { ++announced; });

  // A is Monday 10:00 to 11:00, and B is Monday 12:00 to 13:00; C, from 11:00 to 12:00, touches
  // both.
  EXPECT_TRUE(events->editScheduleEvent(weekly(10 * H, 11 * H, {1}, "Morning", "A")));
  EXPECT_TRUE(events->editScheduleEvent(weekly(12 * H, 13 * H, {1}, "Noon", "B")));
  // Touching an existing event is an overlap: refused, nothing changes.
  EXPECT_FALSE(events->editScheduleEvent(weekly(11 * H, 12 * H, {1}, "Between", "C")));
  EXPECT_EQ(events->size(), 2u);
  // Replacing an event by its identifier keeps its place and is not compared with its old self.
  EXPECT_TRUE(events->editScheduleEvent(weekly(10 * H, 11.5 * H, {1}, "Morning long", "A")));
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->events()[0].recordingName(), std::optional<std::string>("Morning long"));
  // Three notifications come from the two adds plus the replacement of A; the refused C posted
  // none.
  EXPECT_EQ(announced, 3);

  // Every accepted change reaches the list's file.
  const auto saved = [this] {
    // Flushes first so the rereading list below finds what was just changed on disk.
    EXPECT_TRUE(events->flushSchedulingEvents());
    // A second list on the same domain and file reads only what was actually stored.
    ScheduledEvents reread(std::make_shared<platform::UserDefaults>("test.schedule", folder + "/defaults.plist"));
    reread.readSchedulingEventsFromPreferences();
    return reread.events();
  };
  ASSERT_EQ(saved().size(), 2u);
  EXPECT_EQ(saved()[0].uuid(), "A");
  EXPECT_DOUBLE_EQ(saved()[0].endTime(), 11.5 * H);
  EXPECT_EQ(saved()[1].uuid(), "B");

  events->removeScheduleEventWithUuid("A");
  // An unknown identifier is ignored, and the count below shows nothing else was removed.
  events->removeScheduleEventWithUuid("no such event");
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(saved().size(), 1u);
  events->clearSchedulingEvents();
  EXPECT_EQ(saved().size(), 0u);
  // Without a stored list the list stays as it is.
  ASSERT_EQ(std::remove(events->storagePath().c_str()), 0);
  ScheduledEvents kept(std::make_shared<platform::UserDefaults>("test.schedule", folder + "/defaults.plist"));
  kept.setEvents({weekly(1 * H, 2 * H, {2}, "Kept")});
  // The stored file was deleted just above, so this read finds nothing and must leave the one
  // event set by hand.
  kept.readSchedulingEventsFromPreferences();
  EXPECT_EQ(kept.size(), 1u);
  // Removes the observer so the lambda, which refers to a local of this test, is not called later.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// Inserts and replacements at an index (scripting's list operations): in range, free of overlaps,
// identifiers unique, saved at once.
TEST_F(ScheduleStorageTest, InsertsAndReplacementsAtAnIndexKeepTheListFreeOfOverlaps) {
  ASSERT_TRUE(events->insertEvent(weekly(10 * H, 11 * H, {1}, "Morning", "A"), 0));
  // Inserting at 0 twice leaves the list as [B, A]: B at 08:00 and A at 10:00, both on Monday.
  ASSERT_TRUE(events->insertEvent(weekly(8 * H, 9 * H, {1}, "Early", "B"), 0));
  // The cases run in order against the same list, so each sees the result of the ones before it.
  struct Case {
    const char* what;
    std::function<bool()> change;
    bool accepted;
  } cases[] = {
      {"an insert beyond the end", [&] { return events->insertEvent(weekly(20 * H, 21 * H, {1}, "x"), 3); }, false},
      {"an insert touching A", [&] { return events->insertEvent(weekly(11 * H, 12 * H, {1}, "x"), 2); }, false},
      {"a replacement beyond the end", [&] { return events->replaceEvent(2, weekly(20 * H, 21 * H, {1}, "x")); }, false},
      {"a replacement of B onto A's time", [&] { return events->replaceEvent(0, weekly(10.5 * H, 12 * H, {1}, "x")); },
       false},
      {"a replacement of A by itself, longer", [&] { return events->replaceEvent(1, weekly(10 * H, 12 * H, {1}, "A2", "A")); },
       true},
      {"an insert at the end with A's identifier", [&] { return events->insertEvent(weekly(20 * H, 21 * H, {1}, "C", "A"), 2); },
       true},
  };
  // Index checks: with two events, an insert may go at 0 to 2, but a replacement only at 0 or 1.
  // The accepted replacement of A at index 1 is not compared with the old A. The insert reusing
  // A's identifier is taken with a new identifier.
  for (const auto& c : cases) EXPECT_EQ(c.change(), c.accepted) << c.what;
  // The list holds B, the longer A2 and the event inserted at the end.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(events->events()[0].uuid(), "B");
  EXPECT_EQ(events->events()[1].recordingName(), std::optional<std::string>("A2"));
  EXPECT_NE(events->events()[2].uuid(), "A") << "identifiers stay unique";
  // The saved list must hold all three changes, so it is flushed and read back by a new list.
  events->flushSchedulingEvents();
  ScheduledEvents reread(defaults);
  reread.readSchedulingEventsFromPreferences();
  EXPECT_EQ(reread.size(), 3u);
}

TEST_F(ScheduleStorageTest, ExportedFilesImportAgainUnchanged) {
  // A dated event from 23:00 to 25:00 whose name needs XML escaping.
  auto dated = weekly(23 * H, 25 * H, {}, "Late & <special> \"name\"", "D");
  dated.setDate(platform::PlistDate{static_cast<double>(QDate(2026, 7, 4).startOfDay(Qt::LocalTime).toMSecsSinceEpoch()) / 1000.0});
  // A device number with the high bit set, to check it survives the signed form the file uses.
  dated.setDeviceGUID(0xFFFFFFFFFFFFFFF0ull);
  // Folders that exist: an import takes only those.
  capture::RecordingDestination full, proxy;
  // The folders are real temporary folders, since an import refuses destinations whose folder does
  // not exist.
  full.setFolderPath(testsupport::makeTempDir("full"));
  proxy.setIsProxy(true);
  proxy.setFolderPath(testsupport::makeTempDir("proxies"));
  dated.setDestinations({full, proxy});
  // The event records on Sunday and Saturday. Its name is replaced below, because an automatically
  // named event comes back from import named "<<auto>>".
  auto automatic = weekly(6 * H, 6.5 * H, {0, 6}, "ignored", "W");
  automatic.setAutoNameFile(true);
  automatic.setRecordingName("<<auto>>");
  events->setEvents({dated, automatic});

  const std::string path = folder + "/schedule.xml";
  std::string error;
  ASSERT_TRUE(events->writeSchedulingEventsToXMLFile(path, &error)) << error;
  // A copy taken before the import, since the import replaces the list's events.
  const std::vector<CRecordingEvent> before = events->events();
  // Both exported events keep their identifiers and the file says replaceoradd, so each replaces
  // itself and the count stays 2.
  ASSERT_TRUE(events->readSchedulingEventsFromXMLFile(path, true));
  ASSERT_EQ(events->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& a = before[i];
    const auto& b = events->events()[i];
    EXPECT_EQ(b.uuid(), a.uuid());
    EXPECT_EQ(b.date(), a.date());
    EXPECT_EQ(b.daysString(), a.daysString());
    EXPECT_DOUBLE_EQ(b.startTime(), a.startTime());
    EXPECT_DOUBLE_EQ(b.endTime(), a.endTime());
    EXPECT_DOUBLE_EQ(b.duration(), a.duration());
    EXPECT_EQ(b.deviceGUID(), a.deviceGUID());
    EXPECT_EQ(b.autoNameFile(), a.autoNameFile());
    EXPECT_EQ(b.recordingName(), a.recordingName());
    EXPECT_EQ(b.destinations(), a.destinations());
  }
  EXPECT_TRUE(log->contains("Successfully imported schedule!"));

  // A file that cannot be written is reported.
  EXPECT_FALSE(events->writeSchedulingEventsToXMLFile(folder + "/missing/folder/schedule.xml", &error));
  EXPECT_FALSE(error.empty());
}

// One event element from its children.
std::string event(std::initializer_list<std::pair<const char*, const char*>> children) {
  std::string s = "<event>";
  for (const auto& [name, text] : children) s += std::string("<") + name + ">" + text + "</" + name + ">";
  return s + "</event>";
}
std::string schedule(const std::vector<std::string>& evs) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scheduledrecordings>";
  for (const auto& e : evs) s += e;
  return s + "</scheduledrecordings>\n";
}

TEST_F(ScheduleStorageTest, ImportCases) {
  using List = std::vector<CRecordingEvent>;
  const std::function<List()> none = [] { return List{}; };
  // U1 is Monday 08:00 to 09:00, and U2 is Monday 14:00 to 15:00.
  const std::function<List()> existing = [] { return List{weekly(8 * H, 9 * H, {1}, "Eight", "U1"), weekly(14 * H, 15 * H, {1}, "Two", "U2")}; };
  // before builds the starting list; file is the file's text; accepted is the expected result.
  // logLine and alertMessage are substrings that must appear, and check inspects the list after an
  // accepted import.
  struct Case {
    const char* name;
    std::function<List()> before;
    std::string file;  // "" means no file at all
    bool accepted;
    const char* logLine;
    const char* alertMessage;  // shown (not silent) alert, or null
    std::function<void(const List&)> check;
  };
  const std::string usable = testsupport::makeTempDir("takes");
  std::string many;
  // One destination more than the 32 a take may have, all pointing at a folder that exists, so
  // only the count can refuse them.
  for (int i = 0; i < 33; ++i) many += "<destination><folderPath>" + usable + "</folderPath><highRes>1</highRes></destination>";
  const Case cases[] = {
      {"a name the record road refuses cancels the import", existing,
       schedule({event({{"recordingname", "News 12/14"}, {"starttime", "20:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}})}),
       false, "Invalid event (the recording name \"News 12/14\" is invalid). Import cancelled.", "An event is not valid (", nullptr},
      {"a system folder cancels the import", existing,
       schedule({event({{"recordingname", "SchedEtc"}, {"starttime", "20:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"},
                        {"destinations", "<destination><folderPath>/etc</folderPath><highRes>1</highRes></destination>"}})}),
       false, "refused: it is a system folder", "An event is not valid (", nullptr},
      {"the root folder cancels the import", existing,
       schedule({event({{"recordingname", "Root"}, {"starttime", "20:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"},
                        {"destinations", "<destination><folderPath>/</folderPath><highRes>1</highRes></destination>"}})}),
       false, "refused: it is a system folder", "An event is not valid (", nullptr},
      {"33 destinations cancel the import", existing,
       schedule({event({{"recordingname", "Many"}, {"starttime", "20:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"},
                        {"destinations", many.c_str()}})}),
       false, "33 destinations; a take has at most 32", "An event is not valid (", nullptr},
      {"no updatebehavior: events without identifier are added, with one replace or add", existing,
       schedule({event({{"recordingname", "New"}, {"starttime", "20:00:00"}, {"endtime", "21:00:00"}, {"duration", "01:00:00"}, {"weeklyflags", "0100000"}}),
                 event({{"uuid", "U1"}, {"recordingname", "Eight again"}, {"starttime", "08:00:00"}, {"duration", "00:30:00"}, {"weeklyflags", "0100000"}}),
                 event({{"uuid", "U9"}, {"recordingname", "Nine"}, {"starttime", "09:30:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0010000"}})}),
       true, "Successfully imported schedule!", "The XML schedule file was successfully imported.",
       [](const List& l) {
         ASSERT_EQ(l.size(), 4u);
         // U1 is replaced in place at index 0, and its duration becomes the file's 30 minutes
         // (1800 s).
         EXPECT_EQ(l[0].recordingName(), std::optional<std::string>("Eight again"));
         EXPECT_DOUBLE_EQ(l[0].duration(), 1800);
         // The event without an identifier is appended after U2 and given a non-empty identifier.
         EXPECT_EQ(l[2].recordingName(), std::optional<std::string>("New"));
         EXPECT_NE(l[2].uuid(), "");
         // U9 is on Tuesday, so it meets neither Monday event and is appended last.
         EXPECT_EQ(l[3].uuid(), "U9");
       }},
      {"a delete holds for the next event too", existing,
       schedule({event({{"uuid", "U1"}, {"updatebehavior", "delete"}}), event({{"uuid", "U2"}})}), true, nullptr, nullptr,
       [](const List& l) { EXPECT_TRUE(l.empty()); }},
      {"replace without a match drops the event; other behaviours drop it too", existing,
       schedule({event({{"uuid", "U7"}, {"updatebehavior", "replace"}, {"recordingname", "x"}, {"duration", "10"}}),
                 event({{"uuid", "U8"}, {"updatebehavior", "merge"}, {"recordingname", "y"}, {"duration", "10"}})}),
       true, nullptr, nullptr, [](const List& l) { EXPECT_EQ(l.size(), 2u); }},
      {"23:00 to 01:00 lasting 2 h ends at 25:00", none,
       schedule({event({{"recordingname", "Night"}, {"starttime", "23:00:00"}, {"endtime", "01:00:00"}, {"duration", "02:00:00"}, {"weeklyflags", "1000000"}})}),
       true, nullptr, nullptr,
       [](const List& l) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_DOUBLE_EQ(l[0].startTime(), 82800);
         EXPECT_DOUBLE_EQ(l[0].duration(), 7200);
         // When a duration is given, the end is start plus duration: 82800 + 7200 = 90000, not the
         // 01:00 in the file.
         EXPECT_DOUBLE_EQ(l[0].endTime(), 90000);
       }},
      {"a nine-character date is ignored: no date and no days", none,
       schedule({event({{"recordingname", "Undated"}, {"starttime", "10:00:00"}, {"duration", "01:00:00"}, {"date", "2026-7-04"}, {"weeklyflags", "101"}})}),
       true, nullptr, nullptr,
       [](const List& l) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_FALSE(l[0].date());
         // The date is nine characters ("2026-7-04") and the flags are only three, so neither is
         // taken: no date and no weekday.
         EXPECT_EQ(l[0].daysString(), "-------");
       }},
      {"texts read by their own rules", none,
       schedule({event({{"uuid", "T"}, {"recordingname", "ignored"}, {"autonamerecording", "  +0012"}, {"starttime", "1:30"}, {"duration", "17"}, {"date", "2026-07-04"}, {"device", " -1"}})}),
       true, nullptr, nullptr,
       [](const List& l) {
         ASSERT_EQ(l.size(), 1u);
         // "  +0012" reads as a number after spaces and a sign, non-zero, so automatic naming is
         // on and the given name is dropped.
         EXPECT_TRUE(l[0].autoNameFile());
         EXPECT_EQ(l[0].recordingName(), std::optional<std::string>("<<auto>>"));
         // "1:30" is read as minutes and seconds, 60 + 30 = 90 s, and a bare "17" as 17 s.
         EXPECT_DOUBLE_EQ(l[0].startTime(), 90);
         EXPECT_DOUBLE_EQ(l[0].duration(), 17);
         ASSERT_TRUE(l[0].date());
         EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(l[0].date()->secondsSince1970 * 1000), Qt::LocalTime),
                   QDate(2026, 7, 4).startOfDay(Qt::LocalTime));
         // " -1" is read as a signed number and stored as the largest 64-bit unsigned value.
         EXPECT_EQ(l[0].deviceGUID(), 0xFFFFFFFFFFFFFFFFull);
       }},
      {"events touching end to start overlap", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "10:00:00"}, {"duration", "01:00:00"}, {"weeklyflags", "0100000"}}),
                 event({{"recordingname", "b"}, {"starttime", "11:00:00"}, {"duration", "01:00:00"}, {"weeklyflags", "0100000"}})}),
       false, "Events overlap. Import cancelled.", "Some events overlap!", nullptr},
      {"exactly 12 h is accepted", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "06:00:00"}, {"duration", "12:00:00"}, {"weeklyflags", "0100000"}})}),
       true, nullptr, nullptr, [](const List& l) { EXPECT_EQ(l.size(), 1u); }},
      {"12 h and one second is not", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "06:00:00"}, {"duration", "12:00:01"}, {"weeklyflags", "0100000"}})}),
       false, "Event longer than 12 hours. Import cancelled.", "An event is longer than 12 hours. This is not allowed.", nullptr},
      {"an empty or missing name is taken as automatic naming", existing,
       schedule({event({{"recordingname", ""}, {"autonamerecording", "0"}, {"starttime", "18:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}}),
                 event({{"starttime", "19:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}})}),
       true, "Successfully imported schedule!", nullptr,
       [](const List& l) {
         ASSERT_EQ(l.size(), 4u);
         // Both the empty name with automatic naming off and the missing name end as automatic
         // naming.
         for (std::size_t i : {2u, 3u}) {
           EXPECT_TRUE(l[i].autoNameFile()) << i;
           EXPECT_EQ(l[i].recordingName(), std::optional<std::string>("<<auto>>")) << i;
         }
       }},
      {"an identifier added again gets a new one; replaceoradd replaces", existing,
       schedule({event({{"uuid", "U1"}, {"updatebehavior", "add"}, {"recordingname", "Copy"}, {"starttime", "20:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}}),
                 event({{"uuid", "U1"}, {"recordingname", "Second copy"}, {"starttime", "21:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}})}),
       true, nullptr, nullptr,
       [](const List& l) {
         ASSERT_EQ(l.size(), 4u);
         EXPECT_EQ(l[0].uuid(), "U1");
         EXPECT_EQ(l[0].recordingName(), std::optional<std::string>("Eight"));
         // The two events claiming U1 are added beside the original, which keeps its name "Eight".
         // Each gets its own new identifier.
         EXPECT_NE(l[2].uuid(), "U1");
         EXPECT_NE(l[3].uuid(), "U1");
         EXPECT_NE(l[2].uuid(), l[3].uuid());
         EXPECT_EQ(l[2].recordingName(), std::optional<std::string>("Copy"));
         EXPECT_EQ(l[3].recordingName(), std::optional<std::string>("Second copy"));
       }},
      {"a start at 23:59:59 is a time of day", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "23:59:59"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}})}),
       true, nullptr, nullptr, [](const List& l) { EXPECT_EQ(l.size(), 1u); }},
      {"a start at 24:00:00 is not valid", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "24:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}})}),
       false, "Invalid event (", "An event is not valid", nullptr},
      {"a start at 25:00:00 is not valid", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "25:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}})}),
       false, "Invalid event (", "An event is not valid", nullptr},
      {"no duration is not valid", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "18:00:00"}, {"weeklyflags", "0100000"}})}),
       false, "Invalid event (", "An event is not valid", nullptr},
      {"an end below the start with no duration runs past midnight", none,
       schedule({event({{"recordingname", "Late"}, {"starttime", "23:00:00"}, {"endtime", "01:00:00"}, {"weeklyflags", "0100000"}})}),
       true, nullptr, nullptr,
       [](const List& l) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_DOUBLE_EQ(l[0].duration(), 7200);
         // With no duration, an end below the start means the next day: from 23:00 to 01:00 is
         // 7200 s. The end time stays 3600, as written.
         EXPECT_DOUBLE_EQ(l[0].endTime(), 3600);
       }},
      {"an event of 3 s is refused as the window refuses it", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "18:00:00"}, {"duration", "00:00:03"}, {"weeklyflags", "0100000"}})}),
       false, "Invalid event (shorter than 10 seconds)", "An event is not valid", nullptr},
      {"exactly 10 s is accepted", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "18:00:00"}, {"duration", "00:00:10"}, {"weeklyflags", "0100000"}})}),
       true, nullptr, nullptr, [](const List& l) { EXPECT_EQ(l.size(), 1u); }},
      {"a destination folder with \"..\" is refused", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "18:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"},
                        {"destinations", "<destination><folderPath>/tmp/../etc</folderPath><highRes>1</highRes></destination>"}})}),
       false, "refused: it is a system folder, or not an absolute path without", "An event is not valid", nullptr},
      {"a relative destination folder is refused", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "18:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"},
                        {"destinations", "<destination><folderPath>Movies</folderPath><highRes>1</highRes></destination>"}})}),
       false, "folder \"Movies\" refused", "An event is not valid", nullptr},
      {"a missing destination folder is refused", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "18:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"},
                        {"destinations", "<destination><folderPath>/srv/no-such-takes</folderPath><highRes>1</highRes></destination>"}})}),
       false, "folder \"/srv/no-such-takes\" refused: it does not exist", "An event is not valid", nullptr},
      {"an existing absolute destination folder is kept", none,
       schedule({event({{"recordingname", "a"}, {"starttime", "18:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"},
                        {"destinations", ("<destination><folderPath>" + usable + "</folderPath><highRes>1</highRes></destination>").c_str()}})}),
       true, nullptr, nullptr,
       [usable](const List& l) {
         ASSERT_EQ(l.size(), 1u);
         ASSERT_EQ(l[0].destinations().size(), 1u);
         // The folder is kept with its path unchanged.
         EXPECT_EQ(l[0].destinations()[0].folderPath(), usable);
       }},
      {"missing file", existing, "", false, "XML Import Error: file is not readable",
       "This file is not readable. Please make sure it is readable and try again.", nullptr},
      {"not XML", existing, "<scheduledrecordings><event>", false, "XML Import Error: file is not readable",
       "This file is not a correct XML file. Please verify its contents and try again (", nullptr},
      {"wrong root", existing, "<?xml version=\"1.0\"?><schedule/>", false,
       "XML Import Error: file does not contain the 'schedulerecording' tag",
       "The file does not match the required format (root element != 'ScheduleRecording').", nullptr},
  };
  // Each case runs twice, first with alerts and then silently, from a fresh fixture each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool silent : {false, true}) {
      // Calling SetUp again gives a new folder, defaults, list, presenter and log, so counts of
      // alerts and log lines start at zero.
      SetUp();
      events->setEvents(c.before());
      const List before = events->events();
      const std::string path = folder + "/import.xml";
      // With no text, no file is written, so the path in the fresh folder does not exist.
      if (!c.file.empty()) writeText(path, c.file);
      EXPECT_EQ(events->readSchedulingEventsFromXMLFile(path, silent), c.accepted);
      if (c.logLine) {
        EXPECT_TRUE(log->contains(c.logLine)) << c.logLine;
      }
      if (silent) {
        // A silent import shows no alert at all, whether it succeeds or fails.
        EXPECT_EQ(alerts->shownCount(), 0u);
      } else if (c.alertMessage) {
        // Otherwise exactly one alert is shown and its message contains the expected text. Cases
        // with no expected message are not checked for alerts.
        ASSERT_EQ(alerts->shownCount(), 1u);
        EXPECT_NE(alerts->shown()[0].message.find(c.alertMessage), std::string::npos) << alerts->shown()[0].message;
      }
      if (c.accepted) {
        if (c.check) c.check(events->events());
        // What was accepted is stored.
        events->flushSchedulingEvents();
        ScheduledEvents reread(defaults);
        reread.readSchedulingEventsFromPreferences();
        EXPECT_EQ(reread.size(), events->size());
      } else {
        // A refused import leaves the list exactly as before, same count and same identifiers in
        // the same order.
        ASSERT_EQ(events->size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(events->events()[i].uuid(), before[i].uuid());
      }
    }
  }
}

// Events stored in the defaults pass the take check of every door (names, destinations): one that no door
// would take is logged and left out; a folder that is only missing for now (a volume not mounted) is kept.
TEST_F(ScheduleStorageTest, StoredEventsThatNoDoorWouldTakeAreLeftOut) {
  const std::string usable = testsupport::makeTempDir("takes");
  // Builds a one-hour Monday event at the given start, with one destination per folder.
  auto at = [](double start, const char* name, std::vector<std::string> folders) {
    CRecordingEvent e = weekly(start, start + H, {1}, name);
    std::vector<capture::RecordingDestination> list;
    for (const auto& f : folders) {
      capture::RecordingDestination d;
      d.setFolderPath(f);
      list.push_back(d);
    }
    e.setDestinations(list);
    return e;
  };
  // Each event gets its own hour, so no overlap can remove any of them. Each refused one breaks
  // one rule: the name, a system folder, 40 destinations, or the root folder. "Unmounted" names a
  // folder that does not exist yet and is kept.
  events->setEvents({at(1 * H, "Kept", {usable}), at(3 * H, "News 12/14", {usable}), at(5 * H, "SchedEtc", {"/etc"}),
                     at(7 * H, "Forty", std::vector<std::string>(40, usable)), at(9 * H, "Unmounted", {usable + "/disk"}),
                     at(11 * H, "Root", {"/"})});
  // The events set by hand skip the checks, so they are stored, flushed, and then read back
  // through the filtering read.
  events->saveSchedulingEventsToPreferences();
  ASSERT_TRUE(events->flushSchedulingEvents());
  events->readSchedulingEventsFromPreferences();
  std::vector<std::string> names;
  for (const auto& e : events->events()) names.push_back(e.recordingName().value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"Kept", "Unmounted"}));
  for (const char* line : {"A stored scheduled recording is left out: the recording name \"News 12/14\" is invalid",
                           "A stored scheduled recording is left out: folder \"/etc\" refused",
                           "A stored scheduled recording is left out: 40 destinations; a take has at most 32",
                           "A stored scheduled recording is left out: folder \"/\" refused"})
    EXPECT_TRUE(log->contains(line)) << line;
}

// Overlaps of whole lists: the cases of one pair, the time an event of one weekday spills into
// the next, dated events against weekly ones, and events that share no time.
TEST(ScheduleOverlaps, AnyTwoEventsOfAListThatShareTimeAreFound) {
  // Local midnight of a day, in seconds since 1970, as the events store dates.
  const auto day = [](int y, int m, int d) {
    return platform::PlistDate{static_cast<double>(QDate(y, m, d).startOfDay(Qt::LocalTime).toMSecsSinceEpoch()) / 1000.0};
  };
  const auto dated = [&day](platform::PlistDate date, double start, double end) {
    CRecordingEvent e = weekly(start, end, {}, "d");
    e.setDate(date);
    return e;
  };
  // 2 March 2026 is a Monday, so these are a Monday, a Tuesday and a Wednesday.
  const auto monday = day(2026, 3, 2), tuesday = day(2026, 3, 3), wednesday = day(2026, 3, 4);
  struct Case {
    const char* name;
    std::vector<CRecordingEvent> events;
    bool overlap;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"one event", {weekly(10 * H, 11 * H, {1, 2}, "a")}, false},
      {"weekly touching", {weekly(10 * H, 11 * H, {1}, "a"), weekly(11 * H, 12 * H, {1}, "b")}, true},
      {"weekly apart", {weekly(10 * H, 11 * H, {1}, "a"), weekly(11 * H + 1, 12 * H, {1}, "b")}, false},
      {"an event of several days meets nothing of its own",
       {weekly(23 * H, 25 * H, {0, 1, 2, 3, 4, 5, 6}, "a")}, false},
      {"Monday night spills into Tuesday", {weekly(0.5 * H, 1 * H, {2}, "a"), weekly(23 * H, 25 * H, {1}, "b")}, true},
      {"Saturday night spills into Sunday", {weekly(0.5 * H, 1 * H, {0}, "a"), weekly(23 * H, 25 * H, {6}, "b")}, true},
      // Both also record on Monday, apart; the Tuesday night of one meets the Wednesday of the other.
      {"the meeting is on a later day than the first shared one",
       {weekly(0.5 * H, 1.5 * H, {1, 3}, "a"), weekly(23 * H, 25 * H, {1, 2}, "b")}, true},
      {"dated against weekly on its weekday", {dated(monday, 10 * H, 11 * H), weekly(10.5 * H, 11.5 * H, {1, 4}, "w")}, true},
      {"dated against weekly on another weekday", {dated(monday, 10 * H, 11 * H), weekly(10 * H, 11 * H, {2}, "w")}, false},
      {"weekly Monday night spills into a dated Tuesday",
       {dated(tuesday, 0.5 * H, 1 * H), weekly(23 * H, 25 * H, {1}, "w")}, true},
      {"dated Monday night spills into weekly Tuesday",
       {weekly(0.5 * H, 1 * H, {2}, "w"), dated(monday, 23 * H, 25 * H)}, true},
      {"dated on different Mondays never meet", {dated(monday, 10 * H, 11 * H), dated(day(2026, 3, 9), 10 * H, 11 * H)}, false},
      {"dated spill into the next day", {dated(tuesday, 0.5 * H, 1.5 * H), dated(monday, 23 * H, 25 * H)}, true},
      {"dated two days apart", {dated(monday, 23 * H, 25 * H), dated(wednesday, 0.5 * H, 1.5 * H)}, false},
      {"an end set below the start ends the next day",
       {weekly(0.5 * H, 1 * H, {2}, "a"), [] { auto e = weekly(23 * H, 23.5 * H, {1}, "b"); e.setEndTime(1 * H); return e; }()}, true},
      {"the third of three meets the first", {weekly(1 * H, 9 * H, {1}, "a"), weekly(2 * H, 3 * H, {2}, "b"), weekly(8 * H, 10 * H, {1}, "c")}, true},
  };
  for (const auto& c : cases) {
    // The cases include ones that meet across midnight. For example, b records Monday from 23:00
    // to 25:00, which reaches 01:00 Tuesday and meets a at Tuesday 00:30. In the later-day case,
    // b's Tuesday night reaches 01:00 Wednesday and meets a at Wednesday 00:30.
    EXPECT_EQ(anyEventsOverlap(c.events), c.overlap) << c.name;
    // The order of the list does not matter.
    std::vector<CRecordingEvent> reversed(c.events.rbegin(), c.events.rend());
    // Each case is checked again with the list reversed, so the result cannot depend on which
    // event comes first.
    EXPECT_EQ(anyEventsOverlap(reversed), c.overlap) << c.name << " (reversed)";
  }
}

// A schedule of 8,000 events, one a day, imports whole; one more that meets one of them is found
// and refuses the import.
TEST_F(ScheduleStorageTest, EightThousandEventsImportAndOneOverlapAmongThemIsFound) {
  std::vector<std::string> evs;
  QDate day(2027, 1, 1);
  // Dated events from 1 January 2027, one a day, each from 10:00 to 11:00; none meets another.
  for (int i = 0; i < 8000; ++i, day = day.addDays(1))
    evs.push_back(event({{"recordingname", "Daily"}, {"starttime", "10:00:00"}, {"duration", "01:00:00"},
                         {"date", day.toString("yyyy-MM-dd").toStdString().c_str()}}));
  const std::string path = folder + "/large.xml";
  writeText(path, schedule(evs));
  ASSERT_TRUE(events->readSchedulingEventsFromXMLFile(path, true));
  EXPECT_EQ(events->size(), 8000u);

  // The list is emptied so the refused import below can be seen to leave it empty.
  events->setEvents({});
  // 17 May 2031 lies within the 8,000 days, so "Clash" (10:30 to 10:40) falls inside that day's
  // 10:00 to 11:00 event.
  evs.push_back(event({{"recordingname", "Clash"}, {"starttime", "10:30:00"}, {"duration", "00:10:00"}, {"date", "2031-05-17"}}));
  writeText(path, schedule(evs));
  EXPECT_FALSE(events->readSchedulingEventsFromXMLFile(path, true));
  EXPECT_TRUE(log->contains("Events overlap. Import cancelled."));
  EXPECT_EQ(events->size(), 0u);
}

TEST(ScheduleTexts, TimesBooleansDatesAndDevices) {
  struct TimeCase {
    const char* text;
    std::optional<double> seconds;
  } times[] = {{"23:00:00", 82800}, {"7", 7}, {"130", 90}, {"1.02.03", 3723}, {"99", 99},
               {"", std::nullopt}, {"abc", std::nullopt}, {"1234567", std::nullopt}};
  // Cases: "130" gives 90 (1 min 30 s) while "99" stays 99; dots separate like colons ("1.02.03"
  // is 3723 s); empty text, letters and "1234567" give no time.
  for (const auto& c : times) EXPECT_EQ(scheduleTimeFromText(c.text), c.seconds) << c.text;
  struct BoolCase {
    const char* text;
    bool value;
  } bools[] = {{"YES", true}, {"true", true}, {"1", true}, {"  -007", true}, {"0", false}, {"NO", false},
               {"false", false}, {"", false}, {"000", false}, {" x", false}};
  // Signs, spaces and leading zeros are allowed around a number ("  -007" is true), while "000",
  // empty text and " x" are false.
  for (const auto& c : bools) EXPECT_EQ(scheduleBoolFromText(c.text), c.value) << c.text;
  for (const char* bad : {"2026-7-04", "2026-07-4", "2026-13-01", "2026-02-30", "20260704XX", ""})
    EXPECT_FALSE(scheduleDateFromText(bad)) << bad;
  EXPECT_TRUE(scheduleDateFromText("2026-02-28"));
  EXPECT_EQ(scheduleDeviceFromText("42"), std::optional<std::uint64_t>(42));
  EXPECT_EQ(scheduleDeviceFromText(" 9223372036854775807"), std::optional<std::uint64_t>(9223372036854775807ull));
  // A number past the signed 64-bit range is clamped to the largest signed value,
  // 9223372036854775807.
  EXPECT_EQ(scheduleDeviceFromText("99999999999999999999"), std::optional<std::uint64_t>(9223372036854775807ull));
  // A negative number is taken as signed and stored as its unsigned pattern: -2 becomes 2^64 - 2.
  EXPECT_EQ(scheduleDeviceFromText("-2"), std::optional<std::uint64_t>(0xFFFFFFFFFFFFFFFEull));
  EXPECT_EQ(scheduleDeviceFromText("x1"), std::nullopt);
}

// A stored schedule whose events overlap (the Sunday night of A spills into B's Monday; written by
// hand or kept by an older rule): reported once with both names when read, it refuses no
// unrelated change, and what it exports it imports again. It is read from the old defaults entry
// once and kept in its own file from then on.
TEST_F(ScheduleStorageTest, AStoredConflictIsReportedOnceAndRefusesNoUnrelatedChange) {
  // A records Sunday from 23:00 to 25:00, reaching 01:00 Monday, and B records Sunday and Monday
  // from 00:30 to 00:45, so they meet on Monday.
  platform::PlistArray stored;
  for (const auto& e : {weekly(23 * H, 25 * H, {0}, "Late A", "A"), weekly(0.5 * H, 0.75 * H, {0, 1}, "Early B", "B")})
    stored.emplace_back(e.settingsDictionary());
  // The events are written straight into the defaults under the entry's key, bypassing the overlap
  // checks.
  defaults->setObject(kSchedulingEventsKey, platform::PlistValue(stored));
  events->readSchedulingEventsFromPreferences();
  ASSERT_EQ(events->size(), 2u);
  // The overlap is logged exactly once, naming both events with their identifiers.
  EXPECT_EQ(log->countContaining("overlapping events: \"Late A\" (A) and \"Early B\" (B)"), 1);
  // After the first read the entry is gone from the defaults; the list now lives in its own file.
  EXPECT_FALSE(defaults->hasStoredValue(kSchedulingEventsKey)) << "moved out of the defaults";

  // A Wednesday event meets neither A nor B, so the existing conflict does not block it.
  EXPECT_TRUE(events->editScheduleEvent(weekly(10 * H, 11 * H, {3}, "Wednesday", "W")));
  ScheduleRefusal why = ScheduleRefusal::None;
  EXPECT_FALSE(events->editScheduleEvent(weekly(0.6 * H, 0.7 * H, {1}, "Into B", "X"), &why));
  // X on Monday from 00:36 to 00:42 falls inside B's Monday, so it is refused, and the reason is
  // reported as Overlap.
  EXPECT_EQ(why, ScheduleRefusal::Overlap);
  // Changing A itself is checked: it still meets B.
  EXPECT_FALSE(events->editScheduleEvent(weekly(23 * H, 25.5 * H, {0}, "Later A", "A")));

  const std::string path = folder + "/exported.xml";
  ASSERT_TRUE(events->writeSchedulingEventsToXMLFile(path));
  EXPECT_TRUE(events->readSchedulingEventsFromXMLFile(path, true));
  // The exported A, B and W replace themselves by identifier, so the import succeeds despite A and
  // B meeting, and three events remain.
  EXPECT_EQ(events->size(), 3u);

  ASSERT_TRUE(events->flushSchedulingEvents());
  ScheduledEvents reread(std::make_shared<platform::UserDefaults>("test.schedule", folder + "/defaults.plist"));
  reread.readSchedulingEventsFromPreferences();
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_EQ(reread.events()[2].uuid(), "W");
  // Rereading finds the three events in the list's own file beside the defaults, with W still
  // last.
  EXPECT_EQ(reread.storagePath(), folder + "/defaults.schedule.plist");
}

// The schedule holds kMaximumScheduledEvents events: every way in refuses one more, an event
// already there can still change, and a file that would pass the bound is refused whole.
TEST_F(ScheduleStorageTest, TheScheduleHoldsAtMostItsBound) {
  std::vector<CRecordingEvent> full;
  QDate day(2027, 1, 1);
  // Dated events, one a day at 10:00 to 11:00, fill the list to its bound without any two meeting.
  for (std::size_t i = 0; i < kMaximumScheduledEvents; ++i, day = day.addDays(1)) {
    CRecordingEvent e = weekly(10 * H, 11 * H, {}, "Daily");
    e.setDate(platform::PlistDate{static_cast<double>(day.startOfDay(Qt::LocalTime).toMSecsSinceEpoch()) / 1000.0});
    full.push_back(std::move(e));
  }
  events->setEvents(std::move(full));
  // A Tuesday event at 20:00 meets no dated event at 10:00, so the only reason left to refuse it
  // is the bound.
  const CRecordingEvent extra = weekly(20 * H, 21 * H, {2}, "One more");
  ScheduleRefusal why = ScheduleRefusal::None;
  // An edit with a new identifier would add an event, so it is refused as Full.
  EXPECT_FALSE(events->editScheduleEvent(extra, &why));
  EXPECT_EQ(why, ScheduleRefusal::Full);
  EXPECT_FALSE(events->insertEvent(extra.copy(), 0, &why));
  EXPECT_EQ(why, ScheduleRefusal::Full);
  // An event already in the list, changed under its own identifier, replaces itself and does not
  // grow the list.
  CRecordingEvent changed = events->events()[5].copy();
  changed.setRecordingName("Changed");
  EXPECT_TRUE(events->editScheduleEvent(changed));
  // Replacing at an index keeps the count the same, so a full list accepts it.
  EXPECT_TRUE(events->replaceEvent(6, weekly(20 * H, 21 * H, {2}, "Replaced")));
  EXPECT_EQ(events->size(), kMaximumScheduledEvents);

  const std::string path = folder + "/one-more.xml";
  writeText(path, schedule({event({{"recordingname", "x"}, {"starttime", "22:00:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0000001"}})}));
  EXPECT_FALSE(events->readSchedulingEventsFromXMLFile(path, true));
  // The log line expects the bound to read 10000; the whole file is refused and the list keeps its
  // full count.
  EXPECT_TRUE(log->contains("Too many events (at most 10000). Import cancelled."));
  EXPECT_EQ(events->size(), kMaximumScheduledEvents);
}

// An import read off the main thread: the list changes only on the main thread, an edit made
// while the file was read is kept, and the outcome comes once the list is stored.
TEST_F(ScheduleStorageTest, BackgroundImportsKeepEditsMadeMeanwhile) {
  // Pumps the Qt event loop in 10 ms slices until the outcome arrives or 30 seconds pass, since
  // the list is changed on the main thread.
  const auto wait = [](const std::optional<bool>& outcome) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!outcome && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  std::optional<bool> outcome;
  // The XML is given as text rather than a path. The callback receives whether the import was
  // accepted.
  events->importXMLDataInBackground(
      schedule({event({{"uuid", "F"}, {"recordingname", "From file"}, {"starttime", "10:00:00"}, {"duration", "01:00:00"}, {"weeklyflags", "0100000"}})}),
      [&outcome](bool accepted) { outcome = accepted; });
  // This edit is made on the main thread while the background read may still be running.
  ASSERT_TRUE(events->editScheduleEvent(weekly(12 * H, 13 * H, {1}, "Meanwhile", "M")));
  wait(outcome);
  ASSERT_EQ(outcome, std::optional<bool>(true));
  ASSERT_EQ(events->size(), 2u);
  // The edit made meanwhile stays first, and the imported event is appended after it.
  EXPECT_EQ(events->events()[0].uuid(), "M");
  EXPECT_EQ(events->events()[1].uuid(), "F");
  ScheduledEvents reread(std::make_shared<platform::UserDefaults>("test.schedule", folder + "/defaults.plist"));
  reread.readSchedulingEventsFromPreferences();
  // A second list on the same files already finds both events, so storing happens before the
  // callback.
  EXPECT_EQ(reread.size(), 2u) << "stored before the outcome";

  // Refused: nothing changes, and the outcome says so.
  outcome.reset();
  // "Clash" is Monday 12:30 to 12:40, inside M's 12:00 to 13:00, so this import is refused.
  events->importXMLDataInBackground(
      schedule({event({{"recordingname", "Clash"}, {"starttime", "12:30:00"}, {"duration", "00:10:00"}, {"weeklyflags", "0100000"}})}),
      [&outcome](bool accepted) { outcome = accepted; });
  wait(outcome);
  EXPECT_EQ(outcome, std::optional<bool>(false));
  EXPECT_EQ(events->size(), 2u);
  // The refusal's log line names the imported event.
  EXPECT_TRUE(log->contains("\"Clash\""));
}

}  // namespace
}  // namespace automation
