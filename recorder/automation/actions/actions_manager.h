#pragma once
// Script actions: the user's programs run at the start and at the end of a recording. They are the
// executable files of the "Actions" folder in the instance's data folder (never a system folder),
// loaded once when the main controller starts; an action's name is its file name without the
// extension, and the record road runs "Start Recording" and "Stop Recording".
//
// A file becomes an action only when it is a regular file (not a link), owned by the user or by
// root, writable by nobody else (no group or world write bit) and executable by its owner; other
// files are skipped with a log line. An action runs without a shell, with no arguments, in the
// Actions folder, for at most a time-out after which it is ended with everything it started; its
// output goes to the log, a line at a time, with control characters escaped.
//
// Main thread only, apart from the runs of asynchronous actions, which happen on worker threads
// the manager owns and joins.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace automation {

class CAppleScriptAction {
 public:
  // The action of the file at path, or none (with the reason) when the file may not be run.
  static std::optional<CAppleScriptAction> initWithPath(const std::string& path, std::string* reason = nullptr);

  const std::string& name() const { return name_; }
  const std::string& fullPath() const { return fullPath_; }

  struct Outcome {
    bool succeeded = false;  // ran and exited with status 0
    std::string summary;     // for the log: how it ended
  };
  // Runs the program and waits at most timeout; its output is logged when it has ended.
  Outcome run(std::chrono::milliseconds timeout) const;

 private:
  CAppleScriptAction(std::string name, std::string fullPath) : name_(std::move(name)), fullPath_(std::move(fullPath)) {}
  std::string name_;
  std::string fullPath_;
};

class CActionsManager {
 public:
  // How long an action may run: one that runs before a recording starts holds the record road, so
  // it gets less time than those that run beside the recording.
  static constexpr std::chrono::milliseconds kBlockingTimeout{10000};
  static constexpr std::chrono::milliseconds kAsynchronousTimeout{120000};

  // folder empty: the "Actions" folder of the instance's data folder.
  explicit CActionsManager(std::string folder = {});
  ~CActionsManager();
  CActionsManager(const CActionsManager&) = delete;
  CActionsManager& operator=(const CActionsManager&) = delete;

  // Replaces the list with the actions of the folder's files, in the order of their names (byte
  // order, so "Start Recording.sh" comes before "start recording.sh"); subfolders are not read.
  // A missing folder gives no action.
  void loadActions();
  const std::vector<CAppleScriptAction>& actionsArray() const { return actions_; }
  const std::string& folder() const { return folder_; }

  bool hasActionWithName(const std::string& name) const { return actionWithName(name) != nullptr; }
  // Runs the first action named exactly name and waits for it (at most kBlockingTimeout). True
  // when it exists and succeeded.
  bool executeActionWithName(const std::string& name);
  // Starts the first action named exactly name on a worker thread (at most kAsynchronousTimeout)
  // and returns at once; false when there is none.
  bool executeActionWithNameAsynchronously(const std::string& name);
  // Waits until every asynchronous run has ended (their time-outs bound the wait).
  void waitForRunningActions();
  // Time-outs (tests).
  void setTimeouts(std::chrono::milliseconds blocking, std::chrono::milliseconds asynchronous) {
    blockingTimeout_ = blocking;
    asynchronousTimeout_ = asynchronous;
  }

 private:
  const CAppleScriptAction* actionWithName(const std::string& name) const;
  void reapFinished();

  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::string folder_;
  std::vector<CAppleScriptAction> actions_;
  std::chrono::milliseconds blockingTimeout_ = kBlockingTimeout;
  std::chrono::milliseconds asynchronousTimeout_ = kAsynchronousTimeout;
  std::mutex runsMutex_;
  std::vector<Run> runs_;
};

// The process-wide manager, set by its owner (null before and after).
extern CActionsManager* gActionsManager;

}  // namespace automation
