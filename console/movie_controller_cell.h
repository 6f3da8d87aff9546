#pragma once
// One grid cell's client of the recorder's remote-control protocol: the login and version
// negotiation, the device enumeration, the queue of user commands, the poll cycle and the reading
// of every reply, over its CellConnection. The cell never has more than one command outstanding;
// each command carries the code of the reply it awaits, which decides how the bytes that come back
// are completed and read. What the replies show (status, time code, levels, counters, preview) is
// kept in its CellDisplayState for the cell's view, which is told through the CellDisplay interface.
#include "console/cell_connection.h"
#include "console/cell_display_state.h"
#include "console/cell_settings.h"
#include "console/destinations_table.h"
#include "console/recording_event.h"
#include "console/server_info.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"

#include <QByteArray>
#include <QImage>
#include <QObject>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

class MovieControllerCell;

// The reply a cell awaits: 0 disconnected, 1 idle, 3-41 the command last written.
using AwaitedReplyCode = int;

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

// How a setting sent to the recorder ended.
struct SettingOutcome {
  enum Result { Accepted, Refused, NotAnswered };
  Result result = Accepted;
  std::string command;  // the command refused or not answered (empty when all were accepted)
  std::string reply;    // the recorder's answer
  std::string meaning;  // what the answer means, for the user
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

class MovieControllerCell : public QObject {
 public:
  // Reply kinds the codes await.
  enum class ReplyKind { None, Text, Jpeg, PropertyList };
  static ReplyKind replyKindForCode(AwaitedReplyCode code);

  // Receive-buffer bounds by reply kind.
  static constexpr std::size_t kMaxJpegReply = 8u << 20;
  static constexpr std::size_t kMaxPlistReply = 1u << 20;
  static constexpr std::size_t kMaxTextReply = 64u << 10;
  // Reply time-out, seconds.
  static constexpr double kReplyTimeout = 5.0;
  // Between two attempts to reach a typed-in recorder whose connection ended, seconds.
  static constexpr double kReconnectInterval = 1.0;
  // A setting whose answer is read: "OK", or a refusal shown to the user.
  static constexpr AwaitedReplyCode kCheckedSettingCode = 26;

  MovieControllerCell(int xIndex, int yIndex, QObject* parent = nullptr);
  ~MovieControllerCell() override;

  void setDisplay(CellDisplay* display) { display_ = display; }
  CellDisplay* display() const { return display_; }
  void setHost(CellHost* host) { host_ = host; }
  // The clock the time-out reads, in seconds (tests install a virtual one).
  void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

  MovieControllerCellSettings& settings() { return settings_; }
  const MovieControllerCellSettings& settings() const { return settings_; }
  int xIndex() const { return settings_.xIndex(); }
  int yIndex() const { return settings_.yIndex(); }
  // The device index sent with every device command (1-based).
  int deviceNumber() const { return settings_.inputIndex() + 1; }

  // Connects to the chosen endpoint (null: "None"), or keeps the connection when it is already to
  // that endpoint.
  void updateConnection(const std::shared_ptr<ServerInfo>& chosen);
  void disconnectFromServer();
  const std::shared_ptr<ServerInfo>& serverInfo() const { return _currentServer; }

  AwaitedReplyCode status() const { return _status; }
  bool isConnected() const { return _status != 0; }
  // A reply was overdue, or the connection to a typed-in recorder ended: the cell connects again
  // and refuses (and reports) user commands until the recorder answers.
  bool notAnswering() const { return notAnswering_; }
  // A STOP the user gave while the recorder was not answering: it goes out once the recorder
  // answers again and reports a take under way, unless the user gives the cell another command
  // first (which gives the stop up). Empty when none waits.
  const std::string& stopWhenAnswering() const { return stopWhenAnswering_; }
  // The recorder refused the stored login: the cell waits for other credentials or a new choice.
  bool waitingForUser() const { return waitingForUser_; }
  int updateStage() const { return _updateStage; }
  bool isPolling() const { return polling_; }
  std::size_t queuedCommandCount() const { return _commandsToSend.size(); }

  // Queues (directly false) or writes at once (directly true) a command line.
  void sendCommand(const std::string& command, AwaitedReplyCode code, bool directly);

  // One poll tick (the poll timer calls it).
  void updateTimer();
  // Bytes arrived (the socket calls it).
  void readResponse();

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

  // Sends settings whose answers are awaited, in order; done runs once: when every one was
  // answered "OK", at the first refusal (the rest is not sent), or when an answer did not come
  // within the reply time-out (or the connection ended).
  using SettingsDone = std::function<void(const SettingOutcome&)>;
  void sendSettings(const std::vector<std::pair<std::string, AwaitedReplyCode>>& commands, SettingsDone done);
  // What a recorder's answer to a setting means, for the user.
  static std::string replyMeaning(const std::string& command, const std::string& reply);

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
  int serialVTRStatus() const { return _currentServer ? _currentServer->serialVTRStatus() : kDeckStatusUnknown; }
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
  const std::vector<std::string>& inputNames() const { return _inputNames; }
  int inputCount() const { return _inputCount; }
  const std::vector<platform::PlistDictionary>& scheduledRecordings() const { return scheduledRecordings_; }
  bool createReferenceMovie() const { return shown_.createRefMovie; }
  bool createSelfContainedMovie() const { return shown_.createSelfMovie; }
  void setRecordingNameEditing(bool editing) { _recNameEditing = editing; }
  bool recordingNameEditing() const { return _recNameEditing; }
  // Replies dropped because they were not of the kind asked for.
  std::uint64_t mismatchedReplies() const { return mismatched_; }
  // Time-code readings taken (TIMECODE and STATUSDICT replies).
  std::uint64_t timeCodeReadings() const { return timeCodeReadings_; }

