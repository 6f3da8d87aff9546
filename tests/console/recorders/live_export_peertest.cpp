// The multicam export from two real background recorders, one case per rate: each recorder's test
// pattern runs at the case's rate with its computer-clock time code, the console's gang records
// with Record All and exports the edit list (once per scan mode of the case, from the same takes),
// Stop All ends both takes. xmllint checks each document, each angle's clip start must be the start
// time code that ffprobe reads from that angle's take (its frame number taken by libavutil's
// av_timecode), and the format says the scan (no field order when progressive) and the frame
// duration of the rate, although 320x180 is not in the format table. In one case the second
// recorder is already recording when Record All is pressed, and its take is still an angle.
#include "common/wait_for.h"
#include "console/application_delegate.h"
#include "../console_defaults.h"
#include "../export/fcpxml_check.h"
#include "console/export/export_log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "platform/ui/alert_presenter.h"
#include "recorder_instance.h"

extern "C" {
#include <libavutil/timecode.h>
}

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;
using platform::XmlElement;

namespace {

// One export of the takes: the scan-mode default ("XMLExportMulticamScanMode", 0 interlaced) and
// what the format element must then say.
struct ScanExport {
  int scanMode;
  const char* frameDuration;
  const char* fieldOrder;  // "" when progressive
};

struct RateCase {
  const char* name;
  platform::media::Rational rate;
  bool dropFrame;
  std::vector<ScanExport> exports;
  bool secondAlreadyRecording = false;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

using testsupport::waitFor;

// The start time code ffprobe reads from a take ("" when it has none).
std::string probedTimeCode(const std::string& path) {
  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
  if (r.exitCode != 0) return {};
  const QJsonObject info = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
  for (const auto& s : info["streams"].toArray()) {
    const QJsonObject stream = s.toObject();
    if (stream["codec_tag_string"].toString() == "tmcd") return stream["tags"].toObject()["timecode"].toString().toStdString();
  }
  return {};
}

// "N/Ds" or "Ns" as the fraction N/D; false for anything else.
bool parseTime(const std::string& text, std::int64_t& num, std::int64_t& den) {
  if (text.size() < 2 || text.back() != 's') return false;
  const std::string body = text.substr(0, text.size() - 1);
  const auto slash = body.find('/');
  try {
    num = std::stoll(body.substr(0, slash));
    den = slash == std::string::npos ? 1 : std::stoll(body.substr(slash + 1));
  } catch (...) {
    return false;
  }
  return den > 0;
}

class LiveExport : public testing::TestWithParam<RateCase> {};

TEST_P(LiveExport, ClipStartsAreTheTakesStartTimeCodes) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("xmllint")) GTEST_SKIP() << "no peers";
  const RateCase c = GetParam();
  const platform::PlistData capture = testPatternSettings(c.rate);
  ASSERT_FALSE(capture.bytes.empty());

