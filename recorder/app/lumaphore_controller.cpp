#include "recorder/app/lumaphore_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QString>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fmt/format.h>

#include <system_error>

#include "platform/foundation/log_sink.h"
#include "platform/net/bonjour.h"
#include "platform/foundation/unique_id.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller_detail.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/app/project_name_service.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/scheduling/globals.h"
#include "recorder/automation/telnet_command.h"
#include "recorder/capture/engine/capture_format.h"
#include "recorder/capture/proxy/proxy_transcoder.h"
#include "recorder/capture/engine/sg_audio.h"
#include "recorder/capture/engine/sg_video.h"
#include "recorder/capture/values/take_checks.h"
#include "recorder/timecode/serial_vtr_controller.h"

namespace app {

LumaphoreController* gMainController = nullptr;

using namespace controller_detail;

LumaphoreController::LumaphoreController(LumaphoreControllerOptions options, RecorderHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {
  defaults_ = options_.defaults ? options_.defaults : platform::UserDefaults::standard();
  registerLumaphoreDefaults(defaults_.get());
  // 1-2: a new identifier for this run; the settings from the defaults.
  const std::string uuid = platform::GenerateUniqueID::generateUniqueID();
  settings_.loadSettings(*defaults_);
  metadata_ = std::make_unique<MetadataController>(settings_.customMetadataKeyset(), settings_.userMetadata());
  // Stored destinations in system folders or past the bound were left out as the settings loaded;
  // one that is only missing or not writable for now stays, with a warning (the take leaves it out).
  for (const auto& destination : settings_.destinationsArray())
    if (destination && capture::destinationFolderRefusal(destination->folderPath()))
      platform::writeProblemToLogf("Warning: the destination folder \"{}\" is missing or not writable.",
                                   destination->folderPath());
  // A stored recording name the record road would refuse is left out too.
  if (const auto refusal = capture::recordingNameRefusal(settings_.recordingName(), &isValidRecordingName)) {
    platform::writeProblemToLogf("Recording settings: {}; using \"Untitled\"", *refusal);
    settings_.setRecordingName("Untitled");
  }
  // 3: the queue of remote commands, answered one at a time by the interpreter.
  interpreter_ = hooks_.makeInterpreter ? hooks_.makeInterpreter(*this) : nullptr;
  if (!interpreter_) interpreter_ = std::make_unique<automation::LumaphoreCommandInterpreter>(*this, defaults_);
  commandQueue_ = std::make_unique<automation::RemoteCommandQueue>(interpreter_.get());
  // 9: the engine, without channels yet; the preview starts when the channels are restored.
  grabber_ = capture::SeqGrab::create(this, options_.engine);
  if (!grabber_) platform::writeProblemToLogf("Could not create the capture engine.");
  // 12-13.
  gMainController = this;
  batchCaptureList_ = std::make_unique<tape::BatchCaptureList>(defaults_, [this] { return deck_.batchListContext(); });
  batchCaptureList_->load();
  tape::BatchCaptureList::setShared(batchCaptureList_.get());
  uuidString_ = uuid;
  window_.autoNaming = settings_.autoNameRecordings();
  // 14: the editing project's name from other programs.
  if (options_.projectNameService) {
    projectNameService_ = std::make_unique<ProjectNameService>([this](const std::string& name) {
      setCurrentFCPProjectName(name);
    });
    if (!projectNameService_->install(platform::mainBundleInfo().identifier())) projectNameService_.reset();
  }
}

LumaphoreController::~LumaphoreController() {
  platform::cancelPerforms(this);
  projectNameService_.reset();
  if (grabber_) {
    if (grabber_->status() == capture::kSeqGrabRecording || grabber_->status() == capture::kSeqGrabStopping)
      stopRecordingAndWait();
    grabber_->prepareToStop();
  }
  updateTimer_.reset();
  updateRemainingSpaceTimer_.reset();
  freeSpaceProbe_.reset();
  tcpServer_.reset();
  commandQueue_.reset();
  channels_.clear();
  grabber_.reset();
  if (!temporaryDirectory_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temporaryDirectory_, ec);
  }
  if (tape::BatchCaptureList::shared() == batchCaptureList_.get()) tape::BatchCaptureList::setShared(nullptr);
  if (gMainController == this) gMainController = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Launch

void LumaphoreController::makeTemporaryDirectory() {
  std::string root = options_.temporaryRoot;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp && *tmp ? tmp : "/tmp";
  }
  // Private to this instance and this run: mode 0700, a name nobody can take before us.
  std::string pattern = joinPath(root, "Lumaphore-XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data())) temporaryDirectory_ = buffer.data();
}

void LumaphoreController::startRemoteControlServer() {
  const platform::BundleInfo bundle = platform::mainBundleInfo();
  std::int64_t port = 0;
  const platform::PlistValue& value = bundle.objectForInfoDictionaryKey("Port Number");
  if (options_.portNumber) port = *options_.portNumber;
  else if (!value.isNull()) port = value.toInt64();
  tcpServer_ = std::make_unique<automation::TCPServer>(defaults_);
  tcpServer_->setBonjourSuffix(bundle.bonjourSuffix());
  if (port < 0 || port > 65535) {
    platform::writeProblemToLogf("Error starting server: {} (port {} is outside 0 to 65535)",
                                 automation::kTCPServerErrorDomain, port);
    return;
  }
  automation::startRemoteControlServer(*tcpServer_, commandQueue_.get(), static_cast<int>(port), *defaults_);
}

void LumaphoreController::applicationDidFinishLaunching() {
  // 1: no crash-report service on this system. 2: the private temporary folder.
  makeTemporaryDirectory();
  // 5: still-image, Record, Pause and Stop off until the record-button update.
  window_.stillEnabled = window_.recordEnabled = window_.pauseEnabled = window_.stopEnabled = false;
  // 7: both formatters at 25 fps without drop frame.
  elapsedFormatter_.setFramesPerSecond(25.0);
  elapsedFormatter_.setDropFrame(false);
  durationFormatter_.setFramesPerSecond(25.0);
  durationFormatter_.setDropFrame(false);
  // 8: automatic naming.
  setAutoNaming(settings_.autoNameRecordings());
  // 9-10.
  updateApplicationIcon();
  window_.elapsedLabel = settings_.looping() ? "Current Position:" : "Already Recorded:";
  updateImageViewsForLoop(settings_.looping());
  // 11: the remote-control server and its Bonjour publication.
  startRemoteControlServer();
  // 12: the default Bonjour name from the host name (its ".local" ending removed, else the short
  // host name).
  if (defaults_->stringForKey(kBonjourCustomNameKey).empty()) {
    const std::string name = automation::defaultServiceName(hostName(), platform::mainBundleInfo().bonjourSuffix());
    // A DNS label: at most 63 bytes, cut at a character boundary.
    if (!name.empty()) defaults_->setString(kBonjourCustomNameKey, platform::publishableServiceName(name));
  }
  // The keysets, whose defaults fill the values the user has not given.
  metadata_->loadKeysetsFromApplication();
  storeUserMetadata();
  // 17: the deck reads VITC instead of LTC when the settings say so.
  if (grabber_ && grabber_->serialVTRController()) grabber_->serialVTRController()->setUseVITC(settings_.useVITC());
  // 18: start and stop with the source's time code only when the source is not the clock.
  if (grabber_)
    grabber_->setStartStopRecordingWithTimecode(settings_.startStopRecordingWithTimecode() &&
                                                settings_.timeCodeSource() != capture::kTimeCodeSourceComputerClock);
  // 19: the channels from the stored settings; the preview starts.
  loadAudioVideoSettings(settings_.audioVideoSettings());
  // 20.
  if (grabber_) grabber_->setTimeCodeOffsetInFrames(settings_.timeCodeOffsetInFrames());
  // 21.
  platform::performAfterDelay(2.0, [this] { updateDropFrameWithMacClock(); }, platform::RunLoopMode::Default, this);
  // 23: the display check (an instance without windows has none to check).
  if (!options_.backgroundOnly) {
    const std::optional<int> count = options_.displayCount ? options_.displayCount() : std::optional<int>();
    if (count) platform::writeToLogf("Display count = {}", *count);
    if (!count || *count == 0)
      platform::presentAlert({"No Display Detected!",
                              "This will cause dropped frames when recording. Please make sure a display is "
                              "connected and turned on.",
                              {"OK"}, 0, platform::AlertStyle::Critical});
  }
  // 24: the refresh in every mode, the remaining-space refresh in the default mode only.
  updateTimer_ = platform::Timer::scheduled(0.02, [this] { updateElapsedTime(); }, true, platform::RunLoopMode::Common);
  updateRemainingSpaceTimer_ =
      platform::Timer::scheduled(1.0, [this] { updateRemainingSpace(); }, true, platform::RunLoopMode::Default);
  launched_ = true;
  changed();
}

void LumaphoreController::ensureChannels() {
  if (!grabber_ || !grabber_->channels().empty() || !channels_.empty()) return;
  // No stored channels: one video channel and one stereo audio channel on the default devices.
  if (auto video = capture::SGVideo::create(grabber_.get())) {
    video->setUsage(platform::media::usage::record | platform::media::usage::preview);
    channels_.push_back(video);
  }
  if (auto audio = capture::SGAudio::create(grabber_.get())) {
    audio->setUsage(platform::media::usage::record | platform::media::usage::preview);
    channels_.push_back(audio);
  }
}

void LumaphoreController::loadAudioVideoSettings(const std::optional<platform::PlistData>& data) {
  if (!grabber_) return;
  const bool alerts = alertsOn();
  if (grabber_->status() == capture::kSeqGrabRecording) stopRecordingAndWait();
  else if (grabber_->status() == capture::kSeqGrabPreviewing) grabber_->stopPreviewing();
  if (data && !data->bytes.empty()) {
    const std::int32_t err = grabber_->setSettings(data->bytes);
    if (err != 0) {
      platform::writeProblemToLogf("Trouble restoring settings (Error {})", err);
      if (alerts)
        platform::presentAlert({"Lumaphore", fmt::format("Trouble restoring settings (Error {})", err), {"OK"}, 0,
                                platform::AlertStyle::Critical});
    }
  }
  // Without stored channels (or when none could be restored), the default channels.
  ensureChannels();
  givePreviewViewToEngine();
  const std::int32_t err = grabber_->startPreviewing();
  if (err != 0) platform::writeProblemToLogf("Could not start the preview (Err = {})", err);
  platform::performAfterDelay(0.5, [this] { updateRecordButtonState(); }, platform::RunLoopMode::Default, this);
}

void LumaphoreController::givePreviewViewToEngine() {
  // The preview rate and quality from the defaults, then the view; the preview starts after.
  const double rate = defaults_->doubleForKey(kPreviewFrameRateKey);
  previewFrameRate_ = std::isfinite(rate) && rate > 0 && rate < 1000 ? static_cast<float>(rate) : 0.0f;
  const std::int64_t quality = defaults_->integerForKey(kPreviewQualityKey);
  previewQuality_ = quality > 0 && quality <= 0x400 ? static_cast<std::int32_t>(quality) : 0;
  if (auto* video = grabber_->videoChannel()) {
    video->setDesiredPreviewFrameRate(previewFrameRate_);
    video->setPreviewQuality(static_cast<std::uint32_t>(previewQuality_));
  }
  grabber_->setPreviewView(&previewTarget_);
}

void LumaphoreController::dropFrameChangedTo(bool dropFrame) {
  settings_.setDropFrame(dropFrame);
  if (grabber_) grabber_->setDropFrame(dropFrame);
  elapsedFormatter_.setDropFrame(dropFrame);
  durationFormatter_.setDropFrame(dropFrame);
  changed();
}

void LumaphoreController::updateDropFrameWithMacClock() {
  if (settings_.timeCodeSource() != capture::kTimeCodeSourceComputerClock || !grabber_) return;
  const double fps = grabber_->videoFramesPerSecond();
  platform::writeToLogf("VideoframesperSecond = {:f}", fps);
  // Drop-frame counting exists only at 29.97 and 59.94; 23.976 counts every frame.
  const bool drop = std::abs(fps - 30000.0 / 1001.0) < 0.01 || std::abs(fps - 60000.0 / 1001.0) < 0.01;
  settings_.setDropFrame(drop);
  grabber_->setDropFrame(drop);
}

bool LumaphoreController::applicationShouldTerminate() {
  if (!grabber_ || grabber_->status() != capture::kSeqGrabRecording) return true;
  const int answer = platform::presentAlert({"Warning!",
                                             "If you quit now, recording will stop!\nAre you sure you want to do this?",
                                             {"No", "Stop Recording"},
                                             0,
                                             platform::AlertStyle::Informational});
  return answer == 1;
}

void LumaphoreController::beginQuitting() {
  if (quitting_) return;
  quitting_ = true;
  // Commands waiting or deferred are answered "ERROR"; the listener and the connections close.
  if (commandQueue_) commandQueue_->refuseNewWork();
  if (tcpServer_) tcpServer_->refuseNewWork();
  if (hooks_.stopScheduler) hooks_.stopScheduler();
  platform::writeToLog("Quitting: remote control and the scheduler take no new work.");
}

void LumaphoreController::stopRecordingAndWait(double timeoutSeconds) {
  if (!grabber_) return;
  if (grabber_->status() == capture::kSeqGrabRecording) stopButtonPushed();
  QDeadlineTimer deadline(static_cast<qint64>(timeoutSeconds * 1000));
  // The engine's idle timer and the writers' reports run meanwhile; a short sleep keeps the loop
  // from spinning when nothing is due.
  auto pump = [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  while (grabber_->status() == capture::kSeqGrabStopping && !deadline.hasExpired()) pump();
  if (grabber_->status() == capture::kSeqGrabStopping) {
    platform::writeProblemToLogf("The recording did not finish stopping in {} s; it is aborted.", timeoutSeconds);
    grabber_->abortRecording();
  }
  // The engine is idle once it has handed the writers their last header; their threads then write
  // the tail and the header and close the files.
  auto writing = [this] {
    for (const auto& movie : grabber_->movies())
      if (movie && movie->threadStatus() != capture::WriterThreadState::Ended) return true;
    return false;
  };
  while (writing() && !deadline.hasExpired()) pump();
  if (writing()) platform::writeProblemToLogf("The movie files were not finished within {} s.", timeoutSeconds);
}

void LumaphoreController::windowWillClose() {
  // Nothing starts a take while the window's tear-down waits for the running one.
  beginQuitting();
  if (!settings_.autoNameRecordings()) settings_.setRecordingName(window_.nameFieldText);
  settings_.saveSettings(*defaults_);
  projectNameService_.reset();
  if (!temporaryDirectory_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temporaryDirectory_, ec);
    temporaryDirectory_.clear();
  }
  if (grabber_) {
    // A recording still running is stopped and its files finished before the engine goes.
    stopRecordingAndWait();
    grabber_->prepareToStop();
  }
  platform::cancelPerforms(this);
  channels_.clear();
  grabber_.reset();
  tcpServer_.reset();
  commandQueue_.reset();
  updateTimer_.reset();
  updateRemainingSpaceTimer_.reset();
  freeSpaceProbe_.reset();
  currentFCPProjectName_.reset();
  quickTimeTitle_.reset();
}

}  // namespace app
