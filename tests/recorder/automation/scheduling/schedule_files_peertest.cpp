// What the schedule writes, read by programs that are not ours: xmllint reads the schedule file,
// Python's plistlib the stored schedule (the array the "Scheduling Events" defaults entry held).
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "support/test_support.h"

#include <QDate>
#include <QDateTime>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace automation {
namespace {

// Two events cover both layouts: a dated one with every field set, and a weekly, automatically
// named one with no date.
std::vector<CRecordingEvent> sampleEvents() {
  CRecordingEvent dated;
  dated.setUuid("11111111-2222-3333-4444-555555555555");
  // The date is the local midnight of 24 December 2026, in seconds since 1970. Qt gives
  // milliseconds, so the value is divided by 1000.
  dated.setDate(platform::PlistDate{static_cast<double>(QDate(2026, 12, 24).startOfDay(Qt::LocalTime).toMSecsSinceEpoch()) / 1000.0});
  // Start at 82800 s (23:00) for two hours, so the end is 90000 s. The XML writes that end as
  // 01:00:00, and plistlib reads it as 90000.0.
  dated.setStartTime(23 * 3600.0);
  dated.setDuration(2 * 3600.0);
  // The angle brackets, ampersand and quotes must be escaped in XML. The non-ASCII letters must
  // survive UTF-8 in both the XML and the plist.
  dated.setRecordingName("Midnight <Mass> & \"Carols\" – Ünïcode");
  // This is the largest 64-bit unsigned value. The XML writes it as signed (-1), while the plist
  // keeps 18446744073709551615.
  dated.setDeviceGUID(18446744073709551615ull);
  capture::RecordingDestination proxy;
  proxy.setIsProxy(true);
  proxy.setFolderPath("/srv/proxy & co");
  // The proxy is second, so the XPath reaches it as destination[2] and plistlib as
  // Destinations[1].
  dated.setDestinations({capture::RecordingDestination(), proxy});
  CRecordingEvent weekly;
  weekly.setUuid("W");
  // Days 1 and 5 set positions 1 and 5 of the seven-character weekly flags, giving "0100010".
  weekly.setShouldRecord(true, 1);
  weekly.setShouldRecord(true, 5);
  weekly.setStartTime(6 * 3600.0);
  weekly.setDuration(1800.0);
  // With automatic naming on, the XML writes no recordingname element for this event, and the
  // plist stores an empty name.
  weekly.setAutoNameFile(true);
  return {dated, weekly};
}

// xmllint's answer to an XPath expression on the file at path, without its last line feed.
std::string xpathOf(const std::string& path, const std::string& expr) {
  // xmllint prints the XPath result followed by a line feed, which is stripped so results compare
  // against bare strings.
  std::string out = testsupport::runProgram("xmllint", {"--xpath", expr, path}).out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ScheduleFilePeer, XmllintReadsTheScheduleFileInItsLayout) {
  // The test depends on an outside program, so it is skipped rather than failed where xmllint is
  // not installed.
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  const std::string folder = testsupport::makeTempDir("schedxml");
  // The defaults get their own domain and file in a fresh temporary folder, so no state is shared
  // with other tests.
  ScheduledEvents events(std::make_shared<platform::UserDefaults>("test.schedxml", folder + "/d.plist"));
  events.setEvents(sampleEvents());
  const std::string path = folder + "/schedule.xml";
  ASSERT_TRUE(events.writeSchedulingEventsToXMLFile(path));

  // With --noout, xmllint only parses the file, so exit code 0 means the file is well-formed XML.
  const auto lint = testsupport::runProgram("xmllint", {"--noout", path});
  EXPECT_EQ(lint.exitCode, 0) << lint.err;
  auto xpath = [&path](const std::string& expr) { return xpathOf(path, expr); };
  EXPECT_EQ(xpath("count(/scheduledrecordings/event)"), "2");
  // The children of the first event, in order.
  std::string names;
  // Asks for the element name of each of the first eleven children by position, so the expected
  // string below fixes both their order and their count.
  for (int i = 1; i <= 11; ++i) names += xpath("name(/scheduledrecordings/event[1]/*[" + std::to_string(i) + "])") + " ";
  EXPECT_EQ(names, "uuid updatebehavior recordingname autonamerecording starttime endtime duration date weeklyflags device destinations ");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/recordingname)"), "Midnight <Mass> & \"Carols\" – Ünïcode");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/starttime)"), "23:00:00");
  // Start 23:00 plus two hours reaches 25:00, which the file writes as the time of day 01:00:00.
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/endtime)"), "01:00:00");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/duration)"), "02:00:00");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/date)"), "2026-12-24");
  // A dated event records on no weekday, so all seven flags are 0.
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/weeklyflags)"), "0000000");
  // The device number is written as a signed 64-bit value, so the largest unsigned value becomes
  // -1.
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/device)"), "-1");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/destinations/destination[2]/folderPath)"), "/srv/proxy & co");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[1]/destinations/destination[2]/proxy)"), "1");
  // An automatically named event carries no recording name; a weekly one an empty date.
  EXPECT_EQ(xpath("count(/scheduledrecordings/event[2]/recordingname)"), "0");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[2]/weeklyflags)"), "0100010");
  // The weekly event still has a date element, only empty; count 1 together with an empty string
  // tells that apart from a missing element.
  EXPECT_EQ(xpath("count(/scheduledrecordings/event[2]/date)"), "1");
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[2]/date)"), "");
}

