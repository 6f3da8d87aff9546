// The recorder program run as a background instance: headless on the test pattern, its banner in
// the day's log, the frame decoder plug-in loaded from beside the program, the remote-control
// server answering, and a clean stop on SIGTERM with the stop banner as the log's last line.
// SIGTERM during a take stops it and waits for the writers, so the take is whole for ffprobe;
// detailed lines reach the log only with --detailed-log, announced before the start banner.
// Settings words answer without waiting for the settings' save; the quit waits for it, and a kill
// leaves the old file or a new one, whole.
#include <signal.h>

#include <QDir>
#include <QHostInfo>
#include <QRegularExpression>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <fmt/format.h>

#include "peers/remote/own_network_namespace.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/plist_xml.h"
#include "support/test_support.h"
#include "../plistlib_reader.h"

namespace {

// Waits (bounded) until condition holds; the recorder starts at its own pace.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    QThread::msleep(50);
  }
  return condition();
}

// The text of the first log file of the instance below the state folder.
QString readInstanceLog(const QString& instance) {
  QDirIterator it(QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME")), {instance + " *.log"}, QDir::Files,
                  QDirIterator::Subdirectories);
  if (!it.hasNext()) return {};
  QFile file(it.next());
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QProcessEnvironment recorderEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LUMAPHORE_DEVICES", "test-pattern");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  return env;
}

// The same with a home and XDG folders of its own below home.
QProcessEnvironment recorderEnvironment(const QString& home) {
  QProcessEnvironment env = recorderEnvironment();
  env.insert("HOME", home);
  for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, {"XDG_STATE_HOME", "/.local/state"},
                                     {"XDG_DATA_HOME", "/.local/share"}, {"XDG_CACHE_HOME", "/.cache"}}) {
    env.insert(name, home + folder);
    QDir().mkpath(home + folder);
  }
  return env;
}

