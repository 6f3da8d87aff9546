/*
 * Tests FinalCutProXMLExporter, which turns the recording-settings replies of a gang of endpoints
 * into one multicam fcpxml document in the export folder. Each test makes endpoints, hands them to
 * an exporter through gang(), stores the replies that arrive afterwards and calls
 * exportXMLWithMulticamOptions; results are read from the delegate's failures and left-out lists,
 * the captured log and the written file. The tests cover naming and numbering of the file, leaving
 * out angles whose replies are stale or incomplete, write failures, the default folder, and the
 * hand-off of the written file to a desktop application or xdg-open, whose Exec-line parsing is
 * tested last. Settings come from the defaults map through lookup(), so a test changes a setting
 * by writing to that map.
 */
#include "console/export/export_log.h"
#include "console/export/final_cut_pro_x_utility.h"
#include "console/export/xml_exporter.h"
#include "platform/foundation/xml.h"
#include "export_doubles.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace console {
namespace {

namespace fs = std::filesystem;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

using Endpoint = consoletest::ExportEndpointDouble;
using Delegate = consoletest::ExportDelegateDouble;

// A reply for one angle: 25 fps unless given, 60 s long, no audio; the clip name sets both the
// record path and clipUniqueID, so repeating a clip repeats the take.
PlistDictionary reply(const std::string& angle, const std::string& clip, double start, double fps = 25.0) {
  return PlistDictionary{{"framesPerSecond", fps},
                         {"dropFrame", false},
                         {"hSize", 1920},
                         {"vSize", 1080},
                         {"presetDurationInSeconds", 60.0},
                         {"audioTracks", PlistArray{}},
                         {"startTimeCodeInSeconds", start},
                         {"angleID", angle},
                         {"recordPath", "/media/" + angle + "/" + clip + ".mov"},
                         {"clipUniqueID", clip}};
}

class XmlExporterTest : public ::testing::Test {
 protected:
  // Each test exports into its own temporary folder and captures the log.
  void SetUp() override {
    folder = testsupport::makeTempDir("export");
    defaults["FCPXExportReadablePath"] = folder;
    setExportLogHandler([this](std::string_view line) { log.emplace_back(line); });
  }
  // The handler captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { setExportLogHandler(nullptr); }

  // The lookup reads the map at each call, so a setting changed after the exporter is made still
  // takes effect.
  DefaultsLookup lookup() {
    return [this](std::string_view key) {
      auto it = defaults.find(std::string(key));
      return it == defaults.end() ? PlistValue() : it->second;
    };
  }

  // The gang starts recording: the exporter notes the cached replies, then fresh ones arrive.
  std::unique_ptr<FinalCutProXMLExporter> gang(const std::vector<std::shared_ptr<Endpoint>>& endpoints,
                                               const std::vector<std::optional<PlistDictionary>>& fresh) {
    auto exporter = std::make_unique<FinalCutProXMLExporter>(lookup());
    exporter->setDelegate(&delegate);
    exporter->setServerInfo({endpoints.begin(), endpoints.end()});
    for (std::size_t i = 0; i < endpoints.size(); ++i)
      if (i < fresh.size() && fresh[i]) endpoints[i]->store(*fresh[i]);
    return exporter;
  }

  // A file that cannot be read records a failure and yields an empty document.
  platform::XmlDocument written(const FinalCutProXMLExporter& exporter) {
    std::string error;
    auto doc = platform::readXmlFile(exporter.writtenPath(), &error);
    EXPECT_TRUE(doc) << error;
    return doc ? *doc : platform::XmlDocument{};
  }

