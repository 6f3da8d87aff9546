/*
 * Implements the main-thread hand-off, the modal gate, gate-aware timers and delayed performs on
 * top of Qt. Work for the main thread is queued to the QCoreApplication object, or run inline when
 * there is none. A Timer's QTimer timeout goes through onTimeout, which parks the timer in
 * TimerRegistry while the gate is raised. The lower() that brings the count to zero queues a
 * flush, which runs the parked callbacks and then the lowered observers. A delayed perform is a
 * token-keyed entry in PerformRegistry, armed with a one-shot Timer on the main thread, and
 * whichever of running or cancelling takes it out of the map first wins.
 */
#include "platform/foundation/run_loop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// With no application object every thread counts as the main one, which matches the inline
// fallback of the two perform calls below.
bool isMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

void performOnMainThread(std::function<void()> fn) {
  if (!fn) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {  // no event loop to hand it to
    fn();
    return;
  }
  // A queued invoke on the application object runs fn on the thread that owns it, on a later pass
  // of its event loop, even when called from that same thread.
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void performOnMainThreadAndWait(std::function<void()> fn) {
  if (!fn) return;
  if (isMainThread()) {
    fn();
    return;
  }
  // BlockingQueuedConnection blocks this thread until fn has run. It is reached only off the main
  // thread, because blocking on one's own queue would never return.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::BlockingQueuedConnection);
}

// ---- the modal gate and the timers that wait for it (main thread)

struct TimerRegistry {
  // Timers whose firing fell while the gate was raised, in the order they were deferred; the
  // timer's deferred_ flag keeps each one in the list at most once.
  std::vector<Timer*> deferred;
  // Held by shared_ptr so that flush can keep a callable alive through its call even if that
  // observer removes itself meanwhile.
  std::map<ModalGate::ObserverId, std::shared_ptr<std::function<void()>>> observers;
  ModalGate::ObserverId nextObserver = 1;
  // Set while a flush is queued, so several drops to zero before it runs queue only one flush.
  bool flushQueued = false;

  static TimerRegistry& instance() {
    static TimerRegistry registry;
    return registry;
  }

  void removeDeferred(Timer* t) { deferred.erase(std::remove(deferred.begin(), deferred.end(), t), deferred.end()); }

  // Runs, from the event loop, once the gate has dropped to zero. A timer leaves the list before
  // its callback runs, and a destroyed timer removes itself, so the list never holds a dangling one.
  void flush() {
    // Cleared first so that a callback which raises and lowers the gate again can queue a fresh
    // flush.
    flushQueued = false;
    while (!deferred.empty()) {
      if (ModalGate::isRaised()) return;  // a callback raised it again: the rest wait once more
      Timer* t = deferred.front();
      deferred.erase(deferred.begin());
      t->deferred_ = false;
      t->runCallback();
    }
    // Copied first so that observers may add or remove observers during the loop without breaking
    // the iteration.
    std::vector<std::pair<ModalGate::ObserverId, std::shared_ptr<std::function<void()>>>> calls(
        observers.begin(), observers.end());
    for (auto& [id, fn] : calls) {
      if (ModalGate::isRaised()) break;
      if (observers.count(id)) (*fn)();  // skip one removed by an earlier observer
    }
  }
};

namespace {
// Atomic so that count() can be read from any thread.
std::atomic<int> gGateCount{0};
}

void ModalGate::raise() { gGateCount.fetch_add(1); }

void ModalGate::lower() {
  int before = gGateCount.load();
  // Decrements only while the count is above zero, so an extra lower leaves it at 0. before ends
  // as the value seen just before the decrement: 2→1 gives 2 and returns here, 1→0 gives 1 and
  // goes on to flush.
  while (before > 0 && !gGateCount.compare_exchange_weak(before, before - 1)) {
  }
  if (before != 1) return;  // not the last one (or an unbalanced lower, which is ignored)
  auto& reg = TimerRegistry::instance();
  if (reg.flushQueued) return;
  reg.flushQueued = true;
  // The flush is queued, not run here, so no timer callback runs inside the lower() call made as a
  // dialog closes.
  performOnMainThread([] { TimerRegistry::instance().flush(); });
}

int ModalGate::count() { return gGateCount.load(); }

ModalGate::ObserverId ModalGate::addLoweredObserver(std::function<void()> fn) {
  auto& reg = TimerRegistry::instance();
  // Ids start at 1 and only grow, so a removed id is never handed out again.
  ObserverId id = reg.nextObserver++;
  reg.observers.emplace(id, std::make_shared<std::function<void()>>(std::move(fn)));
  return id;
}

void ModalGate::removeLoweredObserver(ObserverId id) { TimerRegistry::instance().observers.erase(id); }

// ---- timers

Timer::Timer() : alive_(std::make_shared<bool>(true)) {}

Timer::~Timer() {
  *alive_ = false;
  // alive_ set to false tells any runCallback further up the stack that this object is gone.
  if (deferred_) TimerRegistry::instance().removeDeferred(this);
  if (!timer_) return;
  timer_->stop();
  QObject::disconnect(timer_, nullptr, nullptr, nullptr);
  // firing_ is true only inside runCallback, so the QTimer is still delivering its timeout and its
  // deletion is left to the event loop.
  if (firing_)
    timer_->deleteLater();  // destroyed from inside its own timeout signal
  else
    delete timer_;
}

void Timer::start(double intervalSeconds, std::function<void()> fn, bool repeats, RunLoopMode modes) {
  // NaN, infinities, negatives and 0 all become 0.0001 s. That is 0.1 ms, which llround below
  // turns into a 0 ms QTimer.
  if (!std::isfinite(intervalSeconds) || intervalSeconds < 0.0001) intervalSeconds = 0.0001;
  // Restarting drops a firing that was waiting for the gate.
  if (deferred_) {
    deferred_ = false;
    TimerRegistry::instance().removeDeferred(this);
  }
  if (!timer_) {
    // One QTimer per Timer, reused by later starts. Its connection captures this, which is why the
    // destructor disconnects it.
    timer_ = new QTimer;
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, [this] { onTimeout(); });
  }
  interval_ = intervalSeconds;
  repeats_ = repeats;
  modes_ = modes;
  fn_ = std::make_shared<std::function<void()>>(std::move(fn));
  valid_ = true;
  // Capped at INT_MAX ms (about 24.8 days) because QTimer takes an int interval; for example, 1.5
  // s becomes 1500 ms.
  const double ms = std::min(intervalSeconds * 1000.0, 2147483647.0);
  timer_->setSingleShot(!repeats);
  timer_->start(std::chrono::milliseconds(static_cast<long long>(std::llround(ms))));
}

