#pragma once
// A grid cell's client of the recorder's remote-control protocol: the connection with its login and
// version negotiation, the device enumeration, the queue of user commands, the poll cycle, the
// reply time-out and the routing of every whole reply to its cell. The client never has more than
// one command outstanding; each command carries the code of the reply it awaits, which decides how
// the bytes that come back are framed (its ReplyFramer) and where the reply goes. What the replies
// mean for the display is the cell's: the client hands it every reply that is not part of the login.
#include "console/cell_connection.h"
#include "console/reply_framer.h"
#include "console/server_info.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The reply a client awaits: 0 disconnected, 1 idle, 3-41 the command last written.
using AwaitedReplyCode = int;

// How a setting sent to the recorder ended.
struct SettingOutcome {
  enum Result { Accepted, Refused, NotAnswered };
  Result result = Accepted;
  std::string command;  // the command refused or not answered (empty when all were accepted)
  std::string reply;    // the recorder's answer
  std::string meaning;  // what the answer means, for the user
};

// What the client asks of its cell and tells it (the cell implements it).
class RecorderClient_Delegate {
 public:
  virtual ~RecorderClient_Delegate() = default;
  // The device number sent with every device command (1-based).
  virtual int clientDeviceNumber() const = 0;
  // The recorder's state as last seen: 0 idle, 1 pause, 2 recording, 3 unknown.
  virtual int clientRecorderState() const { return 3; }
  // The client took the endpoint, or left it.
  virtual void clientAttached(const std::shared_ptr<ServerInfo>& /*server*/) {}
  virtual void clientDetached(const std::shared_ptr<ServerInfo>& /*server*/) {}
  // The connection is up (true) or was left (false).
  virtual void clientContentEnabled(bool /*on*/) {}
  // Polling stopped: what it showed is no longer known.
  virtual void clientPollingStopped() {}
  // Polling starts: the recorder's state is not known yet.
  virtual void clientPollingStarted() {}
  // Anything the display shows of the client changed.
  virtual void clientChanged() {}
  // The device list arrived (count devices), before polling starts.
  virtual void clientDevicesListed(int /*count*/) {}
  // The recorder reported its protocol version.
  virtual void clientVersionKnown(int /*version*/) {}
  // The recorder refused the login with this known answer's message.
  virtual void clientLoginRefused(const std::string& /*message*/) {}
  // A whole reply of the right kind to command (written with code), outside the login.
  virtual void clientReply(AwaitedReplyCode /*code*/, const std::string& /*command*/,
                           const console::FramedReply& /*reply*/) {}
  // Commands of the user that could not be delivered (each "WORD" or "WORD (sent, no answer)"),
  // and why.
  virtual void clientCommandsNotDelivered(const std::vector<std::string>& /*commands*/, const std::string& /*reason*/) {}
};

class RecorderClient {
 public:
  static console::ReplyKind replyKindForCode(AwaitedReplyCode code);

  // Reply time-out, seconds.
  static constexpr double kReplyTimeout = 5.0;
  // Between two attempts to reach a typed-in recorder whose connection ended, seconds.
  static constexpr double kReconnectInterval = 1.0;
  // A setting whose answer is read: "OK", or a refusal shown to the user.
  static constexpr AwaitedReplyCode kCheckedSettingCode = 26;

  // The reply time-out and the pause between attempts to reach a recorder are measured on clock.
  explicit RecorderClient(RecorderClient_Delegate& delegate,
                          std::shared_ptr<platform::Clock> clock = platform::systemClock());
  ~RecorderClient();
  RecorderClient(const RecorderClient&) = delete;
  RecorderClient& operator=(const RecorderClient&) = delete;

  // Measures on another clock (null: the system's) from now on: the last write counts as made now.
  void setClock(std::shared_ptr<platform::Clock> clock);
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

  // Connects to the chosen endpoint (null: "None"), or keeps the connection when it is already to
  // that endpoint.
  void updateConnection(const std::shared_ptr<ServerInfo>& chosen);
  void disconnectFromServer();
  const std::shared_ptr<ServerInfo>& serverInfo() const { return _currentServer; }
  int version() const { return _currentServer ? _currentServer->serverVersion() : 0; }

