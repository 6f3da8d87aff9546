#pragma once
// The process-wide scheduler and schedule list, set and cleared by the application object that
// owns them (null before and after).
namespace automation {
class CScheduler;
class ScheduledEvents;
extern CScheduler* gScheduler;
extern ScheduledEvents* gScheduledEvents;
}  // namespace automation
