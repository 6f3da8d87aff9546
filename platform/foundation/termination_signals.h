#pragma once
// SIGTERM, SIGINT and SIGHUP turned into a call on the main thread, so that a program ends through
// its own quit road (files finished, settings saved) instead of being killed where it stands. A
// signal the starter chose to ignore stays ignored: `nohup program` goes on after a logout.
#include <functional>
#include <memory>

namespace platform {

class TerminationSignals {
 public:
  // onSignal runs on the main thread's event loop, once per arrival. One instance per process.
  explicit TerminationSignals(std::function<void()> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