// The text of the log files below a state folder.
QString readLogs(const QString& stateFolder) {
  QString text;
  QDirIterator it(stateFolder, {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
  }
  return text;
}

// One remote-control command and its text reply (which ends with LF CR).
QByteArray ask(QTcpSocket& socket, const QByteArray& command) {
  socket.write(command + "\r\n");
  QByteArray reply;
  while (!reply.endsWith("\n\r") && socket.waitForReadyRead(10000)) reply += socket.readAll();
  return reply.chopped(reply.endsWith("\n\r") ? 2 : 0);
}

// One full-quality destination in folder, as SETDESTINATIONS takes it.
QByteArray setDestinationsCommand(const QString& folder) {
  return "SETDESTINATIONS 1 <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
         "\t<dict>\n\t\t<key>folderPath</key>\n\t\t<string>" +
         folder.toUtf8() + "</string>\n\t\t<key>highRes</key>\n\t\t<true/>\n\t</dict>\n</array>\n</plist>\n";
}

// ffprobe's view of a movie's video and audio streams: duration, the frames the file declares and
// the frames that really decode.
struct MovieProbe {
  bool ok = false;
  double videoDuration = 0, audioDuration = -1;
  long long declaredFrames = -1, readFrames = -2;
};

MovieProbe probeMovie(const QString& path) {
  MovieProbe p;
  const auto r = testsupport::runProgram(
      "ffprobe", {"-v", "error", "-count_frames", "-show_streams", "-of", "json", path.toStdString()}, 120000);
  if (r.exitCode != 0) return p;
  for (const auto& s : QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["streams"].toArray()) {
    const auto o = s.toObject();
    if (o["codec_type"] == "video") {
      p.videoDuration = o["duration"].toString().toDouble();
      p.declaredFrames = o["nb_frames"].toString().toLongLong();
      p.readFrames = o["nb_read_frames"].toString().toLongLong();
      p.ok = true;
    } else if (o["codec_type"] == "audio") {
      p.audioDuration = o["duration"].toString().toDouble();
    }
  }
  return p;
}

// Starts Lumaphore8 with arguments in its own home and waits until its remote-control server
// listens on 1033. False (with the log in error) when it did not.
// launcher, when given, starts the recorder (nohup, say).
bool startRecorderInHome(QProcess& recorder, const QString& home, const QStringList& arguments, std::string* error,
                         const std::function<void(QProcessEnvironment&)>& adjust = {}, const QString& launcher = {}) {
  QProcessEnvironment env = recorderEnvironment(home);
  if (adjust) adjust(env);
  recorder.setProcessEnvironment(env);
  recorder.setProcessChannelMode(QProcess::ForwardedChannels);
  const QString program = QString::fromStdString(testsupport::binaryDir()) + "/bin/Lumaphore8";
  if (launcher.isEmpty())
    recorder.start(program, arguments);
  else
    recorder.start(launcher, QStringList{program} + arguments);
  if (!recorder.waitForStarted(10000)) return false;
  const QString state = home + "/.local/state";
  waitFor([&] {
    const QString log = readLogs(state);
    return log.contains("Starting server on port 1033") || log.contains("Error starting server") ||
           recorder.state() == QProcess::NotRunning;
  });
  *error = readLogs(state).toStdString();
  return readLogs(state).contains("Starting server on port 1033");
}

// A fresh home for one recorder: its "takes" folder and its state folder (where the logs go).
struct RecorderHome {
  explicit RecorderHome(const char* prefix)
      : home(QString::fromStdString(testsupport::makeTempDir(prefix))), takes(home + "/takes"),
        state(home + "/.local/state") {
    QDir().mkpath(takes);
  }
  QString home, takes, state;
};

// Connects socket to the recorder on 1033 and starts a take into folder takes, named name (or
// automatically when name is empty) and planned for ten minutes. Succeeds once STATUS says REC.
::testing::AssertionResult startTake(QTcpSocket& socket, const QString& takes, const QByteArray& name) {
  socket.connectToHost("127.0.0.1", 1033);
  if (!socket.waitForConnected(10000)) return ::testing::AssertionFailure() << "no connection";
  QList<QByteArray> commands = {setDestinationsCommand(takes)};
  if (name.isEmpty()) commands += "SETAUTO 1 1";
  else commands += {"SETAUTO 1 0", "SETRECNAME 1 " + name};
  commands += {"SETDURATION 1 600", "RECORD 1"};
  for (const QByteArray& command : commands)
    if (const QByteArray reply = ask(socket, command); reply != "OK")
      return ::testing::AssertionFailure() << command.left(40).toStdString() << " answered " << reply.toStdString();
  if (!waitFor([&] { return ask(socket, "STATUS 1") == "REC"; }, 20000))
    return ::testing::AssertionFailure() << "not recording";
  return ::testing::AssertionSuccess();
}

// The number of lines containing text.
qsizetype countLinesWith(const QStringList& lines, const QString& text) {
  qsizetype n = 0;
  for (const auto& line : lines) n += line.contains(text) ? 1 : 0;
  return n;
}

// The index of the first line containing text, or -1.
qsizetype lineWith(const QStringList& lines, const QString& text) {
  for (qsizetype i = 0; i < lines.size(); ++i)
    if (lines[i].contains(text)) return i;
  return -1;
}

// Runs the rest of the test in a network namespace of its own (as root), so the instance's fixed
// port is the test's own; elsewhere the tests' lock on the instances keeps ports apart.
void enterOwnNetworkNamespaceWhenPossible() {
  std::string why;
  if (::geteuid() == 0) {
    ASSERT_TRUE(testsupport::enterOwnNetworkNamespace(&why)) << why;
  }
}

}  // namespace

TEST(BackgroundRecorder, InstancesAreLinksToTheOneProgram) {
  const QString bin = QString::fromStdString(testsupport::binaryDir()) + "/bin/";
  for (const char* name : {"Lumaphore1", "Lumaphore2", "Lumaphore4", "Lumaphore5", "Lumaphore6", "Lumaphore7",
                           "Lumaphore8"}) {
    const QFileInfo info(bin + name);
    EXPECT_TRUE(info.isSymLink()) << name;
    EXPECT_EQ(info.symLinkTarget(), QFileInfo(bin + "lumaphore").absoluteFilePath()) << name;
  }
}

TEST(BackgroundRecorder, StartsHeadlessServesAndStopsOnSigterm) {
  QProcess recorder;
  recorder.setProcessEnvironment(recorderEnvironment());
  recorder.setProcessChannelMode(QProcess::ForwardedChannels);
  recorder.start(QString::fromStdString(testsupport::binaryDir()) + "/bin/Lumaphore8", {"--background"});
  ASSERT_TRUE(recorder.waitForStarted(10000));

  ASSERT_TRUE(waitFor([] { return readInstanceLog("Lumaphore8").contains("Starting server on port 1033"); }))
      << readInstanceLog("Lumaphore8").toStdString();
  const QString started = readInstanceLog("Lumaphore8");
  EXPECT_TRUE(started.contains("\t********** STARTING LUMAPHORE v.2.0.3 ********** \n")) << started.toStdString();
  // No display check and no licence prompt in the background.
  EXPECT_FALSE(started.contains("No Display Detected!"));
  // The last launch step loaded the frame decoder plug-in from the program's own folder.
  QFile maps(QString("/proc/%1/maps").arg(recorder.processId()));
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  EXPECT_TRUE(maps.readAll().contains(QByteArray("/bin/FrameDecoderPlugin.so")));

  // The remote-control server answers through the interpreter: the protocol version, LF CR.
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", 1033);
  ASSERT_TRUE(socket.waitForConnected(10000));
  socket.write("VERSION\r\n");
  QByteArray reply;
  while (!reply.endsWith("\n\r") && socket.waitForReadyRead(10000)) reply += socket.readAll();
  EXPECT_EQ(reply, QByteArray("203\n\r"));
  socket.disconnectFromHost();

  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
  ASSERT_TRUE(recorder.waitForFinished(30000));
  EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(recorder.exitCode(), 0);

  const QStringList lines = readInstanceLog("Lumaphore8").split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.back().endsWith("\t********** STOPPING LUMAPHORE **********")) << lines.back().toStdString();
}

