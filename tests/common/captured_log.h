#pragma once
// A log sink that keeps every line the application logs, from any thread, for tests that check
// what was said (the sink the log writes to outside tests is the system log).
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/log_sink.h"

namespace testsupport {

class CapturedLog : public platform::LogSink {
 public:
  struct Entry {
    std::string text;
    bool problem = false;
    bool operator==(const Entry&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Entry& e) {
      return out << (e.problem ? "problem: " : "") << e.text;
    }
  };

  void write(std::string_view message, bool problem) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(message), problem});
  }
  // The lines with their problem flags, in the order they were written.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.text);
    return out;
  }
  // Every line, each followed by a line break.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : entries_) out += e.text + "\n";
    return out;
  }
  // How many lines are exactly `line`.
  int count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : entries_) n += e.text == line;
    return n;
  }
  // How many lines hold `part`.
  int countContaining(std::string_view part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : entries_) n += e.text.find(part) != std::string::npos;
    return n;
  }
  bool contains(std::string_view part) const { return countContaining(part) > 0; }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace testsupport
