// Remote-control round trips while recording, beside the same clients against an echo server.
//
// In this process: the capture engine on the test pattern, recording one full-quality movie into
// a temporary folder, and the remote-control server with its queue and interpreter, all on the
// main thread as in the recorder. Eight connections each poll STATUS and STATUSDICT in turn 100
// times a second. The engine's 2 ms idle tick is driven by a timer of ours that measures how late
// each tick comes. Then the same clients poll a socat echo server with the same lines. Both
// figures come from this run.
#include "bench/automation/poll_clients.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/tcp_server.h"
#include "recorder/capture/circular_audio_buffer.h"
#include "recorder/capture/circular_video_buffer.h"
#include "recorder/capture/seq_grab.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int kConnections = 8;
constexpr double kSeconds = 10.0;
constexpr auto kPeriod = std::chrono::milliseconds(10);

struct QuietLog : platform::LogSink {
  void write(std::string_view, bool) override {}
};

struct Controller : capture::SeqGrab_Controller {};

// The recorder as the interpreter sees it, read from the engine.
class EngineTarget : public automation::RemoteCommandTarget {
 public:
  explicit EngineTarget(capture::SeqGrab& engine) : engine_(engine) {}
  std::string recordingName() const override { return settings_.recordingName(); }
  bool autoNaming() const override { return settings_.autoNameRecordings(); }
  bool isRecording() const override { return engine_.status() == capture::kSeqGrabRecording; }
  bool isPaused() const override { return engine_.isPaused(); }
  double recordedSeconds() const override { return 0.0; }
  std::string durationText(double) const override { return "00:00:00:00"; }
  std::string currentTimeCodeText() const override { return "00:00:00:00"; }
  double audioLevel(int channel) const override { return engine_.audioLevel(static_cast<std::uint32_t>(channel - 1)); }
  std::vector<automation::RecordingMovieInfo> movies() const override { return {}; }
  automation::TimeCodeFields startTimeCode() const override { return {}; }
  bool dropFrame() const override { return engine_.dropFrame(); }
  double startTimeCodeInSeconds() const override { return 0.0; }
  std::string deckStatusText() const override { return "<NOT CONNECTED>"; }
  bool isDeckCapturing() const override { return false; }
  platform::PlistDictionary captureFormat() const override { return {}; }
  void recordButtonPushed() override {}
  void pauseButtonPushed() override {}
  void stopButtonPushed() override {}
  double framesPerSecond() const override { return engine_.framesPerSecond(); }
  int audioTracksCount() const override { return static_cast<int>(engine_.audioChannelsCount()); }
  std::optional<platform::PlistDictionary> audioTrackInfo(int) const override { return std::nullopt; }
  std::int64_t droppedFrames() const override { return engine_.droppedFrames(); }
  std::optional<std::string> lastPreviewImage() const override { return std::nullopt; }
  int captureFrameWithName(const std::string&) override { return -1; }
  bool validateRecordingName(const std::string&) const override { return false; }
  capture::RecordingSettings& recordingSettings() override { return settings_; }
  void destinationsChanged() override {}
  void loopingOptionsChanged() override {}
  void setRecordingName(const std::string& name) override { settings_.setRecordingName(name); }
  std::string recordingNameFieldText() const override { return settings_.recordingName(); }
  void setAutoNameRecordings(bool on) override { settings_.setAutoNameRecordings(on); }
  void setMovieDuration(double seconds) override { settings_.setMovieDuration(seconds); }
  std::size_t scheduledRecordingsCount() const override { return 0; }
  std::optional<platform::PlistDictionary> scheduledRecordingDictionary(std::size_t) const override {
    return std::nullopt;
  }