// SIGHUP (the terminal or SSH session that started the recorder went away) quits the same way.
TEST(BackgroundRecorder, SigtermDuringATakeFinishesItAndDetailedLinesNeedTheFlag) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  ASSERT_NO_FATAL_FAILURE(enterOwnNetworkNamespaceWhenPossible());
  struct Case {
    const char* name;
    QStringList arguments;
    bool detailed;
    int signal;
  };
  for (const Case& c : {Case{"plain", {"--background"}, false, SIGTERM},
                        Case{"detailed", {"--background", "--detailed-log"}, true, SIGTERM},
                        Case{"hang-up", {"--background"}, false, SIGHUP}}) {
    SCOPED_TRACE(c.name);
    const QString home = QString::fromStdString(testsupport::makeTempDir("quit"));
    const QString takes = home + "/takes";
    QDir().mkpath(takes);
    const QString state = home + "/.local/state";
    QProcess recorder;
    std::string log;
    ASSERT_TRUE(startRecorderInHome(recorder, home, c.arguments, &log)) << log;

    // A take planned for ten minutes, quit after about three seconds.
    QTcpSocket socket;
    ASSERT_TRUE(startTake(socket, takes, "Quit Take"));
    QThread::msleep(3000);
    ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), c.signal), 0);
    ASSERT_TRUE(recorder.waitForFinished(60000));
    EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(recorder.exitCode(), 0);

    // The stop road ran and the writer finished: the header declares the frames written, not the
    // ten minutes planned, and every one of them decodes.
    const MovieProbe take = probeMovie(takes + "/Quit Take.mov");
    ASSERT_TRUE(take.ok);
    EXPECT_GT(take.videoDuration, 2.0);
    EXPECT_LT(take.videoDuration, 60.0);
    EXPECT_GT(take.declaredFrames, 0);
    EXPECT_EQ(take.readFrames, take.declaredFrames);
    EXPECT_NEAR(take.audioDuration, take.videoDuration, 0.1);

    const QStringList lines = readLogs(state).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const qsizetype enabling = lineWith(lines, "Enabling Detailed Log");
    const qsizetype banner = lineWith(lines, "********** STARTING LUMAPHORE");
    const qsizetype started = lineWith(lines, "Started Recording");
    ASSERT_GE(banner, 0);
    EXPECT_GT(started, banner);
    if (c.detailed) {
      EXPECT_GE(enabling, 0);
      EXPECT_LT(enabling, banner);
    } else {
      EXPECT_EQ(enabling, -1);
    }
    // A detailed line of the record start, and of every chunk the writer writes.
    EXPECT_EQ(lineWith(lines, "Initializing Movies") >= 0, c.detailed);
    EXPECT_EQ(lineWith(lines, "Writing video chunk at") >= 0, c.detailed);
    EXPECT_EQ(lineWith(lines, "did not finish stopping"), -1);
    EXPECT_TRUE(lines.back().endsWith("\t********** STOPPING LUMAPHORE **********")) << lines.back().toStdString();
  }
}

// Started under nohup, the recorder keeps SIGHUP ignored: a take goes on after the session that
// started it logs out, and SIGTERM still quits through the quit road.
TEST(BackgroundRecorder, SighupIgnoredByTheStarterLeavesTheTakeRunning) {
  if (!testsupport::haveProgram("nohup")) GTEST_SKIP() << "nohup missing";
  ASSERT_NO_FATAL_FAILURE(enterOwnNetworkNamespaceWhenPossible());
  const RecorderHome h("nohup");
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, h.home, {"--background"}, &log, {}, "nohup")) << log;
  QTcpSocket socket;
  ASSERT_TRUE(startTake(socket, h.takes, "Nohup Take"));
  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGHUP), 0);
  QThread::msleep(2000);
  EXPECT_EQ(recorder.state(), QProcess::Running);
  EXPECT_EQ(ask(socket, "STATUS 1"), "REC");
  EXPECT_FALSE(readLogs(h.state).contains("STOPPING LUMAPHORE"));
  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
  ASSERT_TRUE(recorder.waitForFinished(60000));
  EXPECT_EQ(recorder.exitCode(), 0);
  EXPECT_TRUE(readLogs(h.state).contains("STOPPING LUMAPHORE"));
}

