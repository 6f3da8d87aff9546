// The one-clip edit list: its numbers for whole and 1000/1001 rates, well-formed for xmllint with
// any clip name, its file URL decoding back to the take's path; the desktop file's Exec line; the
// controller's hand-off (only with a project name, "NULL" ignored, the first high-resolution movie,
// the same file replaced) run for real without a shell.
#include "recorder/app/edit_list_hand_off.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "controller_rig.h"
#include "platform/foundation/user_defaults.h"
#include "support/test_home.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// xmllint's value of an XPath expression in the document at path.
std::string xpath(const std::string& path, const std::string& expression) {
  std::string out = testsupport::runProgram("xmllint", {"--xpath", expression, path}).out;
  // xmllint's output may end in a newline, and one is trimmed so results compare to exact strings
  // such as "1798".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Writes the document into a file in a directory from makeTempDir and returns its path for xmllint
// to read.
std::string saved(const std::string& document, const std::string& name = "clip.xml") {
  const std::string path = testsupport::makeTempDir("xmeml") + "/" + name;
  std::ofstream(path) << document;
  return path;
}

}  // namespace

TEST(EditList, NumbersOfTheClip) {
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  struct Case {
    double rate, seconds;
    const char* duration;
    const char* ntsc;
    const char* timebase;
  };
  // Duration is frames, truncated rather than rounded: 30000/1001 × 60 = 1798.2 gives "1798",
  // 24000/1001 × 10 = 239.76 gives "239". A 1000/1001 rate sets ntsc TRUE with the next whole
  // timebase. A zero rate or negative seconds gives "0".
  const Case cases[] = {
      {30000.0 / 1001.0, 60.0, "1798", "TRUE", "30"},   {25.0, 3600.0, "90000", "FALSE", "25"},
      {24000.0 / 1001.0, 10.0, "239", "TRUE", "24"},    {60000.0 / 1001.0, 1.0, "59", "TRUE", "60"},
      {30.0, 2.5, "75", "FALSE", "30"},                 {50.0, 0.0, "0", "FALSE", "50"},
      {0.0, 60.0, "0", "FALSE", "0"},                   {25.0, -5.0, "0", "FALSE", "25"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the rate, since the loop runs eight cases.
    SCOPED_TRACE(c.rate);
    const std::string path = saved(app::FCPXMLImportExport::createXMLDataForClip("Take", "/m/Take.mov", c.seconds, c.rate, "Show"));
    // `xmllint --noout` exits 0 only for a well-formed document.
    EXPECT_EQ(testsupport::runProgram("xmllint", {"--noout", path}).exitCode, 0);
    EXPECT_EQ(xpath(path, "string(/xmeml/clip/duration)"), c.duration);
    EXPECT_EQ(xpath(path, "string(/xmeml/clip/rate/ntsc)"), c.ntsc);
    EXPECT_EQ(xpath(path, "string(/xmeml/clip/rate/timebase)"), c.timebase);
  }
}

TEST(EditList, AnyNameAndPathSurviveTheDocument) {
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  // The name holds each of XML's special characters and non-ASCII letters, so text and attribute
  // values must be escaped and decode back unchanged.
  const std::string clip = "Take <1> & \"Ünïcode\" 'quotes'";
  const std::string movie = "/Volumes/Media Drive/Show & Tell/" + clip + " 100%.mov";
  const std::string document =
      app::FCPXMLImportExport::createXMLDataForClip(clip, movie, 60.0, 25.0, "Project <\"A&B\">");
  const std::string path = saved(document);
  const auto lint = testsupport::runProgram("xmllint", {"--noout", path});
  ASSERT_EQ(lint.exitCode, 0) << lint.err;
  EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(document.find("<!DOCTYPE xmeml>"), std::string::npos);
  EXPECT_EQ(xpath(path, "string(/xmeml/@version)"), "4");
  EXPECT_EQ(xpath(path, "string(/xmeml/importoptions/targetprojectname)"), "Project <\"A&B\">");
  EXPECT_EQ(xpath(path, "string(/xmeml/clip/@id)"), clip);
  // The clipitem id is the clip name plus "1", and the file id is the name plus "2".
  EXPECT_EQ(xpath(path, "string(/xmeml/clip/media/video/track/clipitem/@id)"), clip + "1");
  EXPECT_EQ(xpath(path, "string(//file/@id)"), clip + "2");
  // The root holds exactly two elements, with importoptions ahead of the clip.
  EXPECT_EQ(xpath(path, "count(/xmeml/*)"), "2");
  EXPECT_EQ(xpath(path, "name(/xmeml/*[1])"), "importoptions");
  // The URL decodes back to the take's path.
  const std::string url = xpath(path, "string(//file/pathurl)");
  // Spaces become %20 and the ampersand %26 in the path part of the URL.
  EXPECT_EQ(url.rfind("file:///Volumes/Media%20Drive/Show%20%26%20Tell/", 0), 0u) << url;
  // Python's urllib parses the URL separately and unquotes its path; this must give the scheme
  // "file" and the original movie path.
  const auto decoded = testsupport::runProgram(
      "python3", {"-c", "import sys, urllib.parse as u; p = u.urlparse(sys.argv[1]); "
                        "sys.stdout.write(p.scheme + '|' + u.unquote(p.path))",
                  url});
  EXPECT_EQ(decoded.out, "file|" + movie);
}

TEST(EditList, DesktopExecLines) {
  using V = std::vector<std::string>;
  // Words split on whitespace and field codes are kept as they stand. Double quotes group words,
  // and a backslash escapes a quote inside them. An unclosed quote or blank line gives nullopt.
  EXPECT_EQ(app::splitDesktopExec("editor --import %f"), (V{"editor", "--import", "%f"}));
  EXPECT_EQ(app::splitDesktopExec("\"/opt/My Editor/bin/edit\" \"a \\\"b\\\"\"  %U"),
            (V{"/opt/My Editor/bin/edit", "a \"b\"", "%U"}));
  EXPECT_EQ(app::splitDesktopExec("unterminated \"quote"), std::nullopt);
  EXPECT_EQ(app::splitDesktopExec("   "), std::nullopt);
  // A desktop file of the user's data folder.
  const std::string applications = testsupport::testHome() + "/.local/share/applications";
  fs::create_directories(applications);
  // The Exec of the [Desktop Action New] group must be ignored for the [Desktop Entry] one. In it
  // %k yields nothing, %% becomes %, and %u becomes the file URL with %20 for the space.
  std::ofstream(applications + "/cut-editor.desktop")
      << "[Desktop Action New]\nExec=wrong\n[Desktop Entry]\nName=Cut\nExec=cut-editor --project %k 100%% %u\n";
  const auto launch = app::launchForDocument("/tmp/a b.xml", "cut-editor.desktop");
  EXPECT_EQ(launch.program, "cut-editor");
  EXPECT_EQ(launch.arguments, (V{"--project", "100%", "file:///tmp/a%20b.xml"}));
  // No ID, a missing one, or an ID that is a path: xdg-open.
  for (const char* id : {"", "missing.desktop", "../applications/cut-editor.desktop"}) {
    // An empty id, a missing desktop file, and an id holding a path all fall back to xdg-open with
    // the plain path.
    const auto fallback = app::launchForDocument("/tmp/a b.xml", id);
    EXPECT_EQ(fallback.program, "xdg-open") << id;
    EXPECT_EQ(fallback.arguments, V{"/tmp/a b.xml"});
  }
}

TEST(EditList, HandOffOfATake) {
  std::unique_ptr<capture::CircularVideoBuffer> videoRing;
  apptest::AudioRings audioRings;
  // The controller's engine writes into these rings, so they are installed before it exists and
  // removed only after its scope ends.
  apptest::installCaptureRings(videoRing, audioRings);
  const std::string dir = testsupport::makeTempDir("handoff");
  auto defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
  std::vector<app::ProgramLaunch> launched;
  app::RecorderHooks hooks;
  hooks.launchProgram = [&](const app::ProgramLaunch& l) {
    launched.push_back(l);
    return true;
  };
  auto options = apptest::testControllerOptions(defaults, dir);
  options.engine.startIdleTimer = false;
  {
    app::LumaphoreController controller(options, hooks);
    controller.applicationDidFinishLaunching();
    // The proxy comes first in the list, so the hand-off must skip it and use the high-resolution
    // "Take 2".
    capture::RecordingDestination proxy, high;
    proxy.setIsProxy(true);
    proxy.setPath(dir + "/proxy/Take.mov");
    high.setIsHighRes(true);
    high.setPath(dir + "/movies/Take 2.mov");
    controller.grabber()->setMovieDestinations(std::vector{proxy, high}, 0);
    controller.grabber()->setMovieDuration(60.0);
    // No project name: nothing written, nothing opened.
    EXPECT_FALSE(controller.handOffEditList());
    EXPECT_TRUE(launched.empty());
    controller.setCurrentFCPProjectName("Evening Show");
    // "NULL" is ignored and leaves the earlier name.
    controller.setCurrentFCPProjectName("NULL");
    EXPECT_EQ(controller.currentFCPProjectName(), "Evening Show");
    const auto path = controller.handOffEditList();
    ASSERT_TRUE(path);
    // The edit list is named after the movie's base name, inside the controller's temporary
    // directory.
    EXPECT_EQ(*path, controller.temporaryDirectory() + "/Take 2.xml");
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].program, "xdg-open");
    EXPECT_EQ(launched[0].arguments, std::vector<std::string>{*path});
    if (testsupport::haveProgram("xmllint")) {
      EXPECT_EQ(xpath(*path, "string(//targetprojectname)"), "Evening Show");
      EXPECT_EQ(xpath(*path, "string(//file/name)"), "Take 2");
    }
    // The same clip replaces the same file.
    controller.setCurrentFCPProjectName("Late Show");
    // A second hand-off of the same clip returns the same path and rewrites the file with the new
    // project name.
    EXPECT_EQ(controller.handOffEditList(), path);
    EXPECT_EQ(xpath(*path, "string(//targetprojectname)"), "Late Show");

    // The editor of the setting runs for real, without a shell: here one that copies the file
    // to a name no shell would leave alone.
    const std::string applications = testsupport::testHome() + "/.local/share/applications";
    fs::create_directories(applications);
    // The name holds a command substitution, a semicolon and quotes. Run through a shell, it would
    // create "pwned", which the checks below look for in both the folder and the working
    // directory.
    const std::string copy = dir + "/copy $(touch pwned) ; 'x'.xml";
    std::ofstream(applications + "/copy-editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Copy\nExec=cp %f \"" << copy << "\"\n";
    defaults->setString(app::kEditListApplicationKey, "copy-editor.desktop");
    // With no launch hook the controller starts the desktop file's program itself.
    controller.hooks().launchProgram = nullptr;
    ASSERT_TRUE(controller.handOffEditList());
    // qWaitFor processes events for up to 20 seconds until the copy appears.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(copy); }, 20000));
    EXPECT_FALSE(fs::exists(dir + "/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
  }
  // The rings go only after the controller block above has closed.
  apptest::removeCaptureRings();
}
