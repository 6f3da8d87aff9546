// The recorder program run as a background instance: headless on the test pattern, its banner in
// the day's log, the remote-control server answering, and a clean stop on SIGTERM with the stop
// banner as the log's last line.
#include <signal.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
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
