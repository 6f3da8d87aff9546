/*
 * Keeps a daily log file that a single background thread writes. The write calls file each line as
 * ordinary, problem or take outcome in a bounded queue under mutex_, charging remote origins
 * marked limited against their own and a shared allowance, and folding runs of identical lines
 * into a repeat count. writerLoop drains the queue through writeItemWithin, which picks the file
 * named for the current day, removes the one 30 days old on a day change and appends within a size
 * limit. Lines left out for any reason are counted and written later as reports, and whatever
 * cannot reach the file goes to the system log.
 */
#include "recorder/app/log_controller.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// Flooring to whole seconds matches millisecondsOf, so half a second before 1970 is shown as
// second -1 plus 500 ms.
std::tm localTime(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // localtime_r fills the caller's tm, so threads formatting times at once share no static buffer.
  localtime_r(&secs, &tm);
  return tm;
}

// Milliseconds within the second (0-999), also for times before 1970.
int millisecondsOf(SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const auto r = ms % 1000;
  // -250 ms leaves a remainder of -250, which is corrected to 750 within the previous second.
  return static_cast<int>(r < 0 ? r + 1000 : r);
}

// English names whatever the process locale says.
const char* weekdayName(int wday) {
  static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // A day number outside 0-6 gives an empty name.
  return (wday >= 0 && wday < 7) ? names[wday] : "";
}

std::string dateText(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The local calendar date the given number of days before t (counted in days, so that a change
// to or from summer time between the two cannot shift it by one).
std::tm localDateDaysBefore(SystemTime t, int days) {
  std::tm tm = localTime(t);
  // mktime normalises a day count below 1 across months and years: in a non-leap year, 3 March
  // less 30 days gives 1 February.
  tm.tm_mday -= days;
  // Noon keeps the result far from midnight, and tm_isdst -1 lets mktime decide whether summer
  // time applies.
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t normalised = std::mktime(&tm);
  std::tm out{};
  localtime_r(&normalised, &out);
  return out;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the bytes; the loop resumes where it stopped, retries after
    // EINTR and fails on any other error.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// ---- LogItem

LogItem::LogItem() : eventDateTime_(std::chrono::system_clock::now()) {}

LogItem::LogItem(std::string message, bool isProblem, TimePoint eventDateTime)
    : eventDateTime_(eventDateTime), eventMessage_(std::move(message)), eventIsProblem_(isProblem) {}

// Tab-separated fields: "!" for a problem or nothing, the local date, the time with milliseconds,
// the English weekday and the message, then a newline.
std::string LogItem::messageWithDateTime() const {
  const std::tm tm = localTime(eventDateTime_);
  return fmt::format("{}\t{}\t{:02}:{:02}:{:02}.{:03}\t{}\t{}\n", eventIsProblem_ ? "!" : "", dateText(tm), tm.tm_hour,
                     tm.tm_min, tm.tm_sec, millisecondsOf(eventDateTime_), weekdayName(tm.tm_wday), eventMessage_);
}

std::string LogItem::message() const {
  // The same problem marker and message, without the date and time columns.
  std::string out = eventIsProblem_ ? "!\t" : "\t";
  out += eventMessage_;
  out += '\n';
  return out;
}

// ---- LogController

LogController::LogController(std::string applicationName, std::string applicationVersionString,
                             std::string destinationFolderPath, LogControllerOptions options)
    : applicationName_(std::move(applicationName)),
      applicationVersionString_(std::move(applicationVersionString)),
      options_(std::move(options)),
      destinationFolderPath_(std::move(destinationFolderPath)) {
  if (!options_.defaultFolderPath.empty()) {
    std::error_code ec;
    // A default folder that cannot be created is no error here; writes that fail later reach the
    // system log instead.
    std::filesystem::create_directories(options_.defaultFolderPath, ec);  // an error is ignored
  }
}

LogController::~LogController() { stopRunning(); }

SystemTime LogController::now() const { return options_.clock ? options_.clock() : std::chrono::system_clock::now(); }

void LogController::startRunning() {
  // lifecycle_ serialises start and stop; a start while the writer thread exists does nothing.
  std::lock_guard life(lifecycle_);
  if (thread_.joinable()) return;
  mustRun_ = true;
  isRunning_ = true;  // set before the thread starts, so a stop right away still waits for its drain
  thread_ = std::thread([this] { writerLoop(); });
}

void LogController::stopRunning() {
  std::lock_guard life(lifecycle_);
  if (!thread_.joinable()) return;
  {
    // mustRun_ is cleared under mutex_ so the writer cannot test its wait predicate and then sleep
    // past the change.
    std::lock_guard lock(mutex_);
    mustRun_ = false;
  }
  wake_.notify_all();
  // join returns only after the writer's final drain and its count reports.
  thread_.join();
}

void LogController::writerLoop() {
  isRunning_ = true;
  while (mustRun_) {
    {
      std::lock_guard lock(mutex_);
      // Folded repeats are queued once the last one is kRepeatReportDelay old; while identical
      // lines keep arriving the count keeps growing.
      if (repeats_ > 0 && now() - lastRepeat_ >= kRepeatReportDelay) queueRepeatReport();
    }
    writeWaitingItems();
    std::unique_lock lock(mutex_);
    // New lines are picked up on the next round, at most 10 ms later; a stop ends the wait at
    // once.
    wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !mustRun_.load(); });
  }
  {
    std::lock_guard lock(mutex_);
    // A pending repeat count is queued so that the final drain writes it too.
    queueRepeatReport();
  }
  writeWaitingItems();  // everything queued before the stop
  finishDay();          // and the counts of what was left out
  isRunning_ = false;
}

void LogController::writeWaitingItems() {
  for (;;) {
    // Under a flood the queue may never empty: the counts are written when due all the same.
    reportCounts(false);
    Waiting waiting{LogItem(), kOrdinary};
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return;
      // The item is copied so that the file write happens without mutex_, leaving enqueue free to
      // add lines meanwhile.
      waiting = items_.front();  // stays queued (and counted) until it is written
    }
    // Take outcomes may fill the file up to the reserve limit; all other lines only up to
    // maxDailyBytes.
    writeItemWithin(waiting.item, waiting.kind == kOutcome ? reserveLimit() : options_.maxDailyBytes);
    std::lock_guard lock(mutex_);
    // Only this thread removes items, so the front is still the one just written.
    if (items_.front().kind == kOutcome) --takeItems_;
    items_.pop_front();
  }
}

