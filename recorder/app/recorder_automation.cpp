#include "recorder/app/recorder_automation.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/system_sound.h"
#include "recorder/app/lumaphore_controller.h"

namespace app {

RecorderAutomation::RecorderAutomation(std::shared_ptr<platform::UserDefaults> defaults, std::string actionsFolder,
                                       int castdeckPort)
    : defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()),
      actions_(std::move(actionsFolder)),
      castdeck_(castdeckPort) {
  automation::gActionsManager = &actions_;
}

void RecorderAutomation::setMainController(LumaphoreController* controller, const std::string& busName) {
  scripting_.reset();
  if (batchList_ && tape::BatchCaptureList::shared() == batchList_.get()) tape::BatchCaptureList::setShared(nullptr);
  batchList_.reset();
  if (!controller) return;
  if (!tape::BatchCaptureList::shared()) {
    batchList_ = std::make_unique<tape::BatchCaptureList>(defaults_, [controller] {
      tape::BatchListContext context;
      context.rate = {controller->framesPerSecond(), controller->recordingSettings().dropFrame()};
      const capture::SeqGrab* engine = controller->grabber();
      context.timeCodeRate = {engine ? engine->timeCodeFramesPerSecond() : controller->framesPerSecond(),
                              controller->dropFrame()};
      context.isValidRecordingName = [](const std::string& name) { return LumaphoreController::isValidRecordingName(name); };
      return context;
    });
    batchList_->load();
    tape::BatchCaptureList::setShared(batchList_.get());
  }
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
    if (wait) actions_.executeActionWithName(name);
    else actions_.executeActionWithNameAsynchronously(name);
  };
  hooks.castdeckSwitch = [this](bool flag) {
    std::vector<std::string> addresses;
    if (const auto array = defaults_->arrayForKey(automation::kCastdeckAddressesKey))
      for (const auto& value : *array)
        if (const std::string* address = value.string(); address && !address->empty()) addresses.push_back(*address);
    castdeck_.castdeckSwitch(addresses, flag);
  };
  hooks.playGrabSound = [] { playGrabSound(); };
}

void RecorderAutomation::playGrabSound() { platform::playGrabSound(); }

}  // namespace app
