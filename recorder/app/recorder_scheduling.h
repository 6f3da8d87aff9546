#pragma once
// The recorder's schedule as the application owns it: the schedule list and the scheduler (the
// process-wide gScheduledEvents and gScheduler while this object lives), the scheduling window
// made on first use, and the Import and Export schedule menu actions. It fills the application's
// and the main controller's hooks, and gives the scheduler the main controller once that exists.
#include <memory>
#include <string>
#include <vector>

#include "recorder/automation/scheduling/scheduled_events.h"
#include "recorder/automation/scheduling/scheduler.h"
#include "recorder/automation/ui/scheduling_window_controller.h"

class QWidget;

namespace app {

struct ApplicationHooks;
struct RecorderHooks;
class LumaphoreController;

class RecorderScheduling : public automation::CSchedulingWindowController_Delegate {
 public:
  // defaults null: the process-wide standard user defaults.
  explicit RecorderScheduling(std::shared_ptr<platform::UserDefaults> defaults = {});
  ~RecorderScheduling() override;
  RecorderScheduling(const RecorderScheduling&) = delete;
  RecorderScheduling& operator=(const RecorderScheduling&) = delete;

  automation::ScheduledEvents& scheduledEvents() { return events_; }
  automation::CScheduler& scheduler() { return scheduler_; }

  // The launch steps (read the stored events; start the scheduler after its launch delay) and the
  // quit road's save.
  void fillApplicationHooks(ApplicationHooks& hooks);
  // The stop road's cancelCurrentEvent and the Schedule button.
  void fillRecorderHooks(RecorderHooks& hooks);
  // The scheduler drives this controller (null: nothing, before the controller exists and after
  // it is gone). The scheduling window's new events start from its naming and destinations.
  void setMainController(LumaphoreController* controller);
  // Before the application object goes: the scheduler stops, lets go of the controller, and the
  // window is closed.
  void shutDown();

  // The Schedule button: the scheduling window, made on first use, brought to the front.
  void editSchedulingEvents();
  automation::CSchedulingWindowController* schedulingController() const { return window_.get(); }
  // The menu actions.
  void importXMLEvents(QWidget* parent);
  void exportXMLEvents(QWidget* parent);

  // CSchedulingWindowController_Delegate
  bool autoNameFile() const override;
  std::string recordingName() const override;
  std::vector<capture::RecordingDestination> destinations() const override;

 private:
  automation::ScheduledEvents events_;
  automation::CScheduler scheduler_;
  LumaphoreController* controller_ = nullptr;
  std::unique_ptr<automation::CSchedulingWindowController> window_;
};

}  // namespace app
