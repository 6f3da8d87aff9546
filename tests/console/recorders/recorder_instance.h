#pragma once
// A background recorder instance (the lumaphore program on its test pattern) with a home folder of
// its own and preferences written before it starts; stopped with SIGTERM. Also the capture settings
// that make its test pattern run at a chosen rate.
#include "platform/foundation/plist.h"
#include "platform/foundation/plist_xml.h"
#include "platform/media/grabber.h"
#include "platform/media/test_pattern.h"
#include "support/test_support.h"

#include <signal.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

#include <string>
#include <utility>
#include <vector>

class RecorderInstance {
 public:
  // instance: "Lumaphore1" (port 1026) or "Lumaphore2" (port 1027); environment: added variables;
  // programFolder: where the instance's program is (the build folder's bin when empty);
  // launcher: a program and its arguments that run the recorder (inside a network namespace of its
  // own, where its port is free and its Avahi daemon is reached through the bus the launcher sets).
  RecorderInstance(const std::string& instance, platform::PlistDictionary preferences,
                   const std::vector<std::pair<std::string, std::string>>& environment = {},
                   const std::string& programFolder = {}, std::vector<std::string> launcher = {})
      : instance_(instance),
        programFolder_(programFolder.empty() ? testsupport::binaryDir() + "/bin" : programFolder),
        port_(1025 + (instance.back() - '0')),
        launcher_(std::move(launcher)) {
    home_ = testsupport::makeTempDir(instance);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString(home_);
    for (const auto& [key, sub] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", "/.config"}, {"XDG_STATE_HOME", "/.local/state"},
                                   {"XDG_DATA_HOME", "/.local/share"}, {"XDG_CACHE_HOME", "/.cache"},
                                   {"XDG_RUNTIME_DIR", "/run"}, {"XDG_VIDEOS_DIR", "/Videos"}}) {
      env.insert(key, home + sub);
      QDir().mkpath(home + sub);
    }
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LC_ALL", "C.UTF-8");
    env.insert("LUMAPHORE_DEVICES", "test-pattern");
    // No Avahi daemon may be reached: mDNS would leave the machine.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    for (const auto& [key, value] : environment) env.insert(QString::fromStdString(key), QString::fromStdString(value));
    preferences.set("SoftwareLicenseAccepted", true);
    preferences.set("Should Report Dropped Frames", false);
    std::string error;
    const std::string bundle = "com.quorvanmedia." + instance;
    written_ = platform::writePlistFile(home_ + "/.config/" + bundle + ".plist", platform::PlistValue(preferences), &error);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(home + "/output.txt");
    start();
  }
  ~RecorderInstance() { stop(); }
  RecorderInstance(const RecorderInstance&) = delete;
  RecorderInstance& operator=(const RecorderInstance&) = delete;

  int port() const { return port_; }
  qint64 processId() const { return process_.processId(); }
  const std::string& home() const { return home_; }
  // Stops and continues the process as the system does (SIGSTOP, SIGCONT).
  void pause() { ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP); }
  void resume() { ::kill(static_cast<pid_t>(process_.processId()), SIGCONT); }

  // Waits (bounded) until this instance, and not another program, serves its port: its own log
  // says its server started.
  // Another program may take the port between the check and the bind (a test run in another
  // build folder): the instance then logs that its server could not start and is started again.
  bool waitUntilListening(int ms = 60000) {
    const QString started = QString("Starting server on port %1").arg(port_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!written_ || !portWasFree_ || !process_.waitForStarted(10000)) return false;
      QElapsedTimer t;
      t.start();
      bool refused = false;
      while (t.elapsed() < ms && !refused) {
        if (process_.state() != QProcess::Running) return false;
        const QString log = logText();
        if (log.contains(started)) return true;
        refused = log.contains("Error starting server");
        if (!refused) QThread::msleep(100);
      }
      if (!refused) return false;
      stop();
      QDir(QString::fromStdString(home_ + "/.local/state")).removeRecursively();
      QDir().mkpath(QString::fromStdString(home_ + "/.local/state"));
      start();
    }
    return false;
  }

  // The instance's log files (below its own state folder).
  QString logText() const {
    QString text;
    QDirIterator it(QString::fromStdString(home_ + "/.local/state"), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      if (f.open(QIODevice::ReadOnly)) text += QString::fromUtf8(f.readAll());
    }
    return text;
  }

  // What the program wrote, for failure messages.
  std::string output() const {
    if (!portWasFree_) return "port " + std::to_string(port_) + " stayed taken by another program";
    QFile f(QString::fromStdString(home_ + "/output.txt"));
    const std::string out = f.open(QIODevice::ReadOnly) ? f.readAll().right(2000).toStdString() : std::string();
    return out + logText().right(2000).toStdString();
  }

  // True when the program has ended by itself or on stop() with exit status 0.
  bool exitedCleanly() const {
    return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit &&
           process_.exitCode() == 0;
  }

  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    resume();
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(30000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

 private:
  // Waits for the port to be free (another run's recorder may still hold it), then starts.
  void start() {
    const QString binary = QString::fromStdString(programFolder_ + "/" + instance_);
    if (!launcher_.empty()) {
      portWasFree_ = true;  // its own namespace: nothing else there holds the port
      QStringList args;
      for (std::size_t i = 1; i < launcher_.size(); ++i) args << QString::fromStdString(launcher_[i]);
      process_.start(QString::fromStdString(launcher_[0]), args << binary << "--background");
      return;
    }
    portWasFree_ = waitForFreePort(180000);
    if (portWasFree_) process_.start(binary, {"--background"});
  }

  bool waitForFreePort(int ms) const {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      QTcpSocket probe;
      probe.connectToHost("127.0.0.1", static_cast<quint16>(port_));
      if (!probe.waitForConnected(500)) return true;
      probe.abort();
      QThread::msleep(500);
    }
    return false;
  }

  std::string instance_;
  std::string programFolder_;
  bool portWasFree_ = false;
  int port_;
  std::vector<std::string> launcher_;
  std::string home_;
  bool written_ = false;
  QProcess process_;
};

