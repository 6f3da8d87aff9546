#include "recorder/app/lumaphore_application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <fmt/format.h>

#include "platform/foundation/instance_lock.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/termination_signals.h"
#include "platform/foundation/thread_priority.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/test_pattern.h"
#include "platform/ui/alert_presenter.h"
#include "platform/ui/display_choice.h"
#include "recorder/app/command_line.h"
#include "recorder/app/log_controller.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/app/main_window.h"
#include "recorder/app/recorder_automation.h"
#include "recorder/app/recorder_scheduling.h"
#include "recorder/app/settings_at_launch.h"
#include "recorder/automation/tcp_server.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "recorder/capture/engine/sg_video.h"
#include "support/license_window_controller.h"

namespace app {

namespace {

std::string withoutBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool existsNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

LumaphoreApplication::LumaphoreApplication(int& argc, char** argv, LumaphoreApplicationOptions options)
    : support::QuorvanApplication(argc, argv, true), options_(std::move(options)) {
  initialize();
  // The rings, one video ring and sixteen audio rings, for the whole process.
  videoBuffer_ = std::make_unique<capture::CircularVideoBuffer>();
  capture::gVideoBuffer = videoBuffer_.get();
  for (std::size_t i = 0; i < audioBuffers_.size(); ++i) {
    audioBuffers_[i] = std::make_unique<capture::CircularAudioBuffer>();
    capture::gAudioBuffers[i] = audioBuffers_[i].get();
  }
  // The application log, started at once.
  logController_ = startApplicationLog(options_.bundle, *platform::UserDefaults::standard());
  mIsRunningLeopardOrLater = support::QuorvanApplication::isRunningOnLeopardOrLater();
}

LumaphoreApplication::~LumaphoreApplication() {
  setMainController(nullptr);
  if (logController_) stopApplicationLog(logController_);
  capture::gVideoBuffer = nullptr;
  capture::gAudioBuffers.fill(nullptr);
}

LumaphoreApplication* LumaphoreApplication::instance() {
  return qobject_cast<LumaphoreApplication*>(QCoreApplication::instance());
}

void LumaphoreApplication::initialize() { registerLumaphoreDefaults(); }

void LumaphoreApplication::setMainController(LumaphoreController* controller) {
  controller_ = controller;
  batchCapture_.setMainController(controller);
}

void LumaphoreApplication::batchListMenuAction(BatchListMenuItem item, QWidget* parent) {
  batchCapture_.batchListMenuAction(item, parent,
                                    platform::UserDefaults::standard()->boolForKey("Should Report Dropped Frames"));
}

bool LumaphoreApplication::notify(QObject* receiver, QEvent* event) {
  if (event->type() == QEvent::KeyPress && batchCapture_.routeKeyEvent(receiver, event)) return true;
  return support::QuorvanApplication::notify(receiver, event);
}

Qt::KeyboardModifiers LumaphoreApplication::currentModifierFlags() {
  return QGuiApplication::queryKeyboardModifiers();
}

bool LumaphoreApplication::migratePreferences(const std::string& preferencesFolder, const std::string& executable) {
  const std::string name = withoutBlanks(executable);
  if (name.empty() || !platform::isOnePathComponent(name)) return false;
  const std::string oldFile = preferencesFolder + "/com.VLT." + name + ".plist";
  const std::string newFile = preferencesFolder + "/com.quorvanmedia." + name + ".plist";
  if (existsNoFollow(newFile) || !isRegularFile(oldFile)) return false;
  // Copied beside the current file, checked, then put in place; a copy that fails leaves nothing.
  const std::string temporary = newFile + ".migrating";
  std::error_code ec;
  if (isRegularFile(temporary)) std::filesystem::remove(temporary, ec);
  const bool copied = std::filesystem::copy_file(oldFile, temporary, ec) &&
                      std::filesystem::file_size(temporary, ec) == std::filesystem::file_size(oldFile, ec) && !ec;
  if (copied) {
    ::chmod(temporary.c_str(), 0600);
    std::filesystem::rename(temporary, newFile, ec);
  }
  if (!copied || ec) {
    std::filesystem::remove(temporary, ec);
    platform::writeProblemToLogf("The old preferences could not be copied from {} to {}.", oldFile, newFile);
    return false;
  }
  return true;
}

void LumaphoreApplication::finishLaunching() { finishLaunchingRecorder(); }

bool LumaphoreApplication::finishLaunchingRecorder() {
  const std::optional<std::string> version = options_.bundle.version();
  // The preferences migration.
  const std::string prefs =
      options_.preferencesFolder.empty() ? platform::userPath("~/Library/Preferences") : options_.preferencesFolder;
  if (migratePreferences(prefs, options_.bundle.executable())) {
    platform::presentAlert({"The application preferences have been updated !",
                            "This application will need to be restarted.", {"OK"}, 0,
                            platform::AlertStyle::Informational});
    if (logController_) stopApplicationLog(logController_);
    if (options_.exitProcess) options_.exitProcess(0);
    else std::exit(0);
    return false;
  }
  // Detailed logging.
  if (options_.detailedLog || (currentModifierFlags() & Qt::AltModifier)) {
    platform::writeToLog("Enabling Detailed Log");
    platform::setDetailedLogFlag(true);
  }
  // The base class: the licence prompt until accepted (never for an instance without windows, nor
  // where no screen shows it), then the support window controller.
  if (options_.withoutDisplay && !options_.backgroundOnly &&
      !platform::UserDefaults::standard()->boolForKey("SoftwareLicenseAccepted"))
    platform::writeToLog("No display: the licence agreement is shown at the next start with a display.");
  if (!support::ensureLicenseAccepted(*platform::UserDefaults::standard(),
                                      options_.backgroundOnly || options_.withoutDisplay)) {
    platform::writeToLog("The licence agreement was declined.");
    return false;
  }
  support::QuorvanApplication::finishLaunching();
  // The start banner.
  if (version && !version->empty())
    platform::writeToLogf("********** STARTING LUMAPHORE v.{} ********** ", *version);
  else
    platform::writeToLog("********** STARTING LUMAPHORE **********");
  if (options_.hooks.readSchedulingEventsFromPreferences) options_.hooks.readSchedulingEventsFromPreferences();
  if (options_.hooks.startScheduler) options_.hooks.startScheduler();
  if (isRunningOnMountainLionOrLater() && options_.hooks.loadVideoToolboxPlugin)
    pluginLoaded_ = options_.hooks.loadVideoToolboxPlugin();
  return true;
}

bool LumaphoreApplication::terminate(bool force) {
  if (terminated_) return true;
  if (controller_ && !force && !controller_->applicationShouldTerminate()) return false;
  terminated_ = true;
  // From here nothing new starts: no remote command, no scheduled take.
  if (controller_) controller_->beginQuitting();
  // A recording still running is stopped and its files finished before the process ends.
  if (controller_) controller_->stopRecordingAndWait();
  if (options_.hooks.saveSchedulingEventsToPreferences) options_.hooks.saveSchedulingEventsToPreferences();
  // Every settings change is on disk before the quit is reported.
  if (const auto defaults = platform::UserDefaults::standard(); !defaults->filePath().empty() && !defaults->flush())
    platform::writeProblemToLogf("The settings could not all be saved to {} before quitting.", defaults->filePath());
  dockIcon_ = "Record Record";
  platform::writeToLog("********** STOPPING LUMAPHORE **********");
  if (logController_) {
    stopApplicationLog(logController_);
    logController_.reset();
  }
  if (pluginLoaded_ && options_.hooks.unloadVideoToolboxPlugin) options_.hooks.unloadVideoToolboxPlugin();
  pluginLoaded_ = false;
  QCoreApplication::exit(0);
  return true;
}

std::optional<std::vector<std::string>> LumaphoreApplication::supportFilePathsWithDate(double secondsSince1970) {
  if (!logController_) return std::nullopt;
  const auto date = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(secondsSince1970)));
  return std::vector<std::string>{logController_->logPathForDate(date)};
}

