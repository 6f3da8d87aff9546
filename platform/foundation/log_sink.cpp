/*
 * Routes log lines to one replaceable process-wide sink, falling back to syslog when none is
 * installed. The sink pointer is swapped and copied under gSinkMutex, so each caller writes to its
 * own reference while another thread installs a new sink. The log origin is thread-local and set
 * by nested LogOriginScope objects; the detailed flag is a lone atomic.
 */
#include "platform/foundation/log_sink.h"

#include <syslog.h>

#include <atomic>
#include <mutex>

namespace platform {
namespace {

std::mutex gSinkMutex;
std::shared_ptr<LogSink> gSink;  // under gSinkMutex
std::atomic<bool> gDetailed{false};
thread_local std::shared_ptr<LogOrigin> tOrigin;

}  // namespace

// The previous origin is moved out before the new one is set, and the destructor restores it,
// giving nested scopes last-in, first-out order.
LogOriginScope::LogOriginScope(std::shared_ptr<LogOrigin> origin) : previous_(std::move(tOrigin)) {
  tOrigin = std::move(origin);
}
LogOriginScope::~LogOriginScope() { tOrigin = std::move(previous_); }
std::shared_ptr<LogOrigin> currentLogOrigin() { return tOrigin; }

void setLogSink(std::shared_ptr<LogSink> sink) {
  std::shared_ptr<LogSink> old;
  {
    std::lock_guard lock(gSinkMutex);
    old = std::move(gSink);
    gSink = std::move(sink);
  }
  // old is released here, outside the lock (its destructor may stop a writer thread).
}

std::shared_ptr<LogSink> logSink() {
  std::lock_guard lock(gSinkMutex);
  return gSink;
}

void writeToLog(std::string_view message, bool problem) {
  // The shared_ptr copy keeps the sink alive for this write even if setLogSink() replaces it
  // meanwhile.
  if (auto sink = logSink())
    sink->write(message, problem);
  else
    writeToSystemLog(message, problem);
}

void writeOutcomeToLog(std::string_view message, bool problem) {
  if (auto sink = logSink())
    sink->writeOutcome(message, problem);
  else
    writeToSystemLog(message, problem);
}

void writeToSystemLog(std::string_view message, bool problem) {
  std::string line = problem ? "!\t" : "\t";
  line += escapeControlCharacters(message);
  // The text is an argument, never the format.
  syslog(LOG_USER | (problem ? LOG_WARNING : LOG_NOTICE), "%s", line.c_str());
}

std::string escapeControlCharacters(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass through unchanged, so UTF-8 sequences survive; only C0 controls and
    // DEL are escaped.
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // For example ESC, 0x1B, becomes the four characters "\x1B".
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  return out;
}

// Relaxed ordering: the flag publishes no other data, only its own value.
bool detailedLogFlag() { return gDetailed.load(std::memory_order_relaxed); }
void setDetailedLogFlag(bool on) { gDetailed.store(on, std::memory_order_relaxed); }

}  // namespace platform