// Quitting must stop remote control and the scheduler before it waits for the running take: a
// RECORD that arrives while the quit road waits for the writers is refused, so no second take
// starts, the wait does not run into its deadline, and the first take is whole.
TEST(BackgroundRecorder, RecordSentAfterSigtermStartsNoSecondTake) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RecorderHome h("quitrecord");
  const QString &home = h.home, &takes = h.takes, &state = h.state;
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, home, {"--background"}, &log)) << log;

  QTcpSocket socket;
  ASSERT_TRUE(startTake(socket, takes, "First Take"));
  QThread::msleep(2000);

  // SIGTERM, then RECORD again and again until the program has ended: some of them arrive while
  // the quit road waits for the take to finish.
  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
  QByteArray replies;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorder.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < end) {
    if (socket.state() == QAbstractSocket::ConnectedState) {
      socket.write("RECORD 1\r\n");
      socket.waitForBytesWritten(100);
      if (socket.waitForReadyRead(20)) replies += socket.readAll();
    }
    recorder.waitForFinished(20);
  }
  ASSERT_EQ(recorder.state(), QProcess::NotRunning);
  EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(recorder.exitCode(), 0);

  // One take, whole: its header declares the frames written and every one of them decodes.
  const QStringList movies = QDir(takes).entryList({"*.mov"}, QDir::Files);
  EXPECT_EQ(movies.join(", ").toStdString(), "First Take.mov");
  const MovieProbe take = probeMovie(takes + "/First Take.mov");
  ASSERT_TRUE(take.ok);
  EXPECT_GT(take.videoDuration, 1.0);
  EXPECT_LT(take.videoDuration, 60.0);
  EXPECT_EQ(take.readFrames, take.declaredFrames);
  EXPECT_NEAR(take.audioDuration, take.videoDuration, 0.1);

  const QStringList lines = readLogs(state).split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(countLinesWith(lines, "\tStarted Recording"), 1) << replies.toStdString();
  const qsizetype quitting = lineWith(lines, "Quitting: remote control and the scheduler take no new work.");
  EXPECT_GE(quitting, 0);
  EXPECT_EQ(lineWith(lines, "were not finished within"), -1);
  EXPECT_EQ(lineWith(lines, "did not finish stopping"), -1);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.back().endsWith("\t********** STOPPING LUMAPHORE **********")) << lines.back().toStdString();
}

// A window instance started where there is no display (no DISPLAY, no WAYLAND_DISPLAY) goes on as
// a headless start: it counts no screen, logs the no-display alert and answers it, shows no
// licence prompt nobody could answer, and remote control answers and records.
TEST(WindowRecorder, WithoutADisplayAnswersRemoteControlAndRecords) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RecorderHome h("nodisplay");
  const QString &home = h.home, &takes = h.takes, &state = h.state;
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, home, {}, &log)) << log;

  QTcpSocket socket;
  ASSERT_TRUE(startTake(socket, takes, "Headless Take"));
  QThread::msleep(2000);
  EXPECT_EQ(ask(socket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return ask(socket, "STATUS 1") == "IDLE"; }, 30000));
  socket.disconnectFromHost();

  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
  ASSERT_TRUE(recorder.waitForFinished(60000));
  EXPECT_EQ(recorder.exitCode(), 0);

  const MovieProbe take = probeMovie(takes + "/Headless Take.mov");
  ASSERT_TRUE(take.ok);
  EXPECT_GT(take.videoDuration, 1.0);
  EXPECT_EQ(take.readFrames, take.declaredFrames);

  const QStringList lines = readLogs(state).split('\n', Qt::SkipEmptyParts);
  EXPECT_GE(lineWith(lines, "\tDisplay count = 0"), 0);
  const qsizetype alert = lineWith(lines, "Alert: No Display Detected!");
  ASSERT_GE(alert, 0);
  EXPECT_TRUE(lines[alert].startsWith("!\t")) << lines[alert].toStdString();
  EXPECT_GE(lineWith(lines, "No display: the licence agreement is shown at the next start with a display."), 0);
  EXPECT_TRUE(lines.back().endsWith("\t********** STOPPING LUMAPHORE **********")) << lines.back().toStdString();
}