bool LogController::hasRoomFor(Kind kind) const {
  // takeItems_ counts the queued outcome items, so others is everything else in the queue.
  const std::size_t others = items_.size() - takeItems_;
  switch (kind) {
    case kOutcome:
      // Outcome items have their own cap, which ordinary and problem lines cannot use up.
      return takeItems_ < kTakeWaitingItems;
    case kProblem:
      // Problem lines may take kReservedWaitingItems places beyond the ordinary cap, so they still
      // queue when ordinary lines have filled it.
      return others < kMaxWaitingItems + kReservedWaitingItems;
    default:
      return others < kMaxWaitingItems;
  }
}

bool LogController::takeFromShare(platform::LogOrigin& origin, SystemTime at) {
  // Each share refills at perSecond per elapsed second up to burst; a share seen for the first
  // time starts full.
  const auto refill = [at](platform::LogOrigin& share, double burst, double perSecond) {
    if (!share.started) {
      share.started = true;
      share.allowance = burst;
    } else if (at > share.refilled) {
      const double seconds = std::chrono::duration<double>(at - share.refilled).count();
      // Example: an allowance of 0.5 with 2 s elapsed at one line per second becomes 2.5, unless
      // burst is lower.
      share.allowance = std::min(burst, share.allowance + seconds * perSecond);
    }
    share.refilled = at;  // a clock set back refills nothing
  };
  refill(origin, kClientBurst, kClientLinesPerSecond);
  refill(clientsShare_, kClientsBurst, kClientsLinesPerSecond);
  // A line needs a whole unit in both the origin's share and the shared one; when either is short,
  // neither is charged.
  if (origin.allowance < 1.0 || clientsShare_.allowance < 1.0) return false;
  origin.allowance -= 1.0;
  clientsShare_.allowance -= 1.0;
  return true;
}

