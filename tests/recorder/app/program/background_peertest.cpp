// The recorder program run as a background instance: headless on the test pattern, its banner in
// the day's log, the frame decoder plug-in loaded from beside the program, the remote-control
// server answering, and a clean stop on SIGTERM with the stop banner as the log's last line.
// SIGTERM during a take stops it and waits for the writers, so the take is whole for ffprobe;
// detailed lines reach the log only with --detailed-log, announced before the start banner.
#include <signal.h>

#include <QDir>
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
#include <functional>
#include <string>

#include "support/test_support.h"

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

// The index of the first line containing text, or -1.
qsizetype lineWith(const QStringList& lines, const QString& text) {
  for (qsizetype i = 0; i < lines.size(); ++i)
    if (lines[i].contains(text)) return i;
  return -1;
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

TEST(BackgroundRecorder, SigtermDuringATakeFinishesItAndDetailedLinesNeedTheFlag) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  struct Case {
    const char* name;
    QStringList arguments;
    bool detailed;
  };
  for (const Case& c : {Case{"plain", {"--background"}, false},
                        Case{"detailed", {"--background", "--detailed-log"}, true}}) {
    SCOPED_TRACE(c.name);
    const QString home = QString::fromStdString(testsupport::makeTempDir("quit"));
    const QString takes = home + "/takes";
    QDir().mkpath(takes);
    QProcess recorder;
    recorder.setProcessEnvironment(recorderEnvironment(home));
    recorder.setProcessChannelMode(QProcess::ForwardedChannels);
    recorder.start(QString::fromStdString(testsupport::binaryDir()) + "/bin/Lumaphore8", c.arguments);
    ASSERT_TRUE(recorder.waitForStarted(10000));
    const QString state = home + "/.local/state";
    ASSERT_TRUE(waitFor([&] {
      const QString log = readLogs(state);
      return log.contains("Starting server on port 1033") || log.contains("Error starting server");
    }));
    ASSERT_TRUE(readLogs(state).contains("Starting server on port 1033")) << readLogs(state).toStdString();

    // A take planned for ten minutes, quit after about three seconds.
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", 1033);
    ASSERT_TRUE(socket.waitForConnected(10000));
    EXPECT_EQ(ask(socket, setDestinationsCommand(takes)), "OK");
    EXPECT_EQ(ask(socket, "SETAUTO 1 0"), "OK");
    EXPECT_EQ(ask(socket, "SETRECNAME 1 Quit Take"), "OK");
    EXPECT_EQ(ask(socket, "SETDURATION 1 600"), "OK");
    EXPECT_EQ(ask(socket, "RECORD 1"), "OK");
    ASSERT_TRUE(waitFor([&] { return ask(socket, "STATUS 1") == "REC"; }, 20000));
    QThread::msleep(3000);
    ASSERT_EQ(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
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
