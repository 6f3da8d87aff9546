// MovieControllerCell: what the replies show, the user's actions, deck controls, the preview drag, the settings sheets and schedule edits.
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

// Returns the value only when the key exists and holds a string; a missing key and a non-string
// value both give nullopt, so the caller keeps or defaults its field.
std::optional<std::string> stringValue(const PlistDictionary& dict, std::string_view key) {
  const PlistValue* v = dict.find(key);
  if (v && v->string()) return *v->string();
  return std::nullopt;
}

}  // namespace

// ---- Display -------------------------------------------------------------------------------

void MovieControllerCell::setContentEnabled(bool on) {
  shown_.contentEnabled = on;
  // Clearing the auto-name flag lets setRecordingName show names from the recorder again, until a
  // status or reply sets the flag back.
  shown_.autoRecName = false;
  // Dropped frames stay hidden while the content is off; only a code 31 reply other than a zero
  // count shows them again.
  if (!on) shown_.droppedFramesHidden = true;
  if (display_) display_->setCellContentEnable(on);
}

void MovieControllerCell::setRecordingState(const std::string& text) {
  // IDLE, PAUSE and REC map to 0, 1 and 2; any other text returns before touching _lmState, so an
  // unexpected reply keeps the last state.
  int state;
  if (text == "IDLE")
    state = 0;
  else if (text == "REC")
    state = 2;
  else if (text == "PAUSE")
    state = 1;
  else
    return;
  // Only a change of state acts. Entering 2 (REC) asks for RECORDINGSETTINGS once per recording,
  // and the code 38 reply stores those settings on the server for the preview drag.
  if (state == _lmState) return;
  _lmState = state;
  if (state == 2) getLastRecordingSettings();
}

void MovieControllerCell::setRecordingName(const std::string& text) {
  // Names from the recorder are ignored while the user is typing, when they are empty, and while
  // the auto-name switch shows "<<Auto>>", so a status poll never overwrites any of these.
  if (_recNameEditing || text.empty() || shown_.autoRecName) return;
  settings_.setRecordingName(text);
  shown_.recordingName = text;
}

void MovieControllerCell::updateStatusWithDictionary(const PlistDictionary& dict) {
  // The name is applied before autorecording is read, so the auto-name flag from the previous
  // status decides whether this name is shown.
  if (auto name = stringValue(dict, "recordingName")) setRecordingName(*name);
  if (const PlistValue* v = dict.find("autorecording"); v && v->boolean()) shown_.autoRecName = *v->boolean();
  // A missing elapsed or timeCode key resets the display to zeros instead of keeping the last
  // value.
  shown_.elapsed = stringValue(dict, "elapsed").value_or("00:00:00:00");
  shown_.timeCode = stringValue(dict, "timeCode").value_or("00:00:00:00");
  if (auto state = stringValue(dict, "recordingState")) setRecordingState(*state);
  static const char* const kLevels[] = {"audio1", "audio2", "audio3", "audio4"};
  // Only numeric entries change a meter; a missing or non-numeric audioN key leaves that level as
  // it was.
  for (std::size_t i = 0; i < 4; ++i) {
    const PlistValue* v = dict.find(kLevels[i]);
    if (v && v->isNumber()) shown_.levels[i] = v->toDouble();
  }
}

// ---- User actions --------------------------------------------------------------------------

void MovieControllerCell::recordButtonPushed() { client_.sendCommand(dev("RECORD"), 6, false); }
// User commands are sent with reply code 6, which clientReply ignores, so nothing the recorder
// answers to them is shown.
void MovieControllerCell::pauseButtonPushed() { client_.sendCommand(dev("PAUSE"), 6, false); }
void MovieControllerCell::stopButtonPushedWithoutWarning() { client_.sendCommand(dev("STOP"), 6, false); }

void MovieControllerCell::stopButtonPushed() {
  // Without a host, a default CellHost decides whether the warning is skipped.
  if (!(host_ ? host_->silentMode() : CellHost().silentMode())) {
    const int answer = platform::presentAlert(
        {"Warning!", "Are you sure you want to stop this recording?", {"No", "Stop Recording"}, 0});
    // Index 1 is the "Stop Recording" button; "No" or any other answer leaves the recording
    // running.
    if (answer != 1) return;
  }
  stopButtonPushedWithoutWarning();
}

