#include "recorder/automation/values/event_overlap.h"

#include <QDate>
#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

namespace automation {
namespace {

constexpr double kDay = 86400.0;
constexpr std::size_t kNobody = std::numeric_limits<std::size_t>::max();

struct Span {
  double start = 0.0;
  double end = 0.0;
  std::size_t owner = 0;
  bool weekly = false;
  bool checked = false;
};

// The end of an event's span after its start, as the scheduler records it (an end time set below
// the start time ends on the next day).
double spanEnd(const CRecordingEvent& event) {
  return event.endTime() < event.startTime() ? event.endTime() + kDay : event.endTime();
}

QDate localDay(const platform::PlistDate& date) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0)),
                                        Qt::LocalTime)
      .date();
}

// The two furthest ends among the spans seen so far that belong to two different events.
struct FurthestEnds {
  double end1 = -std::numeric_limits<double>::infinity();
  std::size_t owner1 = kNobody;
  double end2 = -std::numeric_limits<double>::infinity();
  std::size_t owner2 = kNobody;

  void add(const Span& s) {
    if (s.owner == owner1) {
      end1 = std::max(end1, s.end);
    } else if (s.end > end1) {
      end2 = end1;
      owner2 = owner1;
      end1 = s.end;
      owner1 = s.owner;
    } else if (s.end > end2) {
      end2 = s.end;
      owner2 = s.owner;
    }
  }
  // The event of another owner whose span reaches start, if any.
  std::size_t reaching(const Span& s) const {
    if (owner1 != s.owner) return owner1 != kNobody && end1 >= s.start ? owner1 : kNobody;
    return owner2 != kNobody && end2 >= s.start ? owner2 : kNobody;
  }
};

// Sweeps spans in order of their start: each is compared with the furthest ends of the spans
// before it, kept apart by kind (weekly or dated, checked or not), so that only the pairs that
// count are found. On the calendar every span is dated and dated spans meet; on the week dated
// spans meet only weekly ones (two dates on the same weekday are not the same day).
std::optional<std::pair<std::size_t, std::size_t>> sweep(std::vector<Span> spans, bool datedMeetDated) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  FurthestEnds ends[2][2];  // [weekly][checked]
  for (const Span& s : spans) {
    for (int weekly = 0; weekly < 2; ++weekly) {
      if (!weekly && !s.weekly && !datedMeetDated) continue;
      for (int checked = 0; checked < 2; ++checked) {
        if (!checked && !s.checked) continue;
        const std::size_t other = ends[weekly][checked].reaching(s);
        if (other != kNobody) return std::make_pair(std::min(other, s.owner), std::max(other, s.owner));
      }
    }
    ends[s.weekly ? 1 : 0][s.checked ? 1 : 0].add(s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> firstOverlappingPair(const std::vector<const CRecordingEvent*>& events,
                                                                        const std::vector<bool>& checked) {
  std::vector<Span> calendar, week;
  bool anyWeekly = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const CRecordingEvent& event = *events[i];
    const bool isChecked = checked.empty() || (i < checked.size() && checked[i]);
    const double start = event.startTime(), end = spanEnd(event);
    if (event.date()) {
      const QDate day = localDay(*event.date());
      const double midnight = static_cast<double>(day.toJulianDay()) * kDay;
      calendar.push_back({midnight + start, midnight + end, i, false, isChecked});
      // On the week too, against the weekly events; in two consecutive weeks, so that a span
      // running past the end of the week meets the next one.
      const double weekday = day.dayOfWeek() % 7;
      for (const double week0 : {0.0, 7.0})
        week.push_back({(week0 + weekday) * kDay + start, (week0 + weekday) * kDay + end, i, false, isChecked});
      continue;
    }
    for (int day = 0; day < 7; ++day) {
      if (!event.shouldRecordOnDay(day)) continue;
      anyWeekly = true;
      for (const double week0 : {0.0, 7.0})
        week.push_back({(week0 + day) * kDay + start, (week0 + day) * kDay + end, i, true, isChecked});
    }
  }
  if (auto pair = sweep(std::move(calendar), true)) return pair;
  if (anyWeekly) return sweep(std::move(week), false);
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> firstOverlappingPair(const std::vector<CRecordingEvent>& events,
                                                                        const std::vector<bool>& checked) {
  std::vector<const CRecordingEvent*> pointers;
  pointers.reserve(events.size());
  for (const auto& event : events) pointers.push_back(&event);
  return firstOverlappingPair(pointers, checked);
}

bool eventsOverlap(const CRecordingEvent& a, const CRecordingEvent& b) {
  return firstOverlappingPair(std::vector<const CRecordingEvent*>{&a, &b}).has_value();
}

}  // namespace automation
