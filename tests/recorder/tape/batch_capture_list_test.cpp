// The batch-capture list: records in the defaults, XML lists read and written (xmllint reads what
// we write), tab-delimited lists in Mac OS Roman made by iconv, and the Capture step.
#include "recorder/tape/batch_capture_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/timecode/deck_test_support.h"
#include "support/test_support.h"

using namespace tape;

namespace {

class BatchCaptureListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    log = std::make_shared<decktest::KeptLog>();
    platform::setLogSink(log);
    folder = testsupport::makeTempDir("lists");
    defaults = std::make_shared<platform::UserDefaults>("test.batch", folder + "/defaults.plist");
    list = std::make_unique<BatchCaptureList>(defaults, [this] { return context; });
    context.isValidRecordingName = [](const std::string& n) {
      return !n.empty() && n.find_first_of(":/\\.") == std::string::npos;
    };
    // A deck of 25 frames a second has answered: points in list files are its labels.
    context.deckRate = TimeCodeRate{25.0, false};
  }
  void TearDown() override {
    platform::setLogSink(nullptr);
    platform::setAlertPresenter(nullptr);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The UTF-8 text in Mac OS Roman, converted by iconv.
  std::string macRoman(const std::string& utf8) {
    auto r = testsupport::runProgram("iconv", {"-f", "UTF-8", "-t", "MACINTOSH"}, 10000, utf8);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  static std::string event(const std::string& inner) { return "<event>" + inner + "</event>"; }
  static std::string xmlList(const std::string& events) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><batchcapturelist>" + events + "</batchcapturelist>";
  }
  static std::string entry(const std::string& uuid, const std::string& name, const std::string& behavior = {}) {
    std::string e = "<uuid>" + uuid + "</uuid><recordingname>" + name +
                    "</recordingname><reelname>R</reelname><tcin>01:00:00:00</tcin><tcout>01:00:10:00</tcout>";
    if (!behavior.empty()) e = "<updatebehavior>" + behavior + "</updatebehavior>" + e;
    return event(e);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : list->items()) out.push_back(r->recordingName());
    return out;
  }

  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::shared_ptr<decktest::KeptLog> log;
  std::string folder;
  std::shared_ptr<platform::UserDefaults> defaults;
  BatchListContext context;
  std::unique_ptr<BatchCaptureList> list;
};

std::shared_ptr<BatchCaptureRecord> record(const std::string& name, const std::string& reel, double in, double out) {
  auto r = std::make_shared<BatchCaptureRecord>();
  r->setRecordingName(name);
  r->setReelName(reel);
  r->setInPoint(TimeCodeRecordValue(in, 25.0, false));
  r->setOutPoint(TimeCodeRecordValue(out, 25.0, false));
  return r;
}

struct Host : BatchCaptureHost {
  std::string vtrStatusString() const override { return status; }
  bool vtrBatchCapture(const std::vector<BatchCaptureRecordPtr>& records) override {
    sent = records;
    return true;
  }
  std::string status = "IDLE";
  std::vector<BatchCaptureRecordPtr> sent;
};

}  // namespace

TEST_F(BatchCaptureListTest, XMLUpdateBehavioursApplyToTheList) {
  list->add(record("Old", "R", 10, 20));
  const std::string oldUuid = list->items()[0]->uuid();
  // "add" holds for the next entry too; a matching replaceoradd replaces in place; delete on no
  // match does nothing; an unknown behaviour is ignored.
  const std::string xml = xmlList(entry("A", "First", "add") + entry("B", "Second") +
                                  entry(oldUuid, "Replaced", "replaceoradd") + entry("Z", "Nothing", "delete") +
                                  entry("C", "Ignored", "merge"));
  ASSERT_TRUE(list->importXMLData(xml, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"Replaced", "First", "Second"}));
  EXPECT_TRUE(alerts->shown().empty());
  EXPECT_TRUE(log->count("Successfully imported batch list") > 0);
  EXPECT_DOUBLE_EQ(list->items()[1]->duration(), 10.0);
  ASSERT_TRUE(list->importXMLData(xmlList(entry("A", "x", "delete") + entry("Q", "Only replace", "replace")), false));
  EXPECT_EQ(names(), (std::vector<std::string>{"Replaced", "Second"}));
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "XML Import Success!");
  // Stored: a new list on the same defaults reads the same records.
  ASSERT_TRUE(list->flush());
  BatchCaptureList again(defaults, [this] { return context; });
  again.load();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again.items()[1]->uuid(), "B");
  EXPECT_EQ(again.items()[1]->inPoint()->string(), list->items()[1]->inPoint()->string());
}

