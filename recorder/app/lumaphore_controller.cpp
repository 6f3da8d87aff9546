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
#include <ctime>
#include <filesystem>
#include <thread>
#include <fmt/format.h>

#include <system_error>

#include "platform/foundation/log_sink.h"
#include "platform/net/bonjour.h"
#include "platform/foundation/unique_id.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/app/project_name_service.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/scheduling/globals.h"
#include "recorder/automation/telnet_command.h"
#include "recorder/capture/capture_format.h"
#include "recorder/capture/proxy_movie.h"
#include "recorder/capture/sg_audio.h"
#include "recorder/capture/sg_video.h"
#include "recorder/tape/batch_capture_status.h"
#include "recorder/timecode/serial_vtr_controller.h"

namespace app {

LumaphoreController* gMainController = nullptr;

namespace {

constexpr const char* kAutoNameFieldText = "<<auto>>";
// Recording names: at most this many characters, and this many bytes (a file-name component).
constexpr std::size_t kMaxNameCharacters = 120;
constexpr std::size_t kMaxNameBytes = 255;

std::size_t utf8Length(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts text to at most maxChars characters and maxBytes bytes, at a character boundary.
std::string truncateUtf8(const std::string& text, std::size_t maxChars, std::size_t maxBytes) {
  std::size_t chars = 0, end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len > text.size() || i + len > maxBytes || chars + 1 > maxChars) break;
    i += len;
    ++chars;
    end = i;
  }
  return text.substr(0, end);
}

// The name without its path extension: "Take.mov" gives "Take"; a name whose only dot leads it
// has no extension.
std::string deletingPathExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

bool isRegularFileNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates path as a new empty file (never through a link, never over an existing file).
// 0 on success, else the errno value.
int reserveFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

LumaphoreController::LumaphoreController(LumaphoreControllerOptions options, RecorderHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {
  defaults_ = options_.defaults ? options_.defaults : platform::UserDefaults::standard();
  registerLumaphoreDefaults(defaults_.get());
  // 1-2: a new identifier for this run; the settings from the defaults.
  const std::string uuid = platform::GenerateUniqueID::generateUniqueID();
  settings_.loadSettings(*defaults_);
  metadata_ = std::make_unique<MetadataController>(settings_.customMetadataKeyset(), settings_.userMetadata());
  // A folder chosen before the network folder test existed keeps working, with a warning.
  for (const auto& destination : settings_.destinationsArray())
    if (destination && !destination->folderPath().empty() &&
        automation::checkRemoteFolder(destination->folderPath()) != automation::FolderCheck::Usable)
      platform::writeProblemToLogf("Warning: the destination folder \"{}\" is missing, not writable or a system folder.",
                                   destination->folderPath());
  // 3: the queue of remote commands, answered one at a time by the interpreter.
  interpreter_ = hooks_.makeInterpreter ? hooks_.makeInterpreter(*this) : nullptr;
  if (!interpreter_) interpreter_ = std::make_unique<automation::LumaphoreCommandInterpreter>(*this, defaults_);
  commandQueue_ = std::make_unique<automation::RemoteCommandQueue>(interpreter_.get());
  // 9: the engine, without channels yet; the preview starts when the channels are restored.
  grabber_ = capture::SeqGrab::create(this, options_.engine);
  if (!grabber_) platform::writeProblemToLogf("Could not create the capture engine.");
  // 12-13.
  gMainController = this;
  batchCaptureList_ = std::make_unique<tape::BatchCaptureList>(defaults_, [this] {
    tape::BatchListContext context;
    context.rate = {grabber_ ? grabber_->framesPerSecond() : 25.0, settings_.dropFrame()};
    if (grabber_) context.timeCodeRate = {grabber_->timeCodeFramesPerSecond(), grabber_->timeCodeDropFrame()};
    context.isValidRecordingName = &LumaphoreController::isValidRecordingName;
    return context;
  });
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
    if (!name.empty()) defaults_->setString(kBonjourCustomNameKey, truncateUtf8(name, name.size(), 63));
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

// ---------------------------------------------------------------------------------------------
// Names and paths

bool LumaphoreController::isValidRecordingName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || utf8Length(name) > kMaxNameCharacters) return false;
  // No control characters either: a file name must not carry terminal escapes.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return name.find_first_of(std::string_view(":/\\.\0", 5)) == std::string::npos;
}

std::string LumaphoreController::sanitisedNameComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || c == '/' || c == '\\' || c == '.') out.push_back('-');
    else if (u < 0x20 || u == 0x7F) continue;
    else out.push_back(c);
  }
  return out;
}

