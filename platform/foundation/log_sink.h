#pragma once
// The application log as lower layers see it: one call, usable from any thread, that hands a line
// to the process-wide log sink. The recorder installs its daily log file as the sink at start;
// before that (and in programs that install none) lines go to the system log.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Must be cheap and callable from any thread; never blocks on input or output.
  virtual void write(std::string_view message, bool problem) = 0;
  // A line that tells how a take went (its start, its start time code, its stop, its files
  // closing, its failures): a sink that must sometimes leave lines out keeps these. The same as
  // an ordinary line otherwise.
  virtual void writeOutcome(std::string_view message, bool problem = false) { write(message, problem); }
};

// Whom the lines written on a thread are written for: a remote client that has not logged in is a
// limited origin, whose lines get a bounded share of the log. The share's state is kept by the
// sink, under the sink's own lock.
struct LogOrigin {
  std::atomic<bool> limited{true};
  double allowance = 0.0;
  std::chrono::system_clock::time_point refilled{};
  bool started = false;
};

// While alive, the lines written on this thread are written for origin (null: for nobody in
// particular). Scopes nest; the innermost one counts.
class LogOriginScope {
 public:
  explicit LogOriginScope(std::shared_ptr<LogOrigin> origin);
  ~LogOriginScope();
  LogOriginScope(const LogOriginScope&) = delete;
  LogOriginScope& operator=(const LogOriginScope&) = delete;

 private:
  std::shared_ptr<LogOrigin> previous_;
};
// The origin of the lines written on this thread now (null when none).
std::shared_ptr<LogOrigin> currentLogOrigin();

// Installs the sink (null: the system log). The previous sink stays alive until every call that
// was using it has returned.
void setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

// Writes one entry to the application log. The message is written as given (it may hold line
// breaks); text that comes from outside must be passed through escapeControlCharacters first.
void writeToLog(std::string_view message, bool problem = false);

// Writes a line that tells how a take went (see LogSink::writeOutcome).
void writeOutcomeToLog(std::string_view message, bool problem = false);

// The system log: syslog(3) at notice level (warning for a problem), one record per call, as
// mark, TAB, message, with control characters escaped.
void writeToSystemLog(std::string_view message, bool problem = false);

// Control characters (below 0x20, and 0x7F) replaced by visible escapes: \n, \r, \t and \xHH.
// Other bytes, UTF-8 included, are kept.
std::string escapeControlCharacters(std::string_view text);

namespace detail {
// Text arguments of a formatted log line come from anywhere (device names, file names, remote
// commands): their control characters are escaped. Other arguments pass through unchanged.
template <typename T>
decltype(auto) logArgument(T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>))
    return escapeControlCharacters(std::string_view(value));
  else
    return std::forward<T>(value);
}
}  // namespace detail

// A log line made from a format of our own (checked at compile time; never outside text) and
// arguments, whose text is escaped. Numbers are written in the C locale.
//   platform::writeToLogf("Opened \"{}\" at {} fps", deviceName, rate);
template <typename... Args>
void writeToLogf(fmt::format_string<Args...> format, Args&&... args) {
  writeToLog(fmt::format(fmt::runtime(fmt::string_view(format)), detail::logArgument(std::forward<Args>(args))...), false);
}
template <typename... Args>
void writeProblemToLogf(fmt::format_string<Args...> format, Args&&... args) {
  writeToLog(fmt::format(fmt::runtime(fmt::string_view(format)), detail::logArgument(std::forward<Args>(args))...), true);
}

template <typename... Args>
void writeOutcomeToLogf(fmt::format_string<Args...> format, Args&&... args) {
  writeOutcomeToLog(fmt::format(fmt::runtime(fmt::string_view(format)), detail::logArgument(std::forward<Args>(args))...));
}

// The detailed-logging flag: set once at launch when asked for; the capture engine writes
// verbose diagnostic lines while it is set.
bool detailedLogFlag();
void setDetailedLogFlag(bool on);

}  // namespace platform