// An event names its record by its last <uuid>; one without gets a fresh identifier of its own.
TEST_F(BatchCaptureListTest, EventsWithoutAnIdentifierGetAFreshOne) {
  const std::string points = "<reelname>R</reelname><tcin>01:00:00:00</tcin><tcout>01:00:10:00</tcout>";
  ASSERT_TRUE(list->importXMLData(xmlList(event("<recordingname>a</recordingname>" + points) +
                                          event("<recordingname>b</recordingname>" + points) +
                                          event("<uuid>First</uuid><recordingname>c</recordingname><uuid>Last</uuid>" +
                                                points)),
                                  true));
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->items()[0]->uuid().size(), 36u);
  EXPECT_NE(list->items()[0]->uuid(), list->items()[1]->uuid());
  EXPECT_EQ(list->items()[2]->uuid(), "Last");
}

TEST_F(BatchCaptureListTest, ChildNamesAnyCaseRootExactAndRefusedFilesLeaveTheList) {
  ASSERT_TRUE(list->importXMLData(
      xmlList(event("<UUID>U</UUID><RecordingName>Mixed</RecordingName><ReelName>Tape 7</ReelName>"
                    "<TCIN>00:00:01:00</TCIN><TcOut>00:00:03:12</TcOut><Device>-5</Device>")),
      true));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->items()[0]->reelName(), "Tape 7");
  EXPECT_DOUBLE_EQ(list->items()[0]->duration(), 2.48);
  EXPECT_EQ(static_cast<long long>(list->items()[0]->deviceGUID()), -5);

  const struct {
    std::string bytes;
    std::string log;
  } refused[] = {
      {"<BatchCaptureList>" + entry("A", "a") + "</BatchCaptureList>",
       "XML Import Error: the file does not contain the 'batchcapturelist' tag"},
      {"<batchcapturelist><event>", "XML Import Error: the file is not a correct XML file"},
      {xmlList(entry("D", "bad/name")),
       "XML Import Error: batch record \"bad/name\" refused: its name is not a valid recording name"},
  };
  for (const auto& c : refused) {
    alerts->clear();
    EXPECT_FALSE(list->importXMLData(c.bytes, false)) << c.bytes;
    EXPECT_TRUE(log->count(c.log) > 0) << c.log;
    ASSERT_EQ(alerts->shownCount(), 1u);
    EXPECT_EQ(alerts->shown()[0].title, "XML Import Error");
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->items()[0]->uuid(), "U");
  }
  EXPECT_FALSE(list->importXMLFile(folder + "/missing.xml", true));
  EXPECT_TRUE(log->count("XML Import Error: the file is not readable") > 0);
}

TEST_F(BatchCaptureListTest, LabelsKeepTheirFramesAtTheTimeCodeRate) {
  // The deck's time code is 29.97 while the video runs at 25: the label is read and kept at the
  // one rate. Written with ';' it is a drop-frame label whether the time code counts with drop
  // frame or not, and it is exported as it was written.
  for (const bool timeCodeDropFrame : {true, false}) {
    SCOPED_TRACE(timeCodeDropFrame);
    list->clear();
    context.timeCodeRate = {29.97, timeCodeDropFrame};
    context.deckRate = TimeCodeRate{29.97, timeCodeDropFrame};
    context.rate = {25.0, false};
    ASSERT_TRUE(list->importXMLData(xmlList(event("<uuid>X</uuid><recordingname>Drop</recordingname>"
                                                  "<tcin>00:01:00;02</tcin><tcout>01:00:00;00</tcout>")),
                                    true));
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->items()[0]->inPoint()->string(), "00:01:00;02");
    EXPECT_EQ(list->items()[0]->outPoint()->string(), "01:00:00;00");
    // 01:00:00;00 is frame 107892 and 00:01:00;02 frame 1800 of drop-frame numbering; time-code
    // seconds count frames at 29.97.
    EXPECT_NEAR(list->items()[0]->duration(), (107892 - 1800) / 29.97, 1e-6);
    const auto exported = list->exportXMLData();
    ASSERT_TRUE(exported);
    EXPECT_NE(exported->find("<tcin>00:01:00;02</tcin>"), std::string::npos);
    EXPECT_NE(exported->find("<tcout>01:00:00;00</tcout>"), std::string::npos);
  }
}

