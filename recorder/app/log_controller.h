#pragma once
// The recorder's application log: a daily text file "<application name> YYYY-MM-DD.log" in the
// logs folder, one line per entry:
//   mark TAB date TAB time TAB weekday TAB message LF
// (mark "!" for a problem entry, else empty; "2014-03-27", "23:59:59.990", "Thursday"; local time
// of the moment the entry was made). Any thread queues entries; one writer thread appends them,
// opening the file for every entry.
//
// Bounds, so that a flood never costs a take its lines:
// - Queue: at most 100 ordinary entries wait; problem entries may fill it up to 500; a take's lines
//   (its start, start time code, stop, files closing and failures) have 400 places of their own.
// - A remote client that has not logged in gets a share of the log: 20 lines at once and one more
//   every 2 s per connection, and 200 at once and 2 more a second for all such clients together.
// - A day's file stops growing at its size limit (64 MiB); a take's lines and the counts of lines
//   left out may take it 8 MiB further, and nothing takes it beyond that.
// What finds no place is counted by cause, and the counts are written (past the size limit) at the
// latest 10 s after the first line they count (on the log's clock), when the day ends and when the
// log stops. A line that repeats the one before it is counted, not queued: the count follows the
// first of them once another line comes or a second has passed.
// At the first write of each day the file dated 30 days earlier is removed. Entries that cannot be
// written to a file go to the system log. The day's file is never reached through a link and must
// be a regular file.
#include "platform/foundation/log_sink.h"

namespace platform {
class UserDefaults;
struct BundleInfo;
}  // namespace platform

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class LogItem {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // An empty entry that is not a problem, stamped now.
  LogItem();
  LogItem(std::string message, bool isProblem, TimePoint eventDateTime = std::chrono::system_clock::now());
  static LogItem logItemWithMessage(std::string message, bool isProblem) { return LogItem(std::move(message), isProblem); }

  TimePoint eventDateTime() const { return eventDateTime_; }
  const std::string& eventMessage() const { return eventMessage_; }
  bool eventIsProblem() const { return eventIsProblem_; }
  void setEventDateTime(TimePoint t) { eventDateTime_ = t; }
  void setEventMessage(std::string m) { eventMessage_ = std::move(m); }
  void setEventIsProblem(bool p) { eventIsProblem_ = p; }

  // The log-file line, with its line feed.
  std::string messageWithDateTime() const;
  // The short form for the system log: mark, TAB, message, LF.
  std::string message() const;

 private:
  TimePoint eventDateTime_;
  std::string eventMessage_;
  bool eventIsProblem_ = false;
};

struct LogControllerOptions {
  // The current time; the system clock when empty. Stamps entries and chooses the day's file.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Where entries go that cannot be written to a file; the system log when empty.
  std::function<void(const LogItem&)> systemLog;
  // A folder created (with its parents) at construction; errors are ignored. Empty: none.
  std::string defaultFolderPath;
  // The size a day's file may reach; entries that would take it further are counted, not written.
  std::uint64_t maxDailyBytes = 64ull * 1024 * 1024;
  // How much further a take's lines and the counts of lines left out may take it.
  std::uint64_t takeReserveBytes = 8ull * 1024 * 1024;
};

class LogController : public platform::LogSink {
 public:
  // Ordinary entries that may wait, the places beyond them problems may take, and the places of
  // a take's lines.
  static constexpr std::size_t kMaxWaitingItems = 100;
  static constexpr std::size_t kReservedWaitingItems = 400;
  static constexpr std::size_t kTakeWaitingItems = 400;
  // The share of the log of remote clients that have not logged in: lines at once, and lines a
  // second after that, per connection and for all of them together.
  static constexpr double kClientBurst = 20, kClientLinesPerSecond = 0.5;
  static constexpr double kClientsBurst = 200, kClientsLinesPerSecond = 2;
  // Lines left out are counted in the log at the latest this long after the first of them.
  static constexpr std::chrono::seconds kCountReportDelay{10};
  // A line repeated in a row is written this many times (the files of a take closing one after
  // another each say so), and its further repeats are counted instead.
  static constexpr std::uint64_t kWrittenBeforeFolding = 16;
  // A run of repeated lines is counted in the log once it has been quiet this long.
  static constexpr std::chrono::seconds kRepeatReportDelay{1};

  LogController(std::string applicationName, std::string applicationVersionString, std::string destinationFolderPath,
                LogControllerOptions options = {});
  // Stops the writer (writing what is queued) if it runs.
  ~LogController() override;
  LogController(const LogController&) = delete;
  LogController& operator=(const LogController&) = delete;

  // Starts the writer thread (once; later calls while it runs do nothing).
  void startRunning();
  // Stops the writer thread: returns when everything queued before the call is written and the
  // thread has ended. Must not be called from the writer thread itself.
  void stopRunning();
  bool mustRun() const { return mustRun_.load(); }
  bool isRunning() const { return isRunning_.load(); }

  // Queue an entry, stamped now; counted and dropped when there is no place for it. Any thread.
  void writeString(std::string_view message);
  void writeProblemString(std::string_view message);
  // The log sink: the same as the two calls above, and a take's outcome (an ordinary line that
  // may take the reserved places).
  void write(std::string_view message, bool problem) override;
  void writeOutcome(std::string_view message, bool problem = false) override;

  std::string logPathForDate(std::chrono::system_clock::time_point date) const;
  std::string destinationFolderPath() const;
  void setDestinationFolderPath(std::string path);
  const std::string& applicationName() const { return applicationName_; }
  const std::string& applicationVersionString() const { return applicationVersionString_; }