bool LumaphoreApplication::validateMenuItem(MenuCommand command) const {
  return validateMenuCommand(command, controller_ && controller_->isRecording());
}

std::string LumaphoreApplication::aboutVersionText() const {
  return "version " + options_.bundle.shortVersion().value_or("0.0.0");
}

void LumaphoreApplication::orderFrontStandardAboutPanel() {
  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(options_.bundle.name()));
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(options_.bundle.name() + "\n" + aboutVersionText()));
  box.exec();
}

std::string LumaphoreApplication::userManualPath() { return platform::resourcesFolder() + "/Lumaphore UserManual.html"; }

bool LumaphoreApplication::showHelp() {
  const std::string manual = userManualPath();
  if (!isRegularFile(manual)) {
    platform::writeProblemToLogf("The user manual is missing: {}", manual);
    return false;
  }
  if (QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(manual)})) return true;
  platform::writeProblemToLogf("Could not open the user manual {}: xdg-open could not be started.", manual);
  return false;
}

// ---------------------------------------------------------------------------------------------
// The program

namespace {

// Where the log's lines go: the day's file when it can be opened for appending as the log writer
// opens it, otherwise the system log, which the writer falls back to, with the reason.
std::string logDestination(const LogController* log) {
  if (!log || log->destinationFolderPath().empty()) return "the system log (syslog)";
  const std::string path = log->logPathForDate(std::chrono::system_clock::now());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
  std::string problem;
  if (fd < 0) {
    problem = std::strerror(errno);
  } else {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) problem = "not a regular file";
    ::close(fd);
  }
  if (problem.empty()) return path;
  return fmt::format("the system log (syslog): {} cannot be written ({})", path, problem);
}

