#pragma once
// A log sink that keeps every line, for tests that check what was logged (from any thread).
#include "platform/foundation/log_sink.h"

#include <mutex>
#include <string>
#include <string_view>

namespace testsupport {

class CapturedLog : public platform::LogSink {
 public:
  void write(std::string_view message, bool) override {
    std::lock_guard lock(mutex_);
    text_ += std::string(message) + "\n";
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace testsupport
