#pragma once
// The recorder's automation as the application owns it: the script actions (the process-wide
// gActionsManager while this object lives), the playout-server switch and the grab sound. It fills
// the main controller's hooks for the record, stop and still roads, and publishes the scripting
// service on the session bus.
#include <memory>

#include "recorder/automation/actions/actions_manager.h"
#include "recorder/automation/castdeck_switch.h"
#include "recorder/scripting/scripting_service.h"

namespace platform {
class UserDefaults;
}

namespace app {

struct RecorderHooks;
class LumaphoreController;

class RecorderAutomation {
 public:
  // defaults null: the process-wide standard user defaults. actionsFolder empty: the instance's.
  explicit RecorderAutomation(std::shared_ptr<platform::UserDefaults> defaults = {}, std::string actionsFolder = {},
                              int castdeckPort = automation::CastdeckSwitch::kPort);
  ~RecorderAutomation();
  RecorderAutomation(const RecorderAutomation&) = delete;
  RecorderAutomation& operator=(const RecorderAutomation&) = delete;

  // Loads the script actions (once, as the main controller starts) and fills the hooks.
  void fillRecorderHooks(RecorderHooks& hooks);

  // Scripting on the session bus for this controller, under the instance's bus name, and the
  // controller's batch-capture list as the application's when there is none yet (null: scripting
  // off).
  void setMainController(LumaphoreController* controller, const std::string& busName);

  automation::CActionsManager& actionsManager() { return actions_; }
  automation::CastdeckSwitch& castdeckSwitch() { return castdeck_; }

  // Plays the system's sound for a grabbed still: the sound theme's "camera-shutter" through
  // canberra-gtk-play when it is installed, else the bell.
  static void playGrabSound();

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
  automation::CActionsManager actions_;
  automation::CastdeckSwitch castdeck_;
  std::unique_ptr<scripting::ScriptingService> scripting_;
};

}  // namespace app
