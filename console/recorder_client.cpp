#include "console/recorder_client.h"

#include "console/console_formatters.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/user_defaults.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

using console::FramedReply;
using console::ReplyKind;

namespace {

// Why a user command did not reach a recorder that is not answering.
constexpr const char* kNotAnswering = "the recorder is not answering";
constexpr const char* kStopWaits = "the recorder is not answering; the stop is sent when it answers again";
constexpr const char* kStopGivenUp = "the recorder is not answering; the stop that was waiting is given up";
// The client is skipping the rest of a reply larger than any the recorder sends.
constexpr AwaitedReplyCode kDraining = 2;

// The poll cycle: the request of each stage, the code of its reply and the stage after it.
struct PollStep {
  int stage;
  const char* word;
  AwaitedReplyCode code;
  int next;
};
constexpr int kFrameStage = 2;  // its next stage depends on the recorder's version
constexpr PollStep kPollCycle[] = {
    {0, "STATUS", 3, 10},         {10, "RECNAME", 14, 12},      {12, "AUTO", 30, 1},
    {1, "TIMECODE", 4, 3},        {3, "ELAPSED", 7, 4},         {4, "AUDIO1", 8, 5},
    {5, "AUDIO2", 9, 6},          {6, "AUDIO3", 10, 7},         {7, "AUDIO4", 11, 13},
    {13, "DROPPEDFRAMES", 31, 14}, {14, "REMAIN", 32, 16},      {16, "VTRINPOINT", 40, 17},
    {17, "VTROUTPOINT", 41, kFrameStage}, {kFrameStage, "FRAME", 5, 0}, {11, "TIMECODE", 4, 0},
    {15, "STATUSDICT", 37, 15},  // the STATUSDICT reply moves the stage on
};

// The command's first word.
std::string commandWord(const std::string& command) { return command.substr(0, command.find(' ')); }

}  // namespace

ReplyKind RecorderClient::replyKindForCode(AwaitedReplyCode code) {
  if (code == 5) return ReplyKind::Jpeg;
  if (code == 21 || code == 36 || code == 37 || code == 38) return ReplyKind::PropertyList;
  if (code >= 3 && code <= 41) return ReplyKind::Text;
  return ReplyKind::None;
}

RecorderClient::RecorderClient(RecorderClient_Delegate& delegate, std::shared_ptr<platform::Clock> clock)
    : delegate_(delegate), clock_(clock ? std::move(clock) : platform::systemClock()) {
  connection_.onConnected = [this] { onConnected(); };
  connection_.onReadyRead = [this] { readResponse(); };
  connection_.onEnded = [this](const std::string& error) {
    // Each new reason once: a recorder that stays away is asked again every second.
    if (!error.empty() && _currentServer && (!notAnswering_ || error != lastConnectionError_))
      platform::writeToSystemLog(fmt::format("Error with server \"{}\" : {}",
                                             platform::escapeControlCharacters(_currentServer->serverName()),
                                             platform::escapeControlCharacters(error)));
    lastConnectionError_ = error;
    connectionEnded();
  };
}

RecorderClient::~RecorderClient() {
  *alive_ = false;
  _updateTimer.reset();
  connection_.close();
}

void RecorderClient::setClock(std::shared_ptr<platform::Clock> clock) {
  clock_ = clock ? std::move(clock) : platform::systemClock();
  // A time read on the old clock means nothing on the new one.
  _lastSentCommandDate = now();
}

double RecorderClient::now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

std::string RecorderClient::dev(const char* word) const {
  return fmt::format("{} {}", word, delegate_.clientDeviceNumber());
}