std::string LumaphoreController::hostName() const {
  if (options_.hostName) return options_.hostName();
  // Avahi's name, as the publication uses it; else the system's.
  if (const auto avahi = platform::bonjourHostName()) return *avahi;
  return QHostInfo::localHostName().toStdString();
}

std::string LumaphoreController::serverName() const {
  if (tcpServer_) {
    const std::string published = tcpServer_->publisher().name();
    if (!published.empty()) return published;
    return tcpServer_->chooseServiceName(hostName());
  }
  return defaults_->stringForKey(kBonjourCustomNameKey);
}

std::string LumaphoreController::automaticName(std::chrono::system_clock::time_point when) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string name = fmt::format("{:04d}-{:02d}-{:02d} {:02d}h{:02d}m{:02d}s - {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sanitisedNameComponent(serverName()));
  return truncateUtf8(name, kMaxNameCharacters, kMaxNameBytes);
}

std::string LumaphoreController::movieExtension(const capture::RecordingDestination& destination) const {
  if (!destination.isReferenceKind()) return "mov";
  std::string ext = defaults_->stringForKey(kReferenceFilesExtensionKey);
  // The extension is part of a file name: one plain component.
  if (ext.empty() || ext.find_first_of(std::string_view("/\0", 2)) != std::string::npos || ext == "." || ext == "..")
    ext = "ref";
  return ext;
}