  std::string folder;
  std::map<std::string, PlistValue> defaults;
  std::vector<std::string> log;
  Delegate delegate;
};

std::string projectName(const platform::XmlDocument& doc) {
  const auto* project = doc.root.child("project");
  // Marker texts tell an absent name attribute apart from an absent project.
  return project ? project->attribute("name").value_or("<absent>") : "<no project>";
}

std::string mediaName(const platform::XmlDocument& doc) {
  // Assumes the project and resources exist; only the media element may be missing.
  const auto* media = doc.root.child("project")->child("resources")->child("media");
  return media ? media->attribute("name").value_or("<absent>") : "<no media>";
}

TEST_F(XmlExporterTest, EmptyGangReportsNoAngle) {
  auto exporter = gang({}, {});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  // With no endpoint there is no angle to export, so the delegate hears one failure and the folder
  // stays empty.
  EXPECT_EQ(delegate.failures, std::vector<std::string>{"No Available Angle"});
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(XmlExporterTest, WritesTheGangRecording) {
  auto a = std::make_shared<Endpoint>("Cam A");
  auto b = std::make_shared<Endpoint>("Cam B");
  // B starts at 90 s, earlier than A's 100 s, and runs at 29.97.
  auto exporter = gang({a, b}, {reply("A", "a1", 100.0), reply("B", "b1", 90.0, 29.97)});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}, {"isInterlaced", false}});
  EXPECT_TRUE(delegate.failures.empty());
  EXPECT_EQ(exporter->writtenPath(), folder + "/Gang.fcpxml");
  const auto doc = written(*exporter);
  EXPECT_EQ(projectName(doc), "Gang");
  EXPECT_EQ(mediaName(doc), "Gang");
  // The sequence has the first endpoint's format although the second starts earlier.
  const auto* sequence = doc.root.child("project")->child("sequence");
  ASSERT_NE(sequence, nullptr);
  const auto* resources = doc.root.child("project")->child("resources");
  std::string sequenceFormatName;
  for (const auto& c : resources->children)
    if (c.name == "format" && c.attribute("id") == sequence->attribute("format")) sequenceFormatName = *c.attribute("name");
  EXPECT_EQ(sequenceFormatName, "FFVideoFormat1080p25");
  // 90 s at the sequence's 25 frames a second is 2250 frames of 1/25 s.
  EXPECT_EQ(sequence->attribute("tcStart"), "2250/25s");  // the earlier start, 90 s
  struct stat st {};
  ASSERT_EQ(::stat(exporter->writtenPath().c_str(), &st), 0);
  // The file is expected readable by all and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(std::find(log.begin(), log.end(), "Export XML Succeeded to file at path " + folder + "/Gang.fcpxml"),
            log.end());
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(XmlExporterTest, UntitledAndNumberedNames) {
  auto a = std::make_shared<Endpoint>("Cam A");
  auto first = gang({a}, {reply("A", "a1", 100.0)});
  first->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", ""}});
  // An empty display name falls back to "Untitled Recording" for the file and media, while the
  // project name stays empty.
  EXPECT_EQ(first->writtenPath(), folder + "/Untitled Recording.fcpxml");
  EXPECT_EQ(projectName(written(*first)), "");
  EXPECT_EQ(mediaName(written(*first)), "Untitled Recording");

  auto second = gang({a}, {reply("A", "a2", 200.0)});
  // With no displayName key the untitled name is taken, so the next free number, 2, is added, here
  // to the project name too.
  second->exportXMLWithMulticamOptions(PlistDictionary{});
  EXPECT_EQ(second->writtenPath(), folder + "/Untitled Recording 2.fcpxml");
  EXPECT_EQ(projectName(written(*second)), "Untitled Recording 2");

  // Gang and Gang 2 already exist, so the export takes Gang 3.
  std::ofstream(folder + "/Gang.fcpxml") << "x";
  std::ofstream(folder + "/Gang 2.fcpxml") << "x";
  auto third = gang({a}, {reply("A", "a3", 300.0)});
  third->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_EQ(third->writtenPath(), folder + "/Gang 3.fcpxml");
  EXPECT_EQ(projectName(written(*third)), "Gang 3");
  EXPECT_TRUE(delegate.failures.empty());
}

