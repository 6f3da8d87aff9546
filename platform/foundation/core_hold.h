#pragma once
// Keeps one thread on the core it runs on for a while.
//
// While a take runs, the recorder's own threads (the writers, the source's delivery, the encoders)
// keep cores busy. The main thread, woken for every remote request and every capture tick, then
// often finds the core it last ran on busy, and the scheduler moves it to an idle one, whose
// wake-up can take milliseconds (a core in a deep idle state; on a virtual machine, a virtual
// processor the host has set aside). Kept on one core, the main thread goes ahead of what runs
// there at once instead (its raised priority and short slice). At rest most cores are idle and the
// hold helped no more than it hurt, so it is only taken while a take runs.
#include <sched.h>

namespace platform {

class CoreHold {
 public:
  CoreHold() = default;
  ~CoreHold() { release(); }
  CoreHold(const CoreHold&) = delete;
  CoreHold& operator=(const CoreHold&) = delete;

  // Keeps the calling thread on the core it is running on. Threads started meanwhile with the
  // default attributes (std::thread, codec threads) still use every core the calling thread could
  // use; without that they would inherit the one core. False, changing nothing, where the thread
  // may use one core only or the kernel refuses.
  bool keep();
  // Lets the thread that took the hold (the calling thread) use the cores it could use before
  // again, and gives those cores back to any thread started meanwhile with attributes of its own
  // that inherited the one core. Does nothing when no hold is taken.
  void release();
  bool kept() const { return kept_; }
  // The core kept, or -1.
  int core() const { return kept_ ? core_ : -1; }

 private:
  cpu_set_t allowed_{};
  int core_ = -1;
  bool kept_ = false;
};

}  // namespace platform
