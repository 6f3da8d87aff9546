/*
 * Connects the schedule list and the scheduler to the rest of the application. The scheduler is
 * built on events_, which the member order constructs first. The constructor publishes both
 * objects as the process-wide globals and installs the beep handler. The destructor takes each of
 * these back only if it still points here. The hook fillers hand out lambdas that capture this, so
 * this object must outlive every hook it filled. While no controller is set, the delegate answers
 * fall back to the base class.
 */
#include "recorder/app/recorder_scheduling.h"

#include <QApplication>

#include "recorder/app/lumaphore_application.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/automation/scheduling/globals.h"

namespace app {

RecorderScheduling::RecorderScheduling(std::shared_ptr<platform::UserDefaults> defaults)
    : events_(std::move(defaults)), scheduler_(events_) {
  // Every event that enters the schedule passes the record road's own name rule.
  events_.setRecordingNameRule([](const std::string& name) { return LumaphoreController::isValidRecordingName(name); });
  // Set only once both members exist; the destructor clears them only when they still point here,
  // so another instance's pointers are left alone.
  automation::gScheduledEvents = &events_;
  automation::gScheduler = &scheduler_;
  // The schedule's refusals (overlaps, too long) sound the system beep.
  automation::setScheduleBeepHandler([] { QApplication::beep(); });
}

RecorderScheduling::~RecorderScheduling() {
  // Runs first so the scheduler has stopped before its global and the beep handler are withdrawn.
  shutDown();
  automation::setScheduleBeepHandler({});
  if (automation::gScheduler == &scheduler_) automation::gScheduler = nullptr;
  if (automation::gScheduledEvents == &events_) automation::gScheduledEvents = nullptr;
}

void RecorderScheduling::fillApplicationHooks(ApplicationHooks& hooks) {
  hooks.readSchedulingEventsFromPreferences = [this] { events_.readSchedulingEventsFromPreferences(); };
  // The quit road waits until the list is on disk.
  hooks.saveSchedulingEventsToPreferences = [this] {
    events_.saveSchedulingEventsToPreferences();
    events_.flushSchedulingEvents();
  };
  hooks.startScheduler = [this] { scheduler_.startAfterDelay(automation::CScheduler::launchDelay()); };
}

void RecorderScheduling::fillRecorderHooks(RecorderHooks& hooks) {
  hooks.cancelCurrentScheduledEvent = [this] { scheduler_.cancelCurrentEvent(); };
  hooks.stopScheduler = [this] { scheduler_.stop(); };
  hooks.editSchedulingEvents = [this] { editSchedulingEvents(); };
}

void RecorderScheduling::setMainController(LumaphoreController* controller) {
  controller_ = controller;
  scheduler_.setDelegate(controller);
}

void RecorderScheduling::shutDown() {
  scheduler_.stop();
  // Clears the scheduler's delegate as well, after the scheduler has stopped rather than while it
  // may still call in.
  setMainController(nullptr);
  window_.reset();
}

void RecorderScheduling::editSchedulingEvents() {
  // Made lazily with this object as its delegate and then kept, so later presses only bring the
  // same window back to the front.
  if (!window_) window_ = std::make_unique<automation::CSchedulingWindowController>(events_, &scheduler_, this);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void RecorderScheduling::importXMLEvents(QWidget* parent) { automation::importXMLEvents(parent, events_); }

void RecorderScheduling::exportXMLEvents(QWidget* parent) { automation::exportXMLEvents(parent, events_); }

bool RecorderScheduling::autoNameFile() const { return controller_ && controller_->autoNaming(); }

std::string RecorderScheduling::recordingName() const {
  return controller_ ? controller_->recordingName() : CSchedulingWindowController_Delegate::recordingName();
}

std::vector<capture::RecordingDestination> RecorderScheduling::destinations() const {
  if (!controller_) return CSchedulingWindowController_Delegate::destinations();
  std::vector<capture::RecordingDestination> out;
  // Null entries in the controller's destination array are skipped; the others are copied into the
  // result.
  for (const auto& d : controller_->recordingSettings().destinationsArray())
    if (d) out.push_back(*d);
  return out;
}

}  // namespace app
