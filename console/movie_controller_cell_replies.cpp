// MovieControllerCell: reading the bytes that come back, completing each reply and handling it by the code it answers.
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
// The recorder's answer to VTRINPOINT and VTROUTPOINT while the point is not marked.
constexpr char kPointNotSet[] = "NOT_SET";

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

}  // namespace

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
    // "NOT_SET" is the recorder's word for a point not marked yet: the point stays empty, as it
    // is before the first answer.
    case 40: if (_currentServer) _currentServer->setVtrInPoint(text == kPointNotSet ? std::string() : text); break;
    case 41: if (_currentServer) _currentServer->setVtrOutPoint(text == kPointNotSet ? std::string() : text); break;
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