void RecorderClient::post(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  platform::performOnMainThread([alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

// Codes of the commands the user queues (RECORDINGSETTINGS, asked by the client itself, is not one).
bool RecorderClient::isUserCommandCode(AwaitedReplyCode code) {
  return code == 6 || code == 22 || code == 23 || code == 25 || code == 35 || code == kCheckedSettingCode;
}

// ---- Connection ----------------------------------------------------------------------------

void RecorderClient::updateConnection(const std::shared_ptr<ServerInfo>& chosen) {
  if (chosen != _currentServer) {
    delegate_.clientContentEnabled(false);
    // Commands meant for one recorder never go to another.
    dropQueuedCommands("another recorder was chosen");
  }
  // A refused login is tried again only with other credentials, also after the recorder closed
  // that connection.
  if (chosen && chosen == _currentServer && (connection_.isOpen() || waitingForUser_)) {
    const bool newCredentials =
        waitingForUser_ && (chosen->user() != refusedUser_ || chosen->password() != refusedPassword_);
    if (!newCredentials) return;
  }
  disconnectFromServer();
  if (!chosen) return;
  if (chosen->connectionHost().empty() || chosen->connectionPort() <= 0) return;  // nothing to connect to
  connectTo(chosen);
}

void RecorderClient::disconnectFromServer() {
  abandonOutstanding("the recorder was disconnected");
  dropStopWhenAnswering("the recorder was disconnected before it answered again");
  delegate_.clientDetached(_currentServer);
  stopUpdateTimer();
  closeStreams();
  _currentServer.reset();
  _status = 0;
  waitingForUser_ = false;
  notAnswering_ = false;  // another choice: nothing is waited for any more
}

void RecorderClient::connectAgain() {
  auto server = _currentServer;
  closeStreams();
  _status = 0;
  polling_ = false;
  waitingForUser_ = false;
  if (server) connectTo(server);
}

void RecorderClient::dropQueuedCommands(const std::string& reason, std::vector<std::string> alsoLost) {
  for (const QueuedCommand& c : _commandsToSend)
    if (c.code != 38) alsoLost.push_back(c.command);
  std::vector<QueuedCommand> dropped(_commandsToSend.begin(), _commandsToSend.end());
  _commandsToSend.clear();
  settingsNotAnswered(dropped, reason);
  if (!alsoLost.empty()) delegate_.clientCommandsNotDelivered(alsoLost, reason);
}

void RecorderClient::setNotAnswering(bool on) {
  if (on == notAnswering_) return;
  notAnswering_ = on;
  if (_currentServer) {
    const std::string name = platform::escapeControlCharacters(_currentServer->serverName());
    platform::writeToLog(on ? fmt::format("Server \"{}\" is not answering; connecting again", name)
                            : fmt::format("Server \"{}\" answers again", name),
                         on);
  }
  delegate_.clientChanged();
}

bool RecorderClient::isStopCommand(const std::string& command, AwaitedReplyCode code) {
  return code == 6 && command.rfind("STOP ", 0) == 0;
}

std::string RecorderClient::holdWhileNotAnswering(const std::string& command, AwaitedReplyCode code) {
  const std::string name = _currentServer ? platform::escapeControlCharacters(_currentServer->serverName()) : std::string();
  if (isStopCommand(command, code)) {
    // The user asked for the take to end: a stall of some seconds does not undo that.
    if (stopWhenAnswering_.empty())
      platform::writeToLog(fmt::format("The stop for \"{}\" waits until it answers again", name), true);
    stopWhenAnswering_ = command;
    return kStopWaits;
  }
  if (stopWhenAnswering_.empty()) return kNotAnswering;
  stopWhenAnswering_.clear();
  platform::writeToLog(fmt::format("The stop waiting for \"{}\" is given up: {} was asked since", name,
                                   platform::escapeControlCharacters(command)),
                       true);
  return kStopGivenUp;
}

void RecorderClient::sendStopWhenAnswering() {
  const std::string command = std::move(stopWhenAnswering_);
  stopWhenAnswering_.clear();
  const std::string name = _currentServer ? platform::escapeControlCharacters(_currentServer->serverName()) : std::string();
  const int state = delegate_.clientRecorderState();
  if (state != 1 && state != 2) {
    platform::writeToLog(fmt::format("\"{}\" answers again and records nothing: the stop that waited is not sent", name));
    return;
  }
  platform::writeToLog(fmt::format("\"{}\" answers again: the stop that waited is sent", name));
  _commandsToSend.push_front({command, 6});
}

void RecorderClient::dropStopWhenAnswering(const std::string& reason) {
  if (stopWhenAnswering_.empty()) return;
  const std::string command = std::move(stopWhenAnswering_);
  stopWhenAnswering_.clear();
  delegate_.clientCommandsNotDelivered({command}, reason);
}

void RecorderClient::connectTo(const std::shared_ptr<ServerInfo>& server) {
  _currentServer = server;
  delegate_.clientAttached(server);
  _updateStage = 0;
  framer_.reset();
  // The time-out also covers connecting and logging in.
  _lastSentCommandDate = now();
  if (!_updateTimer) startUpdateTimer();
  ++connectionAttempts_;
  connection_.open(server->connectionHost(), server->connectionPort());
}

void RecorderClient::closeStreams() {
  connection_.close();
  framer_.reset();
}

void RecorderClient::connectionEnded() {
  if (!connection_.isOpen() && _status == 0) return;
  abandonOutstanding("the connection closed");
  dropQueuedCommands(waitingForUser_ ? "the login was refused" : "the connection closed");
  if (_currentServer && _currentServer->isServerAddedByUser() && !waitingForUser_) {
    // A typed-in recorder has no Bonjour announcement to bring the cell back when it listens
    // again (a restart, a power cut): the client stays with it and connects again, as after a
    // stall, until it answers.
    closeStreams();
    _status = 0;
    polling_ = false;
    delegate_.clientPollingStopped();
    setNotAnswering(true);
    _lastSentCommandDate = now();  // the next attempt comes one interval later
    return;
  }
  dropStopWhenAnswering("the connection closed before the recorder answered again");
  notAnswering_ = false;  // disconnected, which the cell shows (a refused login stays refused)
  stopUpdateTimer();
  delegate_.clientContentEnabled(false);
  closeStreams();
  _status = 0;
  delegate_.clientChanged();
}

void RecorderClient::onConnected() {
  if (!_currentServer) return;
  writeLine("USER " + stripControlCharacters(_currentServer->user()), 19);
  delegate_.clientContentEnabled(true);
  delegate_.clientChanged();
}

// ---- Writing -------------------------------------------------------------------------------

void RecorderClient::sendCommand(const std::string& command, AwaitedReplyCode code, bool directly) {
  if (directly) {
    writeLine(command, code);
    return;
  }
  if ((notAnswering_ || waitingForUser_) && code != 38) {
    // It would wait in the queue for a recorder that does not take it.
    const std::string reason = notAnswering_ ? holdWhileNotAnswering(command, code) : "the login was refused";
    delegate_.clientCommandsNotDelivered({command}, reason);
    return;
  }
  // Answering again, its state not known yet: a newer command replaces the stop that waited.
  if (!stopWhenAnswering_.empty() && code != 38) {
    if (!isStopCommand(command, code)) holdWhileNotAnswering(command, code);
    stopWhenAnswering_.clear();
  }
  _commandsToSend.push_back({command, code});
}

void RecorderClient::writeLine(const std::string& command, AwaitedReplyCode code, std::uint64_t group) {
  // What arrived before this command belongs to no reply it could await.
  connection_.discardUnread();
  framer_.clear();
  if (code == 6 && _currentServer) {
    const std::string name = platform::escapeControlCharacters(_currentServer->serverName());
    if (command.find("RECORD") != std::string::npos)
      platform::writeToSystemLog(fmt::format("Record Command send to : {}", name));
    else if (command.find("PAUSE") != std::string::npos)
      platform::writeToSystemLog(fmt::format("Pause Command send to : {}", name));
    else if (command.rfind("STOP", 0) == 0)
      platform::writeToSystemLog(fmt::format("Stop Command send to : {}", name));
  }
  _status = code;
  lastCommand_ = command;
  lastGroup_ = group;
  ++writeSerial_;
  connection_.writeLine(command);
  _lastSentCommandDate = now();
}

// ---- Polling -------------------------------------------------------------------------------

void RecorderClient::startUpdateTimer() {
  auto defaults = platform::UserDefaults::standard();
  double interval = 0.03;
  if (!defaults->objectForKey("RefreshFrequency").isNull()) {
    const auto value = defaults->integerForKey("RefreshFrequency");
    if (value == 0)
      interval = 0.01;
    else if (value == 2)
      interval = 0.05;
  }
  if (!_updateTimer) {
    _updateTimer = std::make_unique<platform::Timer>();
    _updateTimer->start(interval, [this] { updateTimer(); }, true, platform::RunLoopMode::Common);
  }
  _lastSentCommandDate = now();
}

void RecorderClient::stopUpdateTimer() {
  if (_updateTimer) {
    _updateTimer->invalidate();
    _updateTimer.reset();
  }
  polling_ = false;
  delegate_.clientPollingStopped();
}

void RecorderClient::updateTimer() {
  if (!connection_.isOpen()) {
    // Between two attempts to reach a typed-in recorder that went away.
    if (notAnswering_ && _currentServer && now() - _lastSentCommandDate >= kReconnectInterval) connectAgain();
    return;
  }
  if (polling_) {
    if (!stopWhenAnswering_.empty() && delegate_.clientRecorderState() != 3) sendStopWhenAnswering();
    if (_status == 1 && !_commandsToSend.empty()) {
      const QueuedCommand next = _commandsToSend.front();
      _commandsToSend.pop_front();
      writeLine(next.command, next.code, next.group);
    }
    if (_status == 1) {
      for (const PollStep& step : kPollCycle) {
        if (step.stage != _updateStage) continue;
        writeLine(dev(step.word), step.code);
        // After FRAME, recorders from version 202 on are asked their status dictionary instead of
        // the single requests.
        _updateStage = step.stage == kFrameStage ? (version() < 202 ? 11 : 15) : step.next;
        break;
      }
    }
  }
  if (_status != 1 && !waitingForUser_ && now() - _lastSentCommandDate > kReplyTimeout) timeOut();
}

void RecorderClient::timeOut() {
  // A reply more than the time-out late. Writing "</plist>" and counting answers cannot resynchronise
  // a recorder that reads several lines as one command, so the connection starts again: the late
  // reply goes to the closed stream, and the new one begins with the login.
  abandonOutstanding("the recorder did not answer within 5 s");
  setNotAnswering(true);
  // The user's commands that did not reach it, oldest first, each reported with its reason: a STOP
  // among them waits for the recorder unless another command came after it.
  std::vector<std::pair<std::string, std::string>> undelivered;  // reason, commands
  auto note = [&](const std::string& label, const std::string& command, AwaitedReplyCode code) {
    const std::string reason = holdWhileNotAnswering(command, code);
    if (undelivered.empty() || undelivered.back().first != reason)
      undelivered.emplace_back(reason, label);
    else
      undelivered.back().second += ", " + label;
  };
  if (isUserCommandCode(_status)) note(lastCommand_ + " (sent, no answer)", lastCommand_, _status);
  for (const QueuedCommand& c : _commandsToSend)
    if (c.code != 38) note(c.command, c.command, c.code);
  std::vector<QueuedCommand> dropped(_commandsToSend.begin(), _commandsToSend.end());
  _commandsToSend.clear();
  settingsNotAnswered(dropped, kNotAnswering);
  for (const auto& [reason, commands] : undelivered) delegate_.clientCommandsNotDelivered({commands}, reason);
  connectAgain();
}

// ---- Settings whose answers are awaited -----------------------------------------------------

void RecorderClient::sendSettings(const std::vector<std::pair<std::string, AwaitedReplyCode>>& commands,
                                  SettingsDone done) {
  if (commands.empty()) {
    if (done) done(SettingOutcome{});
    return;
  }
  const std::string problem = !isConnected() ? "the recorder is not connected"
                              : notAnswering_ ? holdWhileNotAnswering(commands.front().first, commands.front().second)
                              : waitingForUser_ ? "the login was refused"
                                                : "";
  if (!problem.empty()) {
    if (done) done(SettingOutcome{SettingOutcome::NotAnswered, commands.front().first, "", problem});
    return;
  }
  // Only the answers of checked settings (and events) are awaited.
  const auto awaited = static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](const auto& c) {
    return c.second == kCheckedSettingCode || c.second == 23;
  }));
  // Answering again, its state not known yet: these settings give the stop that waited up.
  if (!stopWhenAnswering_.empty()) holdWhileNotAnswering(commands.front().first, commands.front().second);
  const std::uint64_t group = nextGroup_++;
  settingsGroups_[group] = SettingsGroup{awaited, std::move(done)};
  for (const auto& [command, code] : commands) _commandsToSend.push_back({command, code, group});
}