// The recorder's stored capture settings: one video channel on the test pattern, by default
// uncompressed 4:2:2 at 320x180, at the given rate, and one audio channel on its tone. Empty on
// failure.
inline platform::PlistData testPatternSettings(platform::media::Rational rate,
                                               std::uint32_t codec = platform::media::fourCC("2vuy"),
                                               int width = 320, int height = 180) {
  namespace media = platform::media;
  media::GrabberOptions options;
  options.useALSA = false;
  options.useV4L2 = false;
  auto grabber = media::Grabber::create(options);
  if (!grabber) return {};
  media::Channel* video = nullptr;
  media::Channel* audio = nullptr;
  if (grabber->newChannel(media::kVideoChannelType, &video) || grabber->newChannel(media::kSoundChannelType, &audio))
    return {};
  auto* v = static_cast<media::VideoChannel*>(video);
  if (v->selectDevice(media::kTestPatternUID) || v->setFormat(codec, rate, width, height) ||
      audio->selectDevice(media::kTestPatternUID))
    return {};
  v->setUsage(media::usage::record | media::usage::preview);
  audio->setUsage(media::usage::record | media::usage::preview);
  return platform::PlistData{grabber->settings()};
}

// Stored recording settings of takes named name, without automatic naming, on the test pattern at
// 25 frames a second.
inline platform::PlistDictionary testPatternRecordingSettings(const std::string& name) {
  return platform::PlistDictionary{{"Audio/Video Settings", testPatternSettings({25, 1})},
                                   {"Auto Name Recordings", false},
                                   {"Recording Name", name}};
}

// Preferences of a recorder published under name whose takes go, named as the console sets them,
// to one full-quality destination in the folder takes.
inline platform::PlistDictionary recorderPreferences(const std::string& takes, const char* name) {
  using platform::PlistArray;
  using platform::PlistDictionary;
  using platform::PlistValue;
  return PlistDictionary{
      {"BonjourCustomName", name},
      {"Recording Settings 1",
       PlistDictionary{{"Auto Name Recordings", false},
                       {"Destinations", PlistArray{PlistValue(PlistDictionary{{"folderPath", takes}, {"highRes", true}})}}}}};
}
