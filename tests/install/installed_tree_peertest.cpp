// The installed tree, as an operator gets it: `cmake --install` into a temporary prefix, and the
// Debian package unpacked with dpkg -x into a temporary root. From each, Lumaphore2 runs in the
// background with a home of its own, records an HDV take over its port 1027, takes a still that
// the installed frame decoder plug-in decodes, and the console starts offscreen. ffprobe reads
// the take and the still; the processes' memory maps show that nothing came from the build or
// source folders.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/recorders/recorder_instance.h"
#include "peers/remote/own_network_namespace.h"
#include "recorder/automation/remote_client.h"
#include "support/test_support.h"

namespace {

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

const std::vector<std::string> kInstances = {"Lumaphore1", "Lumaphore2", "Lumaphore4", "Lumaphore5",
                                             "Lumaphore6", "Lumaphore7", "Lumaphore8"};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

QJsonObject ffprobe(const std::string& path) {
  const auto r = testsupport::runProgram(
      "ffprobe", {"-v", "error", "-show_streams", "-show_format", "-count_frames", "-of", "json", path}, 120000);
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

QJsonObject firstVideoStream(const QJsonObject& info) {
  for (const auto& s : info["streams"].toArray())
    if (s.toObject()["codec_type"].toString() == "video") return s.toObject();
  return {};
}

std::vector<std::string> filesBelow(const std::string& folder, const QStringList& patterns) {
  std::vector<std::string> out;
  QDirIterator it(QString::fromStdString(folder), patterns, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) out.push_back(it.next().toStdString());
  return out;
}

// The files a running process has mapped that lie in the build or the source folder.
std::vector<std::string> mappedFromTheTrees(qint64 pid) {
  std::vector<std::string> out;
  std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  for (const std::string& tree : {testsupport::binaryDir() + "/", testsupport::sourceDir() + "/"}) {
    maps.clear();
    maps.seekg(0);
    while (std::getline(maps, line))
      if (line.find(tree) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool mapsFile(qint64 pid, const std::string& path) {
  return readFile("/proc/" + std::to_string(pid) + "/maps").find(path) != std::string::npos;
}

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    haveNamespace_ = testsupport::enterOwnNetworkNamespace(&why);
    namespaceWhy_ = why;
  }

  void SetUp() override {
    if (!haveNamespace_) GTEST_SKIP() << "no network namespace of our own: " << namespaceWhy_;
    if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "no ffprobe";
  }

  // Everything an installed prefix holds, in the usual Linux places.
  void expectLayout(const std::string& prefix) {
    auto exists = [&](const std::string& relative) { return QFileInfo::exists(QString::fromStdString(prefix + "/" + relative)); };
    for (const char* path : {"bin/lumaphore", "bin/lumaphore-control", "lib/lumaphore/FrameDecoderPlugin.so",
                             "share/lumaphore/resources/SoftwareLicense.html",
                             "share/lumaphore/resources/console/Info.plist",
                             "share/lumaphore/resources/keysets/Production.keyset",
                             "share/applications/com.quorvanmedia.LumaphoreControl.desktop",
                             "share/icons/hicolor/scalable/apps/lumaphore.svg",
                             "share/icons/hicolor/scalable/apps/lumaphore-control.svg",
                             "share/doc/lumaphore/copyright"})
      EXPECT_TRUE(exists(path)) << path;
    for (const auto& instance : kInstances) {
      const QFileInfo link(QString::fromStdString(prefix + "/bin/" + instance));
      EXPECT_TRUE(link.isSymLink()) << instance;
      EXPECT_EQ(link.symLinkTarget(), QString::fromStdString(prefix + "/bin/lumaphore")) << instance;
      EXPECT_TRUE(exists("share/lumaphore/resources/instances/" + instance + ".plist")) << instance;
      const std::string desktop = prefix + "/share/applications/com.quorvanmedia." + instance + ".desktop";
      const std::string entry = readFile(desktop);
      EXPECT_NE(entry.find("\nExec=" + instance + "\n"), std::string::npos) << entry;
      EXPECT_NE(entry.find("\nIcon=lumaphore\n"), std::string::npos) << entry;
    }
    EXPECT_FALSE(exists("bin/FrameDecoderPlugin.so")) << "the plug-in belongs in lib/lumaphore";
    if (testsupport::haveProgram("desktop-file-validate"))
      for (const auto& desktop : filesBelow(prefix + "/share/applications", {"*.desktop"})) {
        const auto r = testsupport::runProgram("desktop-file-validate", {desktop});
        EXPECT_EQ(r.exitCode, 0) << desktop << ": " << r.out << r.err;
      }
  }

  // Runs the installed programs of prefix: Lumaphore2 records an HDV take and a still over TCP,
  // the console starts offscreen.
  void runFrom(const std::string& prefix) {
    const std::string takes = testsupport::makeTempDir("installed-takes");
    const platform::PlistData hdv = testPatternSettings({25, 1}, platform::media::fourCC("hdv3"), 1440, 1080);
    ASSERT_FALSE(hdv.bytes.empty());
    RecorderInstance recorder(
        "Lumaphore2",
        PlistDictionary{{"Recording Settings 1",
                         PlistDictionary{{"Auto Name Recordings", false},
                                         {"Recording Name", "Installed"},
                                         {"Audio/Video Settings", hdv},
                                         {"Destinations", PlistArray{PlistValue(PlistDictionary{
                                                              {"folderPath", takes}, {"highRes", true}})}}}}},
        {}, prefix + "/bin");
    ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();
    ASSERT_EQ(recorder.port(), 1027);

    testsupport::RemoteClient client("127.0.0.1", recorder.port());
    ASSERT_TRUE(client.connected());
    auto ask = [&](const std::string& line) {
      client.sendLine(line + "\r\n");
      return client.reply(20000);
    };
    ASSERT_EQ(ask("RECORD 1"), "OK") << recorder.output();
    QThread::msleep(3000);
    EXPECT_EQ(ask("STATUS 1"), "REC");
    ASSERT_EQ(ask("STOP 1"), "OK");
    for (int i = 0; i < 300 && ask("STATUS 1") != "IDLE"; ++i) QThread::msleep(100);
    for (int i = 0; i < 300 && !recorder.logText().contains("Closing movie file"); ++i) QThread::msleep(100);
    ASSERT_EQ(ask("JPEGCAPTURE 1 InstalledStill"), "OK") << recorder.output();

    // The plug-in the installed program loaded is the installed one, and nothing it mapped comes
    // from the trees it was built from.
    EXPECT_TRUE(mapsFile(recorder.processId(), prefix + "/lib/lumaphore/FrameDecoderPlugin.so"));
    EXPECT_EQ(mappedFromTheTrees(recorder.processId()), std::vector<std::string>{});
    EXPECT_FALSE(recorder.logText().contains("plug-in \"")) << recorder.output();

    const auto movies = filesBelow(takes, {"*.mov"});
    ASSERT_EQ(movies.size(), 1u) << recorder.output();
    const QJsonObject take = firstVideoStream(ffprobe(movies.front()));
    EXPECT_EQ(take["codec_name"].toString(), "mpeg2video");
    EXPECT_EQ(take["width"].toInt(), 1440);
    EXPECT_GE(take["nb_read_frames"].toString().toInt(), 50) << movies.front();

    std::vector<std::string> stills;
    for (int i = 0; i < 100 && stills.empty(); ++i) {
      stills = filesBelow(recorder.home(), {"InstalledStill*"});
      if (stills.empty()) QThread::msleep(100);
    }
    ASSERT_EQ(stills.size(), 1u) << recorder.output();
    const QJsonObject still = firstVideoStream(ffprobe(stills.front()));
    EXPECT_EQ(still["codec_name"].toString(), "mjpeg");
    EXPECT_EQ(still["width"].toInt(), 1920) << "HDV's 1440 stored pixels are shown 1920 wide";
    EXPECT_EQ(still["height"].toInt(), 1080);
    recorder.stop();

    // The console, offscreen, with a home of its own and no Avahi daemon to reach.
    const std::string home = testsupport::makeTempDir("installed-console");
    QProcess console;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home));
    for (const auto& [key, sub] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, {"XDG_STATE_HOME", "/.local/state"},
                                   {"XDG_DATA_HOME", "/.local/share"}, {"XDG_CACHE_HOME", "/.cache"}})
      env.insert(key, QString::fromStdString(home + sub));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(QString::fromStdString(prefix + "/bin/lumaphore-control"), {});
    ASSERT_TRUE(console.waitForStarted(10000));
    EXPECT_FALSE(console.waitForFinished(4000)) << console.readAll().toStdString();
    EXPECT_EQ(console.state(), QProcess::Running);
    EXPECT_EQ(mappedFromTheTrees(console.processId()), std::vector<std::string>{});
    ::kill(static_cast<pid_t>(console.processId()), SIGTERM);
    if (!console.waitForFinished(15000)) {
      console.kill();
      console.waitForFinished(5000);
    }
  }

