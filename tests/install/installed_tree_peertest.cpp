// The installed tree, as an operator gets it: `cmake --install` into a temporary prefix, and the
// Debian package unpacked with dpkg -x into a temporary root. From each, Lumaphore2 runs in the
// background with a home of its own, records an HDV take over its port 1027, takes a still that
// the installed frame decoder plug-in decodes, and the console starts offscreen. ffprobe reads
// the take and the still; the processes' memory maps show that nothing came from the build or
// source folders. The manual pages, the desktop entries and the systemd user unit are checked
// against what the programs do, and the package against lintian and dpkg's own measures.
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

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/recorders/recorder_instance.h"
#include "install/console_process.h"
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

// Sends one command line to the recorder and returns its reply.
std::string ask(testsupport::RemoteClient& client, const std::string& line) {
  client.sendLine(line + "\r\n");
  return client.reply(20000);
}

// Waits until the take holds at least `stored` ("HH:MM:SS:FF") by the recorder's own count. A fresh
// recorder's test pattern encodes its loop first and holds frames back until they are encoded; on
// a loaded machine that can take longer than the take, so a take timed by the clock may hold few
// frames without having lost any.
bool recordsAtLeast(testsupport::RemoteClient& client, const std::string& stored) {
  for (int i = 0; i < 600; ++i) {
    const std::string elapsed = ask(client, "ELAPSED 1");
    if (elapsed.size() == stored.size() && elapsed >= stored) return true;
    QThread::msleep(100);
  }
  return false;
}

// The options a program's --help lists ("--background", "-h" …).
std::set<std::string> optionsListed(const std::string& usage) {
  std::set<std::string> out;
  static const std::regex option(R"((^|[\s\[,|])(--?[a-z][a-z-]*))");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
    out.insert((*it)[2].str());
  return out;
}

// A manual page as man shows it, without its bold and underlining; groff's warnings in err.
testsupport::ProcessResult renderedManual(const std::string& page) {
  auto r = testsupport::runProgram("env", {"MANWIDTH=100", "man", "--warnings", "-l", "-E", "ascii", page});
  std::string plain;
  for (char c : r.out) {
    if (c == '\b') {
      if (!plain.empty()) plain.pop_back();
    } else {
      plain += c;
    }
  }
  r.out = plain;
  return r;
}

// One section of a rendered manual page ("OPTIONS"): its heading's line up to the next heading.
std::string manualSection(const std::string& page, const std::string& heading) {
  std::istringstream lines(page);
  std::string line, out;
  bool inside = false;
  while (std::getline(lines, line)) {
    const bool isHeading = !line.empty() && std::isupper(static_cast<unsigned char>(line[0]));
    if (isHeading) inside = line == heading;
    else if (inside) out += line + "\n";
  }
  return out;
}

