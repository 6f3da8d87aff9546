// The remote-control connection as a client drives it: the input is the client's bytes, cut into
// reads at each 0xFF byte (and at the connection's read size), framed by the connection into
// commands, queued and answered by the real interpreter against a recorder that keeps its state
// in memory. Nothing a client sends may fault, hang or leak.
//
// An input whose first byte is 0x01 runs the rest with login on (user "operator", a stored
// password hash) and with the recorder's documents: a schedule, a batch list and the user
// metadata read by their real readers, and a file of each kind in its network folder. So the
// USER and PASS words, the password check against the stored form, SETSCHEDULEDRECORDING's
// property list and the imports and exports are reached. Between reads the harness lets the
// answers that come back from worker threads (a password check, an import) arrive.
#include "fuzz_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/network_files.h"
#include "recorder/app/metadata/metadata_controller.h"
#include "recorder/automation/command_queue.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "recorder/automation/tcp_connection.h"
#include "recorder/automation/telnet_password.h"
#include "recorder/tape/batch_capture_list.h"

#include <chrono>
#include <fstream>
#include <thread>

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

// The batch list as the remote words see it: imports applied by the list's own reader.
class BatchListDocument : public automation::RemoteDocument {
 public:
  bool importXML(std::string_view bytes) override {
    tape::BatchListContext context;
    context.rate = context.timeCodeRate = {25.0, false};
    // List files' points are read as labels of a deck that has answered at 25.
    context.deckRate = tape::TimeCodeRate{25.0, false};
    const tape::BatchListImport import = tape::prepareBatchListImport(bytes, ids_, context);
    if (!import.accepted) return false;
    ids_ = {};
    for (const auto& entry : import.entries)
      ids_.push_back(entry.added ? std::string_view(entry.added->uuid()) : std::string_view("kept"));
    return true;
  }
  std::optional<std::string> exportXML() const override {
    return std::string("<?xml version=\"1.0\"?><batchcapturelist></batchcapturelist>\n");
  }
  void clear() override { ids_ = {}; }

 private:
  tape::ListIdentifiers ids_;
};

// The user metadata as the remote words see it.
class MetadataDocument : public automation::RemoteDocument {
 public:
  bool importXML(std::string_view bytes) override { return metadata_.importXMLMetadata(bytes); }
  std::optional<std::string> exportXML() const override { return metadata_.exportXMLMetadata(); }
  void clear() override { metadata_ = app::MetadataController(); }

 private:
  app::MetadataController metadata_;
};

class DocumentRecorder : public MemoryRecorder {
 public:
  explicit DocumentRecorder(std::shared_ptr<platform::UserDefaults> defaults) : schedule_(std::move(defaults)) {}
  automation::RemoteDocument* batchListDocument() override { return &batchList_; }
  automation::RemoteDocument* metadataDocument() override { return &metadata_; }
  automation::ScheduledEvents* scheduledEvents() const override { return &schedule_; }

 private:
  BatchListDocument batchList_;
  MetadataDocument metadata_;
  mutable automation::ScheduledEvents schedule_;
};

constexpr char kDocumentsMode = '\x01';

// A file of each kind in its network folder, for the imports to find.
void writeNetworkFiles() {
  using platform::NetworkFileKind;
  std::ofstream(platform::networkFileFolder(NetworkFileKind::Schedule) + "/schedule.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<schedule><event><recordingname>News</recordingname>"
         "<starttime>10:00:00</starttime><startdate>2030-01-01</startdate><duration>60</duration></event></schedule>\n";
  std::ofstream(platform::networkFileFolder(NetworkFileKind::BatchList) + "/list.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<batchcapturelist><event><uuid>A</uuid><recordingname>A"
         "</recordingname><tcin>01:00:00:00</tcin><tcout>01:00:10:00</tcout></event></batchcapturelist>\n";
  std::ofstream(platform::networkFileFolder(NetworkFileKind::Metadata) + "/metadata.xml")
      << platform::writePlist(platform::PlistDictionary{{"com.apple.quicktime.director", "Ann"}});
}

// Lets what worker threads post back (a password check, an import, an export) arrive, while the
// connection waits for it; a login attempt that waits its turn on a timer stays waiting.
void settle(const automation::TCPConnection& connection) {
  for (int i = 0; i < 400 && connection.isHeld(); ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  QCoreApplication::processEvents();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::setUpProcessWithApplication(argc, argv);
  writeNetworkFiles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Settings kept in memory only (a domain that names no file); login off, as it is by default,
  // unless the documents mode turns it on.
  auto defaults = std::make_shared<platform::UserDefaults>("");
  std::string_view input = fuzzsupport::asText(data, size);
  const bool documents = !input.empty() && input.front() == kDocumentsMode;
  std::unique_ptr<MemoryRecorder> recorder;
  if (documents) {
    input.remove_prefix(1);
    defaults->setBool("RequireTelnetAuthentication", true);
    defaults->setString("TelnetUser", "operator");
    // One iteration: the stored form is read and checked as any other, at a fuzzer's pace.
    defaults->setString(automation::kTelnetPasswordHashKey, automation::hashTelnetPassword("secret", 1));
    recorder = std::make_unique<DocumentRecorder>(std::make_shared<platform::UserDefaults>(""));
  } else {
    recorder = std::make_unique<MemoryRecorder>();
  }
  automation::LumaphoreCommandInterpreter interpreter(*recorder, defaults);
  automation::RemoteCommandQueue queue(&interpreter);
  auto connection = std::make_shared<automation::TCPConnection>(nullptr, defaults);
  connection->setDelegate(&queue);
  for (std::string_view read : fuzzsupport::readsOf(input, automation::TCPConnection::kReadSize)) {
    connection->handleRead(read);
    if (documents) settle(*connection);
  }
  connection->shutdownStreams();
  connection.reset();
  // What the connection left for the event loop to delete goes now, not at exit.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