// A tape recorded with time-of-day code crosses midnight: an out point earlier on the clock than
// the in point and less than half a day after it lies on the next day.
TEST_F(BatchCaptureListTest, ARangeAcrossMidnightLastsFromItsInPointToItsOutPoint) {
  const struct {
    TimeCodeRate rate;
    const char *in, *out;
    double seconds;
  } cases[] = {
      {{25.0, false}, "23:59:58:00", "00:00:01:00", 3.0},
      {{29.97, true}, "23:59:58;00", "00:00:01;00", 90 / 29.97},
      {{25.0, false}, "13:00:00:00", "00:59:59:24", 12 * 3600.0 - 0.04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    context.timeCodeRate = c.rate;
    context.deckRate = c.rate;
    ASSERT_TRUE(list->importXMLData(xmlList(event(std::string("<uuid>M</uuid><recordingname>Midnight</recordingname>") +
                                                  "<tcin>" + c.in + "</tcin><tcout>" + c.out + "</tcout>")),
                                    true));
    ASSERT_EQ(list->size(), 1u);
    EXPECT_NEAR(list->items()[0]->duration(), c.seconds, 1e-6);
    EXPECT_NEAR(list->items()[0]->dictionary()["Duration"].toDouble(), c.seconds, 1e-6);
  }
}

TEST_F(BatchCaptureListTest, ExportIsReadByXmllintAndImportsAgain) {
  list->add(record("Clip <1> & \"quoted\"", "Reel é", 3600, 3630));
  list->add(record("Second", "Reel 2", 7200.04, 7210));
  list->items()[1]->setDeviceGUID(42);
  const std::string path = folder + "/out.xml";
  ASSERT_TRUE(list->exportXMLFile(path));
  ASSERT_TRUE(testsupport::haveProgram("xmllint"));
  auto lint = testsupport::runProgram("xmllint", {"--noout", path});
  EXPECT_EQ(lint.exitCode, 0) << lint.err;
  auto tcin = testsupport::runProgram("xmllint", {"--xpath", "string(/batchcapturelist/event[2]/tcin)", path});
  EXPECT_EQ(tcin.out, "02:00:00:01\n");
  auto order = testsupport::runProgram("xmllint", {"--xpath", "name(/batchcapturelist/event[1]/*[6])", path});
  EXPECT_EQ(order.out, "inpoint\n");
  auto device = testsupport::runProgram("xmllint", {"--xpath", "string(/batchcapturelist/event[2]/device)", path});
  EXPECT_EQ(device.out, "42\n");

  BatchCaptureList other(std::make_shared<platform::UserDefaults>("test.other", folder + "/other.plist"), [this] { return context; });
  context.isValidRecordingName = nullptr;  // the first name has characters the test's rule refuses
  ASSERT_TRUE(other.importXMLFile(path, true));
  ASSERT_EQ(other.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(other.items()[i]->uuid(), list->items()[i]->uuid());
    EXPECT_EQ(other.items()[i]->recordingName(), list->items()[i]->recordingName());
    EXPECT_EQ(other.items()[i]->reelName(), list->items()[i]->reelName());
    EXPECT_EQ(other.items()[i]->inPoint()->string(), list->items()[i]->inPoint()->string());
    EXPECT_EQ(other.items()[i]->outPoint()->string(), list->items()[i]->outPoint()->string());
  }
}

TEST_F(BatchCaptureListTest, TabDelimitedListsInMacRoman) {
  // The deck runs at 29.97 without drop frame: labels count without it unless written with ';'.
  context.deckRate = TimeCodeRate{29.97, false};
  list->add(record("Old", "R", 10, 20));
  // Lines end in CR, LF and CRLF; the header is skipped; quotes go only at the two ends; short
  // lines are skipped; fields after the fourth are ignored.
  const std::string text = "Name\tIn\tOut\tReel\r"
                           "Clip A\t01:00:00:00\t01:00:10:00\tReel 1\n"
                           "\"Café \"best\" take\t01:00:20:00\t01:00:25:00\tRéel 2\"\r\n"
                           "Short\t01:00:00:00\r"
                           "Drop\t00:01:00;02\t00:01:10;00\tReel 3\textra\r";
  ASSERT_TRUE(list->importTabDelimitedFile(write("list.txt", macRoman(text)), true));
  EXPECT_EQ(names(), (std::vector<std::string>{"Clip A", "Café \"best\" take", "Drop"}));
  EXPECT_DOUBLE_EQ(list->items()[0]->duration(), 10.0);
  EXPECT_EQ(list->items()[0]->inPoint()->framesPerSecond(), 29.97);
  EXPECT_FALSE(list->items()[0]->inPoint()->dropFrame());
  EXPECT_EQ(list->items()[1]->reelName(), "Réel 2");
  EXPECT_TRUE(list->items()[2]->inPoint()->dropFrame());
  EXPECT_NEAR(list->items()[2]->inPoint()->framesPerSecond(), 29.97, 1e-9);
  EXPECT_EQ(list->items()[2]->reelName(), "Reel 3");

  // A list of which nothing can be used keeps the old one and fails.
  EXPECT_FALSE(list->importTabDelimitedData(macRoman("Header\rOnly\tthree\tfields\r"), true));
  EXPECT_EQ(list->size(), 3u);
  // A line whose label is not a time code is kept without that point, named in the log, with the
  // good lines beside it.
  ASSERT_TRUE(list->importTabDelimitedData(
      macRoman("Header\rClip A\t01:00:00:00\t01:00:10:00\tReel 1\rNo points\tnone\t01:00:25:00\tReel 1\r"), true));
  EXPECT_TRUE(log->count("Batch record \"No points\" imported, but it cannot be captured as it is: its in point "
                         "\"none\" is not a time code at 29.97 frames per second") > 0);
  ASSERT_EQ(names(), (std::vector<std::string>{"Clip A", "No points"}));
  EXPECT_FALSE(list->items()[1]->inPoint());
  EXPECT_TRUE(list->items()[1]->outPoint());
  // At 25 there is no drop-frame counting: a label with ';' gives no point, named.
  context.deckRate = TimeCodeRate{25.0, false};
  ASSERT_TRUE(list->importTabDelimitedData(macRoman("Header\rDrop\t00:01:00;02\t00:01:10;00\tReel 3\r"), true));
  EXPECT_TRUE(log->count("Batch record \"Drop\" imported, but it cannot be captured as it is: its in point "
                         "\"00:01:00;02\" is a drop-frame time code (';'), which 25 frames per second does not count") > 0);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->items()[0]->inPoint());
  EXPECT_FALSE(list->importTabDelimitedFile(folder + "/missing.txt", true));
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(BatchCaptureListTest, CaptureSortsSkipsCapturedRecordsAndNeedsAUsableDeck) {
  list->add(record("b2", "Reel B", 20, 30));
  list->add(record("a2", "reel a", 50, 60));
  list->add(record("a1", "Reel A", 10, 20));
  list->add(record("done", "Reel A", 30, 40));
  list->items()[3]->setBatchRecordStatus(kBatchRecordCaptured);
  Host host;
  host.status = "<NOT IN REMOTE>";
  EXPECT_FALSE(list->capture(host));
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].message, "The tape deck status is not connected or not in remote.");
  EXPECT_TRUE(host.sent.empty());

  host.status = "IDLE";
  EXPECT_TRUE(list->capture(host));
  EXPECT_EQ(names(), (std::vector<std::string>{"a1", "done", "a2", "b2"}));
  std::vector<std::string> sent;
  for (const auto& r : host.sent) sent.push_back(r->recordingName());
  EXPECT_EQ(sent, (std::vector<std::string>{"a1", "a2", "b2"}));
  for (const auto& r : host.sent) EXPECT_EQ(r->batchRecordStatus(), kBatchRecordWaiting);
  EXPECT_EQ(list->items()[1]->batchRecordStatus(), kBatchRecordCaptured);
  // The same records are shared, not copied: what the deck marks shows in the list.
  host.sent[0]->setBatchRecordStatus(kBatchRecordRecording);
  EXPECT_EQ(list->items()[0]->batchRecordStatus(), kBatchRecordRecording);

  for (const auto& r : list->items()) r->setBatchRecordStatus(kBatchRecordCaptured);
  host.sent.clear();
  EXPECT_FALSE(list->capture(host));
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(log->count("Do nothing: all captures have already succeeded") > 0);
}

