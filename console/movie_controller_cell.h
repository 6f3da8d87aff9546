#pragma once
// One grid cell: the model its view shows. It reads what its RecorderClient routes to it (status,
// time code, levels, counters, preview, the settings chains and the schedule), turns the user's
// actions into commands for the client, and keeps what it shows in its CellDisplayState for the
// view, which is told through the CellDisplay interface.
#include "console/cell_display_state.h"
#include "console/cell_settings.h"
#include "console/destinations_table.h"
#include "console/recorder_client.h"
#include "console/recording_event.h"
#include "console/server_info.h"
#include "platform/foundation/plist.h"

#include <QImage>
#include <QObject>

#include <array>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

class MovieControllerCell;

// What the cell's view and the window provide (empty defaults for headless use).
class CellDisplay {
 public:
  virtual ~CellDisplay() = default;
  // Any display field changed.
  virtual void cellDisplayChanged() {}
  virtual void setCellContentEnable(bool) {}
  // The device list arrived (rebuild the device pop-up).
  virtual void rebuildInputPopUp() {}
  // The settings chain ended: show the settings sheet (newer or old form).
  virtual void displaySettingsDialog(bool /*oldSheet*/) {}
  // A scheduled recording was accepted ("OK" to SETSCHEDULEDRECORDING).
  virtual void scheduledRecordingAccepted() {}
  // The recorder accepted the folder path last sent for validation.
  virtual void capturePathValidated() {}
  // The recorder refused it (the alert says so).
  virtual void capturePathRefused() {}
  // The recorder's deck status or capture flag changed (the deck controls follow it).
  virtual void vtrStatusChanged() {}
};

// What the window offers every cell.
class CellHost {
 public:
  virtual ~CellHost() = default;
  virtual bool silentMode() const;  // the default "SilentMode"
  virtual void displayPreferencesSelectingServer(const std::string& /*serverName*/) {}
  virtual void addGangMember(class MovieControllerCell*) {}
  virtual void removeGangMember(class MovieControllerCell*) {}
  virtual std::string gangRecordingName() const { return "Untitled Recording"; }
  // Whether the console's preferences window can be opened (the login alerts offer "Change...").
  virtual bool canDisplayPreferences() const { return false; }
  // Commands of the user that the cell could not deliver (each "WORD" or "WORD (sent, no answer)"),
  // and why. Nothing the user asked for is dropped without a report.
  virtual void commandsNotDelivered(MovieControllerCell* /*cell*/, const std::vector<std::string>& /*commands*/,
                                    const std::string& /*reason*/) {}
};

class MovieControllerCell : public QObject, private RecorderClient_Delegate {
 public:
  // A setting whose answer is read: "OK", or a refusal shown to the user.
  static constexpr AwaitedReplyCode kCheckedSettingCode = RecorderClient::kCheckedSettingCode;

  MovieControllerCell(int xIndex, int yIndex, QObject* parent = nullptr);
  ~MovieControllerCell() override;

  void setDisplay(CellDisplay* display) { display_ = display; }
  CellDisplay* display() const { return display_; }
  void setHost(CellHost* host) { host_ = host; }
  // The cell's client of its recorder.
  RecorderClient& client() { return client_; }
  const RecorderClient& client() const { return client_; }

  MovieControllerCellSettings& settings() { return settings_; }
  const MovieControllerCellSettings& settings() const { return settings_; }
  int xIndex() const { return settings_.xIndex(); }
  int yIndex() const { return settings_.yIndex(); }
  // The device index sent with every device command (1-based).
  int deviceNumber() const { return settings_.inputIndex() + 1; }

  // The connection as the view shows it (the client keeps it).
  void updateConnection(const std::shared_ptr<ServerInfo>& chosen) { client_.updateConnection(chosen); }
  void disconnectFromServer() { client_.disconnectFromServer(); }
  const std::shared_ptr<ServerInfo>& serverInfo() const { return client_.serverInfo(); }
  AwaitedReplyCode status() const { return client_.status(); }
  bool isConnected() const { return client_.isConnected(); }
  bool notAnswering() const { return client_.notAnswering(); }
  bool waitingForUser() const { return client_.waitingForUser(); }