TEST_F(XmlExporterTest, EraseExistingReplaces) {
  // With FCPXEraseExistingXML set, an existing file of the same name is replaced instead of
  // numbered.
  defaults["FCPXEraseExistingXML"] = true;
  std::ofstream(folder + "/Gang.fcpxml") << "old";
  auto a = std::make_shared<Endpoint>("Cam A");
  auto exporter = gang({a}, {reply("A", "a1", 100.0)});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_EQ(exporter->writtenPath(), folder + "/Gang.fcpxml");
  EXPECT_EQ(projectName(written(*exporter)), "Gang");
}

TEST_F(XmlExporterTest, NameIsOnePathComponent) {
  auto a = std::make_shared<Endpoint>("Cam A");
  // Each written path must sit directly in the export folder: slashes are removed, so
  // "../../escape" becomes "....escape" and "a/b" becomes "ab", while ".." falls back to the
  // untitled name.
  for (const char* name : {"../../escape", "..", "a/b"}) {
    auto exporter = gang({a}, {reply("A", std::string("clip") + name, 100.0)});
    exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", name}});
    ASSERT_FALSE(exporter->writtenPath().empty()) << name;
    EXPECT_EQ(fs::path(exporter->writtenPath()).parent_path(), fs::path(folder)) << name;
  }
  EXPECT_TRUE(fs::exists(folder + "/....escape.fcpxml"));
  EXPECT_TRUE(fs::exists(folder + "/Untitled Recording.fcpxml"));
  EXPECT_TRUE(fs::exists(folder + "/ab.fcpxml"));
}

TEST_F(XmlExporterTest, StaleRepliesAreLeftOut) {
  auto a = std::make_shared<Endpoint>("Cam A");
  auto b = std::make_shared<Endpoint>("Cam B");
  auto c = std::make_shared<Endpoint>("Cam C");
  // B and C hold replies before the exporter is made, so these count as the takes before this
  // recording.
  b->store(reply("B", "old", 50.0));
  c->store(reply("C", "c0", 50.0));
  // A answers with a new take; B never answers; C answers with the take it had before.
  auto exporter = gang({a, b, c}, {reply("A", "a1", 100.0), std::nullopt, reply("C", "c0", 50.0)});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_TRUE(delegate.failures.empty());
  // Both left-out endpoints are reported in one message, one line each.
  ASSERT_EQ(delegate.leftOut.size(), 1u);
  EXPECT_EQ(delegate.leftOut[0],
            "Cam B: no recording settings of the new recording arrived\n"
            "Cam C: no recording settings of the new recording arrived");
  const auto doc = written(*exporter);
  const auto angles =
      doc.root.child("project")->child("resources")->child("media")->child("multicam")->childrenNamed("mc-angle");
  ASSERT_EQ(angles.size(), 1u);
  // Only A, with a new take, becomes an angle.
  EXPECT_EQ(angles[0]->attribute("angleID"), "A");
}