// The value of a unit file's or desktop entry's key, the first time it is set.
std::string keyValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The installed programs must find their resources by themselves, as an operator runs them.
    ::unsetenv("LUMAPHORE_RESOURCES_DIR");
    std::string why;
    haveNamespace_ = testsupport::enterOwnNetworkNamespace(&why);
    namespaceWhy_ = why;
  }

  void SetUp() override {
    if (!haveNamespace_) GTEST_SKIP() << "no network namespace of our own: " << namespaceWhy_;
    if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "no ffprobe";
  }

  // Everything an installed prefix holds, in the usual Linux places. installedAt: the prefix the
  // tree was made for (the package's /usr, unpacked elsewhere), when it is not where it lies.
  void expectLayout(const std::string& prefix, const std::string& installedAt = {}) {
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
      // The recorder's windows carry its instance name as their class (Qt: the application name).
      EXPECT_EQ(keyValue(entry, "StartupWMClass"), instance) << entry;
      // Every instance name has its manual page: the recorder's.
      const QFileInfo manual(QString::fromStdString(prefix + "/share/man/man1/" + instance + ".1.gz"));
      EXPECT_TRUE(manual.isSymLink()) << instance;
      EXPECT_EQ(manual.symLinkTarget(), QString::fromStdString(prefix + "/share/man/man1/lumaphore.1.gz")) << instance;
    }
    EXPECT_EQ(keyValue(readFile(prefix + "/share/applications/com.quorvanmedia.LumaphoreControl.desktop"), "StartupWMClass"),
              "lumaphore-control");
    EXPECT_FALSE(exists("bin/FrameDecoderPlugin.so")) << "the plug-in belongs in lib/lumaphore";
    expectManuals(prefix);
    expectUserUnit(prefix, installedAt.empty() ? prefix : installedAt);
    if (testsupport::haveProgram("desktop-file-validate"))
      for (const auto& desktop : filesBelow(prefix + "/share/applications", {"*.desktop"})) {
        const auto r = testsupport::runProgram("desktop-file-validate", {desktop});
        EXPECT_EQ(r.exitCode, 0) << desktop << ": " << r.out << r.err;
      }
  }

  // The manual pages render without groff's warnings, and each page's OPTIONS are the options its
  // program's --help lists, no more and no fewer; the recorder's page names its port and signals.
  void expectManuals(const std::string& prefix) {
    if (!testsupport::haveProgram("man")) return;
    const auto usage = testsupport::runProgram(prefix + "/bin/lumaphore", {"--help"});
    ASSERT_EQ(usage.exitCode, 0) << usage.err;
    const auto options = optionsListed(usage.out);
    EXPECT_TRUE(options.count("--background") && options.count("--instance")) << usage.out;
    const auto recorder = renderedManual(prefix + "/share/man/man1/lumaphore.1.gz");
    ASSERT_EQ(recorder.exitCode, 0) << recorder.err;
    EXPECT_EQ(recorder.err, "");
    EXPECT_EQ(optionsListed(manualSection(recorder.out, "OPTIONS")), options) << recorder.out;
    for (const char* text : {"1027", "SIGTERM", "SIGHUP", "lumaphore@.service", "Crash Reports", "LUMAPHORE_RESOURCES_DIR"})
      EXPECT_NE(recorder.out.find(text), std::string::npos) << text;
    const auto consoleUsage = testsupport::runProgram(prefix + "/bin/lumaphore-control", {"--help"});
    ASSERT_EQ(consoleUsage.exitCode, 0) << consoleUsage.err;
    const auto console = renderedManual(prefix + "/share/man/man1/lumaphore-control.1.gz");
    ASSERT_EQ(console.exitCode, 0) << console.err;
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(optionsListed(manualSection(console.out, "OPTIONS")), optionsListed(consoleUsage.out)) << console.out;
    for (const char* text : {"--help", "--version", "SIGTERM", "Recorder Logins.plist"})
      EXPECT_NE(console.out.find(text), std::string::npos) << text;
  }

  // The user unit runs the prefix's recorder in the background, one instance per unit, and passes
  // systemd's own check (its program and manual page found in the prefix) where it lies in place.
  void expectUserUnit(const std::string& prefix, const std::string& installedAt) {
    const std::string unit = readFile(prefix + "/lib/systemd/user/lumaphore@.service");
    EXPECT_EQ(keyValue(unit, "ExecStart"), installedAt + "/bin/lumaphore --instance %i --background") << unit;
    EXPECT_EQ(keyValue(unit, "KillSignal"), "SIGTERM") << unit;
    if (installedAt != prefix || !testsupport::haveProgram("systemd-analyze")) return;
    const std::string units = testsupport::makeTempDir("units");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(prefix + "/lib/systemd/user/lumaphore@.service"),
                            QString::fromStdString(units + "/lumaphore@Lumaphore2.service")));
    const std::string runtime = testsupport::makeTempDir("runtime");
    const auto verify = testsupport::runProgram(
        "env", {"MANPATH=" + prefix + "/share/man", "XDG_RUNTIME_DIR=" + runtime, "systemd-analyze", "--user",
                "verify", units + "/lumaphore@Lumaphore2.service"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");
  }

  // The unit's command, as the user's service manager runs it for lumaphore@Lumaphore2.service:
  // it records over its port, and SIGTERM (how the manager stops it) in the middle of a take ends
  // the take with its movie whole and the program with exit status 0.
  void runUnitCommand(const std::string& prefix) {
    std::string command = keyValue(readFile(prefix + "/lib/systemd/user/lumaphore@.service"), "ExecStart");
    ASSERT_NE(command.find("%i"), std::string::npos) << command;
    command.replace(command.find("%i"), 2, "Lumaphore2");
    const std::string takes = testsupport::makeTempDir("unit-takes");
    // sh only starts the command in its place (exec): the signal reaches the recorder itself.
    RecorderInstance recorder(
        "Lumaphore2",
        PlistDictionary{{"Recording Settings 1",
                         PlistDictionary{{"Auto Name Recordings", false},
                                         {"Recording Name", "Unit"},
                                         {"Audio/Video Settings", testPatternSettings({25, 1})},
                                         {"Destinations", PlistArray{PlistValue(PlistDictionary{
                                                              {"folderPath", takes}, {"highRes", true}})}}}}},
        {}, prefix + "/bin", {"/bin/sh", "-c", "exec " + command, "sh"});
    ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();
    testsupport::RemoteClient client("127.0.0.1", recorder.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(ask(client, "RECORD 1"), "OK") << recorder.output();
    ASSERT_TRUE(recordsAtLeast(client, "00:00:01:00")) << recorder.output();
    ASSERT_EQ(ask(client, "STATUS 1"), "REC") << recorder.output();
    recorder.stop();
    EXPECT_TRUE(recorder.exitedCleanly()) << recorder.output();
    const auto movies = filesBelow(takes, {"*.mov"});
    ASSERT_EQ(movies.size(), 1u) << recorder.output();
    EXPECT_GE(firstVideoStream(ffprobe(movies.front()))["nb_read_frames"].toString().toInt(), 25) << movies.front();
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
    // Started without windows, it says on standard error where it listens and where it logs (once
    // it has finished launching, a little after its log says the server started).
    std::string said = recorder.output();
    for (int i = 0; i < 100 && said.find("its log is ") == std::string::npos; ++i) {
      QThread::msleep(100);
      said = recorder.output();
    }
    EXPECT_NE(said.find("listens for remote control on TCP port 1027 of every address"), std::string::npos) << said;
    const auto logAt = said.find("its log is ");
    ASSERT_NE(logAt, std::string::npos) << said;
    const std::string logPath = said.substr(logAt + 11, said.find('\n', logAt) - logAt - 11);
    EXPECT_EQ(logPath.rfind(recorder.home() + "/.local/state/", 0), 0u) << logPath;
    for (int i = 0; i < 50 && !QFileInfo::exists(QString::fromStdString(logPath)); ++i) QThread::msleep(100);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(logPath))) << logPath;

    testsupport::RemoteClient client("127.0.0.1", recorder.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(ask(client, "RECORD 1"), "OK") << recorder.output();
    ASSERT_TRUE(recordsAtLeast(client, "00:00:02:00")) << recorder.output();
    EXPECT_EQ(ask(client, "STATUS 1"), "REC");
    ASSERT_EQ(ask(client, "STOP 1"), "OK");
    for (int i = 0; i < 300 && ask(client, "STATUS 1") != "IDLE"; ++i) QThread::msleep(100);
    for (int i = 0; i < 300 && !recorder.logText().contains("Closing movie file"); ++i) QThread::msleep(100);
    ASSERT_EQ(ask(client, "JPEGCAPTURE 1 InstalledStill"), "OK") << recorder.output();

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
    startConsole(console, prefix + "/bin/lumaphore-control", home);
    ASSERT_TRUE(console.waitForStarted(10000));
    EXPECT_FALSE(console.waitForFinished(4000)) << console.readAll().toStdString();
    EXPECT_EQ(console.state(), QProcess::Running);
    EXPECT_EQ(mappedFromTheTrees(console.processId()), std::vector<std::string>{});
    stopConsole(console);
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
  runUnitCommand(prefix);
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
                              "libasound2", "libfmt", "zip", "fonts-dejavu-core"})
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
  for (const char* path : {"./usr/share/man/man1/lumaphore.1.gz", "./usr/share/man/man1/Lumaphore2.1.gz -> lumaphore.1.gz",
                           "./usr/share/man/man1/lumaphore-control.1.gz", "./usr/lib/systemd/user/lumaphore@.service"})
    EXPECT_NE(contents.out.find(path), std::string::npos) << path;

  const std::string root = work + "/root";
  const auto unpacked = testsupport::runProgram("dpkg", {"-x", deb, root});
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
  expectLayout(root + "/usr", "/usr");

  // The size the package declares is what its files take (as dpkg counts it, within 10 %).
  const auto size = testsupport::runProgram("dpkg-deb", {"--field", deb, "Installed-Size"});
  ASSERT_EQ(size.exitCode, 0) << size.err;
  const double declaredKiB = std::stod(size.out);
  double filesKiB = 0;
  QDirIterator files(QString::fromStdString(root), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QFileInfo file(files.next());
    if (!file.isSymLink()) filesKiB += static_cast<double>(file.size()) / 1024.0;
  }
  EXPECT_NEAR(declaredKiB, filesKiB, filesKiB * 0.10) << "Installed-Size " << declaredKiB << " KiB, files " << filesKiB << " KiB";

  // The programs hold no path of the machine that built them.
  for (const char* binary : {"/usr/bin/lumaphore", "/usr/bin/lumaphore-control", "/usr/lib/lumaphore/FrameDecoderPlugin.so"}) {
    const std::string bytes = readFile(root + binary);
    ASSERT_FALSE(bytes.empty()) << binary;
    for (const std::string& tree : {testsupport::sourceDir(), testsupport::binaryDir()})
      EXPECT_EQ(bytes.find(tree), std::string::npos) << binary << " holds " << tree;
  }

  runFrom(root + "/usr");

  if (testsupport::haveProgram("lintian")) {
    const auto lint = testsupport::runProgram("lintian", {"-I", "--tag-display-limit", "0", deb}, 600000);
    std::istringstream lines(lint.out);
    std::string line, errors, named;
    // No error, and none of these: every program has its page, its relocations are read-only and
    // nothing runs ldconfig for the plug-in (a private library, loaded by its path). A tree built
    // with Debian's hardening also binds at load and fortifies; a sanitizer, fuzzing or Debug tree
    // is built without it on purpose, so its package is not held to those two.
    std::string namedTags = "no-manual-page|hardening-no-relro|maintscript-calls-ldconfig";
    if (LUMAPHORE_HARDENED) namedTags += "|hardening-no-bindnow|hardening-no-fortify-functions";
    const std::regex tags(": (" + namedTags + ")");
    while (std::getline(lines, line)) {
      if (line.rfind("E: ", 0) == 0) errors += line + "\n";
      if (std::regex_search(line, tags)) named += line + "\n";
    }
    EXPECT_EQ(errors, "") << lint.out << lint.err;
    EXPECT_EQ(named, "") << lint.out;
  }
}

}  // namespace
