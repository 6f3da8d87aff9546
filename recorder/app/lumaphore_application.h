#pragma once
// The recorder's application class: registers the defaults, owns the process-wide objects that
// exist before any window (the rings, the application log; the scheduler and its events through
// hooks), finishes launching in a fixed order, and runs the quit road.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/instance_info.h"
#include "recorder/app/batch_capture_window_owner.h"
#include "recorder/app/menu_commands.h"
#include "support/quorvan_application.h"

class LogController;

namespace platform {
class UserDefaults;
}
namespace capture {
class CircularVideoBuffer;
class CircularAudioBuffer;
}  // namespace capture

namespace app {

class LumaphoreController;

// What the application calls in parts built elsewhere: the scheduler and its stored events, and
// the frame-decoder plug-in. Each may be empty.
struct ApplicationHooks {
  std::function<void()> readSchedulingEventsFromPreferences;
  std::function<void()> saveSchedulingEventsToPreferences;
  // Asks the scheduler to start after its launch delay.
  std::function<void()> startScheduler;
  // Loads the frame-decoder plug-in from the folder beside the program; true when loaded.
  std::function<bool()> loadVideoToolboxPlugin;
  std::function<void()> unloadVideoToolboxPlugin;
};

struct LumaphoreApplicationOptions {
  platform::BundleInfo bundle;
  bool backgroundOnly = false;
  // A window instance started where no screen can show its windows: nobody can answer a prompt,
  // so the licence agreement waits for a start with a display.
  bool withoutDisplay = false;
  // Detailed logging asked for on the command line (the Option key held at launch does the same).
  bool detailedLog = false;
  // The preferences folder of the migration (the user's when empty).
  std::string preferencesFolder;
  // Ends the process after the migration alert (exit(0) when empty).
  std::function<void(int)> exitProcess;
  ApplicationHooks hooks;
};

class LumaphoreApplication : public support::QuorvanApplication {
  Q_OBJECT
 public:
  LumaphoreApplication(int& argc, char** argv, LumaphoreApplicationOptions options);
  ~LumaphoreApplication() override;

  static LumaphoreApplication* instance();

  // Registers the defaults (once per process).
  static void initialize();
  // The modifier keys held now, read from the keyboard state.
  static Qt::KeyboardModifiers currentModifierFlags();

  // Preferences migration, detailed logging, the base class's launch step (licence prompt and
  // support window), start banner, scheduled events, scheduler 30 s later, plug-in. False when
  // the process is to end (migration done, licence declined).
  bool finishLaunchingRecorder();
  void finishLaunching() override;

  // The quit road: asks the main controller; when quitting goes ahead, stops a running recording
  // and waits for it, saves the scheduled events, logs the stop banner, stops the log, unloads the
  // plug-in and leaves the event loop. force: no question (a termination signal).
  bool terminate(bool force = false);

  // A new main controller (or none) closes the batch-capture window, which works on the old one's
  // list and deck.
  void setMainController(LumaphoreController* controller);
  LumaphoreController* mainController() const { return controller_; }

  // The batch-capture window, made on first use (it then receives the main window's refresh);
  // null without a main controller.
  tape::BatchCaptureController* batchCaptureController() { return batchCapture_.batchCaptureController(); }
  tape::BatchCaptureController* existingBatchCaptureController() const {
    return batchCapture_.existingBatchCaptureController();
  }
  // Window ▸ Batch Capture: makes the window when needed and brings it to the front.
  void batchCaptureButtonPushed() { batchCapture_.batchCaptureButtonPushed(); }
  // The batch list's menu items; each makes the window first. Imports are silent while "Should
  // Report Dropped Frames" is on.
  void batchListMenuAction(BatchListMenuItem item, QWidget* parent);
  void clearBatchCaptureList() { batchCapture_.clearBatchCaptureList(); }
  // Key presses aimed at the batch-capture window go to its keyboard control first.
  bool notify(QObject* receiver, QEvent* event) override;

  // The preferences migration: copies the old file to the current one when only the old one
  // exists. True when a copy was made (the caller shows the alert and ends).
  static bool migratePreferences(const std::string& preferencesFolder, const std::string& executable);

  std::optional<std::vector<std::string>> supportFilePathsWithDate(double secondsSince1970) override;
  bool isRunningLeopardOrLater() const { return mIsRunningLeopardOrLater; }
  bool videoToolboxDecompressorBundleLoaded() const { return pluginLoaded_; }
  bool isBackgroundOnly() const { return options_.backgroundOnly; }
  // Known once Qt has chosen its platform: a window instance on a platform that shows nobody its
  // windows (no display, or none that could be reached).
  void setWithoutDisplay(bool on) { options_.withoutDisplay = on; }
  const std::string& dockIcon() const { return dockIcon_; }
  const std::shared_ptr<LogController>& logController() const { return logController_; }

  // Menu commands aimed at the application: the application counts as recording when its main
  // controller's engine records.
  bool validateMenuItem(MenuCommand command) const;

  // "version " and the short version ("0.0.0" when missing).
  std::string aboutVersionText() const;
  void orderFrontStandardAboutPanel();
  // The operators' manual shipped with the resources ("Lumaphore UserManual.html"), opened in the
  // desktop's browser by xdg-open (no shell). False, logged, when it is missing or cannot be opened.
  static std::string userManualPath();
  static bool showHelp();

 private:
  LumaphoreApplicationOptions options_;
  std::shared_ptr<LogController> logController_;
  std::unique_ptr<capture::CircularVideoBuffer> videoBuffer_;
  std::array<std::unique_ptr<capture::CircularAudioBuffer>, 16> audioBuffers_;
  LumaphoreController* controller_ = nullptr;
  BatchCaptureWindowOwner batchCapture_;
  bool mIsRunningLeopardOrLater = true;
  bool pluginLoaded_ = false;
  bool terminated_ = false;
  std::string dockIcon_ = "Record Stop";
};

// The recorder program: chooses the instance from the program's name (or --instance), runs in the
// background with --background (or for a background-only instance), turns on detailed logging
// with --detailed-log, prints its usage with --help and refuses any other argument; runs until it
// is quit or receives SIGTERM, SIGINT or SIGHUP.
int runLumaphoreApplication(int argc, char** argv);

}  // namespace app