TEST_F(BatchCaptureListTest, RecordDictionaryLeavesOutMissingPointsAndConvertsSeconds) {
  BatchCaptureRecord r;
  EXPECT_EQ(r.recordingName(), "Untitled");
  EXPECT_EQ(r.reelName(), "Untitled Reel Name");
  EXPECT_EQ(r.batchRecordStatus(), kBatchRecordNotCaptured);
  EXPECT_STREQ(r.statusIcon(), "noCaptured");
  EXPECT_NE(r.uuid(), BatchCaptureRecord().uuid());
  r.setInPoint(TimeCodeRecordValue(12.0, 25.0, false));
  auto d = r.dictionary();
  EXPECT_TRUE(d.contains("IN Point Dict"));
  EXPECT_FALSE(d.contains("OUT Point Dict"));
  EXPECT_FALSE(d.contains("OUT Point"));
  EXPECT_DOUBLE_EQ(d["Duration"].toDouble(), -12.0);
  EXPECT_DOUBLE_EQ(r.duration(), 0.0);
  // Seconds alone become points at the rate given.
  auto fromSeconds = BatchCaptureRecord::initWithDictionary(
      {{"IN Point", 3600.0}, {"OUT Point", 3601.5}, {"Recording Name", "S"}}, TimeCodeRate{50.0, false});
  EXPECT_EQ(fromSeconds->outPoint()->string(), "01:00:01:25");
  EXPECT_DOUBLE_EQ(fromSeconds->duration(), 1.5);
  const struct {
    std::int32_t status;
    const char* icon;
  } icons[] = {{0, "Cross"}, {1, "Checkmark"}, {2, "waiting"}, {3, "noCaptured"}, {4, "recording"}, {5, "Caution"}, {9, "noCaptured"}};
  for (const auto& c : icons) {
    r.setBatchRecordStatus(c.status);
    EXPECT_STREQ(r.statusIcon(), c.icon);
  }
}