// A recorder without windows tells whoever started it (a terminal, a service manager's journal)
// on standard error where it can be reached and where it logs.
void reportHeadlessStart(const std::string& instance, const LumaphoreController& controller, const LogController* log) {
  const automation::TCPServer* server = controller.tcpServer();
  const std::string listening =
      server && server->isListening()
          ? fmt::format("listens for remote control on TCP port {} of every address{}", server->port(),
                        server->isListeningOnIPv6() ? " (IPv4 and IPv6)" : " (IPv4)")
          : std::string("does not listen for remote control (the log says why)");
  fmt::print(stderr, "{} runs without windows: it {}; its log is {}\n", instance, listening, logDestination(log));
  std::fflush(stderr);
}

// "HH:MM:SS:FF" (or ';' before the frames for drop frame) as the test pattern's time code.
std::optional<std::pair<platform::media::TimeCodeValue, bool>> parseTestPatternTimeCode(std::string_view text) {
  if (text.size() != 11 || text[2] != ':' || text[5] != ':' || (text[8] != ':' && text[8] != ';')) return std::nullopt;
  int fields[4] = {};
  for (int i = 0; i < 4; ++i) {
    const char* first = text.data() + i * 3;
    const auto [end, ec] = std::from_chars(first, first + 2, fields[i]);
    if (ec != std::errc() || end != first + 2) return std::nullopt;
  }
  if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59 || fields[3] > 59) return std::nullopt;
  const auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
  return std::pair{platform::media::TimeCodeValue{byte(fields[0]), byte(fields[1]), byte(fields[2]), byte(fields[3])},
                   text[8] == ';'};
}

// The instance's lock, beside its settings file; none (told on standard error and, with a
// window, in an alert) when another copy holds it.
std::unique_ptr<platform::InstanceLock> lockInstance(const platform::BundleInfo& bundle, bool background, int& argc,
                                                     char** argv) {
  const std::string path = platform::userPath("~/Library/Preferences/" + bundle.identifier() + ".lock");
  long holder = 0;
  std::string error;
  auto lock = platform::InstanceLock::acquire(path, &holder, &error);
  if (lock) return lock;
  const std::string message =
      holder > 0 ? fmt::format("{} is already running with these settings (process {}): a second copy would share its "
                               "settings file and log. Quit it first, or start another instance (--instance).",
                               bundle.name(), holder)
                 : fmt::format("{} cannot start: {}.", bundle.name(), error);
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  if (!background) {
    QApplication alerts(argc, argv);
    if (!platform::isScreenlessPlatform(QGuiApplication::platformName()))
      platform::presentAlert({bundle.name(), message, {"OK"}, 0, platform::AlertStyle::Critical});
  }
  return nullptr;
}

}  // namespace

