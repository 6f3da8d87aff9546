#pragma once
// The one overlap rule of the schedule: two scheduled recordings overlap when the spans of time
// they record meet. A dated event records one span on the calendar; a weekly event one span on
// each of its weekdays, every week. A span starts when the local clock shows the start time on
// the event's day and lasts the event's duration in real seconds (an end time below the start
// ends on the next day), so an event that runs past midnight meets what records on the following
// day. Spans are closed: events that touch (one ends when the other starts) overlap.
//
// Spans are instants, as the scheduler records them (eventOccurrence): across a change to or from
// summer time two events apart on the clock may meet (a start the clock skips moves to the end of
// the gap), and two that meet on the clock may not. Dated events are compared as instants; weekly
// events as times of day on ordinary days, and as instants on the days around each clock change
// from a year before today to two years after it and around each dated event's day there.
//
// The scheduling window, the remote words, the schedule import, scripting and the console all
// ask this rule.
#include "recorder/automation/values/recording_event.h"

#include <QDate>
#include <QTimeZone>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace automation {

// The instant (ms since 1970) at which the zone's clock shows secondsOfDay on day (which may run
// past 86400 into the next days): the earliest such instant (the first of an hour shown twice),
// or, for a time the clock skips, the first instant after it.
std::int64_t wallClockInstant(const QDate& day, double secondsOfDay, const QTimeZone& zone);

// What an event records when it occurs on day, in instants (ms since 1970): from its start time
// on that day (wallClockInstant) for its duration in real seconds. startSkipped: the clock skips
// the start time that day, so the recording starts at the end of the gap.
struct EventOccurrence {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool startSkipped = false;
};
EventOccurrence eventOccurrence(const CRecordingEvent& event, const QDate& day, const QTimeZone& zone);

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