std::optional<std::string> LumaphoreController::generateMovieFilePathForRecording(const std::string& name,
                                                                                  bool eraseExisting,
                                                                                  std::size_t destinationIndex,
                                                                                  std::string* reason) {
  const auto& list = settings_.destinationsArray();
  if (destinationIndex >= list.size() || !list[destinationIndex]) return std::nullopt;
  const capture::RecordingDestination& destination = *list[destinationIndex];
  const std::string ext = "." + movieExtension(destination);
  const std::string folder = destination.folderPath();
  std::string base = joinPath(folder, name);
  // A file this take has already reserved for an earlier destination (two destinations in one
  // folder) is never taken for an old file: the name is numbered on, as without erasing.
  auto reservedByThisTake = [this](const std::string& path) {
    struct stat st{}, reserved{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    for (const auto& other : reservedFiles_)
      if (::lstat(other.c_str(), &reserved) == 0 && reserved.st_dev == st.st_dev && reserved.st_ino == st.st_ino)
        return true;
    return false;
  };
  // The first free name among Take, Take 1, Take 2 …, reserved at once so that nothing else takes
  // it before the writer opens it. In erase mode the first name not of this take is used, an
  // older file of that name deleted (or moved to the trash) first.
  for (int counter = 1; counter <= 1000000; ++counter) {
    const std::string path = base + ext;
    if (!reservedByThisTake(path)) {
      if (eraseExisting && isRegularFileNoFollow(path) && ::unlink(path.c_str()) != 0) {
        if (!QFile::moveToTrash(QString::fromStdString(path)))
          platform::writeProblemToLogf("Could not delete or move to the trash: {}", path);
      }
      const int err = reserveFile(path);
      if (err == 0) {
        reservedFiles_.push_back(path);
        return path;
      }
      if (err != EEXIST || eraseExisting) {
        if (reason) *reason = std::system_category().message(err);
        return std::nullopt;
      }
    }
    base = joinPath(folder, fmt::format("{} {}", name, counter));
  }
  return std::nullopt;
}

void LumaphoreController::removeReservedFiles() {
  // Files reserved for a recording that did not start: removed when still empty regular files.
  for (const auto& path : reservedFiles_) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
  }
  reservedFiles_.clear();
}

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
  // At once (and before the take starts) when there is no delay, else beside the recording.
  if (delay <= 0) return hooks_.executeActionWithName("Start Recording", true);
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
  if (!grabber_) return;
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
  runStartScript();
  if (status == capture::kSeqGrabPreviewing) grabber_->stopPreviewing();

  std::string name;
  if (window_.autoNaming) {
    name = automaticName(now);
  } else {
    name = deletingPathExtension(window_.nameFieldText);
    if (!isValidRecordingName(name)) {
      alert("Capture Error!", "The recording name is invalid. Please correct it and try again.");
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
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    auto& d = destinations[i];
    if (!d || !(d->isHighRes() || d->isHighResReference() || d->isProxy() || d->isProxyReference())) continue;
    std::string reason = "no free file name";
    if (auto path = generateMovieFilePathForRecording(name, erase, i, &reason)) {
      d->setPath(*path);
      ++usable;
      if (d->isHighRes()) ++highResCount;
      if (d->isProxy()) ++proxyCount;
    } else {
      lost.push_back(fmt::format("{} ({})", d->folderPath(), reason));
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
  enterRecordingLook(false);
  signalDroppedFramesValueChange();
  changed();
  // Told once the take runs, so that the alert never holds up its start.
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
  platform::writeToLog("Started Recording");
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
  runStartScript();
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
  for (std::size_t i = 0; ok && i < destinations.size(); ++i) {
    auto path = destinations[i] ? generateMovieFilePathForRecording(recordingName, erase, i) : std::nullopt;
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
  if (defaults_->boolForKey(kLaunchStopRecordingScriptKey)) {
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

int LumaphoreController::captureFrameWithName(const std::string& name) {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const std::string folder = settings_.JPEGDestinationPath();
  if (folder.empty() || ::access(folder.c_str(), W_OK) != 0) return -61;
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
  if (hooks_.captureJPEGFrameAtPath) return hooks_.captureJPEGFrameAtPath(path, settings_.JPEGQuality());
  // The engine's video channel writes the still from the next frame it decodes.
  if (!grabber_) return capture::kStillCannotReplace;
  return grabber_->captureJPEGFrameAtPath(path, settings_.JPEGQuality());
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
  if (!alertsOn()) return;
  const std::string text = path.empty()
                               ? std::string("Could not complete the recording since the destination volumes is full.")
                               : fmt::format("Could not complete the recording since the destination volumes is full "
                                             "at: {}.",
                                             path);
  platform::presentAlert({"Disk Full", text, {"OK"}, 0, platform::AlertStyle::Critical});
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
  window_.captureBackgroundRed = false;
  window_.remainingVisible = false;
  window_.recordShowsStopwatch = false;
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

// ---------------------------------------------------------------------------------------------
// Status for the remote replies

std::string LumaphoreController::recordingName() const { return settings_.recordingName(); }
bool LumaphoreController::autoNaming() const { return settings_.autoNameRecordings(); }
bool LumaphoreController::isRecording() const {
  return grabber_ && grabber_->status() == capture::kSeqGrabRecording;
}
bool LumaphoreController::isPaused() const { return grabber_ && grabber_->isPaused(); }
double LumaphoreController::recordedSeconds() const {
  if (!grabber_) return 0.0;
  auto* video = grabber_->videoChannel();
  return video ? video->recordedSeconds() : 0.0;
}
std::string LumaphoreController::durationText(double seconds) const {
  return durationFormatter_.stringForObjectValue(seconds);
}
std::string LumaphoreController::currentTimeCodeText() const {
  return grabber_ ? grabber_->currentTimeCodeString() : std::string("00:00:00:00");
}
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
    automation::RecordingMovieInfo info;
    info.path = movie->movieFilePath();
    info.proxy = dynamic_cast<const capture::ProxyMovie*>(movie.get()) != nullptr;
    info.referenceOnly = movie->isReferenceOnly();
    info.clipUniqueID = movie->clipUniqueID();
    out.push_back(std::move(info));
  }
  return out;
}
automation::TimeCodeFields LumaphoreController::startTimeCode() const {
  if (!grabber_) return {};
  const std::uint32_t packed = grabber_->startTimeCode();  // hours in the lowest byte
  return {int(packed & 0xFF), int((packed >> 8) & 0xFF), int((packed >> 16) & 0xFF), int((packed >> 24) & 0xFF)};
}
bool LumaphoreController::dropFrame() const { return grabber_ && grabber_->dropFrame(); }
double LumaphoreController::startTimeCodeInSeconds() const {
  return grabber_ ? grabber_->startTimeCodeInSeconds() : 0.0;
}
std::string LumaphoreController::deckStatusText() const {
  const std::string text = grabber_ ? grabber_->vtrStatus() : std::string();
  return text.empty() ? ::deckStatusText(kDeckNotConnected) : text;
}
bool LumaphoreController::isDeckCapturing() const { return grabber_ && grabber_->isBatchCapturing(); }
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

std::optional<platform::PlistDictionary> LumaphoreController::audioTrackInfo(int track) const {
  if (!grabber_ || track < 1 || track > audioTracksCount()) return std::nullopt;
  auto info = capture::audioChannelInfoAsDictionary(grabber_->audioChannelAtIndex(static_cast<std::size_t>(track - 1)));
  if (info.empty()) return std::nullopt;
  return info;
}

std::int64_t LumaphoreController::droppedFrames() const { return grabber_ ? grabber_->droppedFrames() : 0; }

std::optional<std::string> LumaphoreController::lastPreviewImage() const {
  if (hooks_.lastPreviewImage) return hooks_.lastPreviewImage();
  auto* video = grabber_ ? grabber_->videoChannel() : nullptr;
  if (!video) return std::nullopt;
  // Made from the latest frame now unless the window keeps it current.
  const std::vector<std::uint8_t> jpeg = video->previewJPEGOfLatestFrame();
  if (jpeg.empty()) return std::nullopt;
  return std::string(jpeg.begin(), jpeg.end());
}

void LumaphoreController::destinationsChanged() {
  settings_.saveSettings(*defaults_);
  changed();
}

void LumaphoreController::loopingOptionsChanged() {
  window_.elapsedLabel = settings_.looping() ? "Current Position:" : "Already Recorded:";
  updateImageViewsForLoop(settings_.looping());
  settings_.saveSettings(*defaults_);
  changed();
}

void LumaphoreController::setRecordingName(const std::string& name) {
  settings_.setRecordingName(name);
  if (!window_.autoNaming) window_.nameFieldText = name;
  settings_.saveSettings(*defaults_);
  changed();
}

void LumaphoreController::setMovieDuration(double seconds) {
  settings_.setMovieDuration(seconds);
  settings_.saveSettings(*defaults_);
  changed();
}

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

bool LumaphoreController::isStopping() const {
  return grabber_ && grabber_->status() == capture::kSeqGrabStopping;
}

void LumaphoreController::updateRecordingDuration(double seconds) {
  settings_.setMovieDuration(seconds);
  settings_.saveSettings(*defaults_);
  if (grabber_ && grabber_->status() == capture::kSeqGrabRecording) grabber_->setMovieDuration(seconds);
}

void LumaphoreController::schedulingButtonPushed() {
  if (hooks_.editSchedulingEvents) hooks_.editSchedulingEvents();
}

automation::ScheduledEvents* LumaphoreController::scheduledEvents() const { return automation::gScheduledEvents; }

std::string LumaphoreController::remainingDiskTimeText() const {
  if (!window_.remainingDiskSeconds) return {};
  return CDiskTimeFormatter().stringForObjectValue(static_cast<double>(*window_.remainingDiskSeconds));
}

}  // namespace app