// Labels are checked as the VTR words check a typed point, at the deck's rate. A clip with a
// label that is no time code there keeps no point from it; one whose out point is not after its in
// point keeps both. Either way the whole list is imported, the good clips with it, and the log
// names the clip and why it cannot be captured as it is.
TEST_F(BatchCaptureListTest, ClipsWithPointsThatCannotBeCapturedAreKeptAndNamed) {
  const struct {
    const char* in;
    const char* out;
    bool hasIn, hasOut;
    const char* reason;
  } cases[] = {
      {"01:00:10:00", "01:00:00:00", true, true, "its out point 01:00:00:00 is not after its in point 01:00:10:00"},
      {"01:00:00:00", "01:00:00:00", true, true, "its out point 01:00:00:00 is not after its in point 01:00:00:00"},
      {"24:00:00:00", "24:00:10:00", false, false,
       "its in point \"24:00:00:00\" is not a time code at 25 frames per second"},
      {"01:00:00:00", "01:00:00:30", true, false,
       "its out point \"01:00:00:30\" is not a time code at 25 frames per second"},
      {"01:00:00:00", "01:00:00:25", true, false,
       "its out point \"01:00:00:25\" is not a time code at 25 frames per second"},
      {"0x10", "01:00:00:00", false, true, "its in point \"0x10\" is not a time code at 25 frames per second"},
      {"-01:00:00:00", "01:00:00:00", false, true,
       "its in point \"-01:00:00:00\" is not a time code at 25 frames per second"},
      {"01:60:00:00", "02:00:00:00", false, true,
       "its in point \"01:60:00:00\" is not a time code at 25 frames per second"},
      {"01:00:00;00", "01:00:10:00", false, true,
       "its in point \"01:00:00;00\" is a drop-frame time code (';'), which 25 frames per second does not count"},
      // Earlier on the clock and more than half a day on across midnight.
      {"12:00:00:00", "00:00:00:00", true, true, "its out point 00:00:00:00 is not after its in point 12:00:00:00"},
      {"", "01:00:00:00", false, true, "its in point \"\" is not a time code at 25 frames per second"},
  };
  context.timeCodeRate = {25.0, false};
  context.deckRate = context.timeCodeRate;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + std::string(" ") + c.out);
    alerts->clear();
    log->clear();
    list->clear();
    const std::string xml = xmlList(entry("OK1", "Fine") +
                                    event(std::string("<uuid>B</uuid><recordingname>Bad clip</recordingname>") +
                                          "<tcin>" + c.in + "</tcin><tcout>" + c.out + "</tcout>") +
                                    entry("OK2", "Also fine"));
    EXPECT_TRUE(list->importXMLData(xml, true));
    EXPECT_EQ(log->count(std::string("Batch record \"Bad clip\" imported, but it cannot be captured as it is: ") +
                         c.reason),
              1);
    EXPECT_EQ(log->count("Successfully imported batch list"), 1);
    EXPECT_EQ(alerts->shownCount(), 0u);
    ASSERT_EQ(names(), (std::vector<std::string>{"Fine", "Bad clip", "Also fine"}));
    EXPECT_EQ(bool(list->items()[1]->inPoint()), c.hasIn);
    EXPECT_EQ(bool(list->items()[1]->outPoint()), c.hasOut);
  }
  // A clip without a point at all is named too; a good list logs nothing of the kind.
  log->clear();
  EXPECT_TRUE(list->importXMLData(
      xmlList(entry("G", "good") + event("<uuid>N</uuid><recordingname>n</recordingname><tcin>01:00:00:00</tcin>")),
      true));
  EXPECT_EQ(log->count("Batch record \"n\" imported, but it cannot be captured as it is: it has no out point"), 1);
  log->clear();
  EXPECT_TRUE(list->importXMLData(xmlList(entry("G2", "good")), true));
  EXPECT_EQ(log->countContaining("cannot be captured"), 0);
  // At 29.97 drop frame the same rule reads ";" labels; 30 frames are still too many.
  context.timeCodeRate = {29.97, true};
  context.deckRate = context.timeCodeRate;
  list->clear();
  EXPECT_TRUE(list->importXMLData(xmlList(event("<uuid>D</uuid><recordingname>D</recordingname>"
                                                "<tcin>00:01:00;02</tcin><tcout>00:01:00;29</tcout>") +
                                          event("<uuid>E</uuid><recordingname>E</recordingname>"
                                                "<tcin>00:01:00;02</tcin><tcout>00:01:00;30</tcout>")),
                                  true));
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->items()[0]->outPoint());
  EXPECT_FALSE(list->items()[1]->outPoint());
}