void Timer::invalidate() {
  valid_ = false;
  if (timer_) timer_->stop();
  if (deferred_) {
    deferred_ = false;
    TimerRegistry::instance().removeDeferred(this);
  }
  fn_.reset();
}

void Timer::fire() {
  if (!valid_) return;
  // A manual fire cancels a pending deferred firing, so the callback does not run twice.
  if (deferred_) {
    deferred_ = false;
    TimerRegistry::instance().removeDeferred(this);
  }
  runCallback();
}

void Timer::onTimeout() {
  if (!valid_) return;
  // The timer is pushed only once, however many timeouts fall while the gate is up, so missed
  // repeats collapse into a single firing.
  if (!hasMode(modes_, RunLoopMode::ModalPanel) && ModalGate::isRaised()) {
    if (!deferred_) {
      deferred_ = true;
      TimerRegistry::instance().deferred.push_back(this);
    }
    return;
  }
  runCallback();
}

void Timer::runCallback() {
  // Local copies keep the alive flag and the callable alive even if the callback destroys this
  // Timer or restarts it with another function.
  auto alive = alive_;
  auto fn = fn_;
  // A one-shot timer is made invalid before its callback runs, so the callback may start it again.
  if (!repeats_) {
    valid_ = false;
    if (timer_) timer_->stop();
  }
  firing_ = true;
  if (fn && *fn) (*fn)();
  if (!*alive) return;  // the callback destroyed this timer
  firing_ = false;
  // The callback is released only if nothing replaced it; a restart from inside the callback
  // installs a new fn_ and sets valid_ again, and this check keeps both.
  if (!valid_ && fn_ == fn) fn_.reset();
}

std::unique_ptr<Timer> Timer::scheduled(double intervalSeconds, std::function<void()> fn, bool repeats,
                                        RunLoopMode modes) {
  auto t = std::make_unique<Timer>();
  t->start(intervalSeconds, std::move(fn), repeats, modes);
  return t;
}