void MovieControllerCell::cameraButtonPushed() { client_.sendCommand(dev("JPEGCAPTURE"), 6, false); }

void MovieControllerCell::setAutoRecNameSwitch(bool on) {
  shown_.autoRecName = on;
  // The switch shows its new state at once, before the recorder answers.
  client_.sendCommand(fmt::format("SETAUTO {} {}", deviceNumber(), on ? 1 : 0), 6, false);
  // When the switch is turned off, the shown name goes back to the one kept in settings_.
  shown_.recordingName = on ? "<<Auto>>" : settings_.recordingName();
  changed();
}

void MovieControllerCell::sendNewRecordingName(const std::string& name) {
  // Control characters are stripped first and the name is cut by utf8Prefix to 120. The
  // kCheckedSettingCode reply puts any refusal in shown_.recordingNameRefusal.
  client_.sendCommand(fmt::format("SETRECNAME {} {}", deviceNumber(), utf8Prefix(stripControlCharacters(name), 120)),
              kCheckedSettingCode, false);
}

std::string MovieControllerCell::recordingNameFieldChanged(const std::string& text) {
  const std::string cleaned = stringByRemovingUnusableFileCharacters(text);
  // The editing flag keeps recorder names reaching setRecordingName from replacing the text being
  // typed. Every keystroke sends the cleaned name, and the cleaned text is returned for the field
  // to show.
  _recNameEditing = true;
  sendNewRecordingName(cleaned);
  return cleaned;
}

void MovieControllerCell::recordingNameEditingEnded(const std::string& text) {
  sendNewRecordingName(stringByRemovingUnusableFileCharacters(text));
  // From here on, names from the recorder are shown again.
  _recNameEditing = false;
}

// ---- Deck controls --------------------------------------------------------------------------

void MovieControllerCell::vtrSegmentedControlAction(int segment) {
  static const char* const kWords[] = {"VTREJECT", "VTRREWIND", "VTRSTOP", "VTRPLAY", "VTRFASTFORWARD"};
  // Segments 0 to 4 map to eject, rewind, stop, play and fast forward; any other index sends
  // nothing.
  if (segment < 0 || segment > 4) return;
  client_.sendCommand(dev(kWords[segment]), 6, false);
}

void MovieControllerCell::vtrMarkInMarkOutSegmentedControlAction(int segment) {
  // Segment 2 toggles capture from the server's current capture state, the same state that labels
  // the button in vtrStartStopCaptureLabelString; other segments send nothing.
  if (segment == 0)
    client_.sendCommand(dev("VTRMARKIN"), 6, false);
  else if (segment == 1)
    client_.sendCommand(dev("VTRMARKOUT"), 6, false);
  else if (segment == 2)
    client_.sendCommand(dev(serverInfo() && serverInfo()->vtrCaptureStarted() ? "VTRSTOPCAPTURE" : "VTRCAPTURE"), 6, false);
}

void MovieControllerCell::vtrStandByOffButtonPushed() { client_.sendCommand(dev("VTRSTANDBYOFF"), 6, false); }

void MovieControllerCell::vtrInPointTextFieldAction(const std::string& text) {
  // The point text is stripped of control characters and cut to 64 by utf8Prefix before sending.
  client_.sendCommand(fmt::format("vtrsetinpoint {} {}", deviceNumber(), utf8Prefix(stripControlCharacters(text), 64)), 6, false);
}

void MovieControllerCell::vtrOutPointTextFieldAction(const std::string& text) {
  client_.sendCommand(fmt::format("VTRSETOUTPOINT {} {}", deviceNumber(), utf8Prefix(stripControlCharacters(text), 64)), 6, false);
}

std::string MovieControllerCell::vtrStartStopCaptureLabelString() const {
  return serverInfo() && serverInfo()->vtrCaptureStarted() ? "Stop" : "Start";
}

bool MovieControllerCell::vtrControlsEnabled() const {
  const int status = serialVTRStatus();
  // Deck statuses 0, 5 and 6 and kDeckStatusUnknown disable the controls; every other status
  // enables them.
  return status != 0 && status != 5 && status != 6 && status != kDeckStatusUnknown;
}