// Before a deck has answered the rate of its labels is not known: an imported list's points, from
// an XML list's tcin and tcout and from a tab-delimited list alike, are kept as written, with the
// clips, in the stored list and in an export. Once the deck answers they are read at its rate and
// in its numbering (a ':' label on a drop-frame deck is the label it names there) when they are
// used: for Capture, which sorts on them, and for an export. A label that is none at the deck's
// rate stays as written, and says why, as does one read while no deck has answered.
TEST_F(BatchCaptureListTest, PointsImportedBeforeADeckAnswersAreKeptAsWrittenAndReadAtItsRate) {
  const struct {
    const char* name;
    const char *in, *out;
    const char *readIn, *readOut;  // as read on a 29.97 drop-frame deck; null: stays as written
    const char* why;               // why a label stays
  } clips[] = {
      {"At One Hour", "00:59:58;15", "01:00:01;15", "00:59:58;15", "01:00:01;15", ""},
      {"With Colons", "00:10:01:28", "00:10:04:28", "00:10:01;28", "00:10:04;28", ""},
      {"Thirty Frames", "00:20:00:30", "00:20:03:00", nullptr, "00:20:03;00",
       "its in point \"00:20:00:30\" is not a time code at 29.97 frames per second"},
  };
  const struct {
    const char* kind;
    std::function<bool()> import;
  } imports[] = {
      {"XML",
       [&] {
         std::string events;
         for (const auto& c : clips)
           events += event(std::string("<uuid>") + c.name + "</uuid><recordingname>" + c.name +
                           "</recordingname><reelname>R</reelname><tcin>" + c.in + "</tcin><tcout>" + c.out +
                           "</tcout>");
         return list->importXMLData(xmlList(events), true);
       }},
      {"Tab-delimited",
       [&] {
         std::string text = "Name\tIn\tOut\tReel\r";
         for (const auto& c : clips) text += std::string(c.name) + "\t" + c.in + "\t" + c.out + "\tR\r";
         return list->importTabDelimitedData(macRoman(text), true);
       }},
  };
  const TimeCodeRate dropFrameDeck{30000.0 / 1001.0, true};
  for (const auto& import : imports) {
    SCOPED_TRACE(import.kind);
    list->clear();
    log->clear();
    context.deckRate.reset();
    context.timeCodeRate = {25.0, false};
    ASSERT_TRUE(import.import());
    ASSERT_EQ(list->size(), std::size(clips));
    EXPECT_EQ(log->count("3 batch records imported keep their points as written until a deck answers: they are read "
                         "at the deck's rate when they are used"),
              1);
    // A label that is no time code on any deck is named at once, and kept as written.
    EXPECT_EQ(log->count("Batch record \"Thirty Frames\" imported, but it cannot be captured as it is: its in point "
                         "\"00:20:00:30\" is not a time code at 25 or 30 frames per second"),
              1);
    EXPECT_EQ(log->countContaining("cannot be captured"), 1);
    for (std::size_t i = 0; i < std::size(clips); ++i) {
      const BatchCaptureRecord& r = *list->items()[i];
      EXPECT_FALSE(r.inPoint() || r.outPoint());
      EXPECT_EQ(r.inLabel(), clips[i].in);
      EXPECT_EQ(r.outLabel(), clips[i].out);
      EXPECT_EQ(r.dictionary()["IN Point Label"].toString(), clips[i].in);
      EXPECT_FALSE(r.dictionary().contains("IN Point Dict"));
    }
    std::string why;
    EXPECT_FALSE(BatchCaptureRecord(*list->items()[0]).readLabels(std::nullopt, &why));
    EXPECT_EQ(why, "its in point \"00:59:58;15\" cannot be read yet: the deck's frame rate is not known until a "
                   "deck answers");
    // Exported and stored as written: both read back the same.
    auto exported = list->exportXMLData();
    ASSERT_TRUE(exported);
    EXPECT_NE(exported->find("<tcin>00:10:01:28</tcin>"), std::string::npos);
    EXPECT_EQ(exported->find("<inpoint"), std::string::npos);
    ASSERT_TRUE(list->flush());
    BatchCaptureList stored(std::make_shared<platform::UserDefaults>("test.batch", folder + "/defaults.plist"),
                            [this] { return context; });
    stored.load();
    ASSERT_EQ(stored.size(), std::size(clips));
    EXPECT_EQ(stored.items()[1]->inLabel(), "00:10:01:28");

    // The deck answers: 29.97 with drop frame (the engine's time code from it says 30 with drop).
    context.deckRate = dropFrameDeck;
    context.timeCodeRate = {30.0, true};
    exported = list->exportXMLData();
    ASSERT_TRUE(exported);
    EXPECT_NE(exported->find("<tcin>00:10:01;28</tcin>"), std::string::npos) << *exported;
    EXPECT_NE(exported->find("<tcin>00:20:00:30</tcin>"), std::string::npos) << *exported;
    Host host;
    EXPECT_TRUE(list->capture(host));
    // Sorted on the points as read; the clip whose label is none at 29.97 first, without an in point.
    EXPECT_EQ(names(), (std::vector<std::string>{"Thirty Frames", "With Colons", "At One Hour"}));
    for (const auto& c : clips) {
      SCOPED_TRACE(c.name);
      const auto found = std::find_if(list->items().begin(), list->items().end(),
                                      [&](const auto& r) { return r->recordingName() == c.name; });
      ASSERT_NE(found, list->items().end());
      BatchCaptureRecord& r = **found;
      ASSERT_EQ(bool(r.inPoint()), c.readIn != nullptr);
      if (c.readIn) {
        EXPECT_EQ(r.inPoint()->string(), c.readIn);
        EXPECT_FALSE(r.inLabel());
      } else {
        EXPECT_EQ(r.inLabel(), c.in);
      }
      ASSERT_TRUE(r.outPoint());
      EXPECT_EQ(r.outPoint()->string(), c.readOut);
      EXPECT_NEAR(r.outPoint()->framesPerSecond(), 29.97, 1e-3);
      EXPECT_EQ(r.readLabels(context.deckRate, &why), c.readIn != nullptr);
      EXPECT_EQ(why, c.why);
    }
    // 00:10:01;28 to 00:10:04;28 is 90 frames of drop-frame numbering.
    EXPECT_NEAR(list->items()[1]->duration(), 90 / (30000.0 / 1001.0), 1e-9);
  }
}