// A recorder already recording (or paused) at the Record keeps its take: its next reply names the
// same clip and is still this gang's angle. Recorders the console could not ask are reported with
// the angles the export leaves out.
TEST_F(XmlExporterTest, ATakeUnderWayAtTheRecordIsAnAngle) {
  auto a = std::make_shared<Endpoint>("Cam A");
  auto b = std::make_shared<Endpoint>("Cam B");
  a->store(reply("A", "a0", 40.0));
  b->store(reply("B", "b-running", 50.0));
  auto exporter = std::make_unique<FinalCutProXMLExporter>(lookup());
  exporter->setDelegate(&delegate);
  auto atA = FinalCutProXMLExporter::RecordStart::of(*a);
  auto atB = FinalCutProXMLExporter::RecordStart::of(*b);
  // RecordStart::of takes each endpoint's state at the Record; marking B's take under way lets its
  // unchanged clip count as this recording.
  atB.takeUnderWay = true;
  exporter->setServerInfo({a, b}, {atA, atB});
  // An endpoint that could not be asked is reported with the left-out angles although it has no
  // reply.
  exporter->addLeftOutAngle("Cam C: the recorder is not connected");
  a->store(reply("A", "a1", 100.0));
  // B's reply repeats the clip it held at the Record.
  b->store(reply("B", "b-running", 50.0));
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_TRUE(delegate.failures.empty());
  // A and B both become angles, so only the added entry is reported.
  EXPECT_EQ(delegate.leftOut, std::vector<std::string>{"Cam C: the recorder is not connected"});
  const auto doc = written(*exporter);
  const auto angles =
      doc.root.child("project")->child("resources")->child("media")->child("multicam")->childrenNamed("mc-angle");
  ASSERT_EQ(angles.size(), 2u);
  // Angles keep the order of the endpoints.
  EXPECT_EQ(angles[0]->attribute("angleID"), "A");
  EXPECT_EQ(angles[1]->attribute("angleID"), "B");
  // A recorder that was idle and answers with its last take is still left out.
  auto c = std::make_shared<Endpoint>("Cam C");
  c->store(reply("C", "c-old", 50.0));
  delegate.leftOut.clear();
  // C's reply names the clip it held before and no take was under way, so no angle is left and the
  // export fails.
  auto second = gang({c}, {reply("C", "c-old", 50.0)});
  second->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_EQ(delegate.failures, std::vector<std::string>{"No Available Angle"});
}

// The scan of a recording is the recorder's where its reply says it, else the console's option.
TEST_F(XmlExporterTest, ScanFromTheRecorderWinsOverTheOption) {
  auto a = std::make_shared<Endpoint>("Cam A");
  auto b = std::make_shared<Endpoint>("Cam B");
  PlistDictionary progressive = reply("A", "a1", 100.0);
  progressive.set("isInterlaced", false);
  // A's reply says progressive; B's says nothing and takes the option's interlaced scan.
  auto exporter = gang({a, b}, {progressive, reply("B", "b1", 100.0)});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}, {"isInterlaced", true}});
  ASSERT_TRUE(delegate.failures.empty());
  const auto doc = written(*exporter);
  std::map<std::string, std::string> fieldOrders;
  for (const auto* format : doc.root.child("project")->child("resources")->childrenNamed("format"))
    fieldOrders[format->attribute("name").value_or("")] = format->attribute("fieldOrder").value_or("<absent>");
  // The progressive format has no fieldOrder attribute; the interlaced 25 fps format is 1080i50
  // with the upper field first.
  EXPECT_EQ(fieldOrders["FFVideoFormat1080p25"], "<absent>");
  EXPECT_EQ(fieldOrders["FFVideoFormat1080i50"], "upper first");
}

TEST_F(XmlExporterTest, RecordsWithoutPathOrAngleAreLeftOut) {
  auto a = std::make_shared<Endpoint>("Cam A");
  auto b = std::make_shared<Endpoint>("Cam B");
  PlistDictionary noPath = reply("A", "a1", 100.0);
  noPath.remove("recordPath");
  PlistDictionary noAngle = reply("B", "b1", 100.0);
  noAngle.remove("angleID");
  // Neither reply can become an angle: one names no recorded file, the other has no angle
  // identifier.
  auto exporter = gang({a, b}, {noPath, noAngle});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_EQ(delegate.failures, std::vector<std::string>{"No Available Angle"});
  EXPECT_TRUE(fs::is_empty(folder));
  // Each left-out endpoint is logged with its reason.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Multicam XML export left out Cam A: the recording settings name no recorded file"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Multicam XML export left out Cam B: the recording settings have no angle identifier"),
            log.end());
}

TEST_F(XmlExporterTest, MissingFolder) {
  // The folder setting names a directory that does not exist, and the delegate hears that it is
  // missing.
  defaults["FCPXExportReadablePath"] = folder + "/nowhere";
  auto a = std::make_shared<Endpoint>("Cam A");
  auto exporter = gang({a}, {reply("A", "a1", 100.0)});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_EQ(delegate.failures, std::vector<std::string>{"Directory at path:'" + folder + "/nowhere' does not exist"});
}