std::string RecorderClient::replyMeaning(const std::string& command, const std::string& reply) {
  const std::string word = commandWord(command);
  if (reply == "OK") return "accepted";
  if (reply == "UNKNOWN COMMAND") return fmt::format("The recorder does not know the command {}.", word);
  if (reply == "PLEASE AUTHENTIFY FIRST") return "The recorder asks for a login first.";
  if (word == "SETDURATION" && reply == "INCORRECT DURATION")
    return "The recorder refused the duration: it takes 1 second up to its longest movie.";
  if (word == "SETDESTINATIONS" && reply == "INVALID XML")
    return "The recorder refused the destinations: at most 32, each folder existing on the recorder, writable and "
           "outside its system folders.";
  if (word == "SETSCHEDULEDRECORDING" && reply == "INVALID XML")
    return "The recorder refused the event: it could not read it, or its times, its name or its destinations break "
           "the recorder's rules, or its schedule is full.";
  if (word == "SETSCHEDULEDRECORDING" && (reply == "OVERLAP" || reply == "RECORDING NOT FOUND"))
    return "The current event overlaps an existing event";
  if (word == "SETRECNAME" && reply == "ERROR NAME TOO LONG")
    return "The recorder refused the name: it is too long (at most 120 characters and 239 bytes).";
  if (word == "SETRECNAME")
    return fmt::format("The recorder refused the name (\"{}\"): a name may not hold \":\", \"/\", \"\\\" or \".\".",
                       stripControlCharacters(reply));
  return fmt::format("The recorder answered \"{}\".", utf8Prefix(stripControlCharacters(reply), 200));
}

