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

// The cell is skipping the rest of a reply larger than any the recorder sends.
constexpr AwaitedReplyCode kDraining = 2;
// Text replies end with LF CR.
constexpr char kLineEnd[] = "\n\r";

// Codes of the commands the user queues (RECORDINGSETTINGS, asked by the cell itself, is not one).
bool isUserCommandCode(AwaitedReplyCode code) {
  return code == 6 || code == 22 || code == 23 || code == 25 || code == 35 ||
         code == MovieControllerCell::kCheckedSettingCode;
}

// The command's first word.
std::string commandWord(const std::string& command) { return command.substr(0, command.find(' ')); }

std::string trimControl(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (static_cast<unsigned char>(text[b]) <= 0x20 || text[b] == 0x7F)) ++b;
  while (e > b && (static_cast<unsigned char>(text[e - 1]) <= 0x20 || text[e - 1] == 0x7F)) --e;
  return std::string(text.substr(b, e - b));
}

std::size_t firstNonSpace(const QByteArray& data) {
  std::size_t i = 0;
  while (i < static_cast<std::size_t>(data.size()) && static_cast<unsigned char>(data[i]) <= 0x20) ++i;
  return i;
}

bool looksLikeJpeg(const QByteArray& data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xD8;
}

// An XML document (a text reply never begins so).
bool looksLikePlist(const QByteArray& data) {
  const QByteArray rest = data.mid(static_cast<qsizetype>(firstNonSpace(data)), 9);
  return rest.startsWith("<?xml") || rest.startsWith("<!DOCTYPE") || rest.startsWith("<plist");
}

// Index just past the first complete text line, or -1.
qsizetype lineEnd(const QByteArray& data) {
  const qsizetype pos = data.indexOf(kLineEnd);
  return pos < 0 ? -1 : pos + 2;
}

// Index just past the first "</plist>" (and the line feed after it), or -1.
qsizetype plistEnd(const QByteArray& data) {
  const qsizetype pos = data.indexOf("</plist>");
  if (pos < 0) return -1;
  qsizetype end = pos + 8;
  if (end < data.size() && data[end] == '\n') ++end;
  return end;
}

// Index just past the first end-of-image marker at or after from, or -1.
qsizetype jpegEnd(const QByteArray& data, qsizetype from) {
  for (qsizetype i = std::max<qsizetype>(from, 0); i + 1 < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) == 0xFF && static_cast<unsigned char>(data[i + 1]) == 0xD9) return i + 2;
  return -1;
}

