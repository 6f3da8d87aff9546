#pragma once
// Run-loop services on the Qt event loop: work handed to the main thread, delayed performs,
// timers that run in chosen modes, and the modal gate.
//
// Qt's nested loops (QDialog::exec, QMessageBox::exec) serve every timer, so run-loop modes are
// modelled by the ModalGate: while a modal alert or panel is up the gate is raised, and a timer
// or delayed perform that does not run in the modal-panel mode waits; it fires once as soon as the
// gate is lowered again. Timers in the common modes ignore the gate.
//
// Everything here needs a QCoreApplication (or QApplication). Timers, delayed performs and the gate
// belong to the main thread; performOnMainThread and the delayed-perform calls may be made from
// any thread.
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace platform {

// Run-loop modes as flags; Common is every mode.
enum class RunLoopMode : unsigned {
  Default = 1u << 0,
  ModalPanel = 1u << 1,
  EventTracking = 1u << 2,
  Common = (1u << 0) | (1u << 1) | (1u << 2),
};
constexpr RunLoopMode operator|(RunLoopMode a, RunLoopMode b) {
  return static_cast<RunLoopMode>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasMode(RunLoopMode set, RunLoopMode m) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(m)) != 0;
}

// True on the thread that runs the application's event loop.
bool isMainThread();

// Queues fn to run on the main thread's event loop (also when called on the main thread: it runs
// later, never inside the call). Runs in every mode.
void performOnMainThread(std::function<void()> fn);
// Runs fn on the main thread and waits until it has run: at once when called on the main thread.
// The main thread must be running its event loop (or about to), or the caller waits for ever.
void performOnMainThreadAndWait(std::function<void()> fn);

// Counts the modal alerts and panels that are up. Main thread only (count() may be read anywhere).
class ModalGate {
 public:
  static void raise();
  static void lower();
  static int count();
  static bool isRaised() { return count() > 0; }

  // Called (on the main thread, from the event loop) each time the count has dropped to zero.
  using ObserverId = std::uint64_t;
  static ObserverId addLoweredObserver(std::function<void()> fn);
  static void removeLoweredObserver(ObserverId id);

  // Raises the gate for its lifetime.
  class Guard {
   public:
    Guard() { raise(); }
    ~Guard() { lower(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  };
};

// A timer on the main thread's event loop. Intervals in seconds (below 0.0001 s treated as
// 0.0001 s, as the platform does). A timer whose modes do not include ModalPanel defers a firing
// that falls while the ModalGate is raised until the gate is lowered, then fires once (missed
// repeats are not made up). The callback may stop, restart or destroy its own timer.
class Timer {
 public:
  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(double intervalSeconds, std::function<void()> fn, bool repeats = false,
             RunLoopMode modes = RunLoopMode::Default);
  // Stops the timer; a deferred firing is dropped. The callback is released.
  void invalidate();
  bool isValid() const { return valid_; }
  // Fires now, outside the schedule (a one-shot timer is then invalid, as after a normal firing).
  void fire();

  double interval() const { return interval_; }
  bool repeats() const { return repeats_; }
  RunLoopMode modes() const { return modes_; }
  // True while a firing waits for the gate to be lowered.
  bool isDeferred() const { return deferred_; }

  // A started timer in one call.
  static std::unique_ptr<Timer> scheduled(double intervalSeconds, std::function<void()> fn,
                                          bool repeats = false, RunLoopMode modes = RunLoopMode::Default);

 private:
  friend struct TimerRegistry;
  void onTimeout();
  void runCallback();

  QTimer* timer_ = nullptr;
  std::shared_ptr<std::function<void()>> fn_;
  std::shared_ptr<bool> alive_;
  double interval_ = 0.0;
  bool repeats_ = false;
  bool valid_ = false;
  bool deferred_ = false;
  bool firing_ = false;
  RunLoopMode modes_ = RunLoopMode::Default;
};

// Delayed performs: fn runs once on the main thread after the delay, in the given modes (the
// platform's delayed perform runs in the default mode). Cancelled by token or by owner (any
// pointer that identifies who asked; null means none). Callable from any thread.
using PerformToken = std::uint64_t;
PerformToken performAfterDelay(double seconds, std::function<void()> fn,
                               RunLoopMode modes = RunLoopMode::Default, const void* owner = nullptr);
void cancelPerform(PerformToken token);
void cancelPerforms(const void* owner);
// Number of delayed performs not yet run or cancelled (main thread).
std::size_t pendingPerformCount();

}  // namespace platform