// ---- delayed performs

namespace {

struct PerformEntry {
  // Compared only by address in cancelPerforms and never dereferenced.
  const void* owner = nullptr;
  std::function<void()> fn;
  std::unique_ptr<Timer> timer;  // made and destroyed on the main thread
};

struct PerformRegistry {
  std::mutex mutex;
  std::map<PerformToken, std::shared_ptr<PerformEntry>> entries;
  // Taken from an atomic counter outside the lock, starting at 1, so each call gets a distinct
  // token.
  std::atomic<PerformToken> next{1};

  static PerformRegistry& instance() {
    static PerformRegistry registry;
    return registry;
  }
};

// Entries leave the registry under its lock; what they hold is released on the main thread.
void releaseOnMainThread(std::vector<std::shared_ptr<PerformEntry>> entries) {
  if (entries.empty()) return;
  if (isMainThread()) {
    entries.clear();
    return;
  }
  // Elsewhere the vector moves into a queued lambda, so the Timers are destroyed on the main
  // thread that made them.
  performOnMainThread([held = std::move(entries)]() mutable { held.clear(); });
}

void runPerform(PerformToken token) {
  auto& reg = PerformRegistry::instance();
  std::shared_ptr<PerformEntry> entry;
  {
    std::lock_guard lock(reg.mutex);
    auto it = reg.entries.find(token);
    if (it == reg.entries.end()) return;
    // The entry leaves the map before fn runs, so a cancel made from inside fn finds nothing.
    entry = std::move(it->second);
    reg.entries.erase(it);
  }
  // entry goes out of scope when this returns, which may destroy the Timer whose callback is
  // running now; Timer's alive_ and firing_ handling allows that.
  auto fn = std::move(entry->fn);
  if (fn) fn();
}

}  // namespace

PerformToken performAfterDelay(double seconds, std::function<void()> fn, RunLoopMode modes, const void* owner) {
  auto& reg = PerformRegistry::instance();
  const PerformToken token = reg.next.fetch_add(1);
  auto entry = std::make_shared<PerformEntry>();
  entry->owner = owner;
  entry->fn = std::move(fn);
  {
    std::lock_guard lock(reg.mutex);
    // Registered before arming, so a cancel from any thread that comes before the arm removes it,
    // and arm then does nothing.
    reg.entries.emplace(token, entry);
  }
  auto arm = [token, seconds, modes] {
    auto& r = PerformRegistry::instance();
    std::shared_ptr<PerformEntry> e;
    {
      std::lock_guard lock(r.mutex);
      auto it = r.entries.find(token);
      if (it == r.entries.end()) return;  // cancelled before it was armed
      e = it->second;
    }
    // The timer captures only the token, not the entry, so a cancelled entry is freed without the
    // timer holding on to it.
    e->timer = Timer::scheduled(seconds, [token] { runPerform(token); }, false, modes);
  };
  // Off the main thread the arming is queued, so the delay counts from when the main loop reaches
  // it.
  if (isMainThread())
    arm();
  else
    performOnMainThread(std::move(arm));
  return token;
}

void cancelPerform(PerformToken token) {
  auto& reg = PerformRegistry::instance();
  std::vector<std::shared_ptr<PerformEntry>> removed;
  {
    std::lock_guard lock(reg.mutex);
    auto it = reg.entries.find(token);
    if (it == reg.entries.end()) return;
    removed.push_back(std::move(it->second));
    reg.entries.erase(it);
  }
  // Released after the lock is dropped, so destroying entries never happens with the mutex held.
  releaseOnMainThread(std::move(removed));
}

void cancelPerforms(const void* owner) {
  auto& reg = PerformRegistry::instance();
  std::vector<std::shared_ptr<PerformEntry>> removed;
  {
    std::lock_guard lock(reg.mutex);
    for (auto it = reg.entries.begin(); it != reg.entries.end();) {
      // A null owner also matches every entry made without an owner.
      if (it->second->owner == owner) {
        removed.push_back(std::move(it->second));
        it = reg.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  releaseOnMainThread(std::move(removed));
}

// Counts entries from registration until they run or are cancelled, including those whose timer is
// not yet armed.
std::size_t pendingPerformCount() {
  auto& reg = PerformRegistry::instance();
  std::lock_guard lock(reg.mutex);
  return reg.entries.size();
}

}  // namespace platform