// On a machine whose host name does not end in ".local" and where no Avahi daemon answers (most
// Linux machines), the default Bonjour name is the short host name with the instance's suffix:
// automatic take names end with it and RECORDINGSETTINGS gives it as "angleID".
TEST(BackgroundRecorder, AutomaticNamesAndAngleWithoutALocalHostName) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  QString shortName = QHostInfo::localHostName();
  if (shortName.endsWith(".local")) shortName.chop(6);
  shortName = shortName.section('.', 0, 0);
  ASSERT_FALSE(shortName.isEmpty());
  const QString expected = shortName + "-8";

  const QString home = QString::fromStdString(testsupport::makeTempDir("hostname"));
  const QString takes = home + "/takes";
  QDir().mkpath(takes);
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, home, {"--background"}, &log, [](QProcessEnvironment& env) {
    // No Avahi can be reached: the name comes from the system.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus");
  })) << log;

  QTcpSocket socket;
  ASSERT_TRUE(startTake(socket, takes, {}));
  // A take stopped before its first frame holds nothing and is removed: this one runs until it
  // holds some (a loaded machine can take a while to deliver the first frames).
  ASSERT_TRUE(waitFor([&] { return ask(socket, "ELAPSED 1") != "00:00:00:00"; }, 20000));
  socket.write("RECORDINGSETTINGS 1\r\n");
  QByteArray plist;
  while (!plist.contains("</plist>") && socket.waitForReadyRead(10000)) plist += socket.readAll();
  EXPECT_EQ(ask(socket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return ask(socket, "STATUS 1") == "IDLE"; }, 30000));
  socket.disconnectFromHost();
  ::kill(static_cast<pid_t>(recorder.processId()), SIGTERM);
  ASSERT_TRUE(recorder.waitForFinished(60000));

  const QStringList movies = QDir(takes).entryList({"*.mov"}, QDir::Files);
  ASSERT_EQ(movies.size(), 1) << movies.join(", ").toStdString();
  const QRegularExpression automatic("^\\d{4}-\\d\\d-\\d\\d \\d\\dh\\d\\dm\\d\\ds - " +
                                     QRegularExpression::escape(expected) + "\\.mov$");
  EXPECT_TRUE(automatic.match(movies.front()).hasMatch()) << movies.front().toStdString();

  // Python's plistlib reads the reply.
  const auto read = testsupport::runProgram(
      "python3", {"-c", "import plistlib,sys; print(plistlib.loads(sys.stdin.buffer.read())['angleID'])"}, 30000,
      plist.toStdString());
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(QString::fromStdString(read.out).trimmed(), expected);
}

// Stills over remote control: two grabs right after each other (within one frame) each write their
// own still, automatic names never replace an older still (they are numbered like movies), and a
// typed name replaces the older file of that name. ffprobe reads every still as a JPEG.
TEST(BackgroundRecorder, EveryStillGrabWritesItsOwnFile) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const QString home = QString::fromStdString(testsupport::makeTempDir("stills"));
  const QString stills = home + "/stills";
  QDir().mkpath(stills);
  {
    QFile old(stills + "/Named.jpg");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
  }
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, home, {"--background"}, &log)) << log;
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", 1033);
  ASSERT_TRUE(socket.waitForConnected(10000));
  EXPECT_EQ(ask(socket, "SETJPEGCAPTUREPATH " + stills.toUtf8()), "OK");
  for (const QByteArray command : {"JPEGCAPTURE", "JPEGCAPTURE", "JPEGCAPTURE Named", "JPEGCAPTURE Named"})
    EXPECT_EQ(ask(socket, command), "OK") << command.toStdString();

  const auto jpegs = [&] { return QDir(stills).entryList({"*.jpg"}, QDir::Files, QDir::Name); };
  EXPECT_TRUE(waitFor([&] { return jpegs().size() == 3; }, 30000)) << jpegs().join(", ").toStdString();
  // Nothing more arrives: the two typed grabs share one file.
  QThread::msleep(500);
  const QStringList files = jpegs();
  ASSERT_EQ(files.size(), 3) << files.join(", ").toStdString();
  const QRegularExpression automatic("^\\d{4}-\\d\\d-\\d\\d \\d\\dh\\d\\dm\\d\\ds - .+\\.jpg$");
  int automatics = 0;
  for (const QString& file : files) {
    if (automatic.match(file).hasMatch()) ++automatics;
    const auto r = testsupport::runProgram(
        "ffprobe", {"-v", "error", "-show_streams", "-of", "json", (stills + "/" + file).toStdString()}, 60000);
    ASSERT_EQ(r.exitCode, 0) << file.toStdString() << r.err;
    const auto stream = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["streams"].toArray()[0].toObject();
    EXPECT_EQ(stream["codec_name"].toString(), "mjpeg") << file.toStdString();
    EXPECT_GT(stream["width"].toInt(), 0) << file.toStdString();
  }
  EXPECT_EQ(automatics, 2);
  EXPECT_TRUE(files.contains("Named.jpg"));
  socket.disconnectFromHost();
  ::kill(static_cast<pid_t>(recorder.processId()), SIGTERM);
  ASSERT_TRUE(recorder.waitForFinished(60000));
}

