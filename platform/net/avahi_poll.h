#pragma once
// An AvahiPoll on the Qt event loop: Avahi's file-descriptor watches become QSocketNotifiers and
// its time-outs single-shot QTimers, so avahi-client runs on the main thread without a thread of
// its own. Watches and time-outs freed from inside their own callback are released once the
// callback has returned.
#include <avahi-common/watch.h>

namespace platform {

class AvahiQtPoll {
 public:
  AvahiQtPoll();
  ~AvahiQtPoll();
  AvahiQtPoll(const AvahiQtPoll&) = delete;
  AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

  const AvahiPoll* poll() const { return &api_; }

  // The main thread's poll, made on first use; it lives as long as the process.
  static AvahiQtPoll& mainThreadPoll();

 private:
  AvahiPoll api_{};
};

}  // namespace platform
