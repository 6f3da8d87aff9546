#pragma once
// The application log as lower layers see it: one call, usable from any thread, that hands a line
// to the process-wide log sink. The recorder installs its daily log file as the sink at start;
// before that (and in programs that install none) lines go to the system log.
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Must be cheap and callable from any thread; never blocks on input or output.
  virtual void write(std::string_view message, bool problem) = 0;
};

// Installs the sink (null: the system log). The previous sink stays alive until every call that
// was using it has returned.
void setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

// Writes one entry to the application log. The message is written as given (it may hold line
// breaks); text that comes from outside must be passed through escapeControlCharacters first.
void writeToLog(std::string_view message, bool problem = false);

// The system log: syslog(3) at notice level (warning for a problem), one record per call, as
// mark, TAB, message, with control characters escaped.
void writeToSystemLog(std::string_view message, bool problem = false);

// Control characters (below 0x20, and 0x7F) replaced by visible escapes: \n, \r, \t and \xHH.
// Other bytes, UTF-8 included, are kept.
std::string escapeControlCharacters(std::string_view text);

// The detailed-logging flag: set once at launch when asked for; the capture engine writes
// verbose diagnostic lines while it is set.
bool detailedLogFlag();
void setDetailedLogFlag(bool on);

}  // namespace platform
