/*
 * Sends capture-layer log lines to the function installed by setLogFunction, or else to the
 * platform log with control characters escaped; problem lines get a leading "!" on the installed
 * function's path and the sink's problem flag on the platform path.
 */
#include "platform/media/media_log.h"

#include "platform/foundation/log_sink.h"

#include <cstdio>
#include <mutex>

namespace platform::media {
namespace {
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
LogFunction& logFunction() {
  static LogFunction f;
  return f;
}
}  // namespace

void setLogFunction(LogFunction function) {
  std::lock_guard lock(logMutex());
  logFunction() = std::move(function);
}

void log(std::string_view line) {
  {
    // The installed function runs while the lock is held, so calls from several threads reach it
    // one at a time.
    std::lock_guard lock(logMutex());
    if (logFunction()) {
      logFunction()(line);
      return;
    }
  }
  platform::writeToLog(platform::escapeControlCharacters(line));
}

void logProblem(std::string_view line) {
  {
    std::lock_guard lock(logMutex());
    if (logFunction()) {
      logFunction()(std::string("!") + std::string(line));
      return;
    }
  }
  platform::writeToLog(platform::escapeControlCharacters(line), true);
}

}  // namespace platform::media