// The command line is read before anything opens: --help prints the options and --version the
// instance's name and version, each ending with 0; an unknown option or a stray argument is refused
// with a message and status 2. None of them starts a recorder: no log is written and nothing
// listens on the instance's port.
TEST(RecorderProgram, HelpVersionAndRefusedArgumentsOpenNothing) {
  ASSERT_NO_FATAL_FAILURE(enterOwnNetworkNamespaceWhenPossible());
  const auto info = platform::loadInstanceInfo("Lumaphore2");
  ASSERT_TRUE(info && info->shortVersion());
  const std::string version = *info->shortVersion();
  struct Case {
    QStringList arguments;
    int exitCode;
    std::string out;
    std::string err;
  };
  for (const Case& c : {Case{{"--help"}, 0, "Usage: Lumaphore8 [--instance NAME]", ""},
                        Case{{"-h"}, 0, "--detailed-log", ""},
                        Case{{"--version"}, 0, "Lumaphore8 " + version + "\n", ""},
                        Case{{"--instance", "Lumaphore2", "--version"}, 0, "Lumaphore2 " + version + "\n", ""},
                        Case{{"--background", "--help"}, 0, "port 1025 + N", ""},
                        Case{{"--bogus"}, 2, "", "unknown option \"--bogus\""},
                        Case{{"--background", "extra"}, 2, "", "unexpected argument \"extra\""},
                        Case{{"--instance", "Lumaphore3"}, 2, "", "unknown instance \"Lumaphore3\""}}) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const RecorderHome h("cmdline");
    QProcess recorder;
    recorder.setProcessEnvironment(recorderEnvironment(h.home));
    recorder.start(QString::fromStdString(testsupport::binaryDir()) + "/bin/Lumaphore8", c.arguments);
    ASSERT_TRUE(recorder.waitForStarted(10000));
    // Until it ends, nothing may answer on the instance's port.
    QTcpSocket probe;
    bool listened = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!recorder.waitForFinished(50) && std::chrono::steady_clock::now() < end) {
      probe.connectToHost("127.0.0.1", 1033);
      listened = listened || probe.waitForConnected(50);
      probe.abort();
    }
    ASSERT_EQ(recorder.state(), QProcess::NotRunning);
    EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(recorder.exitCode(), c.exitCode);
    EXPECT_FALSE(listened);
    const QString out = QString::fromUtf8(recorder.readAllStandardOutput());
    const QString err = QString::fromUtf8(recorder.readAllStandardError());
    EXPECT_TRUE(out.contains(QString::fromStdString(c.out))) << out.toStdString();
    EXPECT_TRUE(err.contains(QString::fromStdString(c.err))) << err.toStdString();
    if (c.arguments.contains("--version")) {
      EXPECT_EQ(out.toStdString(), c.out);
    }
    if (c.exitCode != 0) {
      EXPECT_TRUE(err.contains("Try \"Lumaphore8 --help\"")) << err.toStdString();
    }
    EXPECT_TRUE(readLogs(h.state).isEmpty()) << readLogs(h.state).toStdString();
  }
}

// A window instance whose display cannot be reached (DISPLAY names an X server that is not there, as
// after an ended "ssh -X", and QT_QPA_PLATFORM is not set) goes on as a start without a display: it
// says so in the log, counts no display, logs and answers the no-display alert, and remote control
// answers.
TEST(WindowRecorder, WithAnUnreachableDisplayAnswersRemoteControl) {
  ASSERT_NO_FATAL_FAILURE(enterOwnNetworkNamespaceWhenPossible());
  // A display number with no X server socket.
  int number = 97;
  while (QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(number))) ++number;
  const QString display = QString(":%1").arg(number);
  const RecorderHome h("staledisplay");
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, h.home, {}, &log, [&](QProcessEnvironment& env) {
    env.insert("DISPLAY", display);
  })) << log << " exit " << recorder.exitCode();

  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", 1033);
  ASSERT_TRUE(socket.waitForConnected(10000));
  EXPECT_EQ(ask(socket, "VERSION"), "203");
  ASSERT_TRUE(waitFor([&] { return readLogs(h.state).contains("Alert: No Display Detected!"); }, 30000))
      << readLogs(h.state).toStdString();
  socket.disconnectFromHost();
  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
  ASSERT_TRUE(recorder.waitForFinished(60000));
  EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(recorder.exitCode(), 0);

  const QStringList lines = readLogs(h.state).split('\n', Qt::SkipEmptyParts);
  const qsizetype unreachable = lineWith(lines, "The display DISPLAY=" + display + " cannot be reached");
  ASSERT_GE(unreachable, 0);
  EXPECT_TRUE(lines[unreachable].startsWith("!\t")) << lines[unreachable].toStdString();
  EXPECT_GE(lineWith(lines, "\tDisplay count = 0"), 0);
  EXPECT_GE(lineWith(lines, "No display: the licence agreement is shown at the next start with a display."), 0);
  EXPECT_TRUE(lines.back().endsWith("\t********** STOPPING LUMAPHORE **********")) << lines.back().toStdString();
}

