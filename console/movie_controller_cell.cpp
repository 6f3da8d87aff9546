// MovieControllerCell: the connection, writing command lines and the poll cycle.
#include "console/movie_controller_cell.h"

#include "console/console_formatters.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

// Why a user command did not reach a recorder that is not answering.
constexpr const char* kNotAnswering = "the recorder is not answering";
constexpr const char* kStopWaits = "the recorder is not answering; the stop is sent when it answers again";
constexpr const char* kStopGivenUp = "the recorder is not answering; the stop that was waiting is given up";

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool CellHost::silentMode() const { return platform::UserDefaults::standard()->boolForKey("SilentMode"); }

MovieControllerCell::ReplyKind MovieControllerCell::replyKindForCode(AwaitedReplyCode code) {
  if (code == 5) return ReplyKind::Jpeg;
  if (code == 21 || code == 36 || code == 37 || code == 38) return ReplyKind::PropertyList;
  if (code >= 3 && code <= 41) return ReplyKind::Text;
  return ReplyKind::None;
}

MovieControllerCell::MovieControllerCell(int xIndex, int yIndex, QObject* parent)
    : QObject(parent), settings_(xIndex, yIndex), clock_(steadySeconds) {
  _dataBuffer.reserve(32768);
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
  settings_.readFromPreferences();
  settings_.setAssociatedCell([this](bool member) {
    if (!host_) return;
    if (member)
      host_->addGangMember(this);
    else
      host_->removeGangMember(this);
  });
}

MovieControllerCell::~MovieControllerCell() {
  *alive_ = false;
  observeDeckStatus(nullptr);
  if (_currentServer) _currentServer->unRegisterClient(this);
  _updateTimer.reset();
  closeStreams();
}

double MovieControllerCell::now() const { return clock_ ? clock_() : steadySeconds(); }

std::string MovieControllerCell::dev(const char* word) const { return fmt::format("{} {}", word, deviceNumber()); }

void MovieControllerCell::changed() {
  if (display_) display_->cellDisplayChanged();
}