double MovieControllerCell::shuttleSpeedForSliderValue(double value, double maximum) {
  // A maximum that is not positive (NaN included), or a value that is not finite, gives speed 0.
  if (!(maximum > 0.0) || !std::isfinite(value)) return 0.0;
  const double r = std::clamp(value / maximum, -1.0, 1.0);
  // The inner half of the slider is linear up to speed 1, so r = 0.25 gives 0.5. Beyond it the
  // speed is 62|r| - 30, which meets 1 at |r| = 0.5 and reaches 32 at the ends; r = -0.75 gives
  // -16.5.
  if (std::fabs(r) <= 0.5) return 2.0 * r;
  return std::copysign(62.0 * std::fabs(r) - 30.0, r);
}

void MovieControllerCell::jogShuttleSliderAction(double value, double maximum) {
  vtrSpeed_ = shuttleSpeedForSliderValue(value, maximum);
  // Speeds are compared in tenths, the precision that is sent. A speed of 1.04 after 1.01 (both
  // round to 10) sends nothing, and lastSentVRTSpeed_ changes only when a command goes out.
  if (std::lround(vtrSpeed_ * 10.0) == std::lround(lastSentVRTSpeed_ * 10.0)) return;
  client_.sendCommand(fmt::format("VTRSHUTTLE {} {:.1f}", deviceNumber(), vtrSpeed_), 6, false);
  lastSentVRTSpeed_ = vtrSpeed_;
}

bool MovieControllerCell::userStoppedDraggingSlider(double value, double minimum, double maximum) {
  // The shuttle returns to zero when the preference asks for it, or when the drag ended within 2%
  // of the slider range of the last kept value. On a -100 to 100 slider that means within 4.
  const bool returnToZero = platform::UserDefaults::standard()->boolForKey("VTRShutleReturnToZero") ||
                            std::fabs(value - mPreviousJogShuttleValue) < 0.02 * (maximum - minimum);
  if (!returnToZero) {
    // Otherwise the deck keeps its speed, and this value becomes the reference for the next drag.
    mPreviousJogShuttleValue = value;
    return false;
  }
  // Returning resets the reference and sends speed 0 whatever was sent last; the true result
  // reports that the speed was reset.
  mPreviousJogShuttleValue = 0.0;
  vtrSpeed_ = 0.0;
  client_.sendCommand(fmt::format("VTRSHUTTLE {} {:.1f}", deviceNumber(), 0.0), 6, false);
  lastSentVRTSpeed_ = 0.0;
  return true;
}

void MovieControllerCell::observeDeckStatus(const std::shared_ptr<ServerInfo>& server) {
  // The previous server is held weakly, so its observer is removed only if that server still
  // exists; a token of 0 means there is no observer.
  if (auto old = observedServer_.lock(); old && deckObserver_) old->removeVTRStatusObserver(deckObserver_);
  deckObserver_ = 0;
  observedServer_.reset();
  if (!server) return;
  observedServer_ = server;
  // Each deck status change only notifies the display; nothing is stored here.
  deckObserver_ = server->addVTRStatusObserver([this] {
    if (display_) display_->vtrStatusChanged();
  });
}

// ---- Preview drag and schedule --------------------------------------------------------------

std::optional<std::string> MovieControllerCell::fillPasteboardForDraggingImageView() const {
  // Settings exist only after a code 38 reply has stored them (they are asked for when recording
  // starts), so until then there is nothing to drag.
  if (!serverInfo() || !serverInfo()->recordingSettings()) return std::nullopt;
  return platform::writePlist(PlistValue(*serverInfo()->recordingSettings()));
}

std::optional<console::DestinationProblem> MovieControllerCell::okSettingsDialogButtonPushedV2(
    const console::DestinationsTable& table, double duration, SettingsDone done) {
  // A table with a problem is returned before anything changes, so neither settings_ nor the
  // recorder is touched.
  if (auto problem = table.problem()) return problem;
  settings_.setDestinations(table.destinations());
  settings_.setReferenceMovieDuration(static_cast<float>(duration));
  // Both commands go to sendSettings as one batch, together with done.
  client_.sendSettings({{fmt::format("SETDURATION {} {:f}", deviceNumber(), duration), kCheckedSettingCode},
                {fmt::format("SETDESTINATIONS {} {}", deviceNumber(), table.recordingDestinationsArrayAsPlistString()),
                 kCheckedSettingCode}},
               std::move(done));
  return std::nullopt;
}