void LogController::noteLeftOut(SystemTime at) {
  // Only the first left-out moment is kept; the count-report delay runs from it.
  if (!firstUncounted_) firstUncounted_ = at;
}

void LogController::enqueue(std::string_view message, Kind kind, bool problem) {
  const std::shared_ptr<platform::LogOrigin> origin = platform::currentLogOrigin();
  LogItem item(std::string(message), problem, now());
  std::lock_guard lock(mutex_);
  // A take's lines are kept whoever asked for the take.
  if (origin && origin->limited && kind != kOutcome && !takeFromShare(*origin, item.eventDateTime())) {
    ++leftOut_;
    noteLeftOut(item.eventDateTime());
    return;
  }
  // The same kind, problem flag and text as the line queued last.
  const bool same = kind == lastKind_ && problem == lastProblem_ && lastMessage_ == message;
  // Once kWrittenBeforeFolding identical lines in a row have been queued, further ones are only
  // counted.
  if (same && writtenInRow_ >= kWrittenBeforeFolding) {
    ++repeats_;
    lastRepeat_ = item.eventDateTime();
    return;
  }
  if (!same) {
    // A different line closes the fold, queuing its count ahead of this line.
    queueRepeatReport();
    writtenInRow_ = 0;
  }
  // A full queue counts the line against its kind, for the next count report.
  if (!hasRoomFor(kind)) {
    ++dropped_[kind];  // the writer has not caught up
    noteLeftOut(item.eventDateTime());
    return;
  }
  items_.push_back({std::move(item), kind});
  if (kind == kOutcome) ++takeItems_;
  lastMessage_ = std::string(message);
  lastKind_ = kind;
  lastProblem_ = problem;
  ++writtenInRow_;
}

void LogController::queueRepeatReport() {
  if (repeats_ > 0) {
    // The repeat report takes the folded line's kind and competes for its room; without room the
    // repeats join that kind's dropped count.
    if (hasRoomFor(lastKind_)) {
      items_.push_back(
          {LogItem(fmt::format("The line before was repeated {} more {}.", repeats_, repeats_ == 1 ? "time" : "times"),
                   lastProblem_, lastRepeat_),
           lastKind_});
      if (lastKind_ == kOutcome) ++takeItems_;
    } else {
      dropped_[lastKind_] += repeats_;
      noteLeftOut(lastRepeat_);
    }
    repeats_ = 0;
  }
  // The next line is written even when it is the same again.
  lastMessage_.reset();
}

void LogController::reportCounts(bool force) {
  std::vector<LogItem> reports;
  {
    std::lock_guard lock(mutex_);
    // Nothing is reported until something has been left out since the last report.
    if (!firstUncounted_) return;
    const SystemTime at = now();
    // A clock set back makes the counts due at once rather than never.
    if (!force && at >= *firstUncounted_ && at - *firstUncounted_ < kCountReportDelay) return;
    firstUncounted_.reset();
    // Kinds with a count are named in order, e.g. 5 dropped as 3 ordinary and 2 outcomes give "5
    // lines were not written (3 ordinary, 2 take outcome)".
    const std::uint64_t total = dropped_[kOrdinary] + dropped_[kProblem] + dropped_[kOutcome];
    if (total > 0) {
      std::string kinds;
      const std::pair<Kind, const char*> names[] = {
          {kOrdinary, "ordinary"}, {kProblem, "problem"}, {kOutcome, "take outcome"}};
      for (const auto& [kind, name] : names) {
        if (dropped_[kind] == 0) continue;
        kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", dropped_[kind], name);
        dropped_[kind] = 0;
      }
      reports.emplace_back(fmt::format("The log could not keep up: {} {} not written ({}).", total,
                                       total == 1 ? "line was" : "lines were", kinds),
                           true, at);
    }
    if (leftOut_ > 0) {
      reports.emplace_back(fmt::format("Remote clients that have not logged in used up their share of the log: {} "
                                       "{} left out.",
                                       leftOut_, leftOut_ == 1 ? "line was" : "lines were"),
                           true, at);
      leftOut_ = 0;
    }
  }
  // The files are written after the lock is released, since destinationFolderPath and noteLeftOut
  // lock mutex_ themselves.
  const std::string folder = destinationFolderPath();
  if (!folder.empty() && !currentLogFilename_.empty())
    reportSuppressed((std::filesystem::path(folder) / currentLogFilename_).string());
  // Reports use the reserve limit, so they still reach a file already full for ordinary lines.
  for (const LogItem& report : reports) writeItemWithin(report, reserveLimit());
}

