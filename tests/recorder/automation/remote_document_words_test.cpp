// The remote words for the deck, the batch list, the metadata and the schedule against a scripted
// recorder: replies, what they change, and the folders their files are confined to.
#include "interpreter_rig.h"

using automation::LumaphoreCommandInterpreter;
using automation::TelnetCommand;
using namespace interpreter_rig;

namespace {

// The deck words answer only after every other word failed; transport replies "OK" whatever the
// deck does, a shuttle that is not a finite number sends nothing, the points take only time codes.
TEST_F(Interpreter, DeckWords) {
  // A VTRCAPTURE case replies "ERROR" even though its call reached the recorder. The reply follows
  // captureStarts, which is false until it is set below.
  struct Case {
    std::string word, argument, reply, call;  // call: what reached the recorder ("" nothing)
  } cases[] = {
      {"VTRSTATUS", "", "<NOT CONNECTED>", ""},
      {"VTRSTOP", "", "OK", "deck:0"},
      {"VTRPLAY", "", "OK", "deck:1"},
      {"VTRFASTFORWARD", "", "OK", "deck:2"},
      {"VTRREWIND", "", "OK", "deck:3"},
      {"VTRSTANDBYOFF", "", "OK", "deck:4"},
      {"VTREJECT", "", "OK", "deck:5"},
      {"VTRSHUTTLE", "10", "OK", "shuttle:10"},
      {"VTRSHUTTLE", "-3.5", "OK", "shuttle:-3.5"},
      {"VTRSHUTTLE", "64", "OK", "shuttle:64"},
      {"VTRSHUTTLE", "100", "OK", "shuttle:64"},
      {"VTRSHUTTLE", "-1e9", "OK", "shuttle:-64"},
      {"VTRSHUTTLE", "2x", "OK", "shuttle:2"},
      {"VTRSHUTTLE", "abc", "OK", "shuttle:0"},
      {"VTRSHUTTLE", "", "OK", "shuttle:0"},
      {"VTRSHUTTLE", "nan", "OK", ""},
      {"VTRSHUTTLE", "-inf", "OK", ""},
      {"VTRSHUTTLE", "INFINITY", "OK", ""},
      {"VTRSHUTTLE", "1e999", "OK", ""},
      {"VTRMARKIN", "", "OK", "mark in"},
      {"VTRMARKOUT", "", "OK", "mark out"},
      {"VTRCAPTURE", "", "ERROR", "capture"},
      {"VTRSTOPCAPTURE", "", "OK", "stop capture"},
      {"VTRINPOINT", "", "NOT_SET", ""},
      {"VTROUTPOINT", "", "NOT_SET", ""},
      {"VTRSETINPOINT", "abc", "ERROR", ""},
      {"VTRSETINPOINT", "", "ERROR", ""},
      {"VTRSETINPOINT", "01:00:00:00 and more", "ERROR", ""},
      {"VTRSETINPOINT", "123456789", "ERROR", ""},
      {"VTRSETINPOINT", "24:00:00:00", "ERROR", ""},
      {"VTRSETINPOINT", "00:60:00:00", "ERROR", ""},
      {"VTRSETINPOINT", "00:00:00:25", "ERROR", ""},
      {"VTRINPOINT", "", "NOT_SET", ""},  // refused text made no record
      {"VTRSETINPOINT", "01:00:00:00", "OK", ""},
      {"VTRINPOINT", "", "01:00:00:00", ""},
      {"VTROUTPOINT", "", "00:00:00:00", ""},  // the record was made with both points at 0
      {"VTRSETOUTPOINT", " 1:00:10:24 ", "OK", ""},
      {"VTROUTPOINT", "", "01:00:10:24", ""},
      {"VTRSETOUTPOINT", "1000", "OK", ""},
      {"VTROUTPOINT", "", "00:00:10:00", ""},
      {"VTRSETOUTPOINT", "00:00:99", "ERROR", ""},
      {"VTROUTPOINT", "", "00:00:10:00", ""},  // unchanged
      {"VTRSOMETHING", "", "UNKNOWN COMMAND", ""},
      {"vtrplay", "", "OK", "deck:1"},
  };
  // The calls are cleared for each case, so each case must produce exactly its own call or none.
  for (const auto& c : cases) {
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
    // Shuttle values are clamped to ±64 (100 gives 64, −1e9 gives −64). A leading number is read
    // ("2x" gives 2), and text with no number gives 0. NaN, infinities and "1e999", which
    // overflows to infinity, send nothing yet still reply "OK". A bare digit string fills a time
    // code's fields from the right, so "1000" becomes 00:00:10:00. Nine digits, out-of-range
    // fields and frame 25 at the default count are refused.
    EXPECT_EQ(recorder.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.word << " " << c.argument;
  }
  // VTRCAPTURE answers "OK" only when the recorder reports that capture started.
  recorder.captureStarts = true;
  EXPECT_EQ(ask("VTRCAPTURE"), "OK");
  // A point answers in its own numbering, as it can be set again: written with ";" it is a
  // drop-frame point whatever the picture counts (refused at 25, which has no drop-frame counting);
  // written with ":" it counts as the picture does.
  EXPECT_EQ(ask("VTRSETINPOINT", "01:00:00;00"), "ERROR");
  // At 29.97 a ";" point is a valid drop-frame time code, and it answers back with ";".
  recorder.fps = 29.97;
  EXPECT_EQ(ask("VTRSETINPOINT", "01:00:00;00"), "OK");
  EXPECT_EQ(ask("VTRINPOINT"), "01:00:00;00");
  EXPECT_EQ(ask("VTRSETOUTPOINT", "01:00:10:00"), "OK");
  EXPECT_EQ(ask("VTROUTPOINT"), "01:00:10:00");
  // With the picture now counting drop-frame, a point written with ":" answers with ";".
  recorder.drop = true;
  EXPECT_EQ(ask("VTRSETOUTPOINT", "01:00:10:00"), "OK");
  EXPECT_EQ(ask("VTROUTPOINT"), "01:00:10;00");
}

// The batch list and the metadata: unknown words while the recorder has no such document; then
// their files in their own folders, as the schedule's.
TEST_F(Interpreter, BatchListAndMetadataWordsUseTheirOwnFolders) {
  // While the recorder has no batch list or metadata document, these words are unknown.
  for (const char* word : {"CLEARBATCHLIST", "IMPORTXMLBATCHLIST", "EXPORTXMLBATCHLIST", "IMPORTXMLMETADATA",
                           "EXPORTXMLMETADATA"})
    EXPECT_EQ(ask(word, "x.xml"), "UNKNOWN COMMAND") << word;

  // The batch list text is later imported into the metadata document, and that import fails. This
  // suggests each fake accepts only text that opens with its own tag.
  FakeDocument batch("<batchlist"), metadata("<metadata");
  batch.text = "<batchlist><item/></batchlist>";
  metadata.text = "<metadata><key/></metadata>";
  recorder.batchList = &batch;
  recorder.metadata = &metadata;
  namespace fs = std::filesystem;
  // Each kind has its own folder. A relative name resolves inside that folder, and an absolute
  // path is accepted only when it lies in the word's own kind's folder.
  const std::string lists = platform::networkFileFolder(platform::NetworkFileKind::BatchList);
  const std::string keys = platform::networkFileFolder(platform::NetworkFileKind::Metadata);
  struct Case {
    std::string word, argument, reply;
  } cases[] = {
      {"EXPORTXMLBATCHLIST", "tape 1.xml", "OK"},
      {"EXPORTXMLMETADATA", "keys.xml", "OK"},
      {"EXPORTXMLMETADATA", lists + "/keys.xml", "INCORRECT PATH"},  // another kind's folder
      {"IMPORTXMLBATCHLIST", keys + "/keys.xml", "INCORRECT PATH"},
      {"EXPORTXMLBATCHLIST", folder + "/tape.xml", "INCORRECT PATH"},
      {"IMPORTXMLMETADATA", "/etc/hostname", "INCORRECT PATH"},
      {"CLEARBATCHLIST", "", "OK"},
      {"IMPORTXMLBATCHLIST", "tape 1.xml", "OK"},
      {"IMPORTXMLBATCHLIST", lists + "/tape 1.xml", "OK"},
      {"IMPORTXMLMETADATA", "missing.xml", "INCORRECT PATH"},
  };
  // The cases depend on their order. "tape 1.xml" is exported first, then the list is cleared and
  // the same file is imported by relative and by absolute name.
  for (const auto& c : cases) EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
  // Clearing and then importing the file exported earlier brings the batch text back to how it
  // began.
  EXPECT_EQ(batch.text, "<batchlist><item/></batchlist>");
  // The refused export wrote nothing outside the kind's folder.
  EXPECT_FALSE(fs::exists(folder + "/tape.xml"));
  // A file the document refuses fails and changes nothing; so does a document that cannot be written,
  // which leaves the file there whole.
  std::ofstream(keys + "/other.xml") << "<batchlist/>";
  // The path is accepted, but the document refuses the contents. The reply is "FAILED", not
  // "INCORRECT PATH", and the metadata text stays as it was.
  EXPECT_EQ(ask("IMPORTXMLMETADATA", "other.xml"), "FAILED");
  EXPECT_EQ(metadata.text, "<metadata><key/></metadata>");
  metadata.writable = false;
  // A document that cannot be written fails the export. The keys.xml from the earlier export stays
  // whole.
  EXPECT_EQ(ask("EXPORTXMLMETADATA", "keys.xml"), "FAILED");
  std::ifstream kept(keys + "/keys.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "<metadata><key/></metadata>");
  // The fakes are locals of this test, so the recorder stops pointing at them before they go out
  // of scope.
  recorder.batchList = recorder.metadata = nullptr;
  for (const std::string name : {"tape 1.xml"}) fs::remove(lists + "/" + name);
  // The files made in the kind folders are removed so that later tests do not find them.
  for (const std::string name : {"keys.xml", "other.xml"}) fs::remove(keys + "/" + name);
}

// One scheduled recording's dictionary as a client sends it.
std::string eventPlist(PlistDictionary fields) { return platform::writePlist(PlistValue(std::move(fields))); }

TEST_F(Interpreter, ScheduleWordsEditTheListAndSaveItAtOnce) {
  // Times in the event dictionaries are seconds from midnight.
  constexpr double H = 3600.0;
  const PlistDictionary monday{{"UUID", "A"}, {"Should Record On Day 1", true}, {"Start Time", 10 * H},
                               {"Duration", 1 * H}, {"Recording Name", "Morning"}};
  ASSERT_EQ(ask("SETSCHEDULEDRECORDING", eventPlist(monday)), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "1");
  EXPECT_EQ(plist("SCHEDULEDRECORDING", "1")["UUID"].toString(), "A");
  // Indexes start at 1. Zero, any index past the one event, negatives, empty text and non-numbers
  // are all out of range.
  for (const std::string i : {"0", "2", "-1", "", "x"}) EXPECT_EQ(ask("SCHEDULEDRECORDING", i), "INDEX OUT OF RANGE") << i;

  auto destinations = [](const std::vector<std::string>& folders) {
    platform::PlistArray list;
    for (const auto& f : folders) list.emplace_back(PlistDictionary{{"folderPath", f}, {"highRes", true}});
    return PlistValue(std::move(list));
  };
  // The dictionary is taken by value, so each case changes a copy and monday stays as it was.
  auto with = [](PlistDictionary d, std::initializer_list<std::pair<std::string, PlistValue>> changes) {
    for (const auto& [key, value] : changes) d.set(key, value);
    return d;
  };
  struct Case {
    const char* name;
    std::string argument;
    std::string reply;
    std::size_t count;  // events afterwards
  };
  // Each refused case uses UUID "C" and would add a third event if it were accepted. The count
  // after each case shows that nothing was added.
  const Case cases[] = {
      {"not a property list", "<plist><dict>", "INVALID XML", 1},
      {"an array", destinationsPlist("<array/>"), "INVALID XML", 1},
      {"a 3 s event", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Duration", 3.0}})), "INVALID XML", 1},
      {"an empty name", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Recording Name", ""}})),
       "INVALID XML", 1},
      {"a folder with \"..\"",
       eventPlist(with(monday, {{"UUID", "C"},
                                {"Start Time", 20 * H},
                                {"Destinations", PlistValue(platform::PlistArray{PlistValue(PlistDictionary{{"folderPath", "/srv/../etc"}})})}})),
       "INVALID XML", 1},
      {"a name the record road refuses", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Recording Name", "News 12/14"}})),
       "INVALID XML", 1},
      {"no name and automatic naming off",
       eventPlist(PlistDictionary{{"UUID", "C"}, {"Should Record On Day 3", true}, {"Start Time", 20 * H}, {"Duration", 1 * H}}),
       "INVALID XML", 1},
      {"a system folder", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Destinations", destinations({"/etc"})}})),
       "INVALID XML", 1},
      {"the root folder", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Destinations", destinations({"/"})}})),
       "INVALID XML", 1},
      {"33 destinations",
       eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Destinations", destinations(std::vector(33, folder))}})),
       "INVALID XML", 1},
      {"overlapping the Monday event", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 10.5 * H}})), "OVERLAP", 1},
      {"touching it", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 11 * H}})), "OVERLAP", 1},
      {"an end below the start with no duration runs past midnight",
       eventPlist(PlistDictionary{{"UUID", "B"}, {"Should Record On Day 2", true}, {"Start Time", 23 * H}, {"End Time", 1 * H},
                                  {"Recording Name", "Late"}, {"Destinations", destinations(std::vector(32, folder))}}),
       "OK", 2},
      {"the same identifier replaces its event", eventPlist(with(monday, {{"Start Time", 12 * H}})), "OK", 2},
  };
  // The cases depend on their order. The overlap checks compare against event A at 10:00–11:00.
  // "touching it" starts at 11 × H, exactly A's end, and is still refused.
  for (const Case& c : cases) {
    EXPECT_EQ(ask("SETSCHEDULEDRECORDING", c.argument), c.reply) << c.name;
    EXPECT_EQ(recorder.schedule->size(), c.count) << c.name;
  }
  EXPECT_NE(log->text().find("Invalid Schedule XML received from Telnet: "), std::string::npos);
  const auto* late = recorder.schedule->eventWithUuid("B");
  ASSERT_TRUE(late);
  // When no duration is given and the end is below the start, the event runs past midnight. From
  // 23 × H to 1 × H that gives 24 − 23 + 1 = 2 hours.
  EXPECT_DOUBLE_EQ(late->duration(), 2 * H);
  EXPECT_DOUBLE_EQ(recorder.schedule->eventWithUuid("A")->startTime(), 12 * H);

  // Every accepted change is stored.
  ASSERT_TRUE(recorder.schedule->flushSchedulingEvents());
  // A new ScheduledEvents read from the same defaults shows what was actually stored.
  automation::ScheduledEvents saved(defaults);
  saved.readSchedulingEventsFromPreferences();
  EXPECT_EQ(saved.size(), 2u);

  const PlistValue all = plist("SCHEDULEDRECORDINGS");
  ASSERT_TRUE(all.array());
  ASSERT_EQ(all.array()->size(), 2u);
  EXPECT_EQ((*all.array())[1]["UUID"].toString(), "B");

  // Removing an identifier that does not exist still replies "OK" and changes nothing.
  EXPECT_EQ(ask("REMOVESCHEDULEDRECORDING", "no such event"), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "2");
  EXPECT_EQ(ask("REMOVESCHEDULEDRECORDING", "B"), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "1");

  // An event that cannot be written as a property list answers "ERROR", never nothing.
  automation::CRecordingEvent broken;
  // A NaN start time cannot be written as a property list. After B was removed, this event is at
  // index 2.
  broken.setStartTime(std::nan(""));
  recorder.schedule->append(std::move(broken));
  EXPECT_EQ(ask("SCHEDULEDRECORDING", "2"), "ERROR");
  EXPECT_EQ(ask("SCHEDULEDRECORDINGS"), "ERROR");
  EXPECT_NE(log->text().find("dataFromPropertyList failed: "), std::string::npos);

  EXPECT_EQ(ask("CLEARSCHEDULE"), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "0");
  // The cleared schedule must also be flushed before the stored copy, read again, shows no events.
  ASSERT_TRUE(recorder.schedule->flushSchedulingEvents());
  saved.readSchedulingEventsFromPreferences();
  EXPECT_EQ(saved.size(), 0u);
}

