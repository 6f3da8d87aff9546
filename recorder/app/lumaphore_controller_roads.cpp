// The main controller's record, pause, stop and still roads, and dropped frames.
#include "recorder/app/lumaphore_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QString>
#include <cerrno>
#include <utility>
#include <fmt/format.h>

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
#include "recorder/capture/values/take_checks.h"
#include "recorder/capture/values/recording_name.h"
#include "recorder/timecode/serial_vtr_controller.h"

namespace app {

using namespace controller_detail;

namespace {

// Why the volume of `folder` cannot take the start of a full-quality movie (`needed` bytes: its
// header area and its first whole cycle), or nothing when it can or when it is not known.
std::optional<std::string> noRoomToStart(const capture::CheckedFolder& folder, std::optional<std::uint64_t> needed) {
  struct statvfs volume {};
  if (!needed || ::fstatvfs(folder.descriptor(), &volume) != 0) return std::nullopt;
  // The superuser also writes into the blocks the volume keeps back for it.
  const std::uint64_t blocks = ::geteuid() == 0 ? volume.f_bfree : volume.f_bavail;
  const std::uint64_t free = blocks * std::uint64_t(volume.f_frsize);
  if (free >= *needed) return std::nullopt;
  return fmt::format("its volume is full ({} bytes free; the movie header and its first second need {})", free,
                     *needed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Roads

bool LumaphoreController::alertsOn() const { return defaults_->boolForKey(kShouldReportDroppedFramesKey); }

int LumaphoreController::alert(const std::string& title, const std::string& message, bool always) {
  platform::writeProblemToLogf("{}: {}", title, message);
  if (!always && !alertsOn()) return 0;
  return platform::presentAlert({title, message, {"OK"}, 0, platform::AlertStyle::Critical});
}

void LumaphoreController::showCriticalAlert(const std::string& title, const std::string& message) {
  if (alertsOn()) platform::presentAlert({title, message, {"OK"}, 0, platform::AlertStyle::Critical});
}

void LumaphoreController::restartPreview() {
  if (grabber_ && grabber_->status() == capture::kSeqGrabIdle) grabber_->startPreviewing();
}

void LumaphoreController::runStartScript() {
  if (!defaults_->boolForKey(kLaunchStartRecordingScriptKey)) return;
  const std::int64_t delay = defaults_->integerForKey(kStartRecordingScriptDelayKey);
  if (!hooks_.executeActionWithName) return;
  // Called once the take has started: what the action drives (a tally light, a notice to the
  // gallery) is never told of a take that did not start. It runs beside the take, at once when
  // there is no delay, without holding up the capture that has begun.
  if (delay <= 0) return hooks_.executeActionWithName("Start Recording", false);
  platform::performAfterDelay(
      static_cast<double>(delay), [this] { hooks_.executeActionWithName("Start Recording", false); },
      platform::RunLoopMode::Default, this);
}

void LumaphoreController::enterRecordingLook(bool fromBatch) {
  window_.stillEnabled = window_.stopEnabled = window_.pauseEnabled = true;
  window_.recordShowsStopwatch = true;
  window_.settingsEnabled = false;
  if (!fromBatch) window_.deckControlEnabled = false;
  window_.captureBackgroundRed = true;
  updateApplicationIcon();
  window_.appleMenuDisabled = true;
}

void LumaphoreController::recordButtonPushed() {
  if (!grabber_) {
    platform::writeToLog("Recording refused: there is no capture engine.", true);
    return;
  }
  if (quitting_) {
    platform::writeToLog("Recording refused: the recorder is quitting.");
    return;
  }
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const bool alerts = alertsOn();
  (void)alerts;
  const std::int32_t status = grabber_->status();
  if (status == capture::kSeqGrabStopping) {
    platform::writeToLog("Record ignored: the previous recording is still stopping.");
    return;
  }
  if (status == capture::kSeqGrabRecording) {
    if (hooks_.openTimedRecordingSheet) hooks_.openTimedRecordingSheet();
    return;
  }
  if (status == capture::kSeqGrabPreviewing) grabber_->stopPreviewing();

  std::string name;
  if (window_.autoNaming) {
    name = automaticName(now);
  } else {
    name = capture::withoutPathExtension(window_.nameFieldText);
    if (!isValidRecordingName(name)) {
      // A name too long says so; any other fault keeps the general text.
      const bool tooLong = capture::recordingNameProblem(name) == capture::RecordingNameProblem::TooLong;
      alert("Capture Error!", tooLong ? capture::recordingNameProblemText(capture::RecordingNameProblem::TooLong) +
                                            " Please correct it and try again."
                                      : "The recording name is invalid. Please correct it and try again.");
      restartPreview();
      return;
    }
  }
  grabber_->setQuickTimeTitle(quickTimeTitle_);

  // Every destination loses the path of the previous take before new ones are made.
  capture::DestinationList destinations = settings_.destinationsArray();
  for (auto& destination : destinations)
    if (destination) destination->setPath(std::nullopt);
  reservedFiles_.clear();
  const bool erase = defaults_->boolForKey(kEraseExistingFilesKey);
  int usable = 0, highResCount = 0, proxyCount = 0;
  std::vector<std::string> lost;  // destinations that get no file, with the reason
  std::vector<std::string> full;  // folders whose volume cannot take the start of a movie
  const std::optional<std::uint64_t> startBytes = grabber_->bytesForHeaderAndFirstCycle();
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    auto& d = destinations[i];
    if (!d || !(d->isHighRes() || d->isHighResReference() || d->isProxy() || d->isProxyReference())) continue;
    std::string reason = "no free file name";
    std::optional<std::string> path = generateMovieFilePathForRecording(name, erase, i, &reason);
    // A full-quality destination whose volume cannot take the movie's start gets the disk-full
    // report, not the lost-destination one.
    std::optional<std::string> noRoom;
    if (path && d->isHighRes() && !d->isProxy()) noRoom = noRoomToStart(*reservedFiles_.back().folder, startBytes);
    if (noRoom) {
      removeLastReservedFile();
      path.reset();
      reason = *noRoom;
      full.push_back(d->folderPath());
    }
    if (path) {
      d->setPath(*path);
      ++usable;
      if (d->isHighRes()) ++highResCount;
      if (d->isProxy()) ++proxyCount;
    } else {
      if (!noRoom) lost.push_back(fmt::format("{} ({})", d->folderPath(), reason));
      platform::writeProblemToLogf("The destination folder {} is left out of the recording: {}", d->folderPath(), reason);
    }
    if (d->isHighResReference()) --highResCount;
    if (d->isProxyReference()) --proxyCount;
  }
  if (usable == 0) {
    refuseRecording("Destination Error!", "Please make sure you have at least one enabled and writable destination folder.");
    return;
  }
  if (highResCount < 0 || proxyCount < 0) {
    refuseRecording("Capture Error!",
                    "You cannot have a reference movie without having any high-resolution or proxy self-contained movie.");
    return;
  }
  if (!startEngineRecording(destinations)) {
    refuseRecording("Recording Error!", "Please make sure the destination files are writable and that the codec is supported.");
    return;
  }
  takeRan_ = true;
  runStartScript();
  enterRecordingLook(false);
  signalDroppedFramesValueChange();
  changed();
  // Told once the take runs, so that the alert never holds up its start.
  for (const std::string& folder : full) signalDiskFullForMovie(folder);
  if (!lost.empty())
    alert("Destination Lost!", fmt::format("The recording goes on without {}.", fmt::join(lost, ", ")));
}

// Gives the engine the destinations that got a file and the recording settings, and starts it.
// False (logged) when the engine did not reach the recording status; a half-started engine is
// aborted. On success the reserved files belong to the writers.
bool LumaphoreController::startEngineRecording(const capture::DestinationList& destinations) {
  std::vector<capture::RecordingDestination> engineList;
  for (const auto& d : destinations)
    if (d && d->path()) engineList.push_back(*d);
  grabber_->setProxyCodecType(settings_.proxyCodecType());
  grabber_->setMovieDestinations(engineList, capture::kSeqGrabFlagDontWriteMovie);
  grabber_->setUpdateMovieHeaderAfterCapture(settings_.updateMovieHeaderAfterCapture());
  grabber_->setMovieDuration(settings_.movieDuration());
  grabber_->setLooping(settings_.looping());
  grabber_->setDropFrame(settings_.dropFrame());
  settings_.setDestinationsArray(destinations);

  const std::int32_t err = grabber_->startRecording();
  if (err != 0 || grabber_->status() != capture::kSeqGrabRecording) {
    platform::writeProblemToLogf("Recording could not start (Err = {}, status {})", err, grabber_->status());
    if (grabber_->status() == capture::kSeqGrabRecording) grabber_->abortRecording();
    return false;
  }
  reservedFiles_.clear();
  platform::writeOutcomeToLog("Started Recording");
  if (defaults_->boolForKey(kShouldSwitchCastdeckKey) && hooks_.castdeckSwitch) hooks_.castdeckSwitch(true);
  return true;
}

// A recording that cannot start: its reserved files go, the user is told, the preview comes back.
void LumaphoreController::refuseRecording(const std::string& title, const std::string& message, bool always) {
  removeReservedFiles();
  alert(title, message, always);
  restartPreview();
}

bool LumaphoreController::recordBatchCaptureItem(const std::string& recordingName) {
  if (!grabber_ || quitting_) return false;
  const std::int32_t status = grabber_->status();
  if (status == capture::kSeqGrabRecording || status == capture::kSeqGrabStopping) return false;
  if (status == capture::kSeqGrabPreviewing) grabber_->stopPreviewing();
  grabber_->setQuickTimeTitle(quickTimeTitle_);
  capture::DestinationList destinations = settings_.destinationsArray();
  for (auto& destination : destinations)
    if (destination) destination->setPath(std::nullopt);
  reservedFiles_.clear();
  // The item's name from the batch list passes the same rule as any other.
  bool ok = !destinations.empty() && isValidRecordingName(recordingName);
  if (!isValidRecordingName(recordingName))
    platform::writeProblemToLogf("Batch item name refused: {}", recordingName);
  const bool erase = defaults_->boolForKey(kEraseExistingFilesKey);
  const std::optional<std::uint64_t> startBytes = grabber_->bytesForHeaderAndFirstCycle();
  for (std::size_t i = 0; ok && i < destinations.size(); ++i) {
    auto path = destinations[i] ? generateMovieFilePathForRecording(recordingName, erase, i) : std::nullopt;
    if (path && destinations[i]->isHighRes() && !destinations[i]->isProxy()) {
      if (auto noRoom = noRoomToStart(*reservedFiles_.back().folder, startBytes)) {
        platform::writeProblemToLogf("The destination folder {} cannot take the batch item: {}",
                                     destinations[i]->folderPath(), *noRoom);
        path.reset();
      }
    }
    if (!path) ok = false;
    else destinations[i]->setPath(*path);
  }
  if (!ok) {
    refuseRecording("Cannot create the movie!", "Please make sure the destination file is not open by another application.", true);
    return false;
  }
  if (!startEngineRecording(destinations)) {
    refuseRecording("Error writing to destination file!", "Please make sure the destination files are writable.", true);
    return false;
  }
  takeRan_ = true;
  runStartScript();
  enterRecordingLook(true);
  changed();
  return true;
}

void LumaphoreController::pauseButtonPushed() {
  if (!grabber_ || grabber_->status() != capture::kSeqGrabRecording) return;
  if (grabber_->isPaused()) grabber_->resume();
  else grabber_->pause();
  updateApplicationIcon();
  changed();
}

void LumaphoreController::stopButtonPushed(capture::SeqGrab*) { stopButtonPushed(); }

void LumaphoreController::handleStartRecording() {
  if (!grabber_) return;
  const std::int32_t status = grabber_->status();
  if (status == capture::kSeqGrabIdle || status == capture::kSeqGrabPreviewing) recordButtonPushed();
}

void LumaphoreController::handleStopRecording() {
  if (grabber_ && grabber_->status() == capture::kSeqGrabRecording) stopButtonPushed();
}

void LumaphoreController::stopButtonPushed() {
  const bool alerts = alertsOn();
  if (grabber_) {
    if (auto* video = grabber_->videoChannel()) grabber_->setMovieDuration(video->recordedSeconds());
    if (grabber_->status() == capture::kSeqGrabRecording) grabber_->stopRecording();
  }
  if (hooks_.cancelCurrentScheduledEvent) hooks_.cancelCurrentScheduledEvent();
  updateRecordButtonState();
  window_.stillEnabled = window_.stopEnabled = window_.pauseEnabled = false;
  window_.settingsEnabled = window_.deckControlEnabled = true;
  // The stop action follows a take that ran; the stop road also runs when none did.
  const bool takeRan = std::exchange(takeRan_, false);
  if (takeRan && defaults_->boolForKey(kLaunchStopRecordingScriptKey)) {
    const double delay = static_cast<double>(defaults_->integerForKey(kStopRecordingScriptDelayKey));
    platform::performAfterDelay(delay, [this] {
      if (hooks_.executeActionWithName) hooks_.executeActionWithName("Stop Recording", false);
    }, platform::RunLoopMode::Default, this);
  }
  updateApplicationIcon();
  const std::uint32_t dropped = grabber_ ? grabber_->droppedFrames() : 0;
  if (dropped > 0 && alerts)
    platform::presentAlert({"Frames have been dropped!",
                            fmt::format("{} frames have been dropped. Please make sure your hardware is properly "
                                        "configured and powerful enough to capture using these settings.",
                                        dropped),
                            {"OK"}, 0, platform::AlertStyle::Critical});
  window_.appleMenuDisabled = false;
  changed();
}

int LumaphoreController::captureFrameWithName(const std::string& name) { return requestStill(name, {}, nullptr); }

void LumaphoreController::captureFrame(const std::string& name, double deadlineSeconds, StillDone done) {
  // Told once: by the channel (written or failed) or by the deadline, whichever comes first.
  struct Waiting {
    StillDone done;
    platform::PerformToken deadline = 0;
  };
  auto waiting = std::make_shared<Waiting>(Waiting{std::move(done)});
  auto finish = [waiting](bool written) {
    if (!waiting->done) return;
    platform::cancelPerform(waiting->deadline);
    auto tell = std::move(waiting->done);
    waiting->done = nullptr;
    tell(written);
  };
  std::string path;
  const int result = requestStill(name, finish, &path);
  if (result != 0 || !waiting->done) return finish(result == 0);
  if (hooks_.captureJPEGFrameAtPath) return finish(true);
  waiting->deadline = platform::performAfterDelay(deadlineSeconds, [this, path, finish, deadlineSeconds] {
    auto* video = grabber_ ? grabber_->videoChannel() : nullptr;
    if (video) video->cancelStillAtPath(path, fmt::format("no picture within {} s", deadlineSeconds));
    finish(false);
  }, platform::RunLoopMode::Default, this);
}

int LumaphoreController::requestStill(const std::string& name, capture::SGVideo::StillDone done, std::string* chosen) {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const std::string folder = settings_.JPEGDestinationPath();
  // The folder rule of every destination; the video channel applies it again to the folder as
  // it opens it.
  if (capture::destinationFolderRefusal(folder)) return capture::kStillCannotReplace;
  // A typed name replaces an older still of that name; an automatic one never does: it is
  // numbered as movies are (" 1", " 2" …) past files and stills still waiting for their picture.
  std::string path = joinPath(folder, name.empty() ? automaticName(now) : name);
  if (name.empty()) {
    const std::string base = path;
    auto* video = grabber_ ? grabber_->videoChannel() : nullptr;
    auto taken = [video](const std::string& candidate) {
      struct stat st{};
      return ::lstat((candidate + ".jpg").c_str(), &st) == 0 || (video && video->isStillPendingAtPath(candidate));
    };
    for (int counter = 1; taken(path) && counter <= 1000000; ++counter) path = fmt::format("{} {}", base, counter);
  }
  if (chosen) *chosen = path;
  if (hooks_.captureJPEGFrameAtPath) return hooks_.captureJPEGFrameAtPath(path, settings_.JPEGQuality());
  // The engine's video channel writes the still from the next frame it decodes.
  if (!grabber_) return capture::kStillCannotReplace;
  return grabber_->captureJPEGFrameAtPath(path, settings_.JPEGQuality(), std::move(done));
}

void LumaphoreController::frameCaptureButtonPushed() {
  if (captureFrameWithName({}) != 0) {
    if (alertsOn())
      platform::presentAlert({"JPEG Capture Error !",
                              "A frame could not be captured because you do not have write access to the destination "
                              "folder. Please check your settings and try again.",
                              {"OK"}, 0, platform::AlertStyle::Critical});
  } else if (hooks_.playGrabSound) {
    hooks_.playGrabSound();
  }
}

void LumaphoreController::signalDiskFullForMovie(const std::string& path) {
  const std::string text = path.empty()
                               ? std::string("Could not complete the recording since the destination volumes is full.")
                               : fmt::format("Could not complete the recording since the destination volumes is full "
                                             "at: {}.",
                                             path);
  alert("Disk Full", text);
}

void LumaphoreController::signalMovieWriteFailed(const std::string& /*path*/, const std::string& message) {
  alert("Destination Lost!", message + ".");
}

std::optional<platform::PlistDictionary> LumaphoreController::userMetadata() { return metadata_->userMetadata(); }

void LumaphoreController::setCurrentFCPProjectName(const std::string& name) {
  if (name.empty() || name == "NULL") return;
  currentFCPProjectName_ = name;
}

// ---------------------------------------------------------------------------------------------
// Dropped frames

std::string LumaphoreController::droppedFramesAsString() const {
  return fmt::format("Dropped Frames: {}", grabber_ ? grabber_->droppedFrames() : 0u);
}

bool LumaphoreController::droppedFramesCounter() const { return grabber_ && grabber_->droppedFrames() > 0; }

void LumaphoreController::signalDroppedFramesValueChange() {
  if (droppedObserver_) {
    for (const char* n : {"will droppedFramesAsString", "will droppedFramesColor", "will droppedFramesCounter",
                          "did droppedFramesAsString", "did droppedFramesColor", "did droppedFramesCounter"})
      droppedObserver_(n);
  }
  changed();
}

}  // namespace app