  AwaitedReplyCode status() const { return _status; }
  bool isConnected() const { return _status != 0; }
  // A connection to the recorder is being made and is not up yet.
  bool isConnecting() const { return connection_.isOpen() && _status == 0; }
  // Connections started to a recorder so far (every attempt to reach one counts).
  std::uint64_t connectionAttempts() const { return connectionAttempts_; }
  // A reply was overdue, or the connection to a typed-in recorder ended: the client connects again
  // and refuses (and reports) user commands until the recorder answers.
  bool notAnswering() const { return notAnswering_; }
  // A STOP the user gave while the recorder was not answering: it goes out once the recorder
  // answers again and reports a take under way, unless the user gives another command first
  // (which gives the stop up). Empty when none waits.
  const std::string& stopWhenAnswering() const { return stopWhenAnswering_; }
  // The recorder refused the stored login: the client waits for other credentials or a new choice.
  bool waitingForUser() const { return waitingForUser_; }
  int updateStage() const { return _updateStage; }
  bool isPolling() const { return polling_; }
  std::size_t queuedCommandCount() const { return _commandsToSend.size(); }
  const std::vector<std::string>& inputNames() const { return _inputNames; }
  int inputCount() const { return _inputCount; }
  // Replies dropped because they were not of the kind asked for.
  std::uint64_t mismatchedReplies() const { return mismatched_; }

  // Queues (directly false) or writes at once (directly true) a command line.
  void sendCommand(const std::string& command, AwaitedReplyCode code, bool directly);
  // The reply handling of the cell ended the command it answered: the client is idle.
  void becomeIdle() { _status = 1; }

  // Sends settings whose answers are awaited, in order; done runs once: when every one was
  // answered "OK", at the first refusal (the rest is not sent), or when an answer did not come
  // within the reply time-out (or the connection ended).
  using SettingsDone = std::function<void(const SettingOutcome&)>;
  void sendSettings(const std::vector<std::pair<std::string, AwaitedReplyCode>>& commands, SettingsDone done);
  // What a recorder's answer to a setting means, for the user.
  static std::string replyMeaning(const std::string& command, const std::string& reply);

  // One poll tick (the poll timer calls it).
  void updateTimer();
  // Bytes arrived (the socket calls it).
  void readResponse();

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

  // Codes of the commands the user queues (RECORDINGSETTINGS, asked by the client itself, is not one).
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
  // Returns true when the client keeps waiting with its code unchanged.
  bool handleReply(AwaitedReplyCode code, const console::FramedReply& reply);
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
  // The client leaves the recorder: a waiting STOP is reported with reason.
  void dropStopWhenAnswering(const std::string& reason);
  void settingAnswered(const std::string& command, const std::string& reply);
  void settingsGroupEnded(std::uint64_t group, const SettingOutcome& outcome);
  // The awaited answers of these commands will not come.
  void settingsNotAnswered(const std::vector<QueuedCommand>& commands, const std::string& reason);
  // Runs fn from the event loop, unless the client is gone by then.
  void post(std::function<void()> fn);
  std::string dev(const char* word) const;
  double now() const;

  RecorderClient_Delegate& delegate_;
  std::shared_ptr<platform::Clock> clock_;

  CellConnection connection_;
  console::ReplyFramer framer_;
  std::shared_ptr<ServerInfo> _currentServer;
  AwaitedReplyCode _status = 0;
  std::deque<QueuedCommand> _commandsToSend;
  double _lastSentCommandDate = 0.0;
  std::string lastCommand_;  // the line last written, for reports
  std::uint64_t lastGroup_ = 0;  // the settings group of the line last written
  std::map<std::uint64_t, SettingsGroup> settingsGroups_;
  std::uint64_t nextGroup_ = 1;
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
  std::uint64_t mismatched_ = 0;
  std::uint64_t writeSerial_ = 0;
  std::uint64_t connectionAttempts_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
