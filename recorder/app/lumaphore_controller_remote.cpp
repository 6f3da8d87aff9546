// What the main controller tells the remote replies and the remote interpreter.
#include "recorder/app/lumaphore_controller.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QString>
#include <cerrno>

#include "platform/foundation/log_sink.h"
#include "platform/net/bonjour.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/scheduling/globals.h"
#include "recorder/automation/telnet_command.h"
#include "recorder/capture/engine/capture_format.h"
#include "recorder/capture/proxy/proxy_transcoder.h"
#include "recorder/capture/engine/sg_audio.h"
#include "recorder/capture/engine/sg_video.h"
#include "recorder/timecode/serial_vtr_controller.h"

namespace app {

// ---------------------------------------------------------------------------------------------
// Status for the remote replies

std::string LumaphoreController::recordingName() const { return settings_.recordingName(); }
// Reads the stored setting, not the window's autoNaming flag.
bool LumaphoreController::autoNaming() const { return settings_.autoNameRecordings(); }
// True only while an engine exists and reports the recording status; stopping, previewing and idle
// all give false.
bool LumaphoreController::isRecording() const {
  return grabber_ && grabber_->status() == capture::kSeqGrabRecording;
}
bool LumaphoreController::isPaused() const { return grabber_ && grabber_->isPaused(); }
// The video channel's count; 0.0 when there is no engine or no video channel.
double LumaphoreController::recordedSeconds() const {
  if (!grabber_) return 0.0;
  auto* video = grabber_->videoChannel();
  return video ? video->recordedSeconds() : 0.0;
}
std::string LumaphoreController::durationText(double seconds) const {
  return durationFormatter_.stringForObjectValue(seconds);
}
// Without an engine the reply is the zero time code "00:00:00:00".
std::string LumaphoreController::currentTimeCodeText() const {
  return grabber_ ? grabber_->currentTimeCodeString() : std::string("00:00:00:00");
}
// Channels are numbered from 1 here and from 0 in the engine: channel 1 reads engine index 0. A
// channel below 1, or no engine, gives 0.0; no upper bound is checked here.
double LumaphoreController::audioLevel(int channel) const {
  if (!grabber_ || channel < 1) return 0.0;
  return grabber_->audioLevel(static_cast<std::uint32_t>(channel - 1));
}
std::vector<automation::RecordingMovieInfo> LumaphoreController::movies() const {
  std::vector<automation::RecordingMovieInfo> out;
  if (!grabber_) return out;
  // The writers of the current or latest recording, in the engine's order.
  for (const auto& movie : grabber_->movies()) {
    // A movie whose file was lost during the take is no longer being recorded.
    if (!movie || movie->isLost()) continue;
    // One entry per movie that still has a file, with its path, whether its feed is the proxy,
    // whether it is reference-only, and its clip ID.
    automation::RecordingMovieInfo info;
    info.path = movie->movieFilePath();
    info.proxy = movie->feed().kind() == capture::VideoFeed::Kind::Proxy;
    info.referenceOnly = movie->isReferenceOnly();
    info.clipUniqueID = movie->clipUniqueID();
    out.push_back(std::move(info));
  }
  return out;
}
// Each byte of the packed value becomes one field, lowest byte first. For example, 0x0A1E3B01
// gives 1, 59, 30, 10. Without an engine all fields keep their defaults.
automation::TimeCodeFields LumaphoreController::startTimeCode() const {
  if (!grabber_) return {};
  const std::uint32_t packed = grabber_->startTimeCode();  // hours in the lowest byte
  return {int(packed & 0xFF), int((packed >> 8) & 0xFF), int((packed >> 16) & 0xFF), int((packed >> 24) & 0xFF)};
}
bool LumaphoreController::dropFrame() const { return grabber_ && grabber_->dropFrame(); }
double LumaphoreController::startTimeCodeInSeconds() const {
  return grabber_ ? grabber_->startTimeCodeInSeconds() : 0.0;
}
// No engine, or an empty deck status from the engine, gives the not-connected text.
std::string LumaphoreController::deckStatusText() const {
  const std::string text = grabber_ ? grabber_->vtrStatus() : std::string();
  return text.empty() ? ::deckStatusText(kDeckNotConnected) : text;
}
bool LumaphoreController::isDeckCapturing() const { return grabber_ && grabber_->isBatchCapturing(); }
// Without an engine, the default source is turned into the dictionary. The output size is filled
// in only when the engine has a video channel; each audio channel is added in the engine's order.
platform::PlistDictionary LumaphoreController::captureFormat() const {
  capture::CaptureFormatSource source;
  if (grabber_) {
    source.framesPerSecond = grabber_->framesPerSecond();
    source.dropFrame = grabber_->dropFrame();
    if (auto* vc = grabber_->grabber().videoChannel()) {
      source.hasVideoChannel = true;
      source.outputWidth = vc->bounds().width;
      source.outputHeight = vc->bounds().height;
    }
    source.movieDuration = grabber_->movieDuration();
    for (std::size_t i = 0; i < grabber_->audioChannelsCount(); ++i)
      source.audioChannels.push_back(grabber_->audioChannelAtIndex(i));
  }
  return capture::recordingSettingsDict(source);
}

// ---------------------------------------------------------------------------------------------
// What the remote interpreter asks

double LumaphoreController::framesPerSecond() const { return grabber_ ? grabber_->framesPerSecond() : 0.0; }

int LumaphoreController::audioTracksCount() const {
  return grabber_ ? static_cast<int>(grabber_->audioChannelsCount()) : 0;
}

// Tracks are numbered 1 to audioTracksCount(). Track 1 is engine index 0. An out-of-range track,
// or an empty info dictionary, gives no value.
std::optional<platform::PlistDictionary> LumaphoreController::audioTrackInfo(int track) const {
  if (!grabber_ || track < 1 || track > audioTracksCount()) return std::nullopt;
  auto info = capture::audioChannelInfoAsDictionary(grabber_->audioChannelAtIndex(static_cast<std::size_t>(track - 1)));
  if (info.empty()) return std::nullopt;
  return info;
}

std::int64_t LumaphoreController::droppedFrames() const { return grabber_ ? grabber_->droppedFrames() : 0; }

// The hook's image comes first. Otherwise a JPEG is encoded from the latest frame; no channel or
// an empty encoding gives no value. The bytes are returned unchanged inside a string.
std::optional<std::string> LumaphoreController::lastPreviewImage() const {
  if (hooks_.lastPreviewImage) return hooks_.lastPreviewImage();
  auto* video = grabber_ ? grabber_->videoChannel() : nullptr;
  if (!video) return std::nullopt;
  // Made from the latest frame now unless the window keeps it current.
  const std::vector<std::uint8_t> jpeg = video->previewJPEGOfLatestFrame();
  if (jpeg.empty()) return std::nullopt;
  return std::string(jpeg.begin(), jpeg.end());
}

// Saves the settings and tells the window; setDestinations calls it after storing the new list.
void LumaphoreController::destinationsChanged() {
  settings_.saveSettings(*defaults_);
  changed();
}

// The elapsed label and the loop look follow the setting. updateImageViewsForLoop also resets the
// loop progress to 0.
void LumaphoreController::loopingOptionsChanged() {
  window_.elapsedLabel = settings_.looping() ? "Current Position:" : "Already Recorded:";
  updateImageViewsForLoop(settings_.looping());
  settings_.saveSettings(*defaults_);
  changed();
}

// In auto-naming mode the name field keeps showing the auto text; only the stored name changes.
void LumaphoreController::setRecordingName(const std::string& name) {
  settings_.setRecordingName(name);
  if (!window_.autoNaming) window_.nameFieldText = name;
  settings_.saveSettings(*defaults_);
  changed();
}

// Changes only the settings, so a running take keeps its duration; updateRecordingDuration also
// passes the value to a recording engine.
void LumaphoreController::setMovieDuration(double seconds) {
  settings_.setMovieDuration(seconds);
  settings_.saveSettings(*defaults_);
  changed();
}

// Each destination is copied into a new shared object, so the stored list shares nothing with the
// caller's vector.
void LumaphoreController::setDestinations(const std::vector<capture::RecordingDestination>& destinations) {
  capture::DestinationList list;
  for (const auto& d : destinations) list.push_back(std::make_shared<capture::RecordingDestination>(d));
  settings_.setDestinationsArray(std::move(list));
  destinationsChanged();
}

void LumaphoreController::setLooping(bool on) {
  settings_.setLooping(on);
  loopingOptionsChanged();
}

bool LumaphoreController::isStopping() const { return grabber_ && grabber_->isFinishingTake(); }

// Unlike setMovieDuration, this does not notify the window.
void LumaphoreController::updateRecordingDuration(double seconds) {
  settings_.setMovieDuration(seconds);
  settings_.saveSettings(*defaults_);
  if (grabber_ && grabber_->status() == capture::kSeqGrabRecording) grabber_->setMovieDuration(seconds);
}

// Does nothing without the hook.
void LumaphoreController::schedulingButtonPushed() {
  if (hooks_.editSchedulingEvents) hooks_.editSchedulingEvents();
}

automation::ScheduledEvents* LumaphoreController::scheduledEvents() const { return automation::gScheduledEvents; }

// Empty until the free-space probe has given updateRemainingSpace an estimate; after that the last
// estimate is formatted.
std::string LumaphoreController::remainingDiskTimeText() const {
  if (!window_.remainingDiskSeconds) return {};
  return CDiskTimeFormatter().stringForObjectValue(static_cast<double>(*window_.remainingDiskSeconds));
}

}  // namespace app