 private:
  capture::SeqGrab& engine_;
  capture::RecordingSettings settings_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string home =
      (std::filesystem::temp_directory_path() / ("lmbench-remote-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
  // No Avahi daemon is reached: mDNS would leave the machine.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-bench-bus", 1);
  QCoreApplication application(argc, argv);
  platform::setLogSink(std::make_shared<QuietLog>());

  capture::CircularVideoBuffer videoRing;
  capture::gVideoBuffer = &videoRing;
  std::array<std::unique_ptr<capture::CircularAudioBuffer>, capture::CircularAudioBuffer::kTrackCount> audioRings;
  for (std::size_t i = 0; i < audioRings.size(); ++i) {
    audioRings[i] = std::make_unique<capture::CircularAudioBuffer>();
    capture::gAudioBuffers[i] = audioRings[i].get();
  }

  // The engine on the test pattern (PAL DV with two audio tracks), its idle tick ours.
  Controller controller;
  capture::SeqGrabOptions options;
  options.grabber.useALSA = false;
  options.grabber.useV4L2 = false;
  options.startIdleTimer = false;
  auto engine = capture::SeqGrab::create(&controller, options);
  if (!engine) {
    std::fprintf(stderr, "the capture engine could not be made\n");
    return 1;
  }
  auto video = capture::SGVideo::create(engine.get());
  std::vector<std::shared_ptr<capture::SGAudio>> audio;
  for (int i = 0; i < 2; ++i) audio.push_back(capture::SGAudio::create(engine.get()));
  if (video) video->setUsage(platform::media::usage::record);
  for (auto& a : audio)
    if (a) a->setUsage(platform::media::usage::record);

  bench::Samples lateness;
  QElapsedTimer sinceLast;
  bool measuring = false;
  QTimer idle;
  idle.setTimerType(Qt::PreciseTimer);
  idle.setInterval(2);
  QObject::connect(&idle, &QTimer::timeout, [&] {
    if (measuring && sinceLast.isValid())
      lateness.microseconds.push_back(std::max(0.0, static_cast<double>(sinceLast.nsecsElapsed()) / 1000.0 - 2000.0));
    sinceLast.start();
    engine->idleTimer();
  });
  idle.start();

  // The server, queue and interpreter as the recorder runs them.
  auto defaults = std::make_shared<platform::UserDefaults>("com.lumaphore.bench.remote", home + "/defaults.plist");
  EngineTarget target(*engine);
  automation::LumaphoreCommandInterpreter interpreter(target, defaults);
  automation::RemoteCommandQueue queue(&interpreter);
  automation::TCPServer server(defaults);
  server.setDelegate(&queue);
  automation::TCPServerError error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "the server did not start: %s\n", error.description.c_str());
    return 1;
  }

  // Record one full-quality movie into the temporary folder.
  engine->startPreviewing();
  capture::RecordingDestination destination;
  destination.setFolderPath(home);
  destination.setPath(home + "/bench.mov");
  engine->setMovieDestinations(std::vector<capture::RecordingDestination>{destination}, 0);
  engine->setMovieDuration(kSeconds + 60);
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 500) application.processEvents(QEventLoop::AllEvents, 5);
  const bool recording = engine->startRecording() == 0;

  std::atomic<bool> running{true};
  std::vector<bench::Samples> recorder;
  measuring = true;
  std::thread clients([&] {
    recorder = bench::poll(server.port(), kConnections, kSeconds, kPeriod,
                           {{"STATUS 1\r\n", bench::ReplyKind::Text}, {"STATUSDICT 1\r\n", bench::ReplyKind::Plist}},
                           &running);
  });
  while (running.load()) application.processEvents(QEventLoop::AllEvents, 5);
  clients.join();
  measuring = false;
  const std::uint32_t dropped = engine->droppedFrames();
  if (recording) {
    engine->stopRecording();
    QElapsedTimer stopping;
    stopping.start();
    while (engine->status() == capture::kSeqGrabStopping && stopping.elapsed() < 10000)
      application.processEvents(QEventLoop::AllEvents, 5);
  }
  idle.stop();
  server.stop();

  // The same clients against socat's echo server.
  const int echoPort = bench::freePort();
  QProcess socat;
  socat.start("socat", {QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(echoPort), "PIPE"});
  std::vector<bench::Samples> echo;
  if (socat.waitForStarted(5000)) {
    for (int i = 0; i < 250; ++i) {
      const int fd = bench::connectTo(echoPort);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    echo = bench::poll(echoPort, kConnections, kSeconds, kPeriod,
                       {{"STATUS 1\r\n", bench::ReplyKind::Echo}, {"STATUSDICT 1\r\n", bench::ReplyKind::Echo}});
    socat.terminate();
    socat.waitForFinished(5000);
  }

  std::printf("Remote-control round trips: %d connections, each polling 100 times a second for %.0f s, %s\n",
              kConnections, kSeconds,
              recording ? "while the engine records a movie" : "(the recording did not start: engine previewing)");
  bench::printLine("recorder STATUS", recorder[0]);
  bench::printLine("recorder STATUSDICT", recorder[1]);
  if (echo.size() == 2) {
    bench::printLine("socat echo of the STATUS line", echo[0]);
    bench::printLine("socat echo of the STATUSDICT line", echo[1]);
  } else {
    std::printf("  socat echo: socat could not be started\n");
  }
  std::printf("Capture idle tick (every 2 ms) while polled: %u frames dropped\n", dropped);
  bench::printLine("idle tick lateness", lateness, "ticks");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