// A list of many clips that cannot be captured names the first ones and counts the rest, so that
// the log is not flooded.
TEST_F(BatchCaptureListTest, ManyClipsThatCannotBeCapturedAreCountedPastTheFirstOnes) {
  std::string events;
  for (int i = 0; i < 60; ++i)
    events += event(fmt::format("<uuid>R{}</uuid><recordingname>R{}</recordingname><tcin>01:00:10:00</tcin>"
                                "<tcout>01:00:00:00</tcout>", i, i));
  ASSERT_TRUE(list->importXMLData(xmlList(events), true));
  EXPECT_EQ(list->size(), 60u);
  EXPECT_EQ(std::size_t(log->countContaining("cannot be captured as it is")), BatchListImport::kMaxNotes);
  EXPECT_EQ(log->count("10 more batch records imported that cannot be captured as they are"), 1);
}

// What the list exports it imports again, an empty list included; the list is kept in its own file
// beside the defaults, read from the old defaults entry once.
TEST_F(BatchCaptureListTest, EmptyListsRoundTripAndTheListHasItsOwnFile) {
  // The old place, read once: moved into the list's file, out of the defaults.
  platform::PlistArray old;
  old.emplace_back(record("From defaults", "R", 30, 40)->dictionary());
  defaults->setObject("batchCaptureArray", platform::PlistValue(old));
  BatchCaptureList migrated(defaults, [this] { return context; });
  migrated.load();
  EXPECT_EQ(migrated.storagePath(), folder + "/defaults.batchlist.plist");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated.items()[0]->recordingName(), "From defaults");
  EXPECT_FALSE(defaults->hasStoredValue("batchCaptureArray"));
  // The move writes the list's file on its writer; it is on disk before the other list below
  // writes the same file, or it could land after that list's save and replace it.
  ASSERT_TRUE(migrated.flush());

  const std::string path = folder + "/empty.xml";
  ASSERT_TRUE(list->exportXMLFile(path));
  EXPECT_TRUE(list->importXMLFile(path, true));
  EXPECT_TRUE(list->items().empty());
  list->add(record("Kept", "R", 10, 20));
  EXPECT_TRUE(list->importXMLFile(path, true)) << "an empty file changes nothing";
  EXPECT_EQ(names(), (std::vector<std::string>{"Kept"}));
  ASSERT_TRUE(list->flush());
  BatchCaptureList reread(std::make_shared<platform::UserDefaults>("test.batch", folder + "/defaults.plist"),
                          [this] { return context; });
  reread.load();
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread.items()[0]->recordingName(), "Kept");
  // The settings stay small: a settings change does not write the list.
  EXPECT_LT(std::filesystem::file_size(folder + "/defaults.plist"), 1024u);
}