std::optional<std::string> MovieControllerCell::okSettingsDialogButtonPushed(const OldSheetFields& f, SettingsDone done) {
  // At least one of the two movie kinds must be chosen; otherwise the message is returned and
  // nothing is changed or sent.
  if (!f.createReference && !f.createSelfContained)
    return std::string(
        "You must set at least one destination for your recordings. Choose between Elementary A/V Files + Reference "
        "Movie or Self-contained Movie or both.");
  settings_.setRecordingName(f.recordingName);
  // Paths are stripped of control characters before they are kept, and the commands below send the
  // kept values.
  settings_.setRawRecordingFolderPath(stripControlCharacters(f.rawFolder));
  settings_.setSelfContainedRecordingFolderPath(stripControlCharacters(f.selfContainedFolder));
  settings_.setReferenceMovieFolderPath(stripControlCharacters(f.referenceFolder));
  settings_.setReferenceMovieDuration(static_cast<float>(f.duration));
  const int n = deviceNumber();
  client_.sendSettings({{fmt::format("SETCREATEREFMOVIE {} {}", n, f.createReference ? 1 : 0), 6},
                {fmt::format("SETCREATESELFMOVIE {} {}", n, f.createSelfContained ? 1 : 0), 6},
                {fmt::format("SETRAWCAPTUREPATH {} {}", n, settings_.rawRecordingFolderPath()), 6},
                {fmt::format("SETMOVIECAPTUREPATH {} {}", n, settings_.selfContainedRecordingFolderPath()), 6},
                {fmt::format("SETREFMOVIEPATH {} {}", n, settings_.referenceMovieFolderPath()), 6},
                {fmt::format("SETDURATION {} {:f}", n, static_cast<double>(settings_.referenceMovieDuration())),
                 kCheckedSettingCode}},
               std::move(done));
  // Preferences are saved as soon as the batch is queued, before the recorder has answered any
  // setting.
  settings_.saveToPreferences();
  return std::nullopt;
}

void MovieControllerCell::sendScheduledRecording(const console::CRecordingEvent& event, SettingsDone done) {
  // The event goes as its XML dictionary. The code 23 reply either shows the overlap alert or
  // tells the display the event was accepted.
  client_.sendSettings({{fmt::format("SETSCHEDULEDRECORDING {} {}", deviceNumber(), event.XMLDictionaryDataForRecordingEvent()), 23}},
               std::move(done));
}

void MovieControllerCell::removeScheduledRecording(const std::string& uuid) {
  // Queued like every user command: one line is outstanding at a time.
  client_.sendCommand(fmt::format("REMOVESCHEDULEDRECORDING {} {}", deviceNumber(), stripControlCharacters(uuid)), 22, false);
  // Every local event with this UUID is dropped at once, without waiting for the recorder, whose
  // code 22 reply is ignored; events without a string UUID stay.
  std::erase_if(scheduledRecordings_, [&uuid](const PlistDictionary& event) {
    const PlistValue* id = event.find("UUID");
    return id && id->string() && *id->string() == uuid;
  });
  changed();
}

// Starts the chain of queries behind the settings sheet: the code 25 count leads to each scheduled
// recording, then to destinations or capture paths, and the chain ends by opening the dialog in
// clientReply.
void MovieControllerCell::settingsButtonPushed() { client_.sendCommand(dev("COUNTSCHEDULEDRECORDINGS"), 25, false); }

void MovieControllerCell::getLastRecordingSettings() { client_.sendCommand(dev("RECORDINGSETTINGS"), 38, false); }

void MovieControllerCell::validateCapturePath(const std::string& path) {
  // The stripped path is kept so the code 35 reply can name it in its warning; an empty path sends
  // nothing.
  lastPathSendToValidate_ = stripControlCharacters(path);
  if (!lastPathSendToValidate_.empty())
    client_.sendCommand("VALIDATECAPTUREPATH " + lastPathSendToValidate_, 35, false);
}

void MovieControllerCell::setGangMember(bool member) {
  settings_.setGangMember(member);
  // Joining the gang renames the recording to the gang name followed by this server's name, as in
  // "Show (Studio A)"; leaving only clears the flag.
  if (member && serverInfo() && host_)
    sendNewRecordingName(fmt::format("{} ({})", host_->gangRecordingName(), serverInfo()->serverName()));
}
