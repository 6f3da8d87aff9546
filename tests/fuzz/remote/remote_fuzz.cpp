// The remote-control connection as a client drives it: the input is the client's bytes, cut into
// reads at each 0xFF byte (and at the connection's read size), framed by the connection into
// commands, queued and answered by the real interpreter against a recorder that keeps its state
// in memory. Nothing a client sends may fault, hang or leak.
#include "fuzz_support.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/command_queue.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/tcp_connection.h"

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::PlistDictionary;

// The recorder's side of every word: its roads change flags, stills and previews are made up.
class MemoryRecorder : public automation::RemoteCommandTarget {
 public:
  std::string recordingName() const override { return settings.recordingName(); }
  bool autoNaming() const override { return settings.autoNameRecordings(); }
  bool isRecording() const override { return recording; }
  bool isPaused() const override { return paused; }
  double recordedSeconds() const override { return 12.0; }
  std::string durationText(double) const override { return "00:00:12:00"; }
  std::string currentTimeCodeText() const override { return "10:00:00:00"; }
  double audioLevel(int) const override { return 0.5; }
  std::vector<automation::RecordingMovieInfo> movies() const override {
    return {{"/srv/takes/Take.mov", false, false, "0123"}, {"/srv/takes/Take Proxy.mov", true, false, ""}};
  }
  automation::TimeCodeFields startTimeCode() const override { return {10, 0, 0, 0}; }
  bool dropFrame() const override { return false; }
  double startTimeCodeInSeconds() const override { return 36000.0; }
  std::string deckStatusText() const override { return "<NOT CONNECTED>"; }
  bool isDeckCapturing() const override { return false; }
  PlistDictionary captureFormat() const override { return {{"framesPerSecond", 25.0}}; }

  void recordButtonPushed() override { recording = true; }
  void pauseButtonPushed() override { paused = !paused; }
  void stopButtonPushed() override { recording = paused = false; }
  double framesPerSecond() const override { return 25.0; }
  int audioTracksCount() const override { return 2; }
  std::optional<PlistDictionary> audioTrackInfo(int track) const override {
    if (track == 2) return std::nullopt;
    return PlistDictionary{{"channels", 2}, {"sampleRate", 48000.0}};
  }
  std::int64_t droppedFrames() const override { return 3; }
  std::optional<std::string> lastPreviewImage() const override { return std::string("\xFF\xD8\xFF\xD9", 4); }
  int captureFrameWithName(const std::string&) override { return 0; }
  bool validateRecordingName(const std::string& name) const override { return !name.empty() && name.size() < 256; }
  capture::RecordingSettings& recordingSettings() override { return settings; }
  void destinationsChanged() override {}
  void loopingOptionsChanged() override {}
  void setRecordingName(const std::string& name) override { settings.setRecordingName(name); }
  std::string recordingNameFieldText() const override {
    return settings.autoNameRecordings() ? "<<auto>>" : settings.recordingName();
  }
  void setAutoNameRecordings(bool on) override { settings.setAutoNameRecordings(on); }
  void setMovieDuration(double seconds) override { settings.setMovieDuration(seconds); }

  capture::RecordingSettings settings;
  bool recording = false, paused = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::setUpProcessWithApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Settings kept in memory only (a domain that names no file); login off, as it is by default.
  auto defaults = std::make_shared<platform::UserDefaults>("");
  MemoryRecorder recorder;
  automation::LumaphoreCommandInterpreter interpreter(recorder, defaults);
  automation::RemoteCommandQueue queue(&interpreter);
  auto connection = std::make_shared<automation::TCPConnection>(nullptr, defaults);
  connection->setDelegate(&queue);
  for (std::string_view read : fuzzsupport::readsOf(fuzzsupport::asText(data, size), automation::TCPConnection::kReadSize))
    connection->handleRead(read);
  connection->shutdownStreams();
  connection.reset();
  // What the connection left for the event loop to delete goes now, not at exit.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