void RecorderClient::settingAnswered(const std::string& command, const std::string& reply) {
  const std::uint64_t group = lastGroup_;
  lastGroup_ = 0;
  auto it = settingsGroups_.find(group);
  if (group == 0 || it == settingsGroups_.end()) return;
  if (reply == "OK") {
    if (--it->second.remaining == 0) settingsGroupEnded(group, SettingOutcome{});
    return;
  }
  // A refusal: the rest of the group is not sent.
  std::erase_if(_commandsToSend, [group](const QueuedCommand& c) { return c.group == group; });
  settingsGroupEnded(group, SettingOutcome{SettingOutcome::Refused, command, reply, replyMeaning(command, reply)});
}

void RecorderClient::settingsGroupEnded(std::uint64_t group, const SettingOutcome& outcome) {
  auto it = settingsGroups_.find(group);
  if (it == settingsGroups_.end()) return;
  SettingsDone done = std::move(it->second.done);
  settingsGroups_.erase(it);
  if (!done) return;
  // Sheets answer from the event loop, never inside a read.
  post([done = std::move(done), outcome] { done(outcome); });
}

void RecorderClient::settingsNotAnswered(const std::vector<QueuedCommand>& commands, const std::string& reason) {
  for (const QueuedCommand& c : commands)
    if (c.group != 0)
      settingsGroupEnded(c.group, SettingOutcome{SettingOutcome::NotAnswered, c.command, "", reason});
}