void LogController::writeString(std::string_view message) { enqueue(message, kOrdinary, false); }
void LogController::writeProblemString(std::string_view message) { enqueue(message, kProblem, true); }
void LogController::write(std::string_view message, bool problem) {
  enqueue(message, problem ? kProblem : kOrdinary, problem);
}
// Outcome lines are queued as kOutcome whatever the problem flag, which only sets the "!" marker.
void LogController::writeOutcome(std::string_view message, bool problem) { enqueue(message, kOutcome, problem); }

std::uint64_t LogController::leftOutCount() const {
  std::lock_guard lock(mutex_);
  return leftOut_;
}

std::size_t LogController::waitingCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::string LogController::destinationFolderPath() const {
  std::lock_guard lock(mutex_);
  return destinationFolderPath_;
}

void LogController::setDestinationFolderPath(std::string path) {
  std::lock_guard lock(mutex_);
  destinationFolderPath_ = std::move(path);
}

std::string LogController::logFileNameForDate(SystemTime date) const {
  // The application name, a space, the local date as yyyy-mm-dd, then ".log".
  return applicationName_ + " " + dateText(localTime(date)) + ".log";
}

std::string LogController::logPathForDate(SystemTime date) const {
  return (std::filesystem::path(destinationFolderPath()) / logFileNameForDate(date)).string();
}

LogController::Append LogController::appendLines(const std::string& path, const std::string& report,
                                                const std::string& line, std::uint64_t limit) const {
  // Never through a link; O_NONBLOCK so that a FIFO planted at the path cannot hold the writer.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                        0644);
  if (fd < 0) return Append::Failed;
  struct stat st{};
  // Anything but a regular file, such as a directory or a device, is refused after opening.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Append::Failed;
  }
  // The limit is checked against the current size before writing: at 1000 bytes with a 50-byte
  // line and a limit of 1024, nothing is written and OverLimit is returned.
  if (static_cast<std::uint64_t>(st.st_size) + report.size() + line.size() > limit) {
    ::close(fd);
    return Append::OverLimit;
  }
  // An existing file with other permissions is set back to 0644; the result is not checked.
  if ((st.st_mode & 07777) != 0644) ::fchmod(fd, 0644);
  // Report and line go out in one buffer, so the report always precedes the line.
  const bool written = writeAll(fd, report + line);
  ::close(fd);
  return written ? Append::Written : Append::Failed;
}

LogItem LogController::suppressedReport() const {
  const std::uint64_t count = suppressed_.load();
  return LogItem(fmt::format("The day's log reached its size limit of {} bytes: {} {} not written.",
                             options_.maxDailyBytes, count, count == 1 ? "entry was" : "entries were"),
                 true, now());
}

void LogController::reportSuppressed(const std::string& path) {
  if (suppressed_ == 0) return;
  const LogItem report = suppressedReport();
  // The count is appended within the reserve limit with no report before it; if that fails it goes
  // to the system log, and it is cleared either way.
  if (appendLines(path, {}, report.messageWithDateTime(), reserveLimit()) != Append::Written) toSystemLog(report);
  suppressed_ = 0;
}

void LogController::toSystemLog(const LogItem& item) const {
  // An injected sink, when given, takes the place of the platform's system log.
  if (options_.systemLog)
    options_.systemLog(item);
  else
    platform::writeToSystemLog(item.eventMessage(), item.eventIsProblem());
}

void LogController::writeItemToLog(const LogItem& item) { writeItemWithin(item, options_.maxDailyBytes); }

