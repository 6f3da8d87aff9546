// Record All on a gang of three recorders found by Bonjour, then the multicam export: each
// recorder is a scripted peer on this machine, announced by avahi-publish on side a of two Avahi
// daemons in network namespaces under a host name whose address record is 127.0.0.1; the console
// browses on side b. The document is checked by xmllint and its clip starts against the frame
// counts of the start labels at 29.97 drop frame (the values libavutil's av_timecode gives).
#include "console/application_delegate.h"
#include "../console_defaults.h"
#include "../export/fcpxml_check.h"
#include "console/export/export_log.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "platform/ui/alert_presenter.h"

#include "../recorder_peer.h"
#include "peers/avahi_netns.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;
using platform::XmlElement;
using testsupport::AvahiNetns;

namespace {

// A program run inside side a for as long as the test needs it.
class SideProgram {
 public:
  // execCommand returns an argument vector that runs the command inside side a: the first element
  // is the program and the rest are passed as arguments.
  SideProgram(const AvahiNetns& netns, const std::vector<std::string>& command) {
    const auto full = netns.execCommand("a", command);
    QStringList args;
    for (std::size_t i = 1; i < full.size(); ++i) args << QString::fromStdString(full[i]);
    proc_.start(QString::fromStdString(full[0]), args);
  }
  // The announcement lasts as long as the object: the process is terminated and given up to five
  // seconds to exit.
  ~SideProgram() {
    proc_.terminate();
    proc_.waitForFinished(5000);
  }
  // Waits up to ten seconds and is true only if the process did start.
  bool started() { return proc_.waitForStarted(10000); }

