/*
 * Implements the AvahiPoll function table on the Qt event loop: each Avahi watch owns three
 * QSocketNotifiers on its descriptor (read, write, exception), and each time-out owns a
 * single-shot precise QTimer whose signals call back into Avahi through dispatchWatch and
 * dispatchTimeout. The notifiers and timers have no Qt parent and are deleted only through
 * destroyWatch or destroyTimeout. A dispatching counter and a freed flag let Avahi free a watch or
 * time-out from inside its own callback: the free only disables it, and the dispatch function
 * deletes it once the callback has returned. AvahiQtPoll only fills the function table with these
 * free functions.
 */
#include "platform/net/avahi_poll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <limits>

// Avahi declares these structures opaque; the poll defines them.
struct AvahiWatch {
  int fd = -1;
  // The events Avahi asked for; dispatchWatch ignores notifications for any other event.
  AvahiWatchEvent wanted = static_cast<AvahiWatchEvent>(0);
  // The event being dispatched, which watch_get_events reports while the callback runs; it is
  // reset to 0 afterwards.
  AvahiWatchEvent last = static_cast<AvahiWatchEvent>(0);
  AvahiWatchCallback callback = nullptr;
  void* userdata = nullptr;
  QSocketNotifier* read = nullptr;
  QSocketNotifier* write = nullptr;
  QSocketNotifier* error = nullptr;
  // How many callbacks for this watch are running now; while it is above 0, watchFree defers the
  // deletion.
  int dispatching = 0;
  // Set by watchFree during a callback; from then on, dispatches and updates do nothing until the
  // deferred delete.
  bool freed = false;
};

struct AvahiTimeout {
  QTimer* timer = nullptr;
  AvahiTimeoutCallback callback = nullptr;
  void* userdata = nullptr;
  int dispatching = 0;
  bool freed = false;
};

namespace platform {
namespace {

void destroyWatch(AvahiWatch* w) {
  delete w->read;
  delete w->write;
  delete w->error;
  delete w;
}

void destroyTimeout(AvahiTimeout* t) {
  delete t->timer;
  delete t;
}

void applyWatchEvents(AvahiWatch* w, AvahiWatchEvent events) {
  w->wanted = events;
  w->read->setEnabled((events & AVAHI_WATCH_IN) != 0);
  w->write->setEnabled((events & AVAHI_WATCH_OUT) != 0);
  // Avahi's ERR and HUP both map to the one exception notifier, whose activation is reported back
  // as AVAHI_WATCH_ERR.
  w->error->setEnabled((events & (AVAHI_WATCH_ERR | AVAHI_WATCH_HUP)) != 0);
}

void dispatchWatch(AvahiWatch* w, AvahiWatchEvent event) {
  if (w->freed || !(w->wanted & event)) return;
  w->last = event;
  ++w->dispatching;
  w->callback(w, w->fd, event, w->userdata);
  --w->dispatching;
  // The callback may have called watchFree on this watch; after destroyWatch, w must not be
  // touched again, hence the return.
  if (w->freed && w->dispatching == 0) {
    destroyWatch(w);
    return;
  }
  w->last = static_cast<AvahiWatchEvent>(0);
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata) {
  auto* w = new AvahiWatch;
  w->fd = fd;
  w->callback = callback;
  w->userdata = userdata;
  w->read = new QSocketNotifier(fd, QSocketNotifier::Read);
  w->write = new QSocketNotifier(fd, QSocketNotifier::Write);
  w->error = new QSocketNotifier(fd, QSocketNotifier::Exception);
  QObject::connect(w->read, &QSocketNotifier::activated, [w] { dispatchWatch(w, AVAHI_WATCH_IN); });
  QObject::connect(w->write, &QSocketNotifier::activated, [w] { dispatchWatch(w, AVAHI_WATCH_OUT); });
  QObject::connect(w->error, &QSocketNotifier::activated, [w] { dispatchWatch(w, AVAHI_WATCH_ERR); });
  applyWatchEvents(w, event);
  return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
  if (!w->freed) applyWatchEvents(w, event);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->last; }

void watchFree(AvahiWatch* w) {
  if (w->dispatching > 0) {
    // Inside its own callback: stop it and release it when the callback returns.
    w->freed = true;
    w->read->setEnabled(false);
    w->write->setEnabled(false);
    w->error->setEnabled(false);
    return;
  }
  destroyWatch(w);
}

// Avahi's time-outs are absolute times of the wall clock (gettimeofday).
int millisecondsUntil(const struct timeval* tv) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  // Microseconds are rounded up to whole milliseconds; for example, a deadline of 2.000500 s at
  // 1.000000 s gives 1000 + (500 + 999) / 1000 = 1001 ms.
  const std::int64_t ms = (static_cast<std::int64_t>(tv->tv_sec) - now.tv_sec) * 1000 +
                          (static_cast<std::int64_t>(tv->tv_usec) - now.tv_usec + 999) / 1000;
  if (ms <= 0) return 0;
  // QTimer::start takes an int, so anything farther off fires after INT_MAX milliseconds, about
  // 24.8 days.
  if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(ms);
}

void armTimeout(AvahiTimeout* t, const struct timeval* tv) {
  // A null time means no time-out: the timer stays stopped until a later update gives it a time.
  if (!tv) {
    t->timer->stop();
    return;
  }
  // A time already past starts the timer at 0, so the callback runs on a later event-loop pass,
  // not inside Avahi's own call.
  t->timer->start(millisecondsUntil(tv));
}

void dispatchTimeout(AvahiTimeout* t) {
  if (t->freed) return;
  ++t->dispatching;
  t->callback(t, t->userdata);
  --t->dispatching;
  // A callback that freed its own time-out only marked it; the object is deleted here, after the
  // callback has returned.
  if (t->freed && t->dispatching == 0) destroyTimeout(t);
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
  auto* t = new AvahiTimeout;
  t->callback = callback;
  t->userdata = userdata;
  t->timer = new QTimer;
  t->timer->setSingleShot(true);
  // PreciseTimer keeps Qt from coarsening the interval, so the time-out fires at the millisecond
  // that was asked for.
  t->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(t->timer, &QTimer::timeout, [t] { dispatchTimeout(t); });
  armTimeout(t, tv);
  return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
  if (!t->freed) armTimeout(t, tv);
}

void timeoutFree(AvahiTimeout* t) {
  if (t->dispatching > 0) {
    t->freed = true;
    t->timer->stop();
    return;
  }
  destroyTimeout(t);
}

}  // namespace

AvahiQtPoll::AvahiQtPoll() {
  api_.userdata = this;
  api_.watch_new = watchNew;
  api_.watch_update = watchUpdate;
  api_.watch_get_events = watchGetEvents;
  api_.watch_free = watchFree;
  api_.timeout_new = timeoutNew;
  api_.timeout_update = timeoutUpdate;
  api_.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;

AvahiQtPoll& AvahiQtPoll::mainThreadPoll() {
  // Never destroyed: Avahi objects released during exit may still call into it.
  static auto* poll = new AvahiQtPoll;
  return *poll;
}

}  // namespace platform
