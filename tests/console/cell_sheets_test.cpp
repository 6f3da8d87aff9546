// What the cell's controls and sheets decide without a recorder: the destinations table's kind
// rules and checks, the console's scheduled-recording dictionary, the event editors' checks and
// updates, the times of day on an event's own date, the jog/shuttle speeds, and the preferred
// recorder kept by name and channel.
#include "console/cell_settings.h"
#include "console/destinations_table.h"
#include "console/movie_controller_cell.h"
#include "console/recording_event.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using console::DestinationsTable;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

PlistDictionary row(const DestinationsTable& t, int r) { return *t.destinations()[static_cast<std::size_t>(r)].dictionary(); }
bool on(const DestinationsTable& t, int r, const char* key) { return t.objectValue(key, r).toBool(); }

// Sets the process's time zone for one scope.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_.empty()) ::unsetenv("TZ"); else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

}  // namespace

TEST(DestinationsTable, SwitchingAKindOnLeavesEachRowOneKindAndOneProxyInAll) {
  DestinationsTable t;
  t.addRow();
  t.addRow();
  t.addRow();
  // A new row: the folder "/" as a high-resolution destination.
  EXPECT_EQ(row(t, 0), (PlistDictionary{{"folderPath", "/"}, {"proxy", false}, {"highRes", true}}));
  struct Step {
    int row;
    const char* key;
    bool value;
    // After the step, per row: the one kind on ("" for none).
    const char* kinds[3];
  } steps[] = {
      {0, "proxy", true, {"proxy", "highRes", "highRes"}},
      {1, "proxy", true, {"", "proxy", "highRes"}},  // one proxy destination at most
      {2, "highResReference", true, {"", "proxy", "highResReference"}},
      {2, "proxyReference", true, {"", "proxy", "proxyReference"}},
      {1, "highRes", true, {"", "highRes", "proxyReference"}},
      {1, "highRes", false, {"", "", "proxyReference"}},  // switching off clears only that kind
  };
  for (const auto& s : steps) {
    t.setObjectValue(PlistValue(s.value), s.key, s.row);
    for (int r = 0; r < 3; ++r)
      for (const char* kind : {"proxy", "highRes", "highResReference", "proxyReference"})
        EXPECT_EQ(on(t, r, kind), std::string(kind) == s.kinds[r]) << s.key << " row " << r << " " << kind;
  }
  t.setObjectValue(PlistValue("/takes\n\rRECORD 1"), "folderPath", 2);
  EXPECT_EQ(*t.objectValue("folderPath", 2).string(), "/takesRECORD 1");  // no line end gets onto the wire
  t.removeRow(0);
  t.removeRow(7);  // out of range: nothing
  EXPECT_EQ(t.numberOfRows(), 2);
}

TEST(DestinationsTable, ChecksComeInOrderAndThePlistTextReadsBack) {
  auto dest = [](const char* folder, const char* kind) {
    return PlistValue(PlistDictionary{{"folderPath", folder}, {kind, true}});
  };
  struct Case {
    PlistArray rows;
    const char* title;  // nullptr: no problem
  } cases[] = {
      {{dest("/a", "highRes"), dest("/b", "proxy")}, nullptr},
      {{dest("/a", "highResReference"), dest("/a", "proxyReference")}, "No Destination set for the High Resolution file"},
      {{dest("/a", "highRes"), dest("/b", "proxyReference")}, "No destination set for the Proxy file"},
      {{dest("/", "highRes"), dest("/", "proxy")}, "Duplicate Destination Error"},
      {{dest("/a", "highRes"), PlistValue("not a destination")}, nullptr},
  };
  for (const auto& c : cases) {
    const DestinationsTable t(c.rows);
    const auto problem = t.problem();
    EXPECT_EQ(problem.has_value(), c.title != nullptr) << (c.title ? c.title : "none");
    if (problem && c.title) EXPECT_EQ(problem->title, c.title);
  }
  const DestinationsTable t(PlistArray{dest("/takes/a b", "highRes"), dest("/takes/<p>", "proxy")});
  const auto parsed = platform::parsePlist(t.recordingDestinationsArrayAsPlistString());
  ASSERT_TRUE(parsed && parsed->array());
  EXPECT_EQ(*parsed->array(), t.destinations());
}