TEST(ScheduleFilePeer, PlistlibReadsTheStoredSchedule) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  const std::string folder = testsupport::makeTempDir("schedplist");
  const std::string path = folder + "/defaults.plist";
  ScheduledEvents events(std::make_shared<platform::UserDefaults>("test.schedplist", path));
  events.setEvents(sampleEvents());
  // Saving puts the list in the defaults, and flushing writes it out; only after the flush does
  // the file exist for Python to read.
  events.saveSchedulingEventsToPreferences();
  ASSERT_TRUE(events.flushSchedulingEvents());
  // The list's file sits beside the defaults file: "defaults.plist" becomes
  // "defaults.schedule.plist".
  EXPECT_EQ(events.storagePath(), folder + "/defaults.schedule.plist");

  // The script checks each plist type a reader relies on: weekday flags are bools, times are
  // floats, and the device is an int that is not a bool. It also checks that the weekly event has
  // no Date key at all and that an auto-named event stores an empty name.
  const std::string script = R"PY(
import plistlib, sys, datetime
with open(sys.argv[1], 'rb') as f:
    ev = plistlib.load(f)
assert isinstance(ev, list) and len(ev) == 2, ev
a, b = ev
assert a['UUID'] == '11111111-2222-3333-4444-555555555555'
assert isinstance(a['Date'], datetime.datetime)
assert 'Date' not in b
for e in ev:
    for i in range(7):
        assert isinstance(e['Should Record On Day %d' % i], bool)
    for k in ('Start Time', 'End Time', 'Duration'):
        assert isinstance(e[k], float), (k, e[k])
    assert isinstance(e['Device GUID'], int) and not isinstance(e['Device GUID'], bool)
    assert isinstance(e['Recording Name'], str)
    assert isinstance(e['Auto Name File'], bool)
    assert isinstance(e['Destinations'], list)