// A list under the old key is in at once and moved on the list's writer; the settings' writes wait
// for the move, and the key leaves their file only once the list's file is on disk. Whatever step
// a process dies at, the list is in one of the two files and the next launch finishes the move.
TEST_F(BatchCaptureListTest, TheOldKeyLeavesTheSettingsOnlyOnceTheListFileIsOnDisk) {
  platform::PlistArray old;
  old.emplace_back(record("From defaults", "R", 30, 40)->dictionary());
  const std::string settingsPath = folder + "/defaults.plist", listPath = folder + "/defaults.batchlist.plist";
  const auto settingsOnDisk = [&settingsPath] {
    auto value = platform::readPlistFile(settingsPath);
    return value && value->dictionary() ? *value->dictionary() : platform::PlistDictionary();
  };
  const auto contextOf = [this] { return context; };

  // The move held: the list is in, the settings' file still holds the key and a setting changed
  // meanwhile waits; once the list's file is written the settings are, without the key.
  defaults->setObject("batchCaptureArray", platform::PlistValue(old));
  const std::string hold = folder + "/move may begin";
  ::setenv("LUMAPHORE_HOLD_LIST_MOVE", hold.c_str(), 1);
  {
    BatchCaptureList moving(defaults, contextOf);
    moving.load();
    ASSERT_EQ(moving.size(), 1u);
    EXPECT_EQ(moving.items()[0]->recordingName(), "From defaults");
    defaults->setString("Other", "changed meanwhile");
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_TRUE(settingsOnDisk().contains("batchCaptureArray"));
    EXPECT_FALSE(settingsOnDisk().contains("Other"));
    EXPECT_FALSE(std::filesystem::exists(listPath));
    std::ofstream(hold).close();
    EXPECT_TRUE(moving.flush());
  }
  ::unsetenv("LUMAPHORE_HOLD_LIST_MOVE");
  EXPECT_FALSE(settingsOnDisk().contains("batchCaptureArray"));
  EXPECT_EQ(settingsOnDisk()["Other"].toString(), "changed meanwhile");
  EXPECT_EQ(log->count("\"batchCaptureArray\" moved from the settings to " + listPath), 1);

  // What a process that died mid-move leaves behind.
  struct Step {
    const char* when;
    bool listFile;   // the list's file renamed into place
    bool strayTemp;  // its temporary file, cut short
  };
  for (const Step& step : {Step{"while the list's file was written", false, true},
                           Step{"after the list's file, before the settings", true, false}}) {
    SCOPED_TRACE(step.when);
    std::filesystem::remove(listPath);
    platform::UserDefaults("test.batch", settingsPath).setObject("batchCaptureArray", platform::PlistValue(old));
    if (step.listFile) ASSERT_TRUE(platform::writePlistFile(listPath, platform::PlistValue(old), nullptr, 0600));
    if (step.strayTemp) write(".defaults.batchlist.plist.Ab12Cd", "<?xml version=\"1.0\"?><plist><array><dict>");
    auto relaunched = std::make_shared<platform::UserDefaults>("test.batch", settingsPath);
    BatchCaptureList next(relaunched, contextOf);
    next.load();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next.items()[0]->recordingName(), "From defaults");
    EXPECT_TRUE(next.flush());
    EXPECT_FALSE(settingsOnDisk().contains("batchCaptureArray"));
    auto stored = platform::readPlistFile(listPath);
    ASSERT_TRUE(stored && stored->array());
    EXPECT_EQ(stored->array()->size(), 1u);
  }
}

// The bound: a file that would take the list past kMaxRecords is refused whole; identifiers are
// found through an index, so a list at the bound is replaced in place at once.
TEST_F(BatchCaptureListTest, TheListHoldsAtMostItsBound) {
  std::vector<std::string> uuids;
  for (std::size_t i = 0; i < BatchCaptureList::kMaxRecords; ++i) uuids.push_back("U" + std::to_string(i));
  auto refused = prepareBatchListImport(xmlList(entry("New", "One more")), uuids, context);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.logLine, "XML Import Error: more than 100000 batch records");
  auto replaced = prepareBatchListImport(xmlList(entry("U99999", "Last") + entry("U0", "x", "delete") +
                                                 entry("New", "One more", "add")),
                                         uuids, context);
  ASSERT_TRUE(replaced.accepted);
  ASSERT_EQ(replaced.entries.size(), BatchCaptureList::kMaxRecords);
  EXPECT_EQ(replaced.entries.front().kept, 1u);
  EXPECT_EQ(replaced.entries[BatchCaptureList::kMaxRecords - 2].added->recordingName(), "Last");
  EXPECT_EQ(replaced.entries.back().added->recordingName(), "One more");
}