 private:
  struct QueuedCommand {
    std::string command;
    AwaitedReplyCode code;
    std::uint64_t group = 0;  // the settings group whose answer is awaited (0: none)
  };
  struct SettingsGroup {
    std::size_t remaining = 0;
    SettingsDone done;
  };
  // What is still to be skipped (the rest of an oversized reply) before polling again.
  struct DrainItem {
    ReplyKind kind;     // the late reply's kind, or None for the answer line to "</plist>"
    bool started;       // its first bytes had already arrived
  };

  // Codes of the commands the user queues (RECORDINGSETTINGS, asked by the cell itself, is not one).
  static bool isUserCommandCode(AwaitedReplyCode code);
  void connectTo(const std::shared_ptr<ServerInfo>& server);
  void closeStreams();
  void connectionEnded();
  void onConnected();
  void writeLine(const std::string& command, AwaitedReplyCode code, std::uint64_t group = 0);
  // The command written last will get no answer: its settings group ends.
  void abandonOutstanding(const std::string& reason);
  void readAvailable();
  void processBuffer();
  bool drainStep();
  bool completeReply(ReplyKind kind, std::string& text, QByteArray& data, bool& isText, std::size_t& used);
  // Returns true when the cell keeps waiting with its code unchanged.
  bool handleReply(AwaitedReplyCode code, bool isText, const std::string& text, const QByteArray& data);
  void handleLoginReply(AwaitedReplyCode code, const std::string& text, bool& keepWaiting);
  void startUpdateTimer();
  void stopUpdateTimer();
  void timeOut();
  // Closes the connection and opens a new one to the same recorder: a late reply never reaches the
  // new stream, whatever framing the recorder reads with.
  void connectAgain();
  // Reports and empties the queue (replies to internal requests are not reported).
  void dropQueuedCommands(const std::string& reason, std::vector<std::string> alsoLost = {});
  void setNotAnswering(bool on);
  static bool isStopCommand(const std::string& command, AwaitedReplyCode code);
  // A user command the recorder cannot take now: a STOP waits for the recorder, any other command
  // gives a waiting STOP up. Returns the reason to report the command with.
  std::string holdWhileNotAnswering(const std::string& command, AwaitedReplyCode code);
  // The recorder answers again and its state is known: the waiting STOP goes out first when a take
  // is under way.
  void sendStopWhenAnswering();
  // The cell leaves the recorder: a waiting STOP is reported with reason.
  void dropStopWhenAnswering(const std::string& reason);
  void setRecordingState(const std::string& text);
  void setRecordingName(const std::string& text);
  void settingAnswered(const std::string& command, const std::string& reply);
  void settingsGroupEnded(std::uint64_t group, const SettingOutcome& outcome);
  // The awaited answers of these commands will not come.
  void settingsNotAnswered(const std::vector<QueuedCommand>& commands, const std::string& reason);
  void observeDeckStatus(const std::shared_ptr<ServerInfo>& server);
  void updateStatusWithDictionary(const platform::PlistDictionary& dict);
  void clearCounters();
  void setContentEnabled(bool on);
  void changed();
  // Runs fn after the reply handling has returned (alerts never run inside a read).
  void postAlert(std::function<void()> fn);
  std::string dev(const char* word) const;
  double now() const;
  int version() const { return _currentServer ? _currentServer->serverVersion() : 0; }

  MovieControllerCellSettings settings_;
  CellDisplay* display_ = nullptr;
  CellHost* host_ = nullptr;
  std::function<double()> clock_;

  CellConnection connection_;
  std::shared_ptr<ServerInfo> _currentServer;
  QByteArray _dataBuffer;
  AwaitedReplyCode _status = 0;
  std::deque<QueuedCommand> _commandsToSend;
  std::deque<DrainItem> drain_;
  bool skipping_ = false;  // the reply under way overflowed its bound: its rest is skipped
  double _lastSentCommandDate = 0.0;
  std::string lastCommand_;  // the line last written, for reports
  std::uint64_t lastGroup_ = 0;  // the settings group of the line last written
  std::map<std::uint64_t, SettingsGroup> settingsGroups_;
  std::uint64_t nextGroup_ = 1;
  double vtrSpeed_ = 1.0;
  double lastSentVRTSpeed_ = 0.0;
  double mPreviousJogShuttleValue = 0.0;
  std::uint64_t deckObserver_ = 0;
  std::weak_ptr<ServerInfo> observedServer_;
  bool notAnswering_ = false;
  std::string stopWhenAnswering_;
  std::string lastConnectionError_;
  bool waitingForUser_ = false;
  std::string refusedUser_, refusedPassword_;
  int _inputCount = 0;
  std::vector<std::string> _inputNames;
  int _inputNameRequestIndex = 0;
  std::unique_ptr<platform::Timer> _updateTimer;
  bool polling_ = false;
  int _updateStage = 0;
  int _lmState = 3;
  bool _recNameEditing = false;
  std::string lastPathSendToValidate_;

  CellDisplayState shown_;
  std::vector<platform::PlistDictionary> scheduledRecordings_;
  std::uint64_t mismatched_ = 0;
  std::uint64_t timeCodeReadings_ = 0;
  std::uint64_t writeSerial_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