assert a['Start Time'] == 82800.0 and a['End Time'] == 90000.0 and a['Duration'] == 7200.0
assert a['Device GUID'] == 18446744073709551615
assert a['Recording Name'] == 'Midnight <Mass> & "Carols" – Ünïcode'
assert a['Destinations'][1]['proxy'] is True and a['Destinations'][1]['folderPath'] == '/srv/proxy & co'
assert b['Should Record On Day 1'] and b['Should Record On Day 5'] and not b['Should Record On Day 0']
assert b['Auto Name File'] is True and b['Recording Name'] == ''
print('ok')
)PY";
  // The script is passed inline with -c, and the storage path arrives as sys.argv[1].
  const auto result = testsupport::runProgram("python3", {"-c", script, events.storagePath()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // "ok" is printed only after every assert has passed, so both the exit code and the output are
  // checked.
  EXPECT_EQ(result.out, "ok\n");
}

// What the recorder exports imports again, event for event: events added twice under one
// identifier keep apart (each has its own identifier in the file, which xmllint reads), and an
// event without a name and with automatic naming off comes back with automatic naming.
TEST(ScheduleFilePeer, AnExportedScheduleImportsAgainWithEveryEvent) {
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  const std::string folder = testsupport::makeTempDir("schedround");
  auto defaults = std::make_shared<platform::UserDefaults>("test.schedround", folder + "/d.plist");
  // Installs these defaults as the process-wide standard defaults as well as handing them to the
  // list.
  platform::UserDefaults::setStandard(defaults);
  ScheduledEvents events(defaults);
  const std::string incoming = folder + "/incoming.xml";
  {
    std::ofstream out(incoming);
    // All three events share the identifier DUP, and only the first says "add". The next two get
    // no behaviour of their own, yet are also added.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scheduledrecordings>"
           "<event><uuid>DUP</uuid><updatebehavior>add</updatebehavior><recordingname>First</recordingname>"
           "<starttime>08:00:00</starttime><duration>00:30:00</duration><weeklyflags>0100000</weeklyflags></event>"
           "<event><uuid>DUP</uuid><recordingname>Second</recordingname>"
           "<starttime>09:00:00</starttime><duration>00:30:00</duration><weeklyflags>0100000</weeklyflags></event>"
           "<event><uuid>DUP</uuid><recordingname>Third</recordingname>"
           "<starttime>10:00:00</starttime><duration>00:30:00</duration><weeklyflags>0100000</weeklyflags></event>"
           "</scheduledrecordings>\n";
  }
  // The second argument is true, as in every import in this file.
  ASSERT_TRUE(events.readSchedulingEventsFromXMLFile(incoming, true));
  // "add" keeps the first; the next two (which hold "add") are added beside it under new identifiers.
  ASSERT_EQ(events.size(), 3u);
  std::vector<CRecordingEvent> list = events.events();
  // No identifier is set here, and the name is empty while automatic naming stays off.
  CRecordingEvent unnamed;
  unnamed.setShouldRecord(true, 3);
  unnamed.setStartTime(12 * 3600.0);
  unnamed.setDuration(600.0);
  unnamed.setRecordingName("");
  list.push_back(unnamed);
  events.setEvents(list);

  const std::string path = folder + "/exported.xml";
  ASSERT_TRUE(events.writeSchedulingEventsToXMLFile(path));
  const auto lint = testsupport::runProgram("xmllint", {"--noout", path});
  EXPECT_EQ(lint.exitCode, 0) << lint.err;
  auto xpath = [&path](const std::string& expr) { return xpathOf(path, expr); };
  // The four events are the three imported ones plus the unnamed one.
  EXPECT_EQ(xpath("count(/scheduledrecordings/event)"), "4");
  std::set<std::string> uuids;
  for (int i = 1; i <= 4; ++i) {
    uuids.insert(xpath("string(/scheduledrecordings/event[" + std::to_string(i) + "]/uuid)"));
    // Every exported event carries "replaceoradd", whatever behaviour it was imported with.
    EXPECT_EQ(xpath("string(/scheduledrecordings/event[" + std::to_string(i) + "]/updatebehavior)"), "replaceoradd");
  }
  // A set of the four identifiers has four members only if no two are equal, so the DUP copies
  // kept apart.
  EXPECT_EQ(uuids.size(), 4u);
  // The unnamed event is written with an empty name, not turned into automatic naming on export.
  EXPECT_EQ(xpath("string(/scheduledrecordings/event[4]/recordingname)"), "");

  // A second list with its own defaults file, so the import starts from an empty list.
  ScheduledEvents again(std::make_shared<platform::UserDefaults>("test.schedround2", folder + "/d2.plist"));
  ASSERT_TRUE(again.readSchedulingEventsFromXMLFile(path, true));
  ASSERT_EQ(again.size(), 4u);
  // The three events imported earlier keep their identifiers across the export.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again.events()[i].uuid(), events.events()[i].uuid());
  EXPECT_EQ(again.events()[1].recordingName(), std::optional<std::string>("Second"));
  EXPECT_TRUE(again.events()[3].autoNameFile());
  // On import, an empty name with automatic naming off becomes automatic naming with the name
  // "<<auto>>".
  EXPECT_EQ(again.events()[3].recordingName(), std::optional<std::string>("<<auto>>"));
  // Importing the export into the list it came from changes nothing.
  ASSERT_TRUE(events.readSchedulingEventsFromXMLFile(path, true));
  // Each exported event says "replaceoradd" and its identifier is already in the list, so each
  // replaces itself and the count stays 4.
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace automation
