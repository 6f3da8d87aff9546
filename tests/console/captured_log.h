#pragma once
// The application log's lines gathered for a test (the sink the log writes to outside tests is the
// system log).
#include "platform/foundation/log_sink.h"

#include <mutex>
#include <string>
#include <string_view>

namespace consoletest {

class CapturedLog : public platform::LogSink {
 public:
  void write(std::string_view message, bool) override {
    std::lock_guard lock(mutex_);
    text_ += std::string(message) + "\n";
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace consoletest