TEST(ConsoleRecordingEvent, NewerEventsCarryDestinationsAndOldOnesTheFiveFolderKeys) {
  console::CRecordingEvent newer;
  newer.event().setRecordingName("Show");
  newer.event().setShouldRecord(true, 1);
  newer.event().setStartTime(3600);
  newer.event().setDuration(600);
  newer.event().setDestinations({capture::RecordingDestination(PlistDictionary{{"folderPath", "/takes"}, {"highRes", true}})});
  const PlistDictionary d = newer.settingsDictionary();
  std::vector<std::string> expected = {"UUID"};
  for (int day = 0; day < 7; ++day) expected.push_back("Should Record On Day " + std::to_string(day));
  for (const char* k : {"Start Time", "End Time", "Duration", "Device GUID", "Recording Name", "Movie Folder Path",
                        "Auto Name File", "Destinations"})
    expected.push_back(k);
  EXPECT_EQ(d.keys(), expected);
  EXPECT_EQ(*d["Movie Folder Path"].string(), "/");

  console::CRecordingEvent old;
  old.setReferenceMovieFolder("/ref");
  old.setSelfContainedMovieFolder("/self");
  old.setElementaryAudioVideoFolder("/raw");
  old.setCreateReferenceMovie(true);
  const PlistDictionary o = old.settingsDictionary();
  EXPECT_FALSE(o.contains("Destinations"));
  EXPECT_FALSE(o.contains("Recording Name"));  // none set: left out
  for (const char* k : {"Reference Movie Folder Path", "Self-Contained Movie Folder Path", "Raw Streams Folder Path",
                        "Create Reference Movie", "Create Self-Contained Movie"})
    EXPECT_TRUE(o.contains(k)) << k;

  // Both read back through their XML text; the old event keeps its folders.
  for (const auto* e : {&newer, &old}) {
    const auto parsed = platform::parsePlist(e->XMLDictionaryDataForRecordingEvent());
    ASSERT_TRUE(parsed && parsed->dictionary());
    const console::CRecordingEvent back(*parsed->dictionary());
    EXPECT_EQ(back.settingsDictionary(), e->settingsDictionary());
  }
  // A reply that is no event gives a new event with the initial values.
  const console::CRecordingEvent blank(PlistDictionary{{"Start Time", "soon"}, {"UUID", 7}});
  EXPECT_EQ(blank.recordingFolderPath(), "/");
  EXPECT_EQ(blank.daysString(), "-------");
  EXPECT_FALSE(blank.uuid().empty());
}

TEST(EventEditors, OldEditorClampsTwelveHoursAndNewerOneRefusesWhatTheRecorderRefuses) {
  console::EventEditorFields f;
  f.days[2] = true;
  f.start = 8 * 3600;
  f.duration = 13 * 3600;
  f.name = "Night";
  f.createSelfContained = true;
  f.selfContainedFolder = "/self";
  EXPECT_EQ(console::oldEditorWarning(f), "");
  console::CRecordingEvent old;
  console::updateEventFromOldEditor(old, f);
  EXPECT_EQ(old.event().duration(), 43200.0);
  EXPECT_EQ(old.event().endTime(), 8 * 3600 + 43200.0);

  struct Case {
    double duration;
    bool anyDay;
    const char* text;  // nullptr: sent
  } cases[] = {
      {600, true, nullptr},
      {10, true, nullptr},
      {43200, true, nullptr},
      {0, true, "The recording duration can not be equal to zero"},
      {9, true, "The event cannot be shorter than 10 seconds."},
      {43201, true, "The event cannot be longer than 12 hours."},
      {600, false, "No days selected"},
  };
  for (const auto& c : cases) {
    console::EventEditorFields g;
    g.duration = c.duration;
    g.days[4] = c.anyDay;
    g.destinations = {PlistValue(PlistDictionary{{"folderPath", "/takes"}, {"highRes", true}})};
    const auto problem = console::newerEditorProblem(g);
    EXPECT_EQ(problem.has_value(), c.text != nullptr) << c.duration;
    if (problem && c.text) {
      EXPECT_EQ(problem->text, c.text);
      EXPECT_EQ(problem->button, "Modify");
    }
  }
  // The old editor's warnings, in order, each on its own line.
  console::EventEditorFields w;
  w.createReference = true;
  w.createSelfContained = true;
  EXPECT_EQ(console::oldEditorWarning(w),
            "No days selected\nThe recording duration can not be equal to zero\nPlease select an Elementary Audio/Video "
            "folder\nPlease select a Reference Movie Folder\nPlease select a Self-contained Movie Folder");
}