void RecorderClient::abandonOutstanding(const std::string& reason) {
  if (lastGroup_ != 0 && isUserCommandCode(_status))
    settingsNotAnswered({QueuedCommand{lastCommand_, _status, lastGroup_}}, reason);
  lastGroup_ = 0;
}

// ---- Reading -------------------------------------------------------------------------------

void RecorderClient::readResponse() {
  readAvailable();
}

void RecorderClient::readAvailable() {
  while (connection_.isOpen() && connection_.bytesAvailable() > 0) {
    const QByteArray chunk = connection_.read(64 * 1024);
    if (chunk.isEmpty()) break;
    const ReplyKind awaited = replyKindForCode(_status);
    const auto appended = framer_.append(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())), awaited);
    if (appended == console::ReplyFramer::Appended::Skipping) {
      // A reply larger than any the recorder sends: skip the rest of it and drop it.
      platform::writeToSystemLog(
          fmt::format("Reply to code {} larger than {} bytes dropped", _status, framer_.boundFor(awaited)), true);
      _status = kDraining;
    }
    if (appended != console::ReplyFramer::Appended::Kept) continue;
    processBuffer();
  }
}

void RecorderClient::processBuffer() {
  for (;;) {
    if (framer_.skipping()) {
      if (!framer_.skipRest()) return;
      if (_status == kDraining) _status = 1;
      continue;
    }
    const AwaitedReplyCode code = _status;
    std::optional<FramedReply> reply = framer_.take(replyKindForCode(code));
    if (!reply) return;
    const std::uint64_t serial = writeSerial_;
    setNotAnswering(false);
    const bool keepWaiting = handleReply(code, *reply);
    if (writeSerial_ == serial && !keepWaiting && _status == code) _status = 1;
    delegate_.clientChanged();
    if (writeSerial_ != serial) return;  // a new command was written: its reply comes later
  }
}