// A recording name is checked where it is set: SETRECNAME refuses a name of 84 three-byte
// characters (252 bytes, which with its extension cannot be a file name) with the reason and keeps
// the name in use, so RECORD never meets "File name too long". The longest name the rule takes
// (79 such characters, 237 bytes) records, numbered beside an existing take of that name.
TEST(BackgroundRecorder, TooLongRecordingNameIsRefusedWhereItIsSet) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  ASSERT_NO_FATAL_FAILURE(enterOwnNetworkNamespaceWhenPossible());
  const RecorderHome h("longname");
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, h.home, {"--background"}, &log)) << log;
  const QString character = QString::fromUtf8("\xE6\x97\xA5");
  const QString tooLong = character.repeated(84), longest = character.repeated(79);
  {
    QFile existing(h.takes + "/" + longest + ".mov");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  }

  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", 1033);
  ASSERT_TRUE(socket.waitForConnected(10000));
  EXPECT_EQ(ask(socket, "SETAUTO 1 0"), "OK");
  EXPECT_EQ(ask(socket, "SETRECNAME 1 Kept"), "OK");
  EXPECT_EQ(ask(socket, "SETRECNAME 1 " + tooLong.toUtf8()), "ERROR NAME TOO LONG");
  EXPECT_EQ(ask(socket, "RECNAME 1"), "Kept");
  socket.disconnectFromHost();

  QTcpSocket takeSocket;
  ASSERT_TRUE(startTake(takeSocket, h.takes, longest.toUtf8()));
  QThread::msleep(1500);
  EXPECT_EQ(ask(takeSocket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return ask(takeSocket, "STATUS 1") == "IDLE"; }, 30000));
  takeSocket.disconnectFromHost();
  ::kill(static_cast<pid_t>(recorder.processId()), SIGTERM);
  ASSERT_TRUE(recorder.waitForFinished(60000));

  const QString take = h.takes + "/" + longest + " 1.mov";
  const MovieProbe probe = probeMovie(take);
  ASSERT_TRUE(probe.ok) << take.toStdString();
  EXPECT_GT(probe.readFrames, 0);
  const QStringList lines = readLogs(h.state).split('\n', Qt::SkipEmptyParts);
  EXPECT_GE(lineWith(lines, "Recording name refused (252 bytes): The recording name is too long"), 0);
  EXPECT_EQ(lineWith(lines, "File name too long"), -1);
  EXPECT_EQ(lineWith(lines, "Destination Error!"), -1);
}

// A logs folder that cannot be used (here a file stands where the folder should be): the lines go
// to the system log, and standard error says so instead of naming a file that is never written.
TEST(BackgroundRecorder, AnUnusableLogsFolderIsNamedAsTheSystemLog) {
  const QString state = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
  const QString blocker = state + "/not-a-folder";
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const std::string settings = qgetenv("XDG_CONFIG_HOME").toStdString() + "/com.quorvanmedia.Lumaphore8.plist";
  ASSERT_TRUE(platform::writePlistFile(
      settings, platform::PlistValue(platform::PlistDictionary{{"LogsFolderPath", blocker.toStdString()}})));
  QProcess recorder;
  recorder.setProcessEnvironment(recorderEnvironment());
  recorder.start(QString::fromStdString(testsupport::binaryDir()) + "/bin/Lumaphore8", {"--background"});
  ASSERT_TRUE(recorder.waitForStarted(10000));
  QString said;
  ASSERT_TRUE(waitFor([&] {
    recorder.waitForReadyRead(100);
    said += QString::fromUtf8(recorder.readAllStandardError());
    return said.contains("its log is ");
  })) << said.toStdString();
  EXPECT_TRUE(said.contains("its log is the system log (syslog): " + blocker + "/Lumaphore8 ")) << said.toStdString();
  EXPECT_TRUE(said.contains("cannot be written (Not a directory)")) << said.toStdString();
  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
  ASSERT_TRUE(recorder.waitForFinished(30000));
  EXPECT_EQ(recorder.exitCode(), 0);
  std::filesystem::remove(settings);
  file.remove();
}