  const std::string work = testsupport::makeTempDir(std::string("export-") + c.name);
  const std::string exportFolder = work + "/export";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(exportFolder)));
  const char* const names[] = {"Cam A", "Cam B"};
  const char* const instances[] = {"Lumaphore1", "Lumaphore2"};
  std::string takes[2];
  std::vector<std::unique_ptr<RecorderInstance>> recorders;
  for (int i = 0; i < 2; ++i) {
    takes[i] = work + "/takes-" + std::to_string(i);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(takes[i])));
    recorders.push_back(std::make_unique<RecorderInstance>(
        instances[i],
        PlistDictionary{
            {"BonjourCustomName", names[i]},
            {"Recording Settings 1",
             PlistDictionary{{"Auto Name Recordings", false},
                             {"Audio/Video Settings", capture},
                             {"Drop Frame", c.dropFrame},
                             {"Destinations",
                              PlistArray{PlistValue(PlistDictionary{{"folderPath", takes[i]}, {"highRes", true}})}}}}},
        // The source's time code is drop frame where the case is: the engine follows its flag.
        std::vector<std::pair<std::string, std::string>>{
            {"LUMAPHORE_TEST_PATTERN_TIMECODE", c.dropFrame ? "10:00:00;00" : "10:00:00:00"}}));
  }
  for (auto& r : recorders) ASSERT_TRUE(r->waitUntilListening()) << r->output();

  const auto console = consoletest::freshConsoleDefaults();
  const auto& defaults = console.defaults;
  const auto& alerts = console.alerts;
  defaults->setInteger("NumberOfRowsInMatrix", 1);
  defaults->setInteger("NumberOfColumnInMatrix", 2);
  defaults->setBool("FCPXExportXML", true);
  defaults->setBool("SilentMode", true);
  defaults->setInteger("XMLExportMulticamScanMode", c.exports.front().scanMode);
  defaults->setObject("FCPXExportReadablePath", PlistValue(exportFolder));
  defaults->setObject("manualServer",
                      PlistValue(PlistArray{
                          PlistValue(PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"channel", 1}, {"Name", names[0]}}),
                          PlistValue(PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"channel", 2}, {"Name", names[1]}})}));
  for (int x = 0; x < 2; ++x)
    defaults->setObject("Settings " + std::to_string(x) + " 0",
                        PlistValue(PlistDictionary{{"Preferred Source Name", names[x]}, {"Gang Member", true}}));
  const std::string gang = std::string("Gang ") + c.name;
  std::vector<std::string> paths;
  for (std::size_t e = 0; e < c.exports.size(); ++e)
    paths.push_back(exportFolder + "/" + gang + (e == 0 ? "" : " " + std::to_string(e)) + ".fcpxml");
  std::vector<std::string> exportLines;
  console::setExportLogHandler([&](std::string_view line) { exportLines.emplace_back(line); });
  {
    ApplicationDelegate app;
    app.awakeFromNib();
    MovieControllerCell* cells[] = {app.cellAt(0, 0), app.cellAt(1, 0)};
    // Both polled, their time code at the case's rate (a drop-frame label has ";").
    const char separator = c.dropFrame ? ';' : ':';
    ASSERT_TRUE(waitFor([&] {
      for (auto* cell : cells) {
        const std::string& tc = cell->timeCodeText();
        if (!cell->serverInfo() || cell->serverInfo()->serverVersion() != 203 || cell->lmState() != 0 ||
            tc.size() != 11 || tc == "00:00:00:00" || tc[8] != separator)
          return false;
      }
      return true;
    })) << cells[0]->timeCodeText() << " " << cells[1]->timeCodeText();
    ASSERT_EQ(app.gangMembers().size(), 2u);

    app.setGangNameFieldText(gang);
    app.sendGangRecordingName();
    if (c.secondAlreadyRecording) {
      // Its own Record first: a take under way when the gang's Record All comes.
      cells[1]->recordButtonPushed();
      ASSERT_TRUE(waitFor([&] { return cells[1]->lmState() == 2 && cells[1]->elapsedText() >= "00:00:01:00"; }));
    }
    app.recordAllButtonPushed();
    // Record All asks for the settings a second later and exports five seconds after that; the
    // further scan modes are exported again from the same takes.
    bool exported = true;
    for (std::size_t e = 0; e < c.exports.size() && exported; ++e) {
      if (e > 0) {
        defaults->setInteger("XMLExportMulticamScanMode", c.exports[e].scanMode);
        app.setGangNameFieldText(gang + " " + std::to_string(e));
        app.askRecordingSettingsForGangFlaggedLumaphores();
      }
      exported = waitFor([&] { return QFileInfo::exists(QString::fromStdString(paths[e])); }, 60000);
    }
    app.stopAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cells[0]->lmState() == 0 && cells[1]->lmState() == 0; }));
    ASSERT_TRUE(exported) << (alerts->shownCount() ? alerts->shown()[0].message : std::string("no alert")) << [&] {
      std::string all;
      for (const auto& l : exportLines) all += "\n" + l;
      return all;
    }();
    EXPECT_EQ(alerts->shownCount(), 0u);
    for (const auto& l : exportLines) EXPECT_EQ(l.find("left out"), std::string::npos) << l;
  }
  console::setExportLogHandler(nullptr);
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);
  for (auto& r : recorders) r->stop();

  for (std::size_t e = 0; e < c.exports.size(); ++e) {
    const std::string& path = paths[e];
    SCOPED_TRACE(path);
    consoletest::expectWellFormedAndValidFcpxml(path);

    std::string error;
    const auto doc = platform::readXmlFile(path, &error);
    ASSERT_TRUE(doc) << error;
    const XmlElement* project = doc->root.child("project");
    ASSERT_TRUE(project);
    const XmlElement* multicam = project->child("resources") ? project->child("resources")->child("media") : nullptr;
    multicam = multicam ? multicam->child("multicam") : nullptr;
    ASSERT_TRUE(multicam);
    EXPECT_EQ(multicam->attribute("tcFormat"), c.dropFrame ? "DF" : "NDF");
    // Every format element: no name (320x180 is not in the table), the rate's frame duration, and a
    // field order only for an interlaced scan.
    int formats = 0;
    for (const XmlElement* format : project->child("resources")->childrenNamed("format")) {
      ++formats;
      EXPECT_FALSE(format->attribute("name").has_value());
      EXPECT_EQ(format->attribute("frameDuration").value_or("<absent>"), c.exports[e].frameDuration);
      EXPECT_EQ(format->attribute("fieldOrder").value_or(""), c.exports[e].fieldOrder);
      EXPECT_EQ(format->attribute("width"), "320");
      EXPECT_EQ(format->attribute("height"), "180");
    }
    EXPECT_GE(formats, 1);
    std::map<std::string, std::string> starts;
    for (const XmlElement* angle : multicam->childrenNamed("mc-angle"))
      if (const XmlElement* clip = angle->child("clip")) starts[angle->attribute("angleID").value_or("")] = clip->attribute("start").value_or("");
    ASSERT_EQ(starts.size(), 2u);

    const AVRational rate{static_cast<int>(c.rate.num), static_cast<int>(c.rate.den)};
    for (int i = 0; i < 2; ++i) {
      const std::string take = takes[i] + "/" + gang + " (" + names[i] + ").mov";
      const std::string label = probedTimeCode(take);
      ASSERT_EQ(label.size(), 11u) << take << ": \"" << label << "\"";
      EXPECT_EQ(label[8], c.dropFrame ? ';' : ':') << label;
      AVTimecode tc{};
      ASSERT_EQ(av_timecode_init_from_string(&tc, rate, label.c_str(), nullptr), 0) << label;
      // The clip starts at that frame: start = frame × den / num seconds.
      std::int64_t num = 0, den = 0;
      ASSERT_TRUE(parseTime(starts[names[i]], num, den)) << names[i] << ": \"" << starts[names[i]] << "\"";
      EXPECT_EQ(num * c.rate.num, static_cast<std::int64_t>(tc.start) * c.rate.den * den)
          << names[i] << ": clip start " << starts[names[i]] << ", take starts at " << label << " (frame " << tc.start << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, LiveExport,
                         testing::Values(RateCase{"25", {25, 1}, false, {{1, "1/25s", ""}, {0, "200/5000s", "upper first"}}, true},
                                         RateCase{"2997DF", {30000, 1001}, true, {{0, "2002/60000s", "upper first"}}},
                                         RateCase{"50", {50, 1}, false, {{1, "100/5000s", ""}}},
                                         RateCase{"5994DF", {60000, 1001}, true, {{0, "1001/60000s", ""}}}),
                         [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

}  // namespace
