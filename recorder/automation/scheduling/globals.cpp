/*
 * Defines the two process-wide scheduling pointers, each starting out null.
 */
#include "recorder/automation/scheduling/globals.h"

namespace automation {
CScheduler* gScheduler = nullptr;
ScheduledEvents* gScheduledEvents = nullptr;
}  // namespace automation
