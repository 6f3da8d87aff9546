#pragma once
// The recorder's main controller: owns the recording settings, the capture engine, the deck's
// operations (DeckOperations), the remote-control server with its command queue, the
// user-interface timers and the temporary folder; runs the launch steps, the quit question, the window-close tear-down, and the record,
// pause and stop roads. It holds no widget: the main window shows the look kept in
// MainWindowState and hands the user's actions back here, so the controller runs headless in a
// background instance and in tests.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/instance_info.h"
#include "platform/foundation/run_loop.h"
#include "recorder/app/batch_list_remote_document.h"
#include "recorder/app/deck_operations.h"
#include "recorder/app/edit_list_hand_off.h"
#include "recorder/app/formatters.h"
#include "recorder/app/menu_commands.h"
#include "recorder/app/metadata/metadata_controller.h"
#include "recorder/app/preview_target.h"
#include "recorder/app/window_counters.h"
#include "recorder/automation/command_queue.h"
#include "recorder/automation/remote_command_target.h"
#include "recorder/automation/scheduling/scheduler.h"
#include "recorder/automation/status_replies.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/values/checked_folder.h"
#include "recorder/capture/values/recording_settings.h"
#include "recorder/tape/batch_capture_list.h"
#include "recorder/tape/batch_capture_status.h"

namespace platform {
class UserDefaults;
}

namespace app {

class ProjectNameService;

// What the roads call in parts of the recorder built elsewhere (the scheduler, the script actions,
// the playout switch, the timed-recording sheet, the still-image capture). Each may be empty.
struct RecorderHooks {
  // Runs the script action of that name; wait: before returning (with a time-out), else beside
  // the recording.
  std::function<void(const std::string& actionName, bool wait)> executeActionWithName;
  // The playout-server switch at a record start (it runs off the main thread and only logs).
  std::function<void(bool recording)> castdeckSwitch;
  std::function<void()> cancelCurrentScheduledEvent;
  // Stops the scheduler for good (the quit road).
  std::function<void()> stopScheduler;
  std::function<void()> openTimedRecordingSheet;
  // Writes one JPEG still of the current frame at path (".jpg" added); 0 on success. The engine's
  // video channel does it when empty.
  std::function<std::int32_t(const std::string& path, double quality)> captureJPEGFrameAtPath;
  // Another remote command interpreter in place of the recorder's own (tests).
  std::function<std::unique_ptr<automation::RemoteCommandInterpreter>(class LumaphoreController&)> makeInterpreter;
  // The JPEG bytes of the latest preview frame.
  std::function<std::optional<std::string>()> lastPreviewImage;
  // The application's play of the system sound "Grab" after a still.
  std::function<void()> playGrabSound;
  // The application's scheduling window (the Schedule button).
  std::function<void()> editSchedulingEvents;
  // The audio settings panel for an audio channel; 0 when shown, else a status. Without it the
  // audio channel's Settings button says the panel is not available.
  std::function<std::int32_t(capture::SGAudio& channel)> showAudioSettingsPanel;
  // Starts a program without a shell (the edit-list hand-off); true when it started. A detached
  // process when empty.
  std::function<bool(const ProgramLaunch& launch)> launchProgram;
};

// The main window's look as the roads leave it.
struct MainWindowState {
  bool recordEnabled = false;
  bool pauseEnabled = false;
  bool stopEnabled = false;
  bool stillEnabled = false;
  bool settingsEnabled = true;
  bool deckControlEnabled = true;
  bool recordShowsStopwatch = false;  // the record image otherwise
  bool captureBackgroundRed = false;  // black otherwise
  bool autoNaming = false;
  std::string nameFieldText;          // "<<auto>>" while automatic naming is on
  std::string elapsedLabel = "Already Recorded:";
  bool looping = false;
  std::string dockIcon = "Record Stop";
  bool appleMenuDisabled = false;     // the system user-interface mode while recording
  // Counters (refreshed every 0.02 s while the timers run).
  double elapsedSeconds = 0.0;
  bool remainingVisible = false;
  double remainingSeconds = 0.0;
  double loopProgress = 0.0;
  std::string deviceTimeCode;
  std::array<float, 4> meters{};
  std::optional<std::int64_t> remainingDiskSeconds;
};

struct LumaphoreControllerOptions {
  capture::SeqGrabOptions engine;
  // The per-instance defaults (the process-wide ones when null).
  std::shared_ptr<platform::UserDefaults> defaults;
  // A background-only instance: no display check.
  bool backgroundOnly = false;
  // The system's temporary folder in which the private temporary folder is made (TMPDIR or /tmp
  // when empty).
  std::string temporaryRoot;
  // The current local time (the system clock when empty): automatic names.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The number of displays (the launch check); none means it cannot be told.
  std::function<std::optional<int>()> displayCount;
  // Receive the editing project's name on the session bus.
  bool projectNameService = true;
  // The remote-control port in place of the bundle's "Port Number" (tests).
  std::optional<std::int64_t> portNumber;
  // The host name for the default Bonjour name (Avahi's, else the system's, when empty).
  std::function<std::string()> hostName;
  // Free bytes of the volume holding a folder, read off the main thread (statvfs when empty).
  std::function<std::optional<std::uint64_t>(const std::string& folder)> freeBytesOfVolume;
};

class LumaphoreController;

// The user metadata as the remote words import and export it (files of the Metadata folder).
class MetadataRemoteDocument : public automation::RemoteDocument {
 public:
  explicit MetadataRemoteDocument(LumaphoreController& controller) : controller_(controller) {}
  bool importXML(std::string_view bytes) override;
  std::optional<std::string> exportXML() const override;
  void clear() override;

