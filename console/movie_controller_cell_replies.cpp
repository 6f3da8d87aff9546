// MovieControllerCell: what each reply its client routes to it does, by the code it answers.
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

// The command's first word.
std::string commandWord(const std::string& command) { return command.substr(0, command.find(' ')); }

// The recorder's answer to VTRINPOINT and VTROUTPOINT while the point is not marked.
constexpr char kPointNotSet[] = "NOT_SET";

}  // namespace

// ---- Replies -------------------------------------------------------------------------------

void MovieControllerCell::clientReply(AwaitedReplyCode code, const std::string& command,
                                      const console::FramedReply& reply) {
  using Form = console::FramedReply::Form;
  const std::string& text = reply.text;
  const std::string& data = reply.bytes;
  const bool isJpeg = reply.form == Form::Jpeg;
  const bool isPlist = reply.form == Form::PropertyList;
  // server may be null, so every case that stores on it checks first.
  const std::shared_ptr<ServerInfo>& server = serverInfo();

  switch (code) {
    case 3: setRecordingState(text); break;
    case 4:
      shown_.timeCode = text;
      // Code 4 and code 37 replies both count as a time code reading.
      ++timeCodeReadings_;
      break;
    case 5:
      if (isJpeg) {
        QImage image = QImage::fromData(reinterpret_cast<const uchar*>(data.data()), static_cast<int>(data.size()), "JPEG");
        shown_.previewImage = image;  // a frame that cannot be decoded leaves the preview empty
        // The frame counter rises for every JPEG reply, even one whose decoding fails and leaves a
        // null image.
        ++shown_.previewFrames;
      }
      // "ERROR NO VIDEO TRACK" (or any other text) keeps the previous image.
      break;
    // Codes 6 and 22 answer user commands and schedule removals; nothing is shown for them.
    case 6: case 22: break;
    case 7: shown_.elapsed = text; break;
    // Codes 8 to 11 fill meters 0 to 3, so code 10 sets levels[2].
    case 8: case 9: case 10: case 11: shown_.levels[static_cast<std::size_t>(code - 8)] = platform::doubleValue(text); break;
    case 14: setRecordingName(text); break;
    case 15:
      // Codes 15, 16 and 17 each store one folder path and then ask for the next one; the chain
      // reaches DURATION (18).
      settings_.setRawRecordingFolderPath(text);
      client_.sendCommand(dev("MOVIECAPTUREPATH"), 16, true);
      break;
    case 16:
      settings_.setSelfContainedRecordingFolderPath(text);
      client_.sendCommand(dev("REFMOVIEPATH"), 17, true);
      break;
    case 17:
      settings_.setReferenceMovieFolderPath(text);
      client_.sendCommand(dev("DURATION"), 18, true);
      break;
    case 18:
      settings_.setReferenceMovieDuration(static_cast<float>(platform::doubleValue(text)));
      // From version 200 on, the sheet opens here without the movie-kind flags. Older recorders go
      // on to CREATEREFMOVIE (33) and CREATESELFMOVIE (34), and the code 34 reply opens the sheet
      // with true.
      if (version() >= 200) {
        client_.becomeIdle();
        if (display_) display_->displaySettingsDialog(false);
      } else {
        client_.sendCommand(dev("CREATEREFMOVIE"), 33, true);
      }
      break;
    case 21: {
      PlistDictionary event;
      if (isPlist) {
        auto parsed = platform::parsePlist(data);
        // A reply that is not a dictionary still adds an empty event, so the count always advances
        // and the chain cannot stall.
        if (parsed && parsed->dictionary()) event = *parsed->dictionary();
      }
      scheduledRecordings_.push_back(std::move(event));
      const int received = static_cast<int>(scheduledRecordings_.size());
      // Events are asked for by 1-based index: after the third arrives, index 4 is asked for,
      // until the server's count is reached. Then version 201 and up asks for DESTINATIONS and
      // versions below 200 ask for RAWCAPTUREPATH.
      if (server && received < server->numberOfScheduledRecordings())
        client_.sendCommand(fmt::format("SCHEDULEDRECORDING {} {}", deviceNumber(), received + 1), 21, true);
      else if (version() >= 201)
        client_.sendCommand("DESTINATIONS", 36, true);
      else if (version() < 200)
        client_.sendCommand(dev("RAWCAPTUREPATH"), 15, true);
      break;
    }
    case kCheckedSettingCode:
      // Only SETRECNAME answers are shown: OK clears the refusal and any other text is put into
      // words by replyMeaning. SETDURATION and SETDESTINATIONS answers are ignored.
      if (commandWord(command) == "SETRECNAME") {
        shown_.recordingNameRefusal = text == "OK" ? std::string() : RecorderClient::replyMeaning(command, text);
        changed();
      }
      break;
    case 23:
      // Both texts show the same overlap alert through postAlert; any text other than these and OK
      // does nothing.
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
        // A recorder that does not know the count command has no schedules: the old schedule
        // controls are disabled and the sheet chain goes on with destinations or paths.
        shown_.oldScheduleEnabled = false;
        scheduledRecordings_.clear();
        // A recorder without schedules still has its destinations from version 201 on.
        client_.sendCommand(version() >= 201 ? std::string("DESTINATIONS") : dev("RAWCAPTUREPATH"), version() >= 201 ? 36 : 15, true);
      } else {
        shown_.oldScheduleEnabled = true;
        // A count beyond any real schedule is not followed.
        const int count = std::clamp(platform::intValue(text), 0, 10000);
        if (server) server->setNumberOfScheduledRecordings(count);
        // The list is cleared before the first SCHEDULEDRECORDING because code 21 uses the number
        // of events held to pick the next index.
        scheduledRecordings_.clear();
        if (count > 0)
          client_.sendCommand(fmt::format("SCHEDULEDRECORDING {} {}", deviceNumber(), 1), 21, true);
        else if (version() >= 201)
          client_.sendCommand("DESTINATIONS", 36, true);
        else
          client_.sendCommand(dev("RAWCAPTUREPATH"), 15, true);
      }
      break;
    case 30: shown_.autoRecName = text == "1"; break;
    case 31:
      // Only this exact text hides the line; any other text, even another way of writing zero, is
      // shown.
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
      client_.sendCommand(dev("CREATESELFMOVIE"), 34, true);
      break;
    case 34:
      shown_.createSelfMovie = text == "1";
      client_.becomeIdle();
      if (display_) display_->displaySettingsDialog(true);
      break;
    case 35:
      // A recorder that lacks the command is treated as accepting the path.
      if (text == "OK" || text == "UNKNOWN COMMAND") {
        if (display_) display_->capturePathValidated();
      } else {
        if (display_) display_->capturePathRefused();
        // The alert captures a copy, so it names the path as it stood when this reply arrived,
        // even if lastPathSendToValidate_ changes later.
        const std::string path = lastPathSendToValidate_;
        postAlert([path] {
          platform::presentAlert({"Warning!", fmt::format("{} is invalid", path), {"Modify"}, 0});
        });
      }
      break;
    case 36: {
      // A failed parse that sets no error keeps "not a property list"; a text reply logs its own
      // text instead.
      std::string error = "not a property list";
      std::optional<PlistValue> parsed;
      if (isPlist) parsed = platform::parsePlist(data, &error);
      else error = text;
      bool ok = parsed && parsed->array();
      if (ok) {
        PlistArray destinations;
        // Entries that are not dictionaries are dropped, and a valid but empty array clears the
        // destinations.
        for (const PlistValue& v : *parsed->array())
          if (v.dictionary()) destinations.push_back(v);
        settings_.setDestinations(std::move(destinations));
      } else {
        platform::writeToSystemLog(
            fmt::format("Invalid destination XML received from Telnet: {}", platform::escapeControlCharacters(error)));
      }
      // DURATION is asked for whatever was received, so the sheet still opens after a bad
      // destination list.
      client_.sendCommand(dev("DURATION"), 18, true);
      break;
    }
    case 37: {
      std::optional<PlistValue> parsed;
      if (isPlist) parsed = platform::parsePlist(data);
      if (parsed && parsed->dictionary()) {
        if (server) server->setStatusDict(*parsed->dictionary());
        updateStatusWithDictionary(*parsed->dictionary());
        ++timeCodeReadings_;
      } else {
        // An unreadable status clears the server's dictionary but leaves the shown values as they
        // were.
        if (server) server->clearStatusDict();
        platform::writeToSystemLog("Cannot create status dictionary");
      }
      break;
    }
    case 38: {
      std::optional<PlistValue> parsed;
      if (isPlist) parsed = platform::parsePlist(data);
      if (parsed && parsed->dictionary()) {
        // A bad reply keeps whatever settings were stored before.
        if (server) server->setRecordingSettings(*parsed->dictionary());
      } else {
        platform::writeToSystemLog("unable to decode recordingSettings");
      }
      break;
    }
    // "NOT_SET" is the recorder's word for a point not marked yet: the point stays empty, as it
    // is before the first answer.
    case 40: if (server) server->setVtrInPoint(text == kPointNotSet ? std::string() : text); break;
    case 41: if (server) server->setVtrOutPoint(text == kPointNotSet ? std::string() : text); break;
    default: break;
  }
}