TEST_F(XmlExporterTest, FolderThatIsAFileFailsTheWrite) {
  std::ofstream(folder + "/file") << "x";
  // The folder setting names a regular file, and the failure is reported as a failed write of the
  // path inside it.
  defaults["FCPXExportReadablePath"] = folder + "/file";
  auto a = std::make_shared<Endpoint>("Cam A");
  auto exporter = gang({a}, {reply("A", "a1", 100.0)});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_EQ(delegate.failures, std::vector<std::string>{"Failed to write file at path: " + folder + "/file/Gang.fcpxml"});
  EXPECT_NE(std::find(log.begin(), log.end(), "Export XML Failed to file at path " + folder + "/file/Gang.fcpxml"),
            log.end());
}

TEST_F(XmlExporterTest, DefaultFolderIsTheDesktopOrHome) {
  const std::string home = std::getenv("HOME");
  const std::string desktop = folder + "/Desktop";
  ::setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
  // The folder in XDG_DESKTOP_DIR does not exist yet, so the default is HOME.
  EXPECT_EQ(FinalCutProXMLExporter::defaultXMLExportURL(), home);
  fs::create_directories(desktop);
  // Once the folder exists it becomes the default.
  EXPECT_EQ(FinalCutProXMLExporter::defaultXMLExportURL(), desktop);
  defaults.erase("FCPXExportReadablePath");
  // With no folder setting the exporter uses that default.
  EXPECT_EQ(FinalCutProXMLExporter(lookup()).exportDirectoryPath(), desktop);
  ::unsetenv("XDG_DESKTOP_DIR");
}

// ---- hand-off to the editing application

// Waits (with a deadline) until the file exists, running the event loop meanwhile.
bool waitForFile(const std::string& path) {
  // Gives up after 20 seconds, so a hand-off that never happens fails the test instead of hanging
  // it.
  QDeadlineTimer deadline(20000);
  while (!fs::exists(path) && !deadline.hasExpired()) {
    // Events are processed so that work the hand-off leaves to the Qt event loop can run.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return fs::exists(path);
}

// A program that records its first argument in <itself>.arg.
std::string recorder(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  // The argument goes to a temporary file that is then renamed, so the .arg file appears only when
  // complete and waitForFile never sees half of it.
  std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg.tmp\" && mv \"$0.arg.tmp\" \"$0.arg\"\n";
  // The script must be executable by its owner to be started.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(XmlExporterTest, OpensWithTheNamedDesktopApplication) {
  // The desktop entry goes under XDG_DATA_HOME/applications, where the test expects the name in
  // FCPXBundleIdentifier to be found.
  const std::string apps = std::string(std::getenv("XDG_DATA_HOME")) + "/applications";
  fs::create_directories(apps);
  const std::string program = recorder(folder, "editor");
  std::ofstream(apps + "/x.desktop") << "[Desktop Entry]\nType=Application\nName=Editor\nExec=" << program
                                     << " %f\n";
  // FCPXOpenXML turns the hand-off on, and FCPXBundleIdentifier names the desktop file whose Exec
  // line is run.
  defaults["FCPXOpenXML"] = true;
  defaults["FCPXBundleIdentifier"] = "x.desktop";
  auto a = std::make_shared<Endpoint>("Cam A");
  auto exporter = gang({a}, {reply("A", "a1", 100.0)});
  // The name carries shell syntax; the program must get the path as one argument and nothing in
  // the name may run.
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Take $(touch pwned); `x` 'y'"}});
  ASSERT_FALSE(exporter->writtenPath().empty());
  ASSERT_TRUE(waitForFile(program + ".arg"));
  EXPECT_EQ(readAll(program + ".arg"), exporter->writtenPath());
  // No file named pwned means $(touch pwned) was never run by a shell.
  EXPECT_FALSE(fs::exists(folder + "/pwned"));
}

TEST_F(XmlExporterTest, MissingApplicationIsLoggedWithoutFallBack) {
  defaults["FCPXOpenXML"] = true;
  defaults["FCPXBundleIdentifier"] = "nothing-here.desktop";
  auto a = std::make_shared<Endpoint>("Cam A");
  auto exporter = gang({a}, {reply("A", "a1", 100.0)});
  exporter->exportXMLWithMulticamOptions(PlistDictionary{{"displayName", "Gang"}});
  EXPECT_TRUE(delegate.failures.empty());  // a failed hand-off is not an export failure
  // The missing application is logged by its desktop name.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Cannot open " + exporter->writtenPath() + ": no application \"nothing-here.desktop\""),
            log.end());
  // A name holding a path such as ../x is rejected, and the call returns false.
  EXPECT_FALSE(FinalCutProXUtility::openXMLDocumentWithFinalCutProX(exporter->writtenPath(), std::string("../x")));
}