 private:
  LumaphoreController& controller_;
};

class LumaphoreController : public capture::SeqGrab_Controller,
                            public automation::RemoteCommandTarget,
                            public automation::CScheduler_Delegate,
                            public MetadataWindowController_Delegate {
 public:
  explicit LumaphoreController(LumaphoreControllerOptions options = {}, RecorderHooks hooks = {});
  ~LumaphoreController() override;
  LumaphoreController(const LumaphoreController&) = delete;
  LumaphoreController& operator=(const LumaphoreController&) = delete;

  // ---- life ----
  void applicationDidFinishLaunching();
  // True to quit now. While recording: the question; "Stop Recording" lets the quit go ahead.
  bool applicationShouldTerminate();
  // The quit road has begun: remote control takes no new work (commands waiting are answered
  // "ERROR", the listener and the connections close), the scheduler stops, and no road starts
  // another take.
  void beginQuitting();
  bool isQuitting() const { return quitting_; }
  // Runs the stop road while a recording runs and waits (at most timeoutSeconds) until the engine
  // has stopped and every movie writer has finished its file.
  void stopRecordingAndWait(double timeoutSeconds = 10.0);
  // The main window closes: settings saved, folder removed, engine, server and timers released.
  void windowWillClose();
  void loadAudioVideoSettings(const std::optional<platform::PlistData>& data);
  void updateDropFrameWithMacClock();

  // ---- roads ----
  void recordButtonPushed() override;
  void pauseButtonPushed() override;
  void stopButtonPushed() override;
  // A deck batch item's recording, under the item's name (true when the recording started).
  bool recordBatchCaptureItem(const std::string& recordingName);
  int captureFrameWithName(const std::string& name) override;
  void captureFrame(const std::string& name, double deadlineSeconds, StillDone done) override;
  void frameCaptureButtonPushed();
  // The movie file for a destination, reserved as a new empty file; nothing when none could be
  // made.
  std::optional<std::string> generateMovieFilePathForRecording(const std::string& name, bool eraseExisting,
                                                               std::size_t destinationIndex,
                                                               std::string* reason = nullptr);
  // The recording-name rule: 1 to 120 characters, at most 255 bytes, none of ":", "/", "\", "."
  // and no NUL.
  static bool isValidRecordingName(const std::string& name);
  bool validateRecordingName(const std::string& name) const override { return isValidRecordingName(name); }
  // "YYYY-MM-DD HHhMMmSSs - <server name>" of the local time, with the server name made fit for
  // a file name.
  std::string automaticName(std::chrono::system_clock::time_point when) const;
  static std::string sanitisedNameComponent(const std::string& text);

  // ---- the main window's model ----
  const MainWindowState& windowState() const { return window_; }
  // Called after every change of the look (the main window refreshes itself).
  void setWindowStateObserver(std::function<void()> observer) { windowObserver_ = std::move(observer); }
  // The elapsed counter's text: time code at the engine's rate and drop-frame flag.
  std::string elapsedText(double seconds) const { return elapsedFormatter_.stringForObjectValue(seconds); }
  void setRecordingNameFieldText(const std::string& text) { window_.nameFieldText = text; }
  void setAutoNaming(bool on);
  void updateRecordButtonState();
  void updateImageViewsForLoop(bool looping);
  void updateApplicationIcon();
  void updateElapsedTime();
  void updateRemainingSpace();

  // ---- the Dock menu (on this system a menu of the main window) and menu validation ----
  void dockMenuRecordAction() { recordButtonPushed(); }
  void dockMenuStopAction() { stopButtonPushed(); }
  // While recording only the Dock menu's Stop; otherwise everything but Stop.
  bool validateMenuItem(MenuCommand command) const { return validateMenuCommand(command, isRecording()); }

  // ---- dropped frames ----
  std::string droppedFramesAsString() const;
  bool droppedFramesCounter() const;
  bool droppedFramesRed() const { return droppedFramesCounter(); }
  void signalDroppedFramesValueChange() override;
  // Notices in the order will string, colour, counter; did string, colour, counter.
  void setDroppedFramesObserver(std::function<void(const std::string& notice)> observer) {
    droppedObserver_ = std::move(observer);
  }

  // ---- engine callbacks ----
  void stopButtonPushed(capture::SeqGrab* sender) override;
  void signalDiskFullForMovie(const std::string& path) override;
  void signalMovieWriteFailed(const std::string& path, const std::string& message) override;
  void showCriticalAlert(const std::string& title, const std::string& message) override;
  std::optional<platform::PlistDictionary> userMetadata() override;
  const capture::RecordingSettings* settings() override { return &settings_; }
  void dropFrameChangedTo(bool dropFrame) override;
  // The time-code trigger: records only from idle or preview, stops only a running recording.
  void handleStartRecording() override;
  void handleStopRecording() override;

  // ---- editing project's name (arrives on the session bus) ----
  // Keeps the name; "NULL" (and an empty name) leaves the previous one.
  void setCurrentFCPProjectName(const std::string& name);
  // The running take's edit list, written to the temporary folder and opened with the editor;
  // nothing without a project name or a high-resolution movie. The file's path when written.
  void sendReferenceMovieToFinalCutPro() override;
  std::optional<std::string> handOffEditList();
  const std::optional<std::string>& currentFCPProjectName() const { return currentFCPProjectName_; }

  // ---- status for the remote replies ----
  std::string recordingName() const override;
  bool autoNaming() const override;
  bool isRecording() const override;
  bool isPaused() const override;
  double recordedSeconds() const override;
  std::string durationText(double seconds) const override;
  std::string currentTimeCodeText() const override;
  double audioLevel(int channel) const override;
  std::vector<automation::RecordingMovieInfo> movies() const override;
  automation::TimeCodeFields startTimeCode() const override;
  bool dropFrame() const override;
  double startTimeCodeInSeconds() const override;
  std::string deckStatusText() const override;
  bool isDeckCapturing() const override;
  platform::PlistDictionary captureFormat() const override;

  // ---- what the remote interpreter asks ----
  double framesPerSecond() const override;
  int audioTracksCount() const override;
  std::optional<platform::PlistDictionary> audioTrackInfo(int track) const override;
  std::int64_t droppedFrames() const override;
  std::optional<std::string> lastPreviewImage() const override;
  capture::RecordingSettings& recordingSettings() override { return settings_; }
  void destinationsChanged() override;
  void loopingOptionsChanged() override;
  void setRecordingName(const std::string& name) override;
  std::string recordingNameFieldText() const override { return window_.nameFieldText; }
  void setAutoNameRecordings(bool on) override { setAutoNaming(on); }
  void setMovieDuration(double seconds) override;
  // The process-wide schedule list.
  automation::ScheduledEvents* scheduledEvents() const override;
  // The application's batch-capture list, once it has one.
  automation::RemoteDocument* batchListDocument() override {
    return BatchListRemoteDocument::list() ? &batchListDocument_ : nullptr;
  }
  std::string remainingDiskTimeText() const override;

  // ---- the deck (deck_operations.h): the remote words and the engine's batch calls go to it
  DeckOperations& deck() { return deck_; }
  const DeckOperations& deck() const { return deck_; }
  // The application's batch-capture list (also the shared one while this controller lives).
  tape::BatchCaptureList& batchCaptureList() { return *batchCaptureList_; }
  void vtrTransport(DeckTransport command) override { deck_.vtrTransport(command); }
  void vtrShuttle(double speed) override { deck_.vtrShuttle(speed); }
  std::optional<TimeCodeRecordValue> captureInPoint() const override { return deck_.captureInPoint(); }
  std::optional<TimeCodeRecordValue> captureOutPoint() const override { return deck_.captureOutPoint(); }
  void setCapturePoint(bool inPoint, const TimeCodeRecordValue& value) override {
    deck_.setCapturePoint(inPoint, value);
  }
  std::optional<TimeCodeRecordValue> capturePointFromDeckText(std::string_view text, std::string* why) const override {
    return deck_.capturePointFromDeckText(text, why);
  }
  void vtrMarkIn() override { deck_.vtrMarkIn(); }
  void vtrMarkOut() override { deck_.vtrMarkOut(); }
  bool vtrCapture() override { return deck_.vtrCapture(); }
  void vtrStopCapture() override { deck_.stopBatchCapture(); }
  bool recordBatchCaptureRecord(const tape::BatchCaptureRecord& record) override {
    return deck_.recordBatchCaptureRecord(record);
  }
  bool confirmReelChange(const std::string& reelName) override { return deck_.confirmReelChange(reelName); }
  void batchCaptureFailed(const std::string& recordingName, const std::string& reason) override {
    deck_.batchCaptureFailed(recordingName, reason);
  }
  void reloadBatchCaptureRecordTableView() override { tape::reloadBatchCaptureRecordTableView(); }

  // ---- what the scheduler sets before its record road (the rest is shared with the remote) ----
  void setAutoNameFile(bool on) override { setAutoNaming(on); }
  void setDestinations(const std::vector<capture::RecordingDestination>& destinations) override;
  void setLooping(bool on) override;
  bool isStopping() const override;
  // The running recording's planned length (the edited scheduled event's).
  void updateRecordingDuration(double seconds) override;
  // Opens the scheduling window.
  void schedulingButtonPushed();

  // ---- the main window's menus and sheets (lumaphore_controller_window.cpp) ----
  // The current local time (the clock of the options).
  std::chrono::system_clock::time_point now() const;
  // For each destination that has a kind: its movie file when it has one, else its folder.
  std::vector<std::string> filesOrFoldersDestination() const;
  // Preview rate (0: the device's own) and quality, kept and given to every video channel. A
  // running recording is stopped through the stop road first.
  void setVideoPreviewFrameRate(float rate);
  float videoPreviewFrameRate() const { return previewFrameRate_; }
  void setVideoPreviewQuality(std::int32_t quality);
  std::int32_t videoPreviewQuality() const { return previewQuality_; }
  // A timed stop of the running recording: `seconds` recorded in all. False (nothing changed)
  // when not recording or when the length is not above 0.
  bool setTimedRecordingDuration(double seconds);
  // Channels of the engine, for the settings sheet. Each stops a recording (and waits for its
  // files) or the preview first and restarts the preview after; the alert texts are the user's.
  std::size_t numVideoChannels() const;
  bool addVideoTrack();
  bool addAudioTrack();
  bool removeChannel(std::size_t index);
  // Runs the channel's settings dialog (the audio panel for an audio channel); its status.
  std::int32_t doChannelSettings(std::size_t index);
  // ---- user metadata (lumaphore_controller_metadata.cpp) ----
  MetadataController& metadataController() { return *metadata_; }
  // The metadata window's changes reach the settings (and the defaults) at once.
  void selectedKeysetNameDidChange(MetadataWindowController& window) override;
  void userMetadataDidChange(MetadataWindowController& window) override;
  void customMetadataKeysetDidChange(MetadataWindowController& window) override;
  // While recording, the current movies' headers are rewritten with the values.
  void writeMetadataToMovie(MetadataWindowController& window) override;
  bool writeMetadataToMovie();
  // An XML property list of key and value strings: its values set (others kept); false, with a
  // log line, when it cannot be read or is not such a list.
  bool importXMLMetadataFileAtPath(const std::string& path);
  // The values as an XML property list, written in one step; false when the write failed.
  bool exportXMLMetadataFileAtPath(const std::string& path);
  // The values, stored in the settings and saved.
  void storeUserMetadata();
  automation::RemoteDocument* metadataDocument() override { return &metadataDocument_; }
  // Stops a recording (through the stop road, waiting for its files) or the preview.
  void stopRecordingOrPreview();
  void restartPreviewIfIdle() { restartPreview(); }

  // ---- parts ----
  capture::SeqGrab* grabber() const { return grabber_.get(); }
  const capture::RecordingSettings& recordingSettings() const { return settings_; }
  automation::TCPServer* tcpServer() const { return tcpServer_.get(); }
  automation::RemoteCommandQueue* commandQueue() const { return commandQueue_.get(); }
  platform::UserDefaults& defaults() const { return *defaults_; }
  const std::string& temporaryDirectory() const { return temporaryDirectory_; }
  const std::string& uuidString() const { return uuidString_; }
  RecorderHooks& hooks() { return hooks_; }
  void setQuickTimeTitle(std::optional<std::string> title) override { quickTimeTitle_ = std::move(title); }
  std::optional<std::string> quickTimeTitle() const override { return quickTimeTitle_; }
  double currentTimeCodeSeconds() const override { return grabber_ ? grabber_->currentTimeCode() : 0.0; }
  bool captureSucceeded() const override { return grabber_ && grabber_->captureSucceeded(); }
  // The Bonjour name the server publishes (or would publish).
  std::string serverName() const;
  // The host name the default Bonjour name is made from: Avahi's, else the system's.
  std::string hostName() const;
  // The view the engine's video channel shows its preview in (always counted as shown).
  PreviewTarget& previewTarget() { return previewTarget_; }

 private:
  bool alertsOn() const;
  int alert(const std::string& title, const std::string& message, bool always = false);
  void changed();
  void restartPreview();
  void runStartScript();
  void removeReservedFiles();
  void removeLastReservedFile();
  // Asks the engine for a still named `name` (automatic when empty) in the still folder: 0, or
  // the refusal. `chosen` gets the path (without extension) asked for.
  int requestStill(const std::string& name, capture::SGVideo::StillDone done, std::string* chosen);
  bool startEngineRecording(const capture::DestinationList& destinations);
  void refuseRecording(const std::string& title, const std::string& message, bool always = false);
  void makeTemporaryDirectory();
  void startRemoteControlServer();
  void ensureChannels();
  void givePreviewViewToEngine();
  // A new channel of the engine, set up and previewed; the alert text when none can be made.
  template <typename Channel>
  bool addChannel(const char* failure, const std::function<void(Channel&)>& setUp);
  std::string movieExtension(const capture::RecordingDestination& destination) const;
  void enterRecordingLook(bool fromBatch);

  LumaphoreControllerOptions options_;
  RecorderHooks hooks_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  capture::RecordingSettings settings_;
  PreviewTarget previewTarget_;  // outlives the engine, which points at it
  std::unique_ptr<capture::SeqGrab> grabber_;
  std::vector<std::shared_ptr<capture::SGChan>> channels_;
  std::unique_ptr<automation::RemoteCommandInterpreter> interpreter_;
  std::unique_ptr<automation::RemoteCommandQueue> commandQueue_;
  std::unique_ptr<automation::TCPServer> tcpServer_;
  std::unique_ptr<ProjectNameService> projectNameService_;
  std::unique_ptr<platform::Timer> updateTimer_;
  std::unique_ptr<platform::Timer> updateRemainingSpaceTimer_;
  std::unique_ptr<FreeSpaceProbe> freeSpaceProbe_;
  std::unique_ptr<MetadataController> metadata_;
  MetadataRemoteDocument metadataDocument_{*this};
  std::string temporaryDirectory_;
  std::string uuidString_;
  std::optional<std::string> currentFCPProjectName_;
  std::optional<std::string> quickTimeTitle_;
  // Files reserved for the take being started: each made in its checked folder, removed only
  // when it is still that file.
  struct ReservedFile {
    std::shared_ptr<capture::CheckedFolder> folder;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::vector<ReservedFile> reservedFiles_;
  MainWindowState window_;
  TimeCodeFormatter elapsedFormatter_;
  TimeCodeFormatter durationFormatter_;
  std::function<void()> windowObserver_;
  std::function<void(const std::string&)> droppedObserver_;
  DeckOperations deck_{*this};
  BatchListRemoteDocument batchListDocument_;
  std::unique_ptr<tape::BatchCaptureList> batchCaptureList_;
  bool launched_ = false;
  bool quitting_ = false;
  // A take started since the last stop road: the stop action runs only after one.
  bool takeRan_ = false;
  float previewFrameRate_ = 0.0f;
  std::int32_t previewQuality_ = 0;
};

// The process-wide main controller, set by its constructor and cleared by its destructor.
extern LumaphoreController* gMainController;

}  // namespace app