  // User actions, all queued.
  void recordButtonPushed();
  void pauseButtonPushed();
  // Asks unless silent mode is on, then stops.
  void stopButtonPushed();
  void stopButtonPushedWithoutWarning();
  void cameraButtonPushed();
  void setAutoRecNameSwitch(bool on);
  void sendNewRecordingName(const std::string& name);
  void settingsButtonPushed();
  void getLastRecordingSettings();
  void validateCapturePath(const std::string& path);
  const std::string& lastPathSendToValidate() const { return lastPathSendToValidate_; }
  void setGangMember(bool member);

  // The recording-name field: every change is cleaned and sent; the end of editing sends it once
  // more. Returns the cleaned text the field shows.
  std::string recordingNameFieldChanged(const std::string& text);
  void recordingNameEditingEnded(const std::string& text);
  // Why the recorder refused the name last sent ("" when it took it).
  const std::string& recordingNameRefusal() const { return shown_.recordingNameRefusal; }

  using SettingsDone = RecorderClient::SettingsDone;

  // Deck controls.
  // Segments 0-4: eject, rewind, stop, play, fast forward.
  void vtrSegmentedControlAction(int segment);
  // Segments 0 mark in, 1 mark out, 2 start or stop a deck capture.
  void vtrMarkInMarkOutSegmentedControlAction(int segment);
  void vtrStandByOffButtonPushed();
  void vtrInPointTextFieldAction(const std::string& text);
  void vtrOutPointTextFieldAction(const std::string& text);
  // "Stop" while a deck capture is under way, else "Start".
  std::string vtrStartStopCaptureLabelString() const;
  // Whether the deck can take commands (not "not connected", "no tape", "not in remote" or unknown).
  bool vtrControlsEnabled() const;
  int serialVTRStatus() const { return serverInfo() ? serverInfo()->serialVTRStatus() : kDeckStatusUnknown; }
  // The shuttle speed of a slider position: jog (-1 to 1) in the middle half, shuttle (1 to 32 in
  // either direction) outside it.
  static double shuttleSpeedForSliderValue(double value, double maximum);
  // The slider moved: the speed is sent when its tenths changed.
  void jogShuttleSliderAction(double value, double maximum);
  // The slider was released at value; true when it returns to zero (and the zero speed was sent).
  bool userStoppedDraggingSlider(double value, double minimum, double maximum);
  double vtrSpeed() const { return vtrSpeed_; }
  double lastSentVTRSpeed() const { return lastSentVRTSpeed_; }

  // The drag of the preview: the recorder's recording settings as an XML property list, or none
  // when the recorder has given none.
  std::optional<std::string> fillPasteboardForDraggingImageView() const;
  static constexpr const char* kRecordingSettingsPasteboardType = "lumaphoreRecordingSettings";

  // OK of the settings sheet (version 200 and later): the destination checks, then SETDURATION and
  // SETDESTINATIONS, whose answers done gets. Returns the failed check (nothing is sent then).
  std::optional<console::DestinationProblem> okSettingsDialogButtonPushedV2(const console::DestinationsTable& table,
                                                                           double duration, SettingsDone done);
  // OK of the old sheet: at least one movie kind, then the settings are stored and the six old set
  // commands sent. Returns the failed check's text.
  struct OldSheetFields {
    std::string recordingName, rawFolder, selfContainedFolder, referenceFolder;
    double duration = 3600;
    bool createReference = false, createSelfContained = false;
  };
  std::optional<std::string> okSettingsDialogButtonPushed(const OldSheetFields& fields, SettingsDone done);
  // Sends an event of an editor (SETSCHEDULEDRECORDING); done gets the recorder's answer.
  void sendScheduledRecording(const console::CRecordingEvent& event, SettingsDone done);
  // Schedule edits: REMOVESCHEDULEDRECORDING (the event leaves the list at once).
  void removeScheduledRecording(const std::string& uuid);

