/*
 * Sends export log lines to an installed handler, or to the system log when no handler is
 * installed, after escaping their control characters. The handler is shared process-wide behind a
 * mutex.
 */
#include "console/export/export_log.h"

#include "platform/foundation/log_sink.h"

#include <mutex>

namespace console {
namespace {

std::mutex gMutex;
std::function<void(std::string_view)> gHandler;

}  // namespace

void exportLog(std::string_view line, bool problem) {
  const std::string text = platform::escapeControlCharacters(line);
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(gMutex);
    // The handler is copied under the lock and called outside it, so it may replace itself without
    // blocking.
    handler = gHandler;
  }
  if (handler) {
    handler(text);
    // With a handler installed, the problem flag is dropped and nothing reaches the system log.
    return;
  }
  platform::writeToSystemLog(text, problem);
}

void setExportLogHandler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(gMutex);
  gHandler = std::move(handler);
}

}  // namespace console
