/*
 * Turns the files of one folder into actions and runs them by name. loadActions lists the folder,
 * sorts the names and lets initWithPath admit or refuse each file. A blocking run happens on the
 * caller's thread. An asynchronous run copies the action into a worker thread whose entry in runs_
 * carries a done flag: finished threads are joined when the next run starts, and every remaining
 * one by waitForRunningActions or the destructor.
 */
#include "recorder/automation/actions/actions_manager.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/network_files.h"
#include "platform/foundation/task.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace automation {

CActionsManager* gActionsManager = nullptr;

namespace {

// The most output of one run that reaches the log, per stream.
constexpr std::size_t kMaxLoggedOutput = 64 * 1024;

// The file name without its extension ("Start Recording.sh" gives "Start Recording"; a name whose
// only dot leads it keeps it).
std::string nameWithoutExtension(const std::string& fileName) {
  // With several dots only the last one splits, so "a.b.sh" gives "a.b".
  const auto dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return fileName;
  return fileName.substr(0, dot);
}

// Writes one log line per line of text: "a\n\nb" gives "a", an empty line and "b", while a final
// newline adds no empty line because the loop stops once start reaches the size.
void logOutput(const std::string& action, const char* stream, const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    platform::writeToLogf("Action \"{}\" {}: {}", platform::escapeControlCharacters(action), stream,
                          platform::escapeControlCharacters(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
}

}  // namespace

// The checks run in order, and the first one that fails gives the reason. lstat looks at the entry
// itself, so a link is refused as a link instead of being judged by its target.
std::optional<CAppleScriptAction> CAppleScriptAction::initWithPath(const std::string& path, std::string* reason) {
  auto refuse = [reason](std::string why) -> std::optional<CAppleScriptAction> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse("owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("writable by others");
  if (!(st.st_mode & S_IXUSR)) return refuse("not executable");
  const auto slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  return CAppleScriptAction(nameWithoutExtension(fileName), path);
}

CAppleScriptAction::Outcome CAppleScriptAction::run(std::chrono::milliseconds timeout) const {
  platform::TaskOptions options;
  options.timeout = timeout;
  options.maxOutputBytes = kMaxLoggedOutput;
  // The program runs in its own folder: "/Actions/x.sh" gives "/Actions", a file directly under
  // the root gives "/", and a path without a slash sets no working directory.
  const auto slash = fullPath_.rfind('/');
  if (slash != std::string::npos) options.workingDirectory = slash == 0 ? "/" : fullPath_.substr(0, slash);
  const platform::TaskResult result = platform::runTask(fullPath_, {}, options);
  logOutput(name_, "output", result.out);
  logOutput(name_, "error output", result.err);
  Outcome outcome;
  outcome.succeeded = result.succeeded();
  // The summary comes from the first case that holds; the time-out is shown in whole seconds, so
  // 1500 ms reads "1 s".
  if (!result.started) outcome.summary = "could not start: " + result.error;
  else if (result.timedOut) outcome.summary = "ended after its time-out of " + std::to_string(timeout.count() / 1000) + " s";
  else if (result.crashed) outcome.summary = "ended by a signal";
  else outcome.summary = "exited with status " + std::to_string(result.exitCode);
  return outcome;
}

CActionsManager::CActionsManager(std::string folder)
    : folder_(folder.empty() ? platform::instanceDataFolder() + "/Actions" : std::move(folder)) {}

CActionsManager::~CActionsManager() {
  waitForRunningActions();
  if (gActionsManager == this) gActionsManager = nullptr;
}

void CActionsManager::loadActions() {
  // Cleared first, so a folder that cannot be opened leaves no action instead of the previous
  // list.
  actions_.clear();
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = folder_ + "/" + name;
    struct stat st {};
    // Only real folders are passed over silently; a link to a folder, or an entry lstat cannot
    // read, goes on to initWithPath, which refuses it and is logged.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string reason;
    if (auto action = CAppleScriptAction::initWithPath(path, &reason)) {
      actions_.push_back(std::move(*action));
    } else {
      platform::writeProblemToLogf("Script action \"{}\" skipped: {}", platform::escapeControlCharacters(path), reason);
    }
  }
}

// Returns the first exact match; the pointer stays valid only until loadActions replaces the list.
const CAppleScriptAction* CActionsManager::actionWithName(const std::string& name) const {
  for (const auto& action : actions_)
    if (action.name() == name) return &action;
  return nullptr;
}

bool CActionsManager::executeActionWithName(const std::string& name) {
  const CAppleScriptAction* action = actionWithName(name);
  if (!action) return false;
  const auto outcome = action->run(blockingTimeout_);
  platform::writeToLogf("Action \"{}\" {}", platform::escapeControlCharacters(name), outcome.summary);
  return outcome.succeeded;
}

bool CActionsManager::executeActionWithNameAsynchronously(const std::string& name) {
  const CAppleScriptAction* found = actionWithName(name);
  if (!found) return false;
  // Finished runs are joined before a new one is added, so runs_ only grows with runs still going.
  reapFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto timeout = asynchronousTimeout_;
  // The action is copied into the thread, so the run does not depend on actions_, which
  // loadActions may clear meanwhile.
  std::thread thread([action = *found, timeout, done] {
    const auto outcome = action.run(timeout);
    platform::writeToLogf("Action \"{}\" {}", platform::escapeControlCharacters(action.name()), outcome.summary);
    done->store(true);
  });
  std::lock_guard lock(runsMutex_);
  runs_.push_back(Run{std::move(thread), std::move(done)});
  return true;
}

void CActionsManager::reapFinished() {
  std::lock_guard lock(runsMutex_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

// The list is taken out under the lock and joined outside it; a run added after the swap is not
// waited for here.
void CActionsManager::waitForRunningActions() {
  std::vector<Run> runs;
  {
    std::lock_guard lock(runsMutex_);
    runs.swap(runs_);
  }
  for (auto& run : runs) run.thread.join();
}

}  // namespace automation