TEST_F(Interpreter, ScheduleFilesAreReadAndWrittenOnlyInTheSchedulesFolder) {
  namespace fs = std::filesystem;
  const std::string home = platform::networkFileFolder(platform::NetworkFileKind::Schedule);
  const std::string outside = folder + "/outside.xml";
  std::ofstream(outside) << "keep";
  // create_symlink and mkfifo fail if the name already exists, so any leftover from an earlier run
  // is removed first.
  fs::remove(home + "/link.xml");
  fs::create_symlink(outside, home + "/link.xml");
  fs::remove(home + "/fifo.xml");
  ASSERT_EQ(::mkfifo((home + "/fifo.xml").c_str(), 0644), 0);
  // This file is XML that is never closed, so it is not a valid schedule.
  std::ofstream(home + "/broken.xml") << "<scheduledrecordings><event>";

  automation::CRecordingEvent event;
  event.setShouldRecord(true, 3);
  event.setStartTime(8 * 3600.0);
  event.setDuration(600);
  event.setRecordingName("Wednesday");
  // One event on day 3 at 08:00 lasting 600 s. The refusals below must leave it as the only event.
  ASSERT_TRUE(recorder.schedule->editScheduleEvent(event));

  EXPECT_EQ(ask("EXPORTXMLSCHEDULE", "week.xml"), "OK");
  ASSERT_TRUE(fs::is_regular_file(home + "/week.xml"));
  // When xmllint is installed, the exported file must at least be well-formed XML.
  if (testsupport::haveProgram("xmllint")) {
    EXPECT_EQ(testsupport::runProgram("xmllint", {"--noout", home + "/week.xml"}).exitCode, 0);
  }
  // The absolute path names the same file; an export replaces it whole.
  EXPECT_EQ(ask("EXPORTXMLSCHEDULE", home + "/week.xml"), "OK");

  struct Case {
    const char* word;
    std::string path;
  };
  // Paths outside the schedules folder, links (even ones that lead to a regular file), FIFOs,
  // missing files and any path containing ".." are all refused. So are an empty name and the
  // folder itself.
  const Case refused[] = {
      {"IMPORTXMLSCHEDULE", outside},
      {"EXPORTXMLSCHEDULE", outside},
      {"IMPORTXMLSCHEDULE", "/etc/passwd"},
      {"IMPORTXMLSCHEDULE", "/dev/zero"},
      {"EXPORTXMLSCHEDULE", "/tmp/schedule.xml"},
      {"IMPORTXMLSCHEDULE", "link.xml"},
      {"EXPORTXMLSCHEDULE", "link.xml"},
      {"IMPORTXMLSCHEDULE", "fifo.xml"},
      {"EXPORTXMLSCHEDULE", "fifo.xml"},
      {"IMPORTXMLSCHEDULE", "missing.xml"},
      {"IMPORTXMLSCHEDULE", "../outside.xml"},
      {"EXPORTXMLSCHEDULE", home + "/../Schedules/week.xml"},
      {"IMPORTXMLSCHEDULE", ""},
      {"EXPORTXMLSCHEDULE", home},
  };
  for (const Case& c : refused) EXPECT_EQ(ask(c.word, c.path), "INCORRECT PATH") << c.word << " " << c.path;
  EXPECT_NE(log->text().find("refused the path"), std::string::npos);
  // No refused export touched the file outside the folder, and the link is still a link.
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_TRUE(fs::is_symlink(home + "/link.xml"));
  EXPECT_EQ(recorder.schedule->size(), 1u);

  // A file that is not a schedule fails and leaves the list; the exported one reads back.
  EXPECT_EQ(ask("IMPORTXMLSCHEDULE", "broken.xml"), "FAILED");
  EXPECT_EQ(recorder.schedule->size(), 1u);
  EXPECT_EQ(ask("CLEARSCHEDULE"), "OK");
  // After clearing, importing week.xml brings back the one exported event under its name.
  EXPECT_EQ(ask("IMPORTXMLSCHEDULE", "week.xml"), "OK");
  ASSERT_EQ(recorder.schedule->size(), 1u);
  EXPECT_EQ(recorder.schedule->events()[0].recordingName(), std::optional<std::string>("Wednesday"));
  // The files made in the schedules folder are removed so that later tests do not find them.
  for (const char* name : {"link.xml", "fifo.xml", "broken.xml", "week.xml"}) fs::remove(home + "/" + name);
}

}  // namespace
