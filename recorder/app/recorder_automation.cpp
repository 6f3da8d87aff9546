/*
 * Ties the script actions, the playout-server switch and the scripting service to the application.
 * The constructor makes actions_ the process-wide gActionsManager, and the destructor clears it
 * only if it still points here. setMainController replaces the scripting service, dropping it when
 * the bus install fails. fillRecorderHooks stores lambdas that capture this, so the hooks must not
 * be called after this object is destroyed.
 */
#include "recorder/app/recorder_automation.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/system_sound.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/tape/batch_capture_list.h"

namespace app {

RecorderAutomation::RecorderAutomation(std::shared_ptr<platform::UserDefaults> defaults, std::string actionsFolder,
                                       int castdeckPort)
    : defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()),
      actions_(std::move(actionsFolder)),
      castdeck_(castdeckPort) {
  automation::gActionsManager = &actions_;
}

void RecorderAutomation::setMainController(LumaphoreController* controller, const std::string& busName) {
  // The old service is destroyed before a new one is created, so the new service can take the same
  // bus name.
  scripting_.reset();
  if (!controller) return;
  // The controller's list is the application's (the controller shares it while it lives).
  if (!tape::BatchCaptureList::shared()) tape::BatchCaptureList::setShared(&controller->batchCaptureList());
  scripting_ = std::make_unique<scripting::ScriptingService>(*controller);
  if (!scripting_->install(busName)) scripting_.reset();
}

RecorderAutomation::~RecorderAutomation() {
  setMainController(nullptr, {});
  if (automation::gActionsManager == &actions_) automation::gActionsManager = nullptr;
}

void RecorderAutomation::fillRecorderHooks(RecorderHooks& hooks) {
  actions_.loadActions();
  hooks.executeActionWithName = [this](const std::string& name, bool wait) {
    if (!actions_.hasActionWithName(name)) {
      platform::writeProblemToLogf("No script action \"{}\" in {}", name, actions_.folder());
      return;
    }
    // With wait the action runs before the hook returns; otherwise the hook returns at once.
    if (wait) actions_.executeActionWithName(name);
    else actions_.executeActionWithNameAsynchronously(name);
  };
  hooks.castdeckSwitch = [this](bool flag) {
    std::vector<std::string> addresses;
    // The addresses are read again at each switch, so changed defaults take effect without filling
    // the hooks again; entries that are not strings, or are empty, are skipped.
    if (const auto array = defaults_->arrayForKey(automation::kCastdeckAddressesKey))
      for (const auto& value : *array)
        if (const std::string* address = value.string(); address && !address->empty()) addresses.push_back(*address);
    castdeck_.castdeckSwitch(addresses, flag);
  };
  hooks.playGrabSound = [] { playGrabSound(); };
}

void RecorderAutomation::playGrabSound() { platform::playGrabSound(); }

}  // namespace app