TEST_F(XmlExporterTest, XdgOpenWithoutASetting) {
  // A stand-in xdg-open first on PATH records the file, and one that fails is logged.
  const std::string bin = folder + "/bin";
  fs::create_directories(bin);
  const std::string program = recorder(bin, "xdg-open");
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  // With no application named, the first xdg-open on PATH is run, and the space in the path stays
  // inside its one argument.
  EXPECT_TRUE(FinalCutProXUtility::openXMLDocumentWithFinalCutProX(folder + "/a b.fcpxml", std::nullopt));
  EXPECT_TRUE(waitForFile(program + ".arg"));
  EXPECT_EQ(readAll(program + ".arg"), folder + "/a b.fcpxml");

  // Overwriting keeps the file's executable permission, so the same xdg-open now exits with status
  // 3.
  std::ofstream(program) << "#!/bin/sh\nexit 3\n";
  // The return value is not checked here; the exit status arrives later and is only logged.
  FinalCutProXUtility::openXMLDocumentWithFinalCutProX(folder + "/c.fcpxml", std::nullopt);
  const std::string expected = "Cannot open " + folder + "/c.fcpxml: xdg-open ended with status 3";
  QDeadlineTimer deadline(20000);
  // The log line appears only after the program ends, so the event loop runs until it arrives or
  // 20 s pass.
  while (std::find(log.begin(), log.end(), expected) == log.end() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end());
  ::setenv("PATH", path.c_str(), 1);
}

TEST(DesktopExec, FieldCodesAndQuoting) {
  struct Case {
    const char* exec;
    std::optional<std::vector<std::string>> args;
  };
  // %f and %F give the path, %u the file URL with its space encoded, %i is dropped and %% is a
  // literal %; double quotes group words and a backslash escapes the $ inside them. A line without
  // a field code passes no file, while an unknown code, an unterminated quote or an empty line
  // gives nullopt.
  const std::vector<Case> cases = {
      {"editor %f", std::vector<std::string>{"editor", "/m/a b.fcpxml"}},
      {"editor --open=%u", std::vector<std::string>{"editor", "--open=file:///m/a%20b.fcpxml"}},
      {"\"/opt/My Editor/bin\" %F --icon %i 100%%", std::vector<std::string>{"/opt/My Editor/bin", "/m/a b.fcpxml", "--icon", "100%"}},
      {"sh -c \"echo \\$HOME\" %f", std::vector<std::string>{"sh", "-c", "echo $HOME", "/m/a b.fcpxml"}},
      {"editor", std::vector<std::string>{"editor"}},
      {"editor %z", std::nullopt},
      {"\"unterminated %f", std::nullopt},
      {"", std::nullopt},
  };
  // The Exec line is streamed into the message to name a failing case.
  for (const auto& c : cases) EXPECT_EQ(FinalCutProXUtility::desktopExecArguments(c.exec, "/m/a b.fcpxml"), c.args) << c.exec;
}

}  // namespace
}  // namespace console
