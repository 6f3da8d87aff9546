#pragma once
// The one overlap rule of the schedule: two scheduled recordings overlap when the spans of time
// they record meet. A dated event records one span on the calendar; a weekly event one span on
// each of its weekdays, every week. A span runs from the start time to the end (an end time below
// the start ends on the next day), so an event that runs past midnight meets what records on the
// following day. Spans are closed: events that touch (one ends when the other starts) overlap.
// Dated events fall on their local calendar day.
//
// The scheduling window, the remote words, the schedule import, scripting and the console all
// ask this rule.
#include "recorder/automation/values/recording_event.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace automation {

// Whether the two events' recording times meet.
bool eventsOverlap(const CRecordingEvent& a, const CRecordingEvent& b);

// The first pair of events (lower index first) whose recording times meet, among the pairs in
// which at least one event is checked (checked empty: every event is); none when there is none.
// A sort of the events' spans, not a comparison of every pair.
std::optional<std::pair<std::size_t, std::size_t>> firstOverlappingPair(const std::vector<const CRecordingEvent*>& events,
                                                                        const std::vector<bool>& checked = {});
std::optional<std::pair<std::size_t, std::size_t>> firstOverlappingPair(const std::vector<CRecordingEvent>& events,
                                                                        const std::vector<bool>& checked = {});

}  // namespace automation