TEST(EventEditors, TimesKeepTheirClockTimeAndDatesTravelAtNoon) {
  const TimeZone paris("Europe/Paris");
  const QDate summer(2027, 7, 14);
  // 09:00 shows as 09:00 and reads back as 9 h, whatever the offset from GMT today; 02:30, which the
  // change to summer time skips on 28 March 2027, is kept too.
  for (double seconds : {9 * 3600.0, 2 * 3600.0 + 1800.0, 0.0, 86399.0}) {
    const QTime picker = console::pickerTimeFor(seconds);
    EXPECT_EQ(picker.msecsSinceStartOfDay() / 1000, static_cast<int>(seconds));
    EXPECT_EQ(console::secondsOfDay(picker), seconds);
  }
  EXPECT_EQ(console::pickerTimeFor(86400 + 60), QTime(0, 1));
  // A one-date event is sent at noon of its day: a recorder 9 hours behind reads the same day.
  console::EventEditorFields f;
  f.oneDate = true;
  f.date = summer;
  f.days.fill(true);
  f.start = 3600;
  f.duration = 60;
  console::CRecordingEvent e;
  console::updateEventFromNewerEditor(e, f);
  ASSERT_TRUE(e.event().date());
  for (int d = 0; d < 7; ++d) EXPECT_FALSE(e.event().shouldRecordOnDay(d));
  EXPECT_EQ(console::localDayOf(*e.event().date()), summer);
  const TimeZone losAngeles("America/Los_Angeles");
  EXPECT_EQ(console::localDayOf(*e.event().date()), summer);
  const TimeZone auckland("Pacific/Auckland");
  EXPECT_EQ(console::localDayOf(*e.event().date()), summer);
}

TEST(EventEditors, PickerChangesKeepStartDurationAndEndTogether) {
  console::EventEditorFields f;
  f.start = 23 * 3600;
  f.duration = 2 * 3600;
  console::startOrDurationChanged(f);
  EXPECT_EQ(f.end, 3600.0);  // past midnight
  f.end = 23 * 3600 + 1800;
  console::endChanged(f);
  EXPECT_EQ(f.duration, 1800.0);
}

TEST(JogShuttle, SliderPositionsGiveJogAndShuttleSpeeds) {
  struct Case {
    double value, speed;
  } cases[] = {{0, 0}, {-75, -16.5}, {-25, -0.5}, {50, 1}, {51, 1.62}, {100, 32}, {-100, -32}, {150, 32}};
  for (const auto& c : cases)
    EXPECT_NEAR(MovieControllerCell::shuttleSpeedForSliderValue(c.value, 100), c.speed, 1e-9) << c.value;
}

TEST(MovieControllerCellSettings, PreferredRecorderIsKeptByNameAndChannel) {
  auto defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl");
  platform::UserDefaults::setStandard(defaults);
  {
    MovieControllerCellSettings s(0, 1);
    s.setPreferredSource("Studio", 2);
    s.saveToPreferences();
  }
  MovieControllerCellSettings back(0, 1);
  back.readFromPreferences();
  EXPECT_EQ(back.preferredSourceName(), "Studio");
  EXPECT_EQ(back.preferredSourceChannel(), 2);
  EXPECT_TRUE(back.isPreferredSource("Studio", 2));
  EXPECT_FALSE(back.isPreferredSource("Studio", 1));
  // The name alone, as older settings hold it, still finds the recorder on any channel.
  MovieControllerCellSettings legacy(1, 1);
  legacy.setSettingsDictionary(PlistDictionary{{"Preferred Source Name", "Studio"}});
  EXPECT_TRUE(legacy.isPreferredSource("Studio", 1));
  EXPECT_TRUE(legacy.isPreferredSource("Studio", 2));
  EXPECT_FALSE(legacy.isPreferredSource("Other", 1));
  // Both keys are written, so an older console still reads the name.
  EXPECT_EQ(*back.settingsDictionary()["Preferred Source Name"].string(), "Studio");
  platform::UserDefaults::setStandard(nullptr);
}

TEST(DeckControls, FollowTheRecordersDeckStatusAndCaptureFlag) {
  auto defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl");
  platform::UserDefaults::setStandard(defaults);
  {
    // Nothing listens at 127.0.0.9: the cell only holds its endpoint here.
    auto server = std::make_shared<ServerInfo>();
    server->setServerName("Deck");
    server->setServerAddress("127.0.0.9");
    MovieControllerCell cell(0, 0);
    int told = 0;
    struct Display : CellDisplay {
      int* told;
      void vtrStatusChanged() override { ++*told; }
    } display;
    display.told = &told;
    cell.setDisplay(&display);
    cell.updateConnection(server);
    ASSERT_EQ(cell.serverInfo(), server);
    EXPECT_FALSE(cell.vtrControlsEnabled());  // no status yet (9999)
    struct Case {
      int status;
      bool enabled;
    } cases[] = {{0, false}, {1, true}, {5, false}, {6, false}, {7, true}, {8, true}, {9, true}, {9999, false}};
    for (const auto& c : cases) {
      server->setSerialVTRStatus(c.status);
      EXPECT_EQ(cell.vtrControlsEnabled(), c.enabled) << c.status;
    }
    EXPECT_GE(told, 7);
    EXPECT_EQ(cell.vtrStartStopCaptureLabelString(), "Start");
    server->setStatusDict(PlistDictionary{{"vtrStatus", "IDLE"}, {"vtrIsCapturing", true}});
    EXPECT_EQ(cell.vtrStartStopCaptureLabelString(), "Stop");
    cell.setDisplay(nullptr);
  }
  platform::UserDefaults::setStandard(nullptr);
}