  static bool haveNamespace_;
  static std::string namespaceWhy_;
};

bool InstalledTree::haveNamespace_ = false;
std::string InstalledTree::namespaceWhy_;

TEST_F(InstalledTree, CmakeInstallRunsFromItsPrefix) {
  const std::string prefix = testsupport::makeTempDir("prefix") + "/usr";
  const auto r = testsupport::runProgram(LUMAPHORE_CMAKE_COMMAND,
                                         {"--install", testsupport::binaryDir(), "--prefix", prefix}, 300000);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  expectLayout(prefix);
  runFrom(prefix);
}

TEST_F(InstalledTree, DebianPackageRunsFromAnUnpackedRoot) {
  for (const char* program : {"dpkg-deb", "dpkg-shlibdeps"})
    if (!testsupport::haveProgram(program)) GTEST_SKIP() << "no " << program;
  const std::string work = testsupport::makeTempDir("package");
  const auto built = testsupport::runProgram(
      LUMAPHORE_CPACK_COMMAND,
      {"-G", "DEB", "--config", testsupport::binaryDir() + "/CPackConfig.cmake", "-B", work}, 600000);
  ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
  const QStringList debs = QDir(QString::fromStdString(work)).entryList({"*.deb"}, QDir::Files);
  ASSERT_EQ(debs.size(), 1) << built.out;
  const std::string deb = work + "/" + debs.front().toStdString();

  // What the package declares and holds.
  const auto fields = testsupport::runProgram("dpkg-deb", {"--field", deb, "Package", "Depends"});
  ASSERT_EQ(fields.exitCode, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: lumaphore"), std::string::npos) << fields.out;
  for (const char* library : {"libavcodec", "libswscale", "libqt6core6", "libqt6widgets6", "libavahi-client",
                              "libasound2", "libfmt", "zip"})
    EXPECT_NE(fields.out.find(library), std::string::npos) << library << " missing from " << fields.out;
  const auto contents = testsupport::runProgram("dpkg-deb", {"-c", deb});
  ASSERT_EQ(contents.exitCode, 0) << contents.err;
  for (const char* path : {"./usr/bin/lumaphore", "./usr/bin/Lumaphore2 -> lumaphore", "./usr/bin/lumaphore-control",
                                  "./usr/lib/lumaphore/FrameDecoderPlugin.so",
                                  "./usr/share/lumaphore/resources/instances/Lumaphore8.plist",
                                  "./usr/share/applications/com.quorvanmedia.Lumaphore2.desktop",
                                  "./usr/share/doc/lumaphore/copyright", "./usr/share/doc/lumaphore/changelog.Debian.gz"})
    EXPECT_NE(contents.out.find(path), std::string::npos) << path;
  EXPECT_EQ(contents.out.find(testsupport::binaryDir()), std::string::npos);

  const std::string root = work + "/root";
  const auto unpacked = testsupport::runProgram("dpkg", {"-x", deb, root});
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
  expectLayout(root + "/usr");
  runFrom(root + "/usr");

  if (testsupport::haveProgram("lintian")) {
    const auto lint = testsupport::runProgram("lintian", {"--tag-display-limit", "0", deb}, 600000);
    std::istringstream lines(lint.out);
    std::string line, errors;
    while (std::getline(lines, line))
      if (line.rfind("E: ", 0) == 0) errors += line + "\n";
    EXPECT_EQ(errors, "") << lint.out << lint.err;
  }
}

}  // namespace
