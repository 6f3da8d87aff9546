// The main controller's window look and periodic refresh.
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
#include "recorder/app/lumaphore_controller_detail.h"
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

using namespace controller_detail;

// ---------------------------------------------------------------------------------------------
// Window look and refresh

void LumaphoreController::changed() {
  if (windowObserver_) windowObserver_();
}

void LumaphoreController::setAutoNaming(bool on) {
  if (window_.autoNaming && !on) window_.nameFieldText = settings_.recordingName();
  window_.autoNaming = on;
  settings_.setAutoNameRecordings(on);
  window_.nameFieldText = on ? kAutoNameFieldText : settings_.recordingName();
  settings_.saveSettings(*defaults_);
  changed();
}

void LumaphoreController::updateRecordButtonState() {
  // The look follows the engine: a take started from elsewhere (remote control, a schedule) while
  // a sheet was open keeps its red background and timed-recording button when the sheet's OK
  // resets the button; after a stop the engine is stopping or idle and the idle look returns.
  const bool recording = isRecording();
  window_.captureBackgroundRed = recording;
  window_.recordShowsStopwatch = recording;
  if (!recording) window_.remainingVisible = false;
  window_.recordEnabled = grabber_ && grabber_->validateTracksConfiguration();
  if (grabber_) {
    elapsedFormatter_.setFramesPerSecond(grabber_->framesPerSecond());
    elapsedFormatter_.setDropFrame(grabber_->dropFrame());
    durationFormatter_.setFramesPerSecond(grabber_->framesPerSecond());
  }
  changed();
}

void LumaphoreController::updateImageViewsForLoop(bool looping) {
  window_.looping = looping;
  window_.loopProgress = 0.0;
}

void LumaphoreController::updateApplicationIcon() {
  const bool recording = grabber_ && grabber_->status() == capture::kSeqGrabRecording;
  window_.dockIcon = recording ? (grabber_->isPaused() ? "Record Pause" : "Record Record") : "Record Stop";
}

void LumaphoreController::updateElapsedTime() {
  if (!grabber_) return;
  const std::int32_t status = grabber_->status();
  if (status != capture::kSeqGrabRecording && window_.stopEnabled) {
    // The engine ended the recording by itself (duration reached, disk full, deck out point).
    if (status != capture::kSeqGrabStopping) stopButtonPushed();
  }
  if (status == capture::kSeqGrabRecording) {
    const RecordingCounters c = recordingCounters(
        {recordedSeconds(), grabber_->captureDuration(), grabber_->looping(), grabber_->movieDuration()});
    window_.elapsedSeconds = c.elapsedSeconds;
    window_.remainingVisible = c.remainingVisible;
    window_.remainingSeconds = c.remainingSeconds;
    if (c.loopProgress) window_.loopProgress = *c.loopProgress;
  }
  // The batch-capture window follows the deck and its time code.
  tape::forwardVtrStatus(grabber_->vtrStatus());
  window_.deviceTimeCode = grabber_->currentTimeCodeString();
  if (!window_.deviceTimeCode.empty())
    tape::forwardDeviceCurrentTimeCode(window_.deviceTimeCode, grabber_->currentTimeCode());
  for (int i = 0; i < 4; ++i) window_.meters[i] = grabber_->audioLevel(static_cast<std::uint32_t>(i));
  changed();
}

void LumaphoreController::updateRemainingSpace() {
  if (!grabber_) return;
  // Only the high-resolution movies count; without a rate the field keeps its value. The volumes
  // are read on the probe's thread.
  const std::uint64_t rate = grabber_->bytesPerSecond();
  std::vector<std::string> folders = highResolutionFolders(settings_.destinationsArray());
  if (folders.empty() || rate == 0) return;
  if (!freeSpaceProbe_)
    freeSpaceProbe_ = std::make_unique<FreeSpaceProbe>(options_.freeBytesOfVolume ? options_.freeBytesOfVolume
                                                                                  : freeBytesOfVolume);
  freeSpaceProbe_->request(std::move(folders), [this, rate](FreeSpaceProbe::Result free) {
    if (const auto seconds = remainingDiskSeconds(rate, free)) {
      window_.remainingDiskSeconds = *seconds;
      changed();
    }
  });
}

}  // namespace app