void MovieControllerCell::postAlert(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  platform::performOnMainThread([alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

// Codes of the commands the user queues (RECORDINGSETTINGS, asked by the cell itself, is not one).
bool MovieControllerCell::isUserCommandCode(AwaitedReplyCode code) {
  return code == 6 || code == 22 || code == 23 || code == 25 || code == 35 ||
         code == kCheckedSettingCode;
}

// ---- Connection ----------------------------------------------------------------------------

void MovieControllerCell::updateConnection(const std::shared_ptr<ServerInfo>& chosen) {
  if (chosen != _currentServer) {
    setContentEnabled(false);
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

void MovieControllerCell::disconnectFromServer() {
  abandonOutstanding("the recorder was disconnected");
  dropStopWhenAnswering("the recorder was disconnected before it answered again");
  if (_currentServer) _currentServer->unRegisterClient(this);
  observeDeckStatus(nullptr);
  stopUpdateTimer();
  closeStreams();
  _currentServer.reset();
  _status = 0;
  waitingForUser_ = false;
  notAnswering_ = false;  // another choice: nothing is waited for any more
}

void MovieControllerCell::connectAgain() {
  auto server = _currentServer;
  closeStreams();
  _status = 0;
  polling_ = false;
  waitingForUser_ = false;
  if (server) connectTo(server);
}

void MovieControllerCell::dropQueuedCommands(const std::string& reason, std::vector<std::string> alsoLost) {
  for (const QueuedCommand& c : _commandsToSend)
    if (c.code != 38) alsoLost.push_back(c.command);
  std::vector<QueuedCommand> dropped(_commandsToSend.begin(), _commandsToSend.end());
  _commandsToSend.clear();
  settingsNotAnswered(dropped, reason);
  if (!alsoLost.empty() && host_) host_->commandsNotDelivered(this, alsoLost, reason);
}

void MovieControllerCell::setNotAnswering(bool on) {
  if (on == notAnswering_) return;
  notAnswering_ = on;
  if (_currentServer) {
    const std::string name = platform::escapeControlCharacters(_currentServer->serverName());
    platform::writeToLog(on ? fmt::format("Server \"{}\" is not answering; connecting again", name)
                            : fmt::format("Server \"{}\" answers again", name),
                         on);
  }
  changed();
}

bool MovieControllerCell::isStopCommand(const std::string& command, AwaitedReplyCode code) {
  return code == 6 && command.rfind("STOP ", 0) == 0;
}

std::string MovieControllerCell::holdWhileNotAnswering(const std::string& command, AwaitedReplyCode code) {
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

void MovieControllerCell::sendStopWhenAnswering() {
  const std::string command = std::move(stopWhenAnswering_);
  stopWhenAnswering_.clear();
  const std::string name = _currentServer ? platform::escapeControlCharacters(_currentServer->serverName()) : std::string();
  if (_lmState != 1 && _lmState != 2) {
    platform::writeToLog(fmt::format("\"{}\" answers again and records nothing: the stop that waited is not sent", name));
    return;
  }
  platform::writeToLog(fmt::format("\"{}\" answers again: the stop that waited is sent", name));
  _commandsToSend.push_front({command, 6});
}

void MovieControllerCell::dropStopWhenAnswering(const std::string& reason) {
  if (stopWhenAnswering_.empty()) return;
  const std::string command = std::move(stopWhenAnswering_);
  stopWhenAnswering_.clear();
  if (host_) host_->commandsNotDelivered(this, {command}, reason);
}

void MovieControllerCell::connectTo(const std::shared_ptr<ServerInfo>& server) {
  _currentServer = server;
  server->registerClient(this);
  observeDeckStatus(server);
  _updateStage = 0;
  _dataBuffer.clear();
  drain_.clear();
  skipping_ = false;
  // The time-out also covers connecting and logging in.
  _lastSentCommandDate = now();
  if (!_updateTimer) startUpdateTimer();
  connection_.open(server->connectionHost(), server->connectionPort());
}

void MovieControllerCell::closeStreams() {
  connection_.close();
  drain_.clear();
  skipping_ = false;
}

void MovieControllerCell::connectionEnded() {
  if (!connection_.isOpen() && _status == 0) return;
  abandonOutstanding("the connection closed");
  dropQueuedCommands(waitingForUser_ ? "the login was refused" : "the connection closed");
  if (_currentServer && _currentServer->isServerAddedByUser() && !waitingForUser_) {
    // A typed-in recorder has no Bonjour announcement to bring the cell back when it listens
    // again (a restart, a power cut): the cell stays with it and connects again, as after a
    // stall, until it answers.
    closeStreams();
    _status = 0;
    polling_ = false;
    clearCounters();
    setNotAnswering(true);
    _lastSentCommandDate = now();  // the next attempt comes one interval later
    return;
  }
  dropStopWhenAnswering("the connection closed before the recorder answered again");
  notAnswering_ = false;  // disconnected, which the cell shows (a refused login stays refused)
  stopUpdateTimer();
  setContentEnabled(false);
  closeStreams();
  _status = 0;
  changed();
}

void MovieControllerCell::onConnected() {
  if (!_currentServer) return;
  writeLine("USER " + stripControlCharacters(_currentServer->user()), 19);
  setContentEnabled(true);
  changed();
}

// ---- Writing -------------------------------------------------------------------------------

void MovieControllerCell::sendCommand(const std::string& command, AwaitedReplyCode code, bool directly) {
  if (directly) {
    writeLine(command, code);
    return;
  }
  if ((notAnswering_ || waitingForUser_) && code != 38) {
    // It would wait in the queue for a recorder that does not take it.
    const std::string reason = notAnswering_ ? holdWhileNotAnswering(command, code) : "the login was refused";
    if (host_) host_->commandsNotDelivered(this, {command}, reason);
    return;
  }
  // Answering again, its state not known yet: a newer command replaces the stop that waited.
  if (!stopWhenAnswering_.empty() && code != 38) {
    if (!isStopCommand(command, code)) holdWhileNotAnswering(command, code);
    stopWhenAnswering_.clear();
  }
  _commandsToSend.push_back({command, code});
}

void MovieControllerCell::writeLine(const std::string& command, AwaitedReplyCode code, std::uint64_t group) {
  // What arrived before this command belongs to no reply it could await.
  connection_.discardUnread();
  _dataBuffer.clear();
  skipping_ = false;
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

void MovieControllerCell::startUpdateTimer() {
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

void MovieControllerCell::stopUpdateTimer() {
  if (_updateTimer) {
    _updateTimer->invalidate();
    _updateTimer.reset();
  }
  polling_ = false;
  clearCounters();
}

void MovieControllerCell::clearCounters() {
  shown_.clearCounters();
  changed();
}

void MovieControllerCell::updateTimer() {
  if (!connection_.isOpen()) {
    // Between two attempts to reach a typed-in recorder that went away.
    if (notAnswering_ && _currentServer && now() - _lastSentCommandDate >= kReconnectInterval) connectAgain();
    return;
  }
  if (polling_) {
    if (!stopWhenAnswering_.empty() && _lmState != 3) sendStopWhenAnswering();
    if (_status == 1 && !_commandsToSend.empty()) {
      const QueuedCommand next = _commandsToSend.front();
      _commandsToSend.pop_front();
      writeLine(next.command, next.code, next.group);
    }
    if (_status == 1) {
      switch (_updateStage) {
        case 0: writeLine(dev("STATUS"), 3); _updateStage = 10; break;
        case 10: writeLine(dev("RECNAME"), 14); _updateStage = 12; break;
        case 12: writeLine(dev("AUTO"), 30); _updateStage = 1; break;
        case 1: writeLine(dev("TIMECODE"), 4); _updateStage = 3; break;
        case 3: writeLine(dev("ELAPSED"), 7); _updateStage = 4; break;
        case 4: writeLine(dev("AUDIO1"), 8); _updateStage = 5; break;
        case 5: writeLine(dev("AUDIO2"), 9); _updateStage = 6; break;
        case 6: writeLine(dev("AUDIO3"), 10); _updateStage = 7; break;
        case 7: writeLine(dev("AUDIO4"), 11); _updateStage = 13; break;
        case 13: writeLine(dev("DROPPEDFRAMES"), 31); _updateStage = 14; break;
        case 14: writeLine(dev("REMAIN"), 32); _updateStage = 16; break;
        case 16: writeLine(dev("VTRINPOINT"), 40); _updateStage = 17; break;
        case 17: writeLine(dev("VTROUTPOINT"), 41); _updateStage = 2; break;
        case 2: writeLine(dev("FRAME"), 5); _updateStage = version() < 202 ? 11 : 15; break;
        case 11: writeLine(dev("TIMECODE"), 4); _updateStage = 0; break;
        case 15: writeLine(dev("STATUSDICT"), 37); break;
        default: break;
      }
    }
  }
  if (_status != 1 && !waitingForUser_ && now() - _lastSentCommandDate > kReplyTimeout) timeOut();
}

void MovieControllerCell::timeOut() {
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
  if (host_)
    for (const auto& [reason, commands] : undelivered) host_->commandsNotDelivered(this, {commands}, reason);
  connectAgain();
}
