#pragma once
// The remote command interpreter: answers each command of the remote-control protocol by its
// word, acting on the recorder through a RemoteCommandTarget (the main controller). Every command
// gets exactly one reply: a text line, an XML property list or JPEG bytes.
#include "recorder/automation/command_queue.h"
#include "recorder/automation/remote_command_target.h"
#include "recorder/capture/values/take_checks.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Timer;
class UserDefaults;
}

namespace automation {

// The protocol version the recorder reports (VERSION).
inline constexpr char kRemoteProtocolVersion[] = "203";

// The reply to HELP (without its line end).
extern const char kRemoteHelpText[];

class LumaphoreCommandInterpreter : public RemoteCommandInterpreter {
 public:
  // defaults: where "BonjourCustomName" is read for the recording-settings reply (null: the
  // standard defaults).
  explicit LumaphoreCommandInterpreter(RemoteCommandTarget& target,
                                       std::shared_ptr<platform::UserDefaults> defaults = {});
  ~LumaphoreCommandInterpreter() override;

  // The longest a RECORD waits for a recording that is still stopping.
  static constexpr double kStoppingWaitSeconds = 5.0;

  void answerCommand(TelnetCommand& command) override;
  void cancelDeferredCommands() override;

  // A RECORD that arrived while the engine was stopping: its reply waits (without blocking) until
  // the engine is idle, then the record road runs; "ERROR" when it is not idle within
  // stoppingWaitSeconds.
  void deferRecord(TelnetCommand& command);
  void setStoppingWaitSeconds(double seconds) { stoppingWaitSeconds_ = seconds; }
  std::size_t deferredCount() const { return deferred_.size(); }

 private:
  struct Deferred {
    std::shared_ptr<TelnetCommand> command;
    std::chrono::steady_clock::time_point deadline;
  };
  void serveDeferred();

  RemoteCommandTarget& target_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::deque<Deferred> deferred_;
  std::unique_ptr<platform::Timer> deferredTimer_;
  double stoppingWaitSeconds_ = kStoppingWaitSeconds;
};

// The folder tests and the destination bound are the take checks every door shares
// (recorder/capture/values/take_checks.h).
using capture::checkDestinationFolder;
using capture::checkFolder;
using capture::FolderCheck;
using capture::isInSystemTree;
using capture::kMaxDestinations;

// The checks the remote words make, which scripting makes too.
// The recorder's recording-name rule, for the shared checks.
capture::RecordingNameRule recordingNameRule(const RemoteCommandTarget& target);
// Why the record road would refuse the typed name (capture::recordingNameRefusal), or none.
std::optional<std::string> recordingNameRefusal(const RemoteCommandTarget& target, const std::string& typedName);
// A planned movie duration: finite, at least 1 s, at most the longest whose movie header fits.
bool isAcceptableMovieDuration(double seconds);
// A capture in or out point typed as text (time_code_record_value.h): the VTR words, scripting
// and the batch-list imports share the one check.
using ::capturePointFromText;
// A destination list from outside (dictionary forms; "path" dropped: the recorder makes its own,
// an empty folder is the default movie folder), when the shared destination-list check takes it;
// none, with the reason, otherwise.
std::optional<capture::DestinationList> destinationsFromOutside(const platform::PlistArray& array, std::string* reason);

// Text from outside written into the log is cut to this many bytes.
inline constexpr std::size_t kMaxLoggedOutsideText = 1024;
// outside, control characters escaped and cut to kMaxLoggedOutsideText bytes (on a character
// boundary), with the count of bytes left out.
std::string textForLog(std::string_view outside);
// text (already fit for the log) cut the same way.
std::string clipForLog(std::string text);

}  // namespace automation