std::size_t bufferBoundFor(MovieControllerCell::ReplyKind kind) {
  switch (kind) {
    case MovieControllerCell::ReplyKind::Jpeg: return MovieControllerCell::kMaxJpegReply;
    case MovieControllerCell::ReplyKind::PropertyList: return MovieControllerCell::kMaxPlistReply;
    case MovieControllerCell::ReplyKind::Text: return MovieControllerCell::kMaxTextReply;
    case MovieControllerCell::ReplyKind::None: break;
  }
  return MovieControllerCell::kMaxJpegReply;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<std::string> stringValue(const PlistDictionary& dict, std::string_view key) {
  const PlistValue* v = dict.find(key);
  if (v && v->string()) return *v->string();
  return std::nullopt;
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
    if (!error.empty() && _currentServer)
      platform::writeToSystemLog(fmt::format("Error with server \"{}\" : {}",
                                             platform::escapeControlCharacters(_currentServer->serverName()),
                                             platform::escapeControlCharacters(error)));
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
    if (host_)
      host_->commandsNotDelivered(this, {command}, notAnswering_ ? "the recorder is not answering" : "the login was refused");
    return;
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
  if (!connection_.isOpen()) return;
  if (polling_) {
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
  std::vector<std::string> lost;
  if (isUserCommandCode(_status)) lost.push_back(lastCommand_ + " (sent, no answer)");
  abandonOutstanding("the recorder did not answer within 5 s");
  dropQueuedCommands("the recorder is not answering", std::move(lost));
  setNotAnswering(true);
  connectAgain();
}

// ---- Reading -------------------------------------------------------------------------------

void MovieControllerCell::readResponse() {
  readAvailable();
}

void MovieControllerCell::readAvailable() {
  while (connection_.isOpen() && connection_.bytesAvailable() > 0) {
    const QByteArray chunk = connection_.read(64 * 1024);
    if (chunk.isEmpty()) break;
    _dataBuffer.append(chunk);
    const ReplyKind kind = drain_.empty() ? replyKindForCode(_status) : ReplyKind::None;
    const std::size_t bound = bufferBoundFor(kind);
    if (static_cast<std::size_t>(_dataBuffer.size()) > bound) {
      if (kind != ReplyKind::None && _status >= 3) {
        // A reply larger than any the recorder sends: skip the rest of it and drop it.
        platform::writeToSystemLog(fmt::format("Reply to code {} larger than {} bytes dropped", _status, bound), true);
        drain_.push_back({kind, true});
        _status = kDraining;
        skipping_ = true;
      }
      _dataBuffer.clear();
      continue;
    }
    processBuffer();
  }
}

void MovieControllerCell::processBuffer() {
  for (;;) {
    if (!drain_.empty()) {
      if (!drainStep()) return;
      if (drain_.empty() && _status == kDraining) {
        _status = 1;
        skipping_ = false;
      }
      continue;
    }
    if (_status < 3 || _status > 41 || _dataBuffer.isEmpty()) return;
    const AwaitedReplyCode code = _status;
    std::string text;
    QByteArray data;
    bool isText = false;
    std::size_t used = 0;
    if (!completeReply(replyKindForCode(code), text, data, isText, used)) return;
    _dataBuffer.remove(0, static_cast<qsizetype>(used));
    const std::uint64_t serial = writeSerial_;
    setNotAnswering(false);
    const bool keepWaiting = handleReply(code, isText, text, data);
    if (writeSerial_ == serial && !keepWaiting && _status == code) _status = 1;
    changed();
    if (writeSerial_ != serial) return;  // a new command was written: its reply comes later
  }
}

bool MovieControllerCell::drainStep() {
  DrainItem& item = drain_.front();
  if (_dataBuffer.isEmpty()) return false;
  qsizetype end = -1;
  if (item.kind == ReplyKind::Jpeg && (item.started || looksLikeJpeg(_dataBuffer)))
    end = jpegEnd(_dataBuffer, item.started ? 0 : 2);
  else if (item.kind == ReplyKind::PropertyList && (item.started || looksLikePlist(_dataBuffer)))
    end = plistEnd(_dataBuffer);
  else
    end = lineEnd(_dataBuffer);
  if (end < 0) {
    // Keep the tail only where a marker could still begin.
    if (item.started && item.kind == ReplyKind::Jpeg && _dataBuffer.size() > 1)
      _dataBuffer.remove(0, _dataBuffer.size() - 1);
    return false;
  }
  _dataBuffer.remove(0, end);
  drain_.pop_front();
  return true;
}

bool MovieControllerCell::completeReply(ReplyKind kind, std::string& text, QByteArray& data, bool& isText,
                                        std::size_t& used) {
  isText = false;
  if (looksLikeJpeg(_dataBuffer)) {
    if (kind == ReplyKind::Jpeg) {
      if (!_dataBuffer.endsWith("\xFF\xD9")) return false;
      data = _dataBuffer;
      used = static_cast<std::size_t>(_dataBuffer.size());
      return true;
    }
    const qsizetype end = jpegEnd(_dataBuffer, 2);
    if (end < 0) return false;
    used = static_cast<std::size_t>(end);
    data = _dataBuffer.left(end);
    return true;  // of the wrong kind: handleReply drops it
  }
  if (looksLikePlist(_dataBuffer)) {
    const qsizetype end = plistEnd(_dataBuffer);
    if (end < 0) return false;
    used = static_cast<std::size_t>(end);
    data = _dataBuffer.left(end);
    return true;
  }
  const qsizetype end = lineEnd(_dataBuffer);
  if (end < 0) return false;
  used = static_cast<std::size_t>(end);
  text = trimControl(std::string_view(_dataBuffer.constData(), static_cast<std::size_t>(end)));
  isText = true;
  (void)kind;
  return true;
}

// ---- Replies -------------------------------------------------------------------------------

bool MovieControllerCell::handleReply(AwaitedReplyCode code, bool isText, const std::string& text,
                                      const QByteArray& data) {
  const ReplyKind asked = replyKindForCode(code);
  const bool isJpeg = !isText && looksLikeJpeg(data);
  const bool isPlist = !isText && !isJpeg;
  // A reply of another kind than the one asked for is dropped; a text line answering a property
  // list or a frame is that request's error answer.
  if ((asked == ReplyKind::Text && !isText) || (asked == ReplyKind::Jpeg && isPlist) ||
      (asked == ReplyKind::PropertyList && isJpeg)) {
    ++mismatched_;
    platform::writeToSystemLog(fmt::format("Reply of an unexpected kind to code {} dropped", code), true);
    return false;
  }
  auto serverName = [this] { return _currentServer ? _currentServer->serverName() : std::string(); };

  switch (code) {
    case 3: setRecordingState(text); break;
    case 4:
      shown_.timeCode = text;
      ++timeCodeReadings_;
      break;
    case 5:
      if (isJpeg) {
        QImage image = QImage::fromData(reinterpret_cast<const uchar*>(data.constData()), static_cast<int>(data.size()), "JPEG");
        shown_.previewImage = image;  // a frame that cannot be decoded leaves the preview empty
        ++shown_.previewFrames;
      }
      // "ERROR NO VIDEO TRACK" (or any other text) keeps the previous image.
      break;
    case 6: case 22: break;
    case 7: shown_.elapsed = text; break;
    case 8: case 9: case 10: case 11: shown_.levels[static_cast<std::size_t>(code - 8)] = platform::doubleValue(text); break;
    case 12: case 13: case 19: case 20: case 24: {
      bool keepWaiting = false;
      handleLoginReply(code, text, keepWaiting);
      return keepWaiting;
    }
    case 14: setRecordingName(text); break;
    case 15:
      settings_.setRawRecordingFolderPath(text);
      writeLine(dev("MOVIECAPTUREPATH"), 16);
      break;
    case 16:
      settings_.setSelfContainedRecordingFolderPath(text);
      writeLine(dev("REFMOVIEPATH"), 17);
      break;
    case 17:
      settings_.setReferenceMovieFolderPath(text);
      writeLine(dev("DURATION"), 18);
      break;
    case 18:
      settings_.setReferenceMovieDuration(static_cast<float>(platform::doubleValue(text)));
      if (version() >= 200) {
        _status = 1;
        if (display_) display_->displaySettingsDialog(false);
      } else {
        writeLine(dev("CREATEREFMOVIE"), 33);
      }
      break;
    case 21: {
      PlistDictionary event;
      if (isPlist) {
        auto parsed = platform::parsePlist(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
        if (parsed && parsed->dictionary()) event = *parsed->dictionary();
      }
      scheduledRecordings_.push_back(std::move(event));
      const int received = static_cast<int>(scheduledRecordings_.size());
      if (_currentServer && received < _currentServer->numberOfScheduledRecordings())
        writeLine(fmt::format("SCHEDULEDRECORDING {} {}", deviceNumber(), received + 1), 21);
      else if (version() >= 201)
        writeLine("DESTINATIONS", 36);
      else if (version() < 200)
        writeLine(dev("RAWCAPTUREPATH"), 15);
      break;
    }
    case kCheckedSettingCode: settingAnswered(lastCommand_, text); break;
    case 23:
      settingAnswered(lastCommand_, text);
      if (text == "OVERLAP" || text == "RECORDING NOT FOUND") {
        postAlert([] {
          platform::presentAlert({"Lumaphore", "The current event overlaps an existing event", {}, 0});
        });
      } else if (text == "OK") {
        if (display_) display_->scheduledRecordingAccepted();
      }
      break;
    case 25:
      if (text == "UNKNOWN COMMAND") {
        shown_.oldScheduleEnabled = false;
        scheduledRecordings_.clear();
        // A recorder without schedules still has its destinations from version 201 on.
        writeLine(version() >= 201 ? std::string("DESTINATIONS") : dev("RAWCAPTUREPATH"), version() >= 201 ? 36 : 15);
      } else {
        shown_.oldScheduleEnabled = true;
        // A count beyond any real schedule is not followed.
        const int count = std::clamp(platform::intValue(text), 0, 10000);
        if (_currentServer) _currentServer->setNumberOfScheduledRecordings(count);
        scheduledRecordings_.clear();
        if (count > 0)
          writeLine(fmt::format("SCHEDULEDRECORDING {} {}", deviceNumber(), 1), 21);
        else if (version() >= 201)
          writeLine("DESTINATIONS", 36);
        else
          writeLine(dev("RAWCAPTUREPATH"), 15);
      }
      break;
    case 30: shown_.autoRecName = text == "1"; break;
    case 31:
      if (text == "Dropped Frames: 0") {
        shown_.droppedFramesHidden = true;
      } else {
        shown_.droppedFrames = text;
        shown_.droppedFramesHidden = false;
      }
      break;
    case 32: shown_.remainingDisk = text; break;
    case 33:
      shown_.createRefMovie = text == "1";
      writeLine(dev("CREATESELFMOVIE"), 34);
      break;
    case 34:
      shown_.createSelfMovie = text == "1";
      _status = 1;
      if (display_) display_->displaySettingsDialog(true);
      break;
    case 35:
      if (text == "OK" || text == "UNKNOWN COMMAND") {
        if (display_) display_->capturePathValidated();
      } else {
        if (display_) display_->capturePathRefused();
        const std::string path = lastPathSendToValidate_;
        postAlert([path] {
          platform::presentAlert({"Warning!", fmt::format("{} is invalid", path), {"Modify"}, 0});
        });
      }
      break;
    case 36: {
      std::string error = "not a property list";
      std::optional<PlistValue> parsed;
      if (isPlist) parsed = platform::parsePlist(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), &error);
      else error = text;
      bool ok = parsed && parsed->array();
      if (ok) {
        PlistArray destinations;
        for (const PlistValue& v : *parsed->array())
          if (v.dictionary()) destinations.push_back(v);
        settings_.setDestinations(std::move(destinations));
      } else {
        platform::writeToSystemLog(
            fmt::format("Invalid destination XML received from Telnet: {}", platform::escapeControlCharacters(error)));
      }
      writeLine(dev("DURATION"), 18);
      break;
    }
    case 37: {
      std::optional<PlistValue> parsed;
      if (isPlist) parsed = platform::parsePlist(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
      if (parsed && parsed->dictionary()) {
        if (_currentServer) _currentServer->setStatusDict(*parsed->dictionary());
        updateStatusWithDictionary(*parsed->dictionary());
        ++timeCodeReadings_;
      } else {
        if (_currentServer) _currentServer->clearStatusDict();
        platform::writeToSystemLog("Cannot create status dictionary");
      }
      _status = 1;
      _updateStage = 13;
      break;
    }
    case 38: {
      std::optional<PlistValue> parsed;
      if (isPlist) parsed = platform::parsePlist(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
      if (parsed && parsed->dictionary()) {
        if (_currentServer) _currentServer->setRecordingSettings(*parsed->dictionary());
      } else {
        platform::writeToSystemLog("unable to decode recordingSettings");
      }
      break;
    }
    case 40: if (_currentServer) _currentServer->setVtrInPoint(text); break;
    case 41: if (_currentServer) _currentServer->setVtrOutPoint(text); break;
    default: break;
  }
  (void)serverName;
  return false;
}

void MovieControllerCell::handleLoginReply(AwaitedReplyCode code, const std::string& text, bool& keepWaiting) {
  const std::string name = _currentServer ? _currentServer->serverName() : std::string();
  // The recorder refused the login, or answered something else: the cell waits for the user (other
  // credentials, or the recorder chosen again) instead of sending the same login again.
  auto refuse = [this] {
    waitingForUser_ = true;
    refusedUser_ = _currentServer ? _currentServer->user() : std::string();
    refusedPassword_ = _currentServer ? _currentServer->password() : std::string();
    platform::writeToLog(fmt::format("Server \"{}\" refused the login; waiting for other credentials",
                                     platform::escapeControlCharacters(_currentServer ? _currentServer->serverName() : "")),
                         true);
  };
  auto loginAlert = [this, name](const char* message) {
    if (host_ && host_->silentMode()) return;
    CellHost* host = host_;
    // "Change..." opens the preferences, offered only where the console has them.
    const bool offerChange = host && host->canDisplayPreferences();
    postAlert([host, name, message, offerChange] {
      if (!offerChange) {
        platform::presentAlert({"Warning!", message, {"OK"}, 0});
        return;
      }
      const int answer = platform::presentAlert({"Warning!", message, {"Change...", "Cancel"}, 0});
      if (answer == 0 && host) host->displayPreferencesSelectingServer(name);
    });
  };
  switch (code) {
    case 19:
      if (text == "USER OK") {
        writeLine("PASS " + stripControlCharacters(_currentServer ? _currentServer->password() : ""), 20);
      } else if (text == "UNKNOWN COMMAND") {
        writeLine("VERSION", 24);
      } else {
        if (text == "INCORRECT USER") loginAlert("Authentication Error: Incorrect user");
        refuse();
        keepWaiting = true;
      }
      break;
    case 20:
      if (text == "PASS OK") {
        writeLine("VERSION", 24);
      } else {
        if (text == "INCORRECT PASSWORD") loginAlert("Authentication Error: Incorrect password");
        refuse();
        keepWaiting = true;
      }
      break;
    case 24: {
      const int v = text == "UNKNOWN COMMAND" ? 100 : platform::intValue(text);
      if (_currentServer) _currentServer->setServerVersion(v);
      if (v == 200) {
        shown_.settingsButtonEnabled = false;
        postAlert([] {
          platform::presentAlert({"Version Compatibility Error",
                                  " The selected remote application must be running at least version 1.2.3 or 2... of Lumaphore.",
                                  {"OK"}, 0});
        });
      }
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
        if (settings_.inputIndex() >= _inputCount) settings_.setInputIndex(0);
        if (display_) display_->rebuildInputPopUp();
        _status = 1;
        sendCommand(dev("RECORDINGSETTINGS"), 38, false);
        polling_ = true;
        startUpdateTimer();
        _lmState = 3;
      }
      break;
    default: break;
  }
}

// ---- Display -------------------------------------------------------------------------------

void MovieControllerCell::setContentEnabled(bool on) {
  shown_.contentEnabled = on;
  shown_.autoRecName = false;
  if (!on) shown_.droppedFramesHidden = true;
  if (display_) display_->setCellContentEnable(on);
}

void MovieControllerCell::setRecordingState(const std::string& text) {
  int state;
  if (text == "IDLE")
    state = 0;
  else if (text == "REC")
    state = 2;
  else if (text == "PAUSE")
    state = 1;
  else
    return;
  if (state == _lmState) return;
  _lmState = state;
  if (state == 2) getLastRecordingSettings();
}

void MovieControllerCell::setRecordingName(const std::string& text) {
  if (_recNameEditing || text.empty() || shown_.autoRecName) return;
  settings_.setRecordingName(text);
  shown_.recordingName = text;
}

void MovieControllerCell::updateStatusWithDictionary(const PlistDictionary& dict) {
  if (auto name = stringValue(dict, "recordingName")) setRecordingName(*name);
  if (const PlistValue* v = dict.find("autorecording"); v && v->boolean()) shown_.autoRecName = *v->boolean();
  shown_.elapsed = stringValue(dict, "elapsed").value_or("00:00:00:00");
  shown_.timeCode = stringValue(dict, "timeCode").value_or("00:00:00:00");
  if (auto state = stringValue(dict, "recordingState")) setRecordingState(*state);
  static const char* const kLevels[] = {"audio1", "audio2", "audio3", "audio4"};
  for (std::size_t i = 0; i < 4; ++i) {
    const PlistValue* v = dict.find(kLevels[i]);
    if (v && v->isNumber()) shown_.levels[i] = v->toDouble();
  }
}

// ---- User actions --------------------------------------------------------------------------

void MovieControllerCell::recordButtonPushed() { sendCommand(dev("RECORD"), 6, false); }
void MovieControllerCell::pauseButtonPushed() { sendCommand(dev("PAUSE"), 6, false); }
void MovieControllerCell::stopButtonPushedWithoutWarning() { sendCommand(dev("STOP"), 6, false); }

void MovieControllerCell::stopButtonPushed() {
  if (!(host_ ? host_->silentMode() : CellHost().silentMode())) {
    const int answer = platform::presentAlert(
        {"Warning!", "Are you sure you want to stop this recording?", {"No", "Stop Recording"}, 0});
    if (answer != 1) return;
  }
  stopButtonPushedWithoutWarning();
}

void MovieControllerCell::cameraButtonPushed() { sendCommand(dev("JPEGCAPTURE"), 6, false); }

void MovieControllerCell::setAutoRecNameSwitch(bool on) {
  shown_.autoRecName = on;
  sendCommand(fmt::format("SETAUTO {} {}", deviceNumber(), on ? 1 : 0), 6, false);
  shown_.recordingName = on ? "<<Auto>>" : settings_.recordingName();
  changed();
}

void MovieControllerCell::sendNewRecordingName(const std::string& name) {
  sendCommand(fmt::format("SETRECNAME {} {}", deviceNumber(), utf8Prefix(stripControlCharacters(name), 120)),
              kCheckedSettingCode, false);
}

std::string MovieControllerCell::recordingNameFieldChanged(const std::string& text) {
  const std::string cleaned = stringByRemovingUnusableFileCharacters(text);
  _recNameEditing = true;
  sendNewRecordingName(cleaned);
  return cleaned;
}

void MovieControllerCell::recordingNameEditingEnded(const std::string& text) {
  sendNewRecordingName(stringByRemovingUnusableFileCharacters(text));
  _recNameEditing = false;
}

// ---- Settings whose answers are awaited -----------------------------------------------------

void MovieControllerCell::sendSettings(const std::vector<std::pair<std::string, AwaitedReplyCode>>& commands,
                                       SettingsDone done) {
  if (commands.empty()) {
    if (done) done(SettingOutcome{});
    return;
  }
  const char* problem = !isConnected() ? "the recorder is not connected"
                        : notAnswering_ ? "the recorder is not answering"
                        : waitingForUser_ ? "the login was refused"
                                          : nullptr;
  if (problem) {
    if (done) done(SettingOutcome{SettingOutcome::NotAnswered, commands.front().first, "", problem});
    return;
  }
  // Only the answers of checked settings (and events) are awaited.
  const auto awaited = static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](const auto& c) {
    return c.second == kCheckedSettingCode || c.second == 23;
  }));
  const std::uint64_t group = nextGroup_++;
  settingsGroups_[group] = SettingsGroup{awaited, std::move(done)};
  for (const auto& [command, code] : commands) _commandsToSend.push_back({command, code, group});
}

std::string MovieControllerCell::replyMeaning(const std::string& command, const std::string& reply) {
  const std::string word = commandWord(command);
  if (reply == "OK") return "accepted";
  if (reply == "UNKNOWN COMMAND") return fmt::format("The recorder does not know the command {}.", word);
  if (reply == "PLEASE AUTHENTIFY FIRST") return "The recorder asks for a login first.";
  if (word == "SETDURATION" && reply == "INCORRECT DURATION")
    return "The recorder refused the duration: it takes 1 second up to its longest movie.";
  if (word == "SETDESTINATIONS" && reply == "INVALID XML")
    return "The recorder refused the destinations: every folder must exist on the recorder and be writable.";
  if (word == "SETSCHEDULEDRECORDING" && reply == "INVALID XML") return "The recorder could not read the event.";
  if (word == "SETSCHEDULEDRECORDING" && (reply == "OVERLAP" || reply == "RECORDING NOT FOUND"))
    return "The current event overlaps an existing event";
  if (word == "SETRECNAME")
    return fmt::format("The recorder refused the name (\"{}\"): a name may not hold \":\", \"/\", \"\\\" or \".\".",
                       stripControlCharacters(reply));
  return fmt::format("The recorder answered \"{}\".", utf8Prefix(stripControlCharacters(reply), 200));
}

void MovieControllerCell::settingAnswered(const std::string& command, const std::string& reply) {
  if (commandWord(command) == "SETRECNAME") {
    shown_.recordingNameRefusal = reply == "OK" ? std::string() : replyMeaning(command, reply);
    changed();
  }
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

void MovieControllerCell::settingsGroupEnded(std::uint64_t group, const SettingOutcome& outcome) {
  auto it = settingsGroups_.find(group);
  if (it == settingsGroups_.end()) return;
  SettingsDone done = std::move(it->second.done);
  settingsGroups_.erase(it);
  if (!done) return;
  // Sheets answer from the event loop, never inside a read.
  postAlert([done = std::move(done), outcome] { done(outcome); });
}

void MovieControllerCell::settingsNotAnswered(const std::vector<QueuedCommand>& commands, const std::string& reason) {
  for (const QueuedCommand& c : commands)
    if (c.group != 0)
      settingsGroupEnded(c.group, SettingOutcome{SettingOutcome::NotAnswered, c.command, "", reason});
}

void MovieControllerCell::abandonOutstanding(const std::string& reason) {
  if (lastGroup_ != 0 && isUserCommandCode(_status))
    settingsNotAnswered({QueuedCommand{lastCommand_, _status, lastGroup_}}, reason);
  lastGroup_ = 0;
}

// ---- Deck controls --------------------------------------------------------------------------

void MovieControllerCell::vtrSegmentedControlAction(int segment) {
  static const char* const kWords[] = {"VTREJECT", "VTRREWIND", "VTRSTOP", "VTRPLAY", "VTRFASTFORWARD"};
  if (segment < 0 || segment > 4) return;
  sendCommand(dev(kWords[segment]), 6, false);
}

void MovieControllerCell::vtrMarkInMarkOutSegmentedControlAction(int segment) {
  if (segment == 0)
    sendCommand(dev("VTRMARKIN"), 6, false);
  else if (segment == 1)
    sendCommand(dev("VTRMARKOUT"), 6, false);
  else if (segment == 2)
    sendCommand(dev(_currentServer && _currentServer->vtrCaptureStarted() ? "VTRSTOPCAPTURE" : "VTRCAPTURE"), 6, false);
}

void MovieControllerCell::vtrStandByOffButtonPushed() { sendCommand(dev("VTRSTANDBYOFF"), 6, false); }

void MovieControllerCell::vtrInPointTextFieldAction(const std::string& text) {
  sendCommand(fmt::format("vtrsetinpoint {} {}", deviceNumber(), utf8Prefix(stripControlCharacters(text), 64)), 6, false);
}

void MovieControllerCell::vtrOutPointTextFieldAction(const std::string& text) {
  sendCommand(fmt::format("VTRSETOUTPOINT {} {}", deviceNumber(), utf8Prefix(stripControlCharacters(text), 64)), 6, false);
}

std::string MovieControllerCell::vtrStartStopCaptureLabelString() const {
  return _currentServer && _currentServer->vtrCaptureStarted() ? "Stop" : "Start";
}

bool MovieControllerCell::vtrControlsEnabled() const {
  const int status = serialVTRStatus();
  return status != 0 && status != 5 && status != 6 && status != kDeckStatusUnknown;
}

double MovieControllerCell::shuttleSpeedForSliderValue(double value, double maximum) {
  if (!(maximum > 0.0) || !std::isfinite(value)) return 0.0;
  const double r = std::clamp(value / maximum, -1.0, 1.0);
  if (std::fabs(r) <= 0.5) return 2.0 * r;
  return std::copysign(62.0 * std::fabs(r) - 30.0, r);
}

void MovieControllerCell::jogShuttleSliderAction(double value, double maximum) {
  vtrSpeed_ = shuttleSpeedForSliderValue(value, maximum);
  if (std::lround(vtrSpeed_ * 10.0) == std::lround(lastSentVRTSpeed_ * 10.0)) return;
  sendCommand(fmt::format("VTRSHUTTLE {} {:.1f}", deviceNumber(), vtrSpeed_), 6, false);
  lastSentVRTSpeed_ = vtrSpeed_;
}

bool MovieControllerCell::userStoppedDraggingSlider(double value, double minimum, double maximum) {
  const bool returnToZero = platform::UserDefaults::standard()->boolForKey("VTRShutleReturnToZero") ||
                            std::fabs(value - mPreviousJogShuttleValue) < 0.02 * (maximum - minimum);
  if (!returnToZero) {
    mPreviousJogShuttleValue = value;
    return false;
  }
  mPreviousJogShuttleValue = 0.0;
  vtrSpeed_ = 0.0;
  sendCommand(fmt::format("VTRSHUTTLE {} {:.1f}", deviceNumber(), 0.0), 6, false);
  lastSentVRTSpeed_ = 0.0;
  return true;
}

void MovieControllerCell::observeDeckStatus(const std::shared_ptr<ServerInfo>& server) {
  if (auto old = observedServer_.lock(); old && deckObserver_) old->removeVTRStatusObserver(deckObserver_);
  deckObserver_ = 0;
  observedServer_.reset();
  if (!server) return;
  observedServer_ = server;
  deckObserver_ = server->addVTRStatusObserver([this] {
    if (display_) display_->vtrStatusChanged();
  });
}

// ---- Preview drag and schedule --------------------------------------------------------------

std::optional<std::string> MovieControllerCell::fillPasteboardForDraggingImageView() const {
  if (!_currentServer || !_currentServer->recordingSettings()) return std::nullopt;
  return platform::writePlist(PlistValue(*_currentServer->recordingSettings()));
}

std::optional<console::DestinationProblem> MovieControllerCell::okSettingsDialogButtonPushedV2(
    const console::DestinationsTable& table, double duration, SettingsDone done) {
  if (auto problem = table.problem()) return problem;
  settings_.setDestinations(table.destinations());
  settings_.setReferenceMovieDuration(static_cast<float>(duration));
  sendSettings({{fmt::format("SETDURATION {} {:f}", deviceNumber(), duration), kCheckedSettingCode},
                {fmt::format("SETDESTINATIONS {} {}", deviceNumber(), table.recordingDestinationsArrayAsPlistString()),
                 kCheckedSettingCode}},
               std::move(done));
  return std::nullopt;
}

std::optional<std::string> MovieControllerCell::okSettingsDialogButtonPushed(const OldSheetFields& f, SettingsDone done) {
  if (!f.createReference && !f.createSelfContained)
    return std::string(
        "You must set at least one destination for your recordings. Choose between Elementary A/V Files + Reference "
        "Movie or Self-contained Movie or both.");
  settings_.setRecordingName(f.recordingName);
  settings_.setRawRecordingFolderPath(stripControlCharacters(f.rawFolder));
  settings_.setSelfContainedRecordingFolderPath(stripControlCharacters(f.selfContainedFolder));
  settings_.setReferenceMovieFolderPath(stripControlCharacters(f.referenceFolder));
  settings_.setReferenceMovieDuration(static_cast<float>(f.duration));
  const int n = deviceNumber();
  sendSettings({{fmt::format("SETCREATEREFMOVIE {} {}", n, f.createReference ? 1 : 0), 6},
                {fmt::format("SETCREATESELFMOVIE {} {}", n, f.createSelfContained ? 1 : 0), 6},
                {fmt::format("SETRAWCAPTUREPATH {} {}", n, settings_.rawRecordingFolderPath()), 6},
                {fmt::format("SETMOVIECAPTUREPATH {} {}", n, settings_.selfContainedRecordingFolderPath()), 6},
                {fmt::format("SETREFMOVIEPATH {} {}", n, settings_.referenceMovieFolderPath()), 6},
                {fmt::format("SETDURATION {} {:f}", n, static_cast<double>(settings_.referenceMovieDuration())),
                 kCheckedSettingCode}},
               std::move(done));
  settings_.saveToPreferences();
  return std::nullopt;
}

void MovieControllerCell::sendScheduledRecording(const console::CRecordingEvent& event, SettingsDone done) {
  sendSettings({{fmt::format("SETSCHEDULEDRECORDING {} {}", deviceNumber(), event.XMLDictionaryDataForRecordingEvent()), 23}},
               std::move(done));
}

void MovieControllerCell::removeScheduledRecording(const std::string& uuid) {
  // Queued like every user command: one line is outstanding at a time.
  sendCommand(fmt::format("REMOVESCHEDULEDRECORDING {} {}", deviceNumber(), stripControlCharacters(uuid)), 22, false);
  std::erase_if(scheduledRecordings_, [&uuid](const PlistDictionary& event) {
    const PlistValue* id = event.find("UUID");
    return id && id->string() && *id->string() == uuid;
  });
  changed();
}

void MovieControllerCell::settingsButtonPushed() { sendCommand(dev("COUNTSCHEDULEDRECORDINGS"), 25, false); }

void MovieControllerCell::getLastRecordingSettings() { sendCommand(dev("RECORDINGSETTINGS"), 38, false); }

void MovieControllerCell::validateCapturePath(const std::string& path) {
  lastPathSendToValidate_ = stripControlCharacters(path);
  if (!lastPathSendToValidate_.empty())
    sendCommand("VALIDATECAPTUREPATH " + lastPathSendToValidate_, 35, false);
}

void MovieControllerCell::setGangMember(bool member) {
  settings_.setGangMember(member);
  if (member && _currentServer && host_)
    sendNewRecordingName(fmt::format("{} ({})", host_->gangRecordingName(), _currentServer->serverName()));
}