 private:
  QProcess proc_;
};

struct Angle {
  const char* name;
  const char* label;   // start time code at 29.97 drop frame
  std::int64_t frame;  // its frame number
};

TEST(GangExportOverBonjour, ThreeAnglesFoundByBonjourGiveOneMulticamDocument) {
  // Both programs must be on the PATH, or the test is skipped.
  if (!testsupport::haveProgram("xmllint") || !testsupport::haveProgram("python3")) GTEST_SKIP() << "no peers";
  AvahiNetns netns;
  if (!netns.ok()) {
    // Without network namespaces the test is skipped; any other failure to set up the daemons
    // fails it.
    if (netns.skipped()) GTEST_SKIP() << "no network namespaces here: " << netns.reason();
    FAIL() << netns.reason();
  }
  netns.useSide("b");

  // At 29.97 drop frame, two labels are skipped each minute except every tenth minute. 00:01:00;02
  // is 1800 frames, 00:10:00;00 is 18000 - 9*2 = 17982, and 01:00:00;00 is 108000 - 54*2 = 107892.
  const Angle angles[] = {{"Cam A", "01:00:00;00", 107892}, {"Cam B", "00:01:00;02", 1800}, {"Cam C", "00:10:00;00", 17982}};
  const std::string work = testsupport::makeTempDir("gang");
  const std::string exportFolder = work + "/export";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(exportFolder)));

  std::vector<std::unique_ptr<RecorderPeer>> peers;
  std::vector<std::unique_ptr<SideProgram>> announcements;
  // This publishes an address record for cams.local pointing at 127.0.0.1. Every service below
  // names that host, so each one resolves to the loopback address where the peers listen.
  announcements.push_back(
      std::make_unique<SideProgram>(netns, std::vector<std::string>{"avahi-publish", "-a", "-R", "cams.local", "127.0.0.1"}));
  for (const Angle& angle : angles) {
    const std::string settings = work + "/" + angle.name + ".plist";
    // Each peer replies with this dictionary. Its start in seconds is frame * 1001 / 30000, so Cam
    // B gets 1800 * 1001 / 30000 = 60.06 s.
    const PlistDictionary reply{
        {"framesPerSecond", 30000.0 / 1001.0},
        {"dropFrame", true},
        {"hSize", 1920},
        {"vSize", 1080},
        {"presetDurationInSeconds", 600.0},
        {"startTimeCodeInSeconds", static_cast<double>(angle.frame) * 1001.0 / 30000.0},
        {"angleID", angle.name},
        {"recordPath", std::string("/srv/takes/") + angle.name + "/Gang.mov"},
        {"audioTracks", PlistArray{PlistValue(PlistDictionary{
                            {"sampleRate", 48000.0},
                            {"bitsPerChannel", 24},
                            {"channels", PlistArray{PlistValue(PlistDictionary{{"index", 0}, {"destination", "L"}}),
                                                    PlistValue(PlistDictionary{{"index", 1}, {"destination", "R"}})}}})}}};
    std::string error;
    ASSERT_TRUE(platform::writePlistFile(settings, PlistValue(reply), &error)) << error;
    peers.push_back(std::make_unique<RecorderPeer>(std::vector<std::string>{"--version", "203", "--settings", settings}));
    ASSERT_GT(peers.back()->port(), 0);
    // Each angle is announced under its own name, on its peer's port, at host cams.local.
    announcements.push_back(std::make_unique<SideProgram>(
        netns, std::vector<std::string>{"avahi-publish", "-s", "-H", "cams.local", angle.name, "_lumaphore._tcp",
                                        std::to_string(peers.back()->port())}));
  }
  // All four announcements must be running before the console starts browsing.
  for (auto& a : announcements) ASSERT_TRUE(a->started());

  const auto console = consoletest::freshConsoleDefaults();
  const auto& defaults = console.defaults;
  const auto& alerts = console.alerts;
  // A single row of three cells. Each cell prefers one angle's name and is a gang member, so the
  // found services are matched by name.
  defaults->setInteger("NumberOfRowsInMatrix", 1);
  defaults->setInteger("NumberOfColumnInMatrix", 3);
  defaults->setBool("FCPXExportXML", true);
  defaults->setBool("SilentMode", true);
  defaults->setInteger("XMLExportMulticamScanMode", 1);  // progressive
  defaults->setObject("FCPXExportReadablePath", PlistValue(exportFolder));
  for (int x = 0; x < 3; ++x)
    defaults->setObject("Settings " + std::to_string(x) + " 0",
                        PlistValue(PlistDictionary{{"Preferred Source Name", angles[x].name}, {"Gang Member", true}}));
  {
    // The cells' clock stands still: a loaded machine never times a reply out.
    ApplicationDelegate app(std::make_shared<platform::ManualClock>());
    app.awakeFromNib();
    ASSERT_TRUE(app.startBrowsing());
    // A cell counts as ready once it has a server at version 203 with lmState 0; waitFor keeps the
    // peers answering meanwhile.
    ASSERT_TRUE(waitFor(
        [&] {
          for (int x = 0; x < 3; ++x) {
            const MovieControllerCell* cell = app.cellAt(x, 0);
            if (!cell->serverInfo() || cell->serverInfo()->serverVersion() != 203 || cell->lmState() != 0) return false;
          }
          return true;
        },
        peers));
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(app.cellAt(x, 0)->serverInfo()->serverName(), angles[x].name);
      EXPECT_EQ(app.cellAt(x, 0)->serverInfo()->serverAddress(), "127.0.0.1");
    }
    ASSERT_EQ(app.gangMembers().size(), 3u);

    std::vector<std::string> exportLines;
    // The collected export log lines are printed only if the document never appears.
    console::setExportLogHandler([&](std::string_view line) { exportLines.emplace_back(line); });
    // The gang name becomes the document's file name, Rehearsal.fcpxml.
    app.setGangNameFieldText("Rehearsal");
    app.recordAllButtonPushed();
    // Record All asks for the settings a second later and exports five seconds after that.
    const std::string path = exportFolder + "/Rehearsal.fcpxml";
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(QString::fromStdString(path)); }, peers, 90000))
        << (alerts->shownCount() ? alerts->shown()[0].message : std::string("no alert")) << [&] {
             std::string all;
             for (const auto& l : exportLines) all += "\n" + l;
             return all;
           }();
    // With SilentMode set, no alert may be shown during record or export.
    EXPECT_EQ(alerts->shownCount(), 0u);
    for (const auto& peer : peers) {
      EXPECT_EQ(peer->countReceived("RECORD 1"), 1);
    }

    consoletest::expectWellFormedAndValidFcpxml(path);

    std::string error;
    const auto doc = platform::readXmlFile(path, &error);
    ASSERT_TRUE(doc) << error;
    const XmlElement* resources = doc->root.child("project")->child("resources");
    const XmlElement* multicam = resources->child("media")->child("multicam");
    EXPECT_EQ(multicam->attribute("tcFormat"), "DF");
    // The multicam starts at the earliest angle, Cam B: 1800 * 1001 = 1801800 over 30000.
    EXPECT_EQ(multicam->attribute("tcStart"), "1801800/30000s");  // the earliest start, 00:01:00;02
    std::map<std::string, std::string> starts;
    for (const XmlElement* angle : multicam->childrenNamed("mc-angle"))
      if (const XmlElement* clip = angle->child("clip")) starts[angle->attribute("angleID").value_or("")] = clip->attribute("start").value_or("");
    ASSERT_EQ(starts.size(), 3u);
    for (const Angle& angle : angles)
      EXPECT_EQ(starts[angle.name], std::to_string(angle.frame * 1001) + "/30000s") << angle.name << " " << angle.label;

    app.stopAllButtonPushed();
    // The three STOP counts are summed, so only one STOP per recorder makes exactly 3.
    ASSERT_TRUE(waitFor([&] { return peers[0]->countReceived("STOP 1") + peers[1]->countReceived("STOP 1") + peers[2]->countReceived("STOP 1") == 3; }, peers));
  }
  // These reset the alert presenter and standard defaults that freshConsoleDefaults installed.
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);
}

}  // namespace