namespace {

// The recording name in the instance's settings file as plistlib reads it; "<unreadable: …>" when
// plistlib cannot read the file.
std::string storedRecordingName(const QString& home) {
  const apptest::PlistlibFile file((home + "/.config/com.quorvanmedia.Lumaphore8.plist").toStdString());
  if (!file.ok()) return "<unreadable: " + file.error() + ">";
  return file["Recording Settings 1"].value.toObject()["Recording Name"].toString().toStdString();
}

}  // namespace

// The settings are saved by a worker of their own. With that worker held (as a disk busy with a
// take's pages holds fsync), settings words during a take answer, and STATUS behind them, while
// the save has not even begun. SIGTERM then waits for the save before it reports the quit, and the
// file holds the last change, whole.
TEST(BackgroundRecorder, SettingsWordsAnswerWhileTheirSaveWaitsAndTheQuitWritesThem) {
  ASSERT_NO_FATAL_FAILURE(enterOwnNetworkNamespaceWhenPossible());
  const RecorderHome h("heldsave");
  const QString release = h.home + "/release-settings-save";
  QProcess recorder;
  std::string log;
  ASSERT_TRUE(startRecorderInHome(recorder, h.home, {"--background"}, &log, [&](QProcessEnvironment& env) {
    env.insert("LUMAPHORE_HOLD_SETTINGS_SAVE", release);
  })) << log;
  // Its settings words (destinations, name, duration) are answered with the save held.
  QTcpSocket socket;
  ASSERT_TRUE(startTake(socket, h.takes, "Held Save Take"));
  EXPECT_EQ(ask(socket, "SETRECNAME 1 Renamed During Take"), "OK");
  EXPECT_EQ(ask(socket, "SETDURATION 1 1200"), "OK");
  EXPECT_EQ(ask(socket, "STATUS 1"), "REC");
  EXPECT_EQ(ask(socket, "RECNAME 1"), "Renamed During Take");
  // Nothing of it is on disk yet: no reply waited for the save.
  EXPECT_FALSE(QFile::exists(h.home + "/.config/com.quorvanmedia.Lumaphore8.plist"));

  // The quit road stops the take and then waits for the save: no stop banner while it is held.
  ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return readLogs(h.state).contains("\tStopped Recording"); }));
  QThread::msleep(1000);
  EXPECT_EQ(recorder.state(), QProcess::Running);
  EXPECT_FALSE(readLogs(h.state).contains("STOPPING LUMAPHORE"));
  QFile(release).open(QIODevice::WriteOnly);
  ASSERT_TRUE(recorder.waitForFinished(60000));
  EXPECT_EQ(recorder.exitCode(), 0);
  EXPECT_EQ(storedRecordingName(h.home), "Renamed During Take");
  const QStringList lines = readLogs(h.state).split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lineWith(lines, "could not all be saved"), -1);
  EXPECT_TRUE(lines.back().endsWith("\t********** STOPPING LUMAPHORE **********")) << lines.back().toStdString();
}

// Killed while it saves name after name, the recorder leaves a settings file that is whole: the
// name it started with or one of those it was sent, never a part of a file.
TEST(BackgroundRecorder, AKillDuringSettingsSavesLeavesAWholeFile) {
  ASSERT_NO_FATAL_FAILURE(enterOwnNetworkNamespaceWhenPossible());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const RecorderHome h("killsave");
    QProcess recorder;
    std::string log;
    ASSERT_TRUE(startRecorderInHome(recorder, h.home, {"--background"}, &log)) << log;
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", 1033);
    ASSERT_TRUE(socket.waitForConnected(10000));
    ASSERT_EQ(ask(socket, "SETRECNAME 1 Before Kill"), "OK");
    ASSERT_TRUE(waitFor([&] { return storedRecordingName(h.home) == "Before Kill"; }));
    // Names sent without waiting for their replies, the kill after a number of them that
    // differs from round to round, while saves are under way.
    std::set<std::string> sent = {"Before Kill"};
    for (int i = 0; i < 200 + 150 * round; ++i) {
      const std::string name = fmt::format("Kill Name {}", i);
      sent.insert(name);
      socket.write(QByteArray::fromStdString("SETRECNAME 1 " + name + "\r\n"));
      socket.waitForBytesWritten(1000);
      if (i % 20 == 0) socket.waitForReadyRead(5);
      socket.readAll();
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGKILL), 0);
    ASSERT_TRUE(recorder.waitForFinished(30000));
    const std::string stored = storedRecordingName(h.home);
    EXPECT_TRUE(sent.count(stored)) << stored;
  }
}