int runLumaphoreApplication(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string programName =
      args.empty() ? std::string("lumaphore") : std::filesystem::path(args[0]).filename().string();
  // The command line is read before anything is opened: --help and a refused option leave no log,
  // no port and no window behind.
  std::string error;
  const auto commandLine = parseRecorderCommandLine(args, &error);
  if (!commandLine) {
    fmt::print(stderr, "{}: {}\nTry \"{} --help\" for the options.\n", programName, error, programName);
    return 2;
  }
  if (commandLine->help) {
    fmt::print("{}", recorderUsage(programName));
    return 0;
  }
  auto bundle = platform::loadInstanceInfo(commandLine->instance, &error);
  if (!bundle) {
    fmt::print(stderr, "{}\n", error);
    return 2;
  }
  if (commandLine->version) {
    fmt::print("{} {}\n", bundle->name(), bundle->shortVersion().value_or("0.0.0"));
    return 0;
  }
  const bool background = bundle->backgroundOnly() || commandLine->background;
  const bool detailed = commandLine->detailedLog;
  platform::setMainBundleInfo(*bundle);
  // An instance without windows, or without a display to show them, runs on the offscreen
  // platform unless told otherwise. A display that is named but cannot be reached (a stale
  // DISPLAY after an ended "ssh -X", a unit started before X) falls back to it as well.
  const bool platformChosen = !platform::chooseDisplayPlatform(!background);

  // One copy per instance and settings: a second would share the settings file, the log and the
  // port. Refused before it opens any of them.
  const auto instanceLock = lockInstance(*bundle, background, argc, argv);
  if (!instanceLock) return 1;

  // The settings are saved by a worker of their own: a settings word during a take answers without
  // waiting for the disk, which may be busy with the take's own pages. The quit road waits for it.
  platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>(
      bundle->identifier(), std::string(), platform::UserDefaults::Saving::InBackground));
  registerLumaphoreDefaults();

  // The schedule and its scheduler live for the whole process.
  RecorderScheduling scheduling;
  LumaphoreApplicationOptions options;
  options.bundle = *bundle;
  scheduling.fillApplicationHooks(options.hooks);
  options.backgroundOnly = background;
  options.detailedLog = detailed;
  // The frame decoder plug-in, from the folder of the program itself (links resolved) in a build
  // folder, or from the installed program's lib/lumaphore. The quit road's unload waits until the
  // controller and its engine are gone, since the engine's decoders are code of the plug-in.
  bool unloadPlugIn = false;
  options.hooks.loadVideoToolboxPlugin = [] {
    return capture::loadFrameDecoderPlugin(QCoreApplication::applicationDirPath().toStdString()) ||
           capture::loadFrameDecoderPlugin(platform::privateLibraryFolder());
  };
  options.hooks.unloadVideoToolboxPlugin = [&unloadPlugIn] { unloadPlugIn = true; };
  LumaphoreApplication application(argc, argv, options);
  QCoreApplication::setApplicationName(QString::fromStdString(bundle->name()));
  // The instance's desktop entry is named after its bundle identifier (Wayland's app_id).
  QGuiApplication::setDesktopFileName(QString::fromStdString(bundle->identifier()));
  // A window instance whose windows nobody can see: it runs on as the headless start does, its
  // alerts logged and answered as in the background.
  const bool withoutDisplay = !background && platform::isScreenlessPlatform(QGuiApplication::platformName());
  application.setWithoutDisplay(withoutDisplay);
  if (withoutDisplay && !platformChosen && !platform::namedDisplays().empty())
    platform::writeProblemToLogf("The display {} cannot be reached: the recorder runs without a display.",
                                 platform::namedDisplays());
  // The quit road runs when the main window closes (it asks first while recording); Qt's own
  // quit on the last window closed would bypass it.
  application.setQuitOnLastWindowClosed(false);
  if (background || withoutDisplay)
    platform::setAlertPresenter(std::make_shared<platform::BackgroundAlertPresenter>());
  // A damaged settings file or a login that could never succeed, told before remote control opens.
  checkSettingsAtLaunch(*platform::UserDefaults::standard());

  // SIGTERM, SIGINT and SIGHUP end the program through the quit road, on the main thread.
  platform::TerminationSignals terminationSignals([&application] { application.terminate(true); });

  if (!application.finishLaunchingRecorder()) return 0;
  // The main thread answers the remote port and runs the capture tick: it goes ahead of the
  // threads that compress and write.
  if (std::string why; !platform::raiseCallingThreadPriority(&why))
    platform::writeToLogf("The main thread keeps the ordinary priority ({}): remote replies and the capture tick "
                          "can wait behind other work on a busy machine.",
                          why);

  LumaphoreControllerOptions controllerOptions;
  controllerOptions.backgroundOnly = background;
  // Replies and the capture tick while a take keeps the cores busy: the main thread stays on one core.
  controllerOptions.engine.holdCoreWhileTaking = true;
  if (const char* devices = std::getenv("LUMAPHORE_DEVICES"); devices && std::strcmp(devices, "test-pattern") == 0) {
    // Only the built-in test pattern (tests and demonstrations on machines with devices).
    controllerOptions.engine.grabber.useALSA = false;
    controllerOptions.engine.grabber.useV4L2 = false;
  }
  controllerOptions.displayCount = [] { return std::optional<int>(platform::realScreenCount()); };
  RecorderHooks recorderHooks;
  scheduling.fillRecorderHooks(recorderHooks);
  RecorderAutomation automation;
  automation.fillRecorderHooks(recorderHooks);
  auto controller = std::make_unique<LumaphoreController>(controllerOptions, std::move(recorderHooks));
  if (const char* tc = std::getenv("LUMAPHORE_TEST_PATTERN_TIMECODE"); tc && controller->grabber()) {
    // The test pattern's first time code, "HH:MM:SS:FF" or "HH:MM:SS;FF" for drop frame (tests and
    // demonstrations of sources with drop-frame time code).
    if (const auto start = parseTestPatternTimeCode(tc))
      controller->grabber()->grabber().testPattern().setStartTimeCode(start->first, start->second);
    else
      platform::writeProblemToLogf("LUMAPHORE_TEST_PATTERN_TIMECODE is not a time code; the test pattern keeps its own.");
  }
  application.setMainController(controller.get());
  scheduling.setMainController(controller.get());
  automation.setMainController(controller.get(), bundle->identifier());
  std::unique_ptr<MainWindow> window;
  if (!background) {
    window = std::make_unique<MainWindow>(*controller);
    QObject::connect(window.get(), &MainWindow::quitRequested, &application, [&application] { application.terminate(); });
    // Closing the main window quits (the question was asked and the window torn down already).
    QObject::connect(window.get(), &MainWindow::closed, &application, [&application] { application.terminate(true); });
    MainWindow* w = window.get();
    QObject::connect(w, &MainWindow::importScheduleRequested, w, [&scheduling, w] { scheduling.importXMLEvents(w); });
    QObject::connect(w, &MainWindow::exportScheduleRequested, w, [&scheduling, w] { scheduling.exportXMLEvents(w); });
    QObject::connect(w, &MainWindow::batchListRequested, &application,
                     [&application, w](BatchListMenuItem item) { application.batchListMenuAction(item, w); });
  }
  controller->applicationDidFinishLaunching();
  if (background || withoutDisplay)
    reportHeadlessStart(bundle->name(), *controller, application.logController().get());
  if (window) window->show();
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&application] { application.terminate(true); });
  const int result = application.exec();
  window.reset();
  scheduling.shutDown();
  automation.setMainController(nullptr, {});
  application.setMainController(nullptr);
  controller.reset();
  if (unloadPlugIn) capture::unloadFrameDecoderPlugin();
  return result;
}

}  // namespace app