void LogController::writeItemWithin(const LogItem& item, std::uint64_t limit) {
  const SystemTime moment = now();
  const std::string folder = destinationFolderPath();
  if (!folder.empty()) {
    const std::string fileName = logFileNameForDate(moment);
    // A day change is found by comparing the name built from the current clock with the last one
    // used.
    if (fileName != currentLogFilename_) {
      // The end of the previous day: what its limit kept out is counted in its own file.
      if (!currentLogFilename_.empty()) reportSuppressed((std::filesystem::path(folder) / currentLogFilename_).string());
      // First write of the day: remove the file dated 30 days back (only that one).
      const std::string old = applicationName_ + " " + dateText(localDateDaysBefore(moment, 30)) + ".log";
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(folder) / old, ec);  // missing or failing: ignored
      currentLogFilename_ = fileName;
    }
    const std::string path = (std::filesystem::path(folder) / fileName).string();
    // Writing that resumes under the limit (the file was moved or emptied) reports the count first.
    const bool resuming = suppressed_ > 0 && limit == options_.maxDailyBytes;
    const std::string report = resuming ? suppressedReport().messageWithDateTime() : std::string();
    switch (appendLines(path, report, item.messageWithDateTime(), limit)) {
      case Append::OverLimit: {
        // A refused line is counted and marks a left-out moment, so that reportCounts later writes
        // the day's count through reportSuppressed.
        ++suppressed_;
        std::lock_guard lock(mutex_);
        noteLeftOut(moment);
        return;
      }
      case Append::Written:
        if (resuming) suppressed_ = 0;
        return;
      case Append::Failed:
        break;
    }
  }
  // Reached when no folder is set or the append failed.
  toSystemLog(item);
}

// Forced, so the counts are written at the stop without waiting for their delay.
void LogController::finishDay() { reportCounts(true); }

std::shared_ptr<LogController> startApplicationLog(std::string applicationName, std::string applicationVersionString,
                                                   std::string destinationFolderPath, LogControllerOptions options) {
  auto log = std::make_shared<LogController>(std::move(applicationName), std::move(applicationVersionString),
                                             std::move(destinationFolderPath), std::move(options));
  log->startRunning();
  // The log becomes the process-wide sink only once its writer is running.
  platform::setLogSink(log);
  return log;
}

void stopApplicationLog(const std::shared_ptr<LogController>& log) {
  if (!log) return;
  log->stopRunning();
  // The sink is cleared only while it is still this log, so a newer log set meanwhile keeps its
  // place.
  if (platform::logSink() == log) platform::setLogSink(nullptr);
}

std::string defaultLogsFolderPath() { return platform::userPath(kDefaultLogsFolderPath); }

std::string logsFolderPathFromDefaults(const platform::UserDefaults& defaults) {
  const platform::PlistValue value = defaults.objectForKey(kLogsFolderPathKey);
  // An absent key gives the default folder; any other value is resolved with userPath from its
  // string form.
  if (value.isNull()) return defaultLogsFolderPath();
  return platform::userPath(value.toString());
}

std::shared_ptr<LogController> startApplicationLog(const platform::BundleInfo& bundle,
                                                   const platform::UserDefaults& defaults,
                                                   LogControllerOptions options) {
  if (options.defaultFolderPath.empty()) options.defaultFolderPath = defaultLogsFolderPath();
  // LUMAPHORE_LOG_DAY_LIMIT (bytes) lowers the size limit of a day's file, so that tests reach it
  // in seconds instead of minutes; it never raises it.
  if (const char* text = std::getenv("LUMAPHORE_LOG_DAY_LIMIT")) {
    std::uint64_t value = 0;
    // from_chars reads a leading run of digits and the rest is ignored, so "10k" gives 10; zero or
    // text without leading digits leaves the limit alone.
    if (std::from_chars(text, text + std::strlen(text), value).ec == std::errc() && value > 0)
      options.maxDailyBytes = std::min(options.maxDailyBytes, value);
  }
  // A bundle without a short version gives an empty version string.
  return startApplicationLog(bundle.name(), bundle.shortVersion().value_or(""), logsFolderPathFromDefaults(defaults),
                             std::move(options));
}
