// The main controller's operations behind the main window's menus and the settings and timed
// recording sheets: destinations shown by the destination image, the preview menus, the timed
// stop and the engine's channels.
#include <QProcess>
#include <QStringList>

#include <cmath>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/grabber.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/engine/sg_audio.h"
#include "recorder/capture/engine/sg_video.h"

namespace app {

namespace pm = platform::media;

// A clock supplied in the options replaces the system clock for every caller of now(); an empty
// std::function falls through to system_clock.
std::chrono::system_clock::time_point LumaphoreController::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// Collects one path per high-resolution, high-resolution reference, proxy or proxy reference
// destination, in the order of destinationsArray(); null entries and other kinds are skipped. A
// non-empty file path wins over the folder path, and a destination with neither adds nothing, so
// the result can be shorter than the matching destinations.
std::vector<std::string> LumaphoreController::filesOrFoldersDestination() const {
  std::vector<std::string> out;
  for (const auto& d : settings_.destinationsArray()) {
    if (!d || !(d->isHighRes() || d->isHighResReference() || d->isProxy() || d->isProxyReference())) continue;
    if (d->path() && !d->path()->empty()) out.push_back(*d->path());
    else if (!d->folderPath().empty()) out.push_back(d->folderPath());
  }
  return out;
}

// Brings the engine to rest before its channels change: recording or stopping waits through
// stopRecordingAndWait(), previewing only stops the preview, and any other status, or no grabber,
// does nothing.
void LumaphoreController::stopRecordingOrPreview() {
  if (!grabber_) return;
  const std::int32_t status = grabber_->status();
  if (status == capture::kSeqGrabRecording || status == capture::kSeqGrabStopping) stopRecordingAndWait();
  else if (status == capture::kSeqGrabPreviewing) grabber_->stopPreviewing();
}

void LumaphoreController::setVideoPreviewFrameRate(float rate) {
  // NaN, infinite, zero and negative rates all become 0, the value the preview menu shows as
  // Device Native. The rate is stored before the grabber check, so addVideoTrack() still hands it
  // to channels created later.
  previewFrameRate_ = std::isfinite(rate) && rate > 0 ? rate : 0.0f;
  if (!grabber_) return;
  stopRecordingOrPreview();
  if (auto* video = grabber_->videoChannel()) video->setDesiredPreviewFrameRate(previewFrameRate_);
  // The preview is restarted only while channels remain, since with none there is nothing to
  // preview.
  if (!grabber_->channels().empty()) restartPreview();
  changed();
}

void LumaphoreController::setVideoPreviewQuality(std::int32_t quality) {
  // Zero and negative qualities are stored as 0 (the Minimum item); the value is kept without a
  // grabber too, for later video channels.
  previewQuality_ = quality > 0 ? quality : 0;
  if (!grabber_) return;
  stopRecordingOrPreview();
  if (auto* video = grabber_->videoChannel()) video->setPreviewQuality(static_cast<std::uint32_t>(previewQuality_));
  if (!grabber_->channels().empty()) restartPreview();
  changed();
}

bool LumaphoreController::setTimedRecordingDuration(double seconds) {
  // Only accepted while recording and only for a finite, positive length: 90.0 sets a 90-second
  // capture duration and returns true, while 0, a negative value or NaN returns false and leaves
  // the duration as it was.
  if (!isRecording() || !std::isfinite(seconds) || seconds <= 0) return false;
  grabber_->setCaptureDuration(seconds);
  changed();
  return true;
}

// Counts only non-null channels that report themselves as video; the main window uses a count of 0
// to clear its frozen preview.
std::size_t LumaphoreController::numVideoChannels() const {
  if (!grabber_) return 0;
  std::size_t n = 0;
  for (const auto& channel : grabber_->channels())
    if (channel && channel->isVideoChannel()) ++n;
  return n;
}

namespace {

// A new channel's usage: recorded, previewed and played during the recording.
constexpr std::int32_t kNewChannelUsage = pm::usage::record | pm::usage::preview | pm::usage::playDuringRecord;

// The preview device of an audio channel ("" when it has none).
std::string previewDevice(capture::SGAudio& channel) {
  // Any non-zero status from the property query counts as having no preview device.
  platform::PlistValue uid;
  if (!channel.chanComponent() ||
      channel.chanComponent()->getPropertyObject(pm::prop::classPreviewDevice, pm::prop::deviceUID, &uid) != 0)
    return {};
  // A UID that is not a string also gives "", so channels without a readable device compare equal
  // to one another in addAudioTrack().
  return uid.string() ? *uid.string() : std::string();
}

}  // namespace

// Stops the engine, then creates a channel of the given type on the grabber. On failure it warns
// with the given text and restarts the preview only if other channels remain. On success the
// channel is set to record, preview and play during recording, setUp runs before the channel is
// kept and the preview restarts, and the record button's state is recomputed.
template <typename Channel>
bool LumaphoreController::addChannel(const char* failure, const std::function<void(Channel&)>& setUp) {
  if (!grabber_) return false;
  stopRecordingOrPreview();
  auto channel = Channel::create(grabber_.get());
  if (!channel) {
    platform::presentAlert({"Lumaphore", failure, {"OK"}, 0, platform::AlertStyle::Warning});
    if (!grabber_->channels().empty()) restartPreview();
    return false;
  }
  channel->setUsage(kNewChannelUsage);
  setUp(*channel);
  // channels_ shares ownership of the channel; removeChannel() erases it again.
  channels_.push_back(channel);
  restartPreview();
  updateRecordButtonState();
  return true;
}

// A new video channel takes the stored preview rate and quality, so it matches what the Preview
// menus tick.
bool LumaphoreController::addVideoTrack() {
  return addChannel<capture::SGVideo>(
      "Couldn't create a video channel.  Check your video device connections and try again.",
      [this](capture::SGVideo& video) {
        video.setDesiredPreviewFrameRate(previewFrameRate_);
        video.setPreviewQuality(static_cast<std::uint32_t>(previewQuality_));
      });
}

bool LumaphoreController::addAudioTrack() {
  return addChannel<capture::SGAudio>(
      "Couldn't create an audio channel.  Check your audio device connections and try again.",
      [this](capture::SGAudio& audio) {
        // The preview gain of the first other channel that previews on the same device, else a low one.
        const std::string device = previewDevice(audio);
        // 0.05 is used when no other audio channel previews on the same device or none of them
        // reports its gain. For example, with channels previewing on the same device at gains 0.8
        // and 0.3 in that index order, the new channel gets 0.8.
        float gain = 0.05f;
        for (std::size_t i = 0; i < grabber_->audioChannelsCount(); ++i) {
          capture::SGAudio* other = grabber_->audioChannelAtIndex(i);
          // The new channel itself is skipped by address, so it never copies its own gain.
          if (!other || other == &audio || previewDevice(*other) != device) continue;
          float value = 0.0f;
          // Only a zero status counts; a channel whose gain cannot be read is passed over and the
          // search goes on.
          if (other->getPropertyWithClass(pm::prop::classPreviewDevice, pm::prop::masterGain, sizeof value, &value,
                                          nullptr) == 0) {
            gain = value;
            break;
          }
        }
        audio.setPropertyWithClass(pm::prop::classPreviewDevice, pm::prop::masterGain, sizeof gain, &gain);
      });
}

bool LumaphoreController::removeChannel(std::size_t index) {
  // An index past the end returns false before anything stops, so a bad index leaves recording or
  // preview untouched.
  if (!grabber_ || index >= grabber_->channels().size()) return false;
  stopRecordingOrPreview();
  // This local shared_ptr keeps the channel alive while the grabber removes it and channels_ drops
  // its own reference.
  const std::shared_ptr<capture::SGChan> channel = grabber_->channels()[index];
  grabber_->removeChannel(channel.get());
  std::erase(channels_, channel);
  if (!grabber_->channels().empty()) restartPreview();
  updateRecordButtonState();
  return true;
}

// Returns paramErr for a bad index, otherwise the dialog's status, starting at userCanceled. Audio
// channels go to the window's hook; without it an alert is shown and the result stays
// userCanceled. Other channels run their own settings dialog. The preview restarts afterwards
// whatever the outcome.
std::int32_t LumaphoreController::doChannelSettings(std::size_t index) {
  if (!grabber_ || index >= grabber_->channels().size()) return pm::status::paramErr;
  stopRecordingOrPreview();
  const std::shared_ptr<capture::SGChan> channel = grabber_->channels()[index];
  std::int32_t result = pm::status::userCanceled;
  if (auto* audio = dynamic_cast<capture::SGAudio*>(channel.get())) {
    if (hooks_.showAudioSettingsPanel) {
      result = hooks_.showAudioSettingsPanel(*audio);
    } else {
      platform::presentAlert({"Audio Settings", "The audio settings panel is not available in this version.", {"OK"}, 0,
                              platform::AlertStyle::Informational});
    }
  } else {
    result = channel->showSettingsDialog();
  }
  restartPreview();
  updateRecordButtonState();
  return result;
}

// The written path, if any, is discarded here.
void LumaphoreController::sendReferenceMovieToFinalCutPro() { handOffEditList(); }

// Needs a grabber, a project name and a temporary directory. The clip name is the first
// high-resolution movie's last path component without its extension: "/Volumes/A/Take 3.mov" gives
// "Take 3". A path without '/' is used whole, because npos + 1 wraps to 0. A name like ".mov"
// keeps its leading dot, since a dot at 0 is not cut.
std::optional<std::string> LumaphoreController::handOffEditList() {
  if (!grabber_ || !currentFCPProjectName_ || temporaryDirectory_.empty()) return std::nullopt;
  // The first high-resolution movie of the take.
  std::optional<std::string> movie;
  for (const auto& d : grabber_->movieDestinations())
    if (d.isHighRes() && d.path() && !d.path()->empty()) {
      movie = d.path();
      break;
    }
  if (!movie) return std::nullopt;
  std::string clip = movie->substr(movie->rfind('/') + 1);
  if (const auto dot = clip.rfind('.'); dot != std::string::npos && dot > 0) clip.resize(dot);
  const std::string document = FCPXMLImportExport::createXMLDataForClip(
      clip, *movie, grabber_->movieDuration(), grabber_->framesPerSecond(), *currentFCPProjectName_);
  const std::string path = temporaryDirectory_ + "/" + clip + ".xml";
  std::string error;
  // The XML document goes to "<temporary directory>/<clip>.xml" with mode 0644; a failed write is
  // logged and yields nullopt.
  if (!platform::writeFileAtomically(path, document, 0644, &error)) {
    platform::writeProblemToLogf("The edit list could not be written: {}", error);
    return std::nullopt;
  }
  // The launch uses the application stored under kEditListApplicationKey. A hook set by the caller
  // replaces the detached QProcess start.
  const ProgramLaunch launch = launchForDocument(path, defaults_->stringForKey(kEditListApplicationKey));
  bool started = false;
  if (hooks_.launchProgram) {
    started = hooks_.launchProgram(launch);
  } else {
    QStringList arguments;
    for (const auto& a : launch.arguments) arguments << QString::fromStdString(a);
    started = QProcess::startDetached(QString::fromStdString(launch.program), arguments);
  }
  // A failed launch is only logged: the written path is still returned.
  if (!started) platform::writeProblemToLogf("The edit list could not be opened with {}.", launch.program);
  return path;
}

}  // namespace app