// ---- Routing -------------------------------------------------------------------------------

bool RecorderClient::handleReply(AwaitedReplyCode code, const FramedReply& reply) {
  // A reply of another kind than the one asked for is dropped; a text line answering a property
  // list or a frame is that request's error answer.
  if (!reply.answers(replyKindForCode(code))) {
    ++mismatched_;
    platform::writeToSystemLog(fmt::format("Reply of an unexpected kind to code {} dropped", code), true);
    return false;
  }
  switch (code) {
    case 12: case 13: case 19: case 20: case 24: {
      bool keepWaiting = false;
      handleLoginReply(code, reply.text, keepWaiting);
      return keepWaiting;
    }
    case kCheckedSettingCode:
    case 23:
      settingAnswered(lastCommand_, reply.text);
      break;
    default: break;
  }
  delegate_.clientReply(code, lastCommand_, reply);
  if (code == 37) {
    // The status dictionary replaces the single requests of the first cycle.
    _status = 1;
    _updateStage = 13;
  }
  return false;
}

void RecorderClient::handleLoginReply(AwaitedReplyCode code, const std::string& text, bool& keepWaiting) {
  // The recorder refused the login, or answered something else: the client waits for the user (other
  // credentials, or the recorder chosen again) instead of sending the same login again. The
  // recorder's word for a refusal is shown to the user.
  auto refuse = [&](const char* refusal, const char* message) {
    if (text == refusal) delegate_.clientLoginRefused(message);
    keepWaiting = true;
    waitingForUser_ = true;
    refusedUser_ = _currentServer ? _currentServer->user() : std::string();
    refusedPassword_ = _currentServer ? _currentServer->password() : std::string();
    platform::writeToLog(fmt::format("Server \"{}\" refused the login; waiting for other credentials",
                                     platform::escapeControlCharacters(_currentServer ? _currentServer->serverName() : "")),
                         true);
  };
  switch (code) {
    case 19:
      if (text == "USER OK") {
        writeLine("PASS " + stripControlCharacters(_currentServer ? _currentServer->password() : ""), 20);
      } else if (text == "UNKNOWN COMMAND") {
        writeLine("VERSION", 24);
      } else {
        refuse("INCORRECT USER", "Authentication Error: Incorrect user");
      }
      break;
    case 20:
      if (text == "PASS OK") {
        writeLine("VERSION", 24);
      } else {
        refuse("INCORRECT PASSWORD", "Authentication Error: Incorrect password");
      }
      break;
    case 24: {
      const int v = text == "UNKNOWN COMMAND" ? 100 : platform::intValue(text);
      if (_currentServer) _currentServer->setServerVersion(v);
      delegate_.clientVersionKnown(v);
      writeLine(v < 200 ? "COUNT" : "DEVICECOUNT", 13);
      break;
    }
    case 13:
      // A recorder has one to seven devices; anything else is read as the nearest.
      _inputCount = std::clamp(platform::intValue(text), 1, 7);
      _inputNameRequestIndex = 0;
      writeLine(fmt::format("DEVICENAME {}", 1), 12);
      break;
    case 12:
      if (_inputNameRequestIndex == 0) _inputNames.clear();
      _inputNames.push_back(utf8Prefix(stripControlCharacters(text), 120));
      ++_inputNameRequestIndex;
      if (static_cast<int>(_inputNames.size()) < _inputCount) {
        writeLine(fmt::format("DEVICENAME {}", _inputNames.size() + 1), 12);
      } else {
        _inputNameRequestIndex = 0;
        delegate_.clientDevicesListed(_inputCount);
        _status = 1;
        sendCommand(dev("RECORDINGSETTINGS"), 38, false);
        polling_ = true;
        startUpdateTimer();
        delegate_.clientPollingStarted();
      }
      break;
    default: break;
  }
}