  // Entries waiting, the one being written included.
  std::size_t waitingCount() const;
  // Entries of the current day not written because its file reached the size limit, and not yet
  // reported in the file.
  std::uint64_t suppressedCount() const { return suppressed_.load(); }
  // Lines of clients that have not logged in left out of their share and not yet reported.
  std::uint64_t leftOutCount() const;

  // Writes one entry to the day's file (or the system log). The writer thread's operation.
  void writeItemToLog(const LogItem& item);
  // Writes every waiting entry on the calling thread: what the writer thread does every 10 ms.
  // Only while the writer thread is not running (tests drive the log this way).
  void writeWaitingItems();
  // Writes the counts of every line left out, if any: what the writer does when it stops. Same
  // rule as writeWaitingItems.
  void finishDay();

  // The file name of the log of a date: "<application name> YYYY-MM-DD.log".
  std::string logFileNameForDate(std::chrono::system_clock::time_point date) const;

 private:
  enum class Append { Written, OverLimit, Failed };
  enum Kind { kOrdinary, kProblem, kOutcome, kKinds };
  struct Waiting {
    LogItem item;
    Kind kind;
  };
  void enqueue(std::string_view message, Kind kind, bool problem);
  // Under mutex_: whether an entry of the kind finds a place in the queue.
  bool hasRoomFor(Kind kind) const;
  // Under mutex_: takes one line from the share of a client that has not logged in (and of all of
  // them); false when either is used up.
  bool takeFromShare(platform::LogOrigin& origin, std::chrono::system_clock::time_point now);
  // Under mutex_: notes that a line was left out (the count is due kCountReportDelay later).
  void noteLeftOut(std::chrono::system_clock::time_point now);
  // Under mutex_: queue the count of the lines that repeated the last one (counted as dropped of
  // its kind when there is no place for it).
  void queueRepeatReport();
  void writerLoop();
  // Writes the counts of lines left out when they are due (or now, when force), past the limit.
  void reportCounts(bool force);
  // Writes one entry to the day's file, within limit bytes (or to the system log).
  void writeItemWithin(const LogItem& item, std::uint64_t limit);
  // Appends report (always) and line (only when it keeps the file within limit; none when empty)
  // to the file at path: never through a link, and only to a regular file.
  Append appendLines(const std::string& path, const std::string& report, const std::string& line,
                     std::uint64_t limit) const;
  // The line that counts the entries not written.
  LogItem suppressedReport() const;
  // Writes that count (if any) into the file at path, else to the system log.
  void reportSuppressed(const std::string& path);
  void toSystemLog(const LogItem& item) const;
  std::chrono::system_clock::time_point now() const;
  std::uint64_t reserveLimit() const { return options_.maxDailyBytes + options_.takeReserveBytes; }

  const std::string applicationName_;
  const std::string applicationVersionString_;
  LogControllerOptions options_;

  mutable std::mutex mutex_;  // guards items_ and destinationFolderPath_
  std::deque<Waiting> items_;
  std::size_t takeItems_ = 0;  // entries of kind kOutcome in items_
  // Under mutex_: the last line queued, how many lines repeated it since, and when the last did.
  std::optional<std::string> lastMessage_;
  Kind lastKind_ = kOrdinary;
  bool lastProblem_ = false;
  std::uint64_t writtenInRow_ = 0;  // times the last line was written in a row
  std::uint64_t repeats_ = 0;
  std::chrono::system_clock::time_point lastRepeat_;
  // Under mutex_: lines dropped for want of a place, by kind, and lines of clients that have not
  // logged in left out of their share, not yet reported; when the first of them came.
  std::uint64_t dropped_[kKinds] = {};
  std::uint64_t leftOut_ = 0;
  std::optional<std::chrono::system_clock::time_point> firstUncounted_;
  // Under mutex_: the share of all clients that have not logged in.
  platform::LogOrigin clientsShare_;
  std::string destinationFolderPath_;
  std::condition_variable wake_;  // with mutex_: lets stopRunning end the 10 ms wait early

  std::atomic<bool> mustRun_{false};
  std::atomic<bool> isRunning_{false};
  std::string currentLogFilename_;  // the writer's only
  std::atomic<std::uint64_t> suppressed_{0};  // written by the writer only
  std::thread thread_;
  std::mutex lifecycle_;  // serialises startRunning and stopRunning
};

// Creates the application log, starts its writer and installs it as the process-wide log sink.
std::shared_ptr<LogController> startApplicationLog(std::string applicationName, std::string applicationVersionString,
                                                   std::string destinationFolderPath, LogControllerOptions options = {});
// Stops the writer once everything queued is written, and uninstalls the sink: later lines go to
// the system log.
void stopApplicationLog(const std::shared_ptr<LogController>& log);

// The user default naming the logs folder, and its registered value before the tilde is expanded.
inline constexpr const char* kLogsFolderPathKey = "LogsFolderPath";
inline constexpr const char* kDefaultLogsFolderPath = "~/Library/Logs/Quorvan/Lumaphore 2";

// The default logs folder on this system (the user's state folder, see platform::userPath).
std::string defaultLogsFolderPath();
// The logs folder the defaults name ("~" expanded); the default folder when the key has no value
// at all, and an empty path (every entry to the system log) when it is set to an empty string.
std::string logsFolderPathFromDefaults(const platform::UserDefaults& defaults);

// The application log of the running program: its bundle name and short version, the folder from
// the defaults, the default folder created. Started and installed as the log sink.
std::shared_ptr<LogController> startApplicationLog(const platform::BundleInfo& bundle,
                                                   const platform::UserDefaults& defaults,
                                                   LogControllerOptions options = {});
