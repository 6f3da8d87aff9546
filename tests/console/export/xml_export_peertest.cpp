// Gangs of two angles at 25, 29.97 drop frame, 50 and 59.94 drop frame, from recording-settings
// replies that Python's plistlib wrote; the documents are checked by xmllint (well-formed and
// against the structure of tests/console/export/fcpxml-structure.dtd) and their clip starts
// against the frame counts Python computed from the time-code labels.
#include "console/export/export_log.h"
#include "console/export/record_info.h"
#include "console/export/xml_exporter.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/xml.h"
#include "support/test_support.h"
#include "console/export/fcpxml_check.h"
#include "export_doubles.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace console {
namespace {

using platform::PlistDictionary;
using platform::PlistValue;
using platform::XmlElement;

using Endpoint = consoletest::ExportEndpointDouble;
using Delegate = consoletest::ExportDelegateDouble;

// Visits an element before its children, depth first, so every element of the document reaches fn.
void walk(const XmlElement& e, const std::function<void(const XmlElement&)>& fn) {
  fn(e);
  for (const auto& c : e.children) walk(c, fn);
}

class GangExport : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs the fixture script once for the suite; it writes each gang's two replies and expected
  // values into a temporary folder that every test then reads.
  static void SetUpTestSuite() {
    fixtures = new std::string(testsupport::makeTempDir("fixtures"));
    // The script's error output is shown when it exits non-zero.
    const auto made = testsupport::runProgram(
        "python3", {testsupport::sourceDir() + "/tests/console/export/make_reply_fixtures.py", *fixtures});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  // Reads one fixture plist; a failed read records a test failure and returns an empty value,
  // which the caller's ASSERTs then catch.
  static PlistValue fixture(const std::string& name) {
    std::string error;
    auto value = platform::readPlistFile(*fixtures + "/" + name, &error);
    EXPECT_TRUE(value) << error;
    return value ? *value : PlistValue();
  }
  // Created in SetUpTestSuite and held by pointer, so one path is shared by every test of the
  // suite.
  static std::string* fixtures;
};
std::string* GangExport::fixtures = nullptr;

TEST_P(GangExport, DocumentOfTheGang) {
  // Without python3 or xmllint the comparison cannot run, so the test is skipped rather than
  // failed.
  if (!testsupport::haveProgram("python3") || !testsupport::haveProgram("xmllint")) GTEST_SKIP() << "no peers";
  const std::string name = GetParam();
  const PlistValue expected = fixture(name + "-expected.plist");
  ASSERT_TRUE(expected.isDictionary());

  const std::string folder = testsupport::makeTempDir("out");
  std::vector<std::shared_ptr<ExportEndpoint>> endpoints;
  std::vector<std::shared_ptr<Endpoint>> gang;
  for (const char* angle : {"A", "B"}) gang.push_back(std::make_shared<Endpoint>(std::string("Camera ") + angle));
  // The defaults lookup answers only the export folder; every other setting reads as empty.
  FinalCutProXMLExporter exporter([&](std::string_view key) {
    return key == "FCPXExportReadablePath" ? PlistValue(folder) : PlistValue();
  });
  Delegate delegate;
  exporter.setDelegate(&delegate);
  // The endpoints are handed over before their replies are stored, so the exporter takes the
  // stored ones as fresh replies of a new recording.
  exporter.setServerInfo({gang.begin(), gang.end()});
  for (std::size_t i = 0; i < gang.size(); ++i) {
    // "AB"[i] picks the fixture letter of endpoint i.
    const PlistValue reply = fixture(name + "-" + std::string(1, "AB"[i]) + ".plist");
    ASSERT_TRUE(reply.dictionary());
    gang[i]->store(*reply.dictionary());
  }
  // Log lines are dropped during the export.
  setExportLogHandler([](std::string_view) {});
  exporter.exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang " + name}, {"isInterlaced", false}});
  setExportLogHandler(nullptr);
  // The message is built only when the assertion fails, so front() is read only on a non-empty
  // list.
  ASSERT_TRUE(delegate.failures.empty()) << delegate.failures.front();
  const std::string path = exporter.writtenPath();
  ASSERT_EQ(path, folder + "/Gang " + name + ".fcpxml");

  consoletest::expectWellFormedAndValidFcpxml(path);

  std::string error;
  const auto doc = platform::readXmlFile(path, &error);
  ASSERT_TRUE(doc) << error;
  const XmlElement* resources = doc->root.child("project")->child("resources");
  const XmlElement* multicam = resources->child("media")->child("multicam");
  // The multicam start and time-code format must match the values computed from the labels.
  EXPECT_EQ(multicam->attribute("tcStart"), expected["tcStart"].toString());
  EXPECT_EQ(multicam->attribute("tcFormat"), expected["tcFormat"].toString());
  EXPECT_EQ(resources->child("format")->attribute("name"), expected["formatName"].toString());
  const auto angles = multicam->childrenNamed("mc-angle");
  ASSERT_EQ(angles.size(), 2u);
  for (const XmlElement* angle : angles) {
    const std::string id = angle->attribute("angleID").value_or("");
    const XmlElement* clip = angle->child("clip");
    ASSERT_NE(clip, nullptr) << id;
    // Each angle's clip start, and that of its video, is compared with the expected start for that
    // angle identifier.
    EXPECT_EQ(clip->attribute("start"), expected["clipStarts"][id].toString()) << id;
    EXPECT_EQ(clip->attribute("tcFormat"), expected["tcFormat"].toString());
    EXPECT_EQ(clip->child("video")->attribute("start"), expected["clipStarts"][id].toString()) << id;
  }
  // The start time codes read back as the labels they were made from.
  for (std::size_t i = 0; i < gang.size(); ++i) {
    // Each record is rebuilt from its endpoint's stored reply to check the conversion back to
    // labels.
    const auto record = LMRecordInfo::fromDictionary(*gang[i]->recordingSettings());
    EXPECT_EQ(record->videoFormat()->timeCodeStringWithSeconds(record->startTimeCodeInSeconds()),
              expected["labels"][*record->angleID()].toString());
  }
  // Every time is a whole number of units over a positive time scale.
  const std::regex rational("^[0-9]+/[1-9][0-9]*s$");
  walk(doc->root, [&](const XmlElement& e) {
    for (const auto& [key, value] : e.attributes)
      if (key == "start" || key == "offset" || key == "duration" || key == "tcStart")
        EXPECT_TRUE(std::regex_match(value, rational)) << e.name << " " << key << "=" << value;
  });
}

// One instance per fixture gang, named by its rate.
INSTANTIATE_TEST_SUITE_P(Rates, GangExport, ::testing::Values("25", "2997df", "50", "5994df"));

}  // namespace
}  // namespace console