  // Display state.
  int lmState() const { return _lmState; }
  const std::string& timeCodeText() const { return shown_.timeCode; }
  const std::string& elapsedText() const { return shown_.elapsed; }
  double level(int channel) const { return shown_.levels.at(channel); }
  const std::string& droppedFramesText() const { return shown_.droppedFrames; }
  bool droppedFramesHidden() const { return shown_.droppedFramesHidden; }
  const std::string& remainingDiskText() const { return shown_.remainingDisk; }
  const std::string& recordingNameText() const { return shown_.recordingName; }
  bool autoRecName() const { return shown_.autoRecName; }
  const QImage& previewImage() const { return shown_.previewImage; }
  std::uint64_t previewFrameCount() const { return shown_.previewFrames; }
  bool contentEnabled() const { return shown_.contentEnabled; }
  bool settingsButtonEnabled() const { return shown_.settingsButtonEnabled; }
  bool oldScheduleControlsEnabled() const { return shown_.oldScheduleEnabled; }
  const std::vector<std::string>& inputNames() const { return client_.inputNames(); }
  const std::vector<platform::PlistDictionary>& scheduledRecordings() const { return scheduledRecordings_; }
  bool createReferenceMovie() const { return shown_.createRefMovie; }
  bool createSelfContainedMovie() const { return shown_.createSelfMovie; }
  void setRecordingNameEditing(bool editing) { _recNameEditing = editing; }
  bool recordingNameEditing() const { return _recNameEditing; }
  // Time-code readings taken (TIMECODE and STATUSDICT replies).
  std::uint64_t timeCodeReadings() const { return timeCodeReadings_; }

 private:
  // RecorderClient_Delegate
  int clientDeviceNumber() const override { return deviceNumber(); }
  int clientRecorderState() const override { return _lmState; }
  void clientAttached(const std::shared_ptr<ServerInfo>& server) override;
  void clientDetached(const std::shared_ptr<ServerInfo>& server) override;
  void clientContentEnabled(bool on) override { setContentEnabled(on); }
  void clientPollingStopped() override { clearCounters(); }
  void clientPollingStarted() override { _lmState = 3; }
  void clientChanged() override { changed(); }
  void clientDevicesListed(int count) override;
  void clientVersionKnown(int version) override;
  void clientLoginRefused(const std::string& message) override;
  void clientReply(AwaitedReplyCode code, const std::string& command, const console::FramedReply& reply) override;
  void clientCommandsNotDelivered(const std::vector<std::string>& commands, const std::string& reason) override {
    if (host_) host_->commandsNotDelivered(this, commands, reason);
  }

  void setRecordingState(const std::string& text);
  void setRecordingName(const std::string& text);
  void observeDeckStatus(const std::shared_ptr<ServerInfo>& server);
  void updateStatusWithDictionary(const platform::PlistDictionary& dict);
  void clearCounters();
  void setContentEnabled(bool on);
  void changed();
  // Runs fn after the reply handling has returned (alerts never run inside a read).
  void postAlert(std::function<void()> fn);
  std::string dev(const char* word) const;
  int version() const { return client_.version(); }

  MovieControllerCellSettings settings_;
  CellDisplay* display_ = nullptr;
  CellHost* host_ = nullptr;
  RecorderClient client_{*this};

  double vtrSpeed_ = 1.0;
  double lastSentVRTSpeed_ = 0.0;
  double mPreviousJogShuttleValue = 0.0;
  std::uint64_t deckObserver_ = 0;
  std::weak_ptr<ServerInfo> observedServer_;
  int _lmState = 3;
  bool _recNameEditing = false;
  std::string lastPathSendToValidate_;

  CellDisplayState shown_;
  std::vector<platform::PlistDictionary> scheduledRecordings_;
  std::uint64_t timeCodeReadings_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
