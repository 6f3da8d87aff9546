// The batch-capture list: records in the defaults, XML lists read and written (xmllint reads what
// we write), tab-delimited lists in Mac OS Roman made by iconv, and the Capture step.
#include "recorder/tape/batch_capture_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/log_sink.h"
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
  // Saved to the defaults: a new list on the same defaults reads the same records.
  BatchCaptureList again(defaults, [this] { return context; });
  again.load();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again.items()[1]->uuid(), "B");
  EXPECT_EQ(again.items()[1]->inPoint()->string(), list->items()[1]->inPoint()->string());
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
      // Nothing usable: no out point, a name the rule refuses, an empty list.
      {xmlList(event("<uuid>N</uuid><recordingname>n</recordingname><tcin>01:00:00:00</tcin>")),
       "XML Import Error: the file contains no usable batch record"},
      {xmlList(entry("D", "bad/name")), "XML Import Error: the file contains no usable batch record"},
      {xmlList(""), "XML Import Error: the file contains no usable batch record"},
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
  // The deck's time code is 29.97 drop frame while the video runs at 25: the label is read and
  // kept at the one rate.
  context.timeCodeRate = {29.97, true};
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
  const std::string exported = list->exportXMLData();
  EXPECT_NE(exported.find("<tcin>00:01:00;02</tcin>"), std::string::npos);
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
  list->add(record("Old", "R", 10, 20));
  // Lines end in CR, LF and CRLF; the header is skipped; quotes go only at the two ends; short
  // lines and lines without a readable point are skipped; fields after the fourth are ignored.
  const std::string text = "Name\tIn\tOut\tReel\r"
                           "Clip A\t01:00:00:00\t01:00:10:00\tReel 1\n"
                           "\"Café \"best\" take\t01:00:20:00\t01:00:25:00\tRéel 2\"\r\n"
                           "Short\t01:00:00:00\r"
                           "No points\tnone\t01:00:25:00\tReel 1\r"
                           "Drop\t00:01:00;02\t00:01:10;00\tReel 3\textra\r";
  ASSERT_TRUE(list->importTabDelimitedFile(write("list.txt", macRoman(text)), true));
  EXPECT_EQ(names(), (std::vector<std::string>{"Clip A", "Café \"best\" take", "Drop"}));
  EXPECT_DOUBLE_EQ(list->items()[0]->duration(), 10.0);
  EXPECT_EQ(list->items()[0]->inPoint()->framesPerSecond(), 25.0);
  EXPECT_EQ(list->items()[1]->reelName(), "Réel 2");
  EXPECT_TRUE(list->items()[2]->inPoint()->dropFrame());
  EXPECT_NEAR(list->items()[2]->inPoint()->framesPerSecond(), 29.97, 1e-9);
  EXPECT_EQ(list->items()[2]->reelName(), "Reel 3");

  // A list of which nothing can be used keeps the old one and fails.
  EXPECT_FALSE(list->importTabDelimitedData(macRoman("Header\rOnly\tthree\tfields\r"), true));
  EXPECT_EQ(list->size(), 3u);
  EXPECT_FALSE(list->importTabDelimitedFile(folder + "/missing.txt", true));
  EXPECT_EQ(list->size(), 3u);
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
  EXPECT_TRUE(log->count("Do nothing: all captures have already succeded") > 0);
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
