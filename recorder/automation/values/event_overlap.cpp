#include "recorder/automation/values/event_overlap.h"

#include <QDate>
#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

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

constexpr std::int64_t kMsPerDay = 86400LL * 1000LL;

QDate localDay(const platform::PlistDate& date, const QTimeZone& zone) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0)), zone).date();
}

// Whether the zone's clock changes between the start of the day before and the end of the day
// after: the days on which times of day and instants part.
bool nearClockChange(const QDate& day, const QTimeZone& zone) {
  const QDateTime before(day.addDays(-1), QTime(0, 0), zone);
  const QDateTime after(day.addDays(2), QTime(0, 0), zone);
  return zone.offsetFromUtc(before) != zone.offsetFromUtc(after);
}

// The days of the zone's clock changes from a year before today to two years after.
std::vector<QDate> clockChangeDays(const QTimeZone& zone) {
  std::vector<QDate> days;
  if (!zone.hasTransitions()) return days;
  const QDate today = QDate::currentDate();
  const auto transitions = zone.transitions(QDateTime(today.addDays(-366), QTime(0, 0), zone),
                                            QDateTime(today.addDays(731), QTime(0, 0), zone));
  for (const auto& t : transitions) days.push_back(t.atUtc.toTimeZone(zone).date());
  return days;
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

std::int64_t wallClockInstant(const QDate& day, double secondsOfDay, const QTimeZone& zone) {
  const QDate shifted = day.addDays(static_cast<qint64>(std::floor(secondsOfDay / kDay)));
  const double rest = secondsOfDay - std::floor(secondsOfDay / kDay) * kDay;
  // The wall-clock time read as if it were UTC; the instant is that minus the zone's offset.
  const std::int64_t naive =
      QDateTime(shifted, QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch() + std::llround(rest * 1000.0);
  if (!zone.isValid()) return naive;
  auto offsetAt = [&zone](std::int64_t ms) {
    return static_cast<std::int64_t>(zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()))) * 1000;
  };
  // Offsets a day either side cover any one transition; a valid instant keeps its own offset.
  const std::int64_t before = offsetAt(naive - kMsPerDay);
  const std::int64_t after = offsetAt(naive + kMsPerDay);
  std::optional<std::int64_t> best;
  for (const std::int64_t offset : {before, after, offsetAt(naive)}) {
    const std::int64_t candidate = naive - offset;
    if (offsetAt(candidate) == offset && (!best || candidate < *best)) best = candidate;
  }
  if (best) return *best;
  // The clock skips this time: the first instant after it is the transition itself.
  const std::int64_t from = naive - std::max(before, after);
  const QTimeZone::OffsetData next = zone.nextTransition(QDateTime::fromMSecsSinceEpoch(from, QTimeZone::utc()));
  if (next.atUtc.isValid()) return next.atUtc.toMSecsSinceEpoch();
  return naive - before;
}

EventOccurrence eventOccurrence(const CRecordingEvent& event, const QDate& day, const QTimeZone& zone) {
  EventOccurrence o;
  o.start = wallClockInstant(day, event.startTime(), zone);
  o.end = o.start + std::llround((spanEnd(event) - event.startTime()) * 1000.0);
  // A start the clock shows (once or twice) reads back as itself; a skipped one as the gap's end.
  const std::int64_t naive = QDateTime(day, QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch() +
                             std::llround(event.startTime() * 1000.0);
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(o.start, zone);
  const std::int64_t shown = QDateTime(local.date(), local.time(), QTimeZone::utc()).toMSecsSinceEpoch();
  o.startSkipped = zone.isValid() && shown != naive;
  return o;
}

std::optional<std::pair<std::size_t, std::size_t>> firstOverlappingPair(const std::vector<const CRecordingEvent*>& events,
                                                                        const std::vector<bool>& checked) {
  const QTimeZone zone = QTimeZone::systemTimeZone();
  std::vector<Span> calendar, week;
  // Days on which the weekly events are compared as instants, on the calendar.
  std::set<QDate> instantDays;
  bool anyWeekly = false;
  const auto instantSpan = [](const EventOccurrence& o, std::size_t owner, bool weekly, bool isChecked) {
    return Span{static_cast<double>(o.start) / 1000.0, static_cast<double>(o.end) / 1000.0, owner, weekly, isChecked};
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const CRecordingEvent& event = *events[i];
    const bool isChecked = checked.empty() || (i < checked.size() && checked[i]);
    const double start = event.startTime(), end = spanEnd(event);
    if (event.date()) {
      const QDate day = localDay(*event.date(), zone);
      calendar.push_back(instantSpan(eventOccurrence(event, day, zone), i, false, isChecked));
      if (nearClockChange(day, zone)) {
        // Against the weekly events as instants, on the calendar.
        for (int d = -1; d <= 1; ++d) instantDays.insert(day.addDays(d));
        continue;
      }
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
  if (anyWeekly) {
    for (const QDate& day : clockChangeDays(zone))
      for (int d = -1; d <= 1; ++d) instantDays.insert(day.addDays(d));
    for (const QDate& day : instantDays)
      for (std::size_t i = 0; i < events.size(); ++i) {
        const CRecordingEvent& event = *events[i];
        if (event.date() || !event.shouldRecordOnDay(day.dayOfWeek() % 7)) continue;
        const bool isChecked = checked.empty() || (i < checked.size() && checked[i]);
        calendar.push_back(instantSpan(eventOccurrence(event, day, zone), i, true, isChecked));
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
