#pragma once
// The remote command interpreter: answers each command of the remote-control protocol by its
// word, acting on the recorder through a RemoteCommandTarget (the main controller). Every command
// gets exactly one reply: a text line, an XML property list or JPEG bytes.
#include "recorder/automation/command_queue.h"
#include "recorder/automation/remote_command_target.h"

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

// The folder tests of the interpreter.
enum class FolderCheck { Usable, Nonexistent, NotADirectory, NotWritable };
// A usable folder exists, is a directory and the recorder may create files in it.
FolderCheck checkFolder(const std::string& path);
// A folder named from outside is taken only as an absolute path without ".." components.
bool isAcceptableRemoteFolder(std::string_view path);
// True when the folder, once links are resolved, lies in a system tree: /etc, /proc, /sys, /dev,
// /boot, /usr, /bin, /sbin, /lib…, /var, or /run apart from /run/media (where removable volumes
// are mounted). A folder that does not resolve is judged by its own text.
bool isInSystemTree(const std::string& path);
// The test for a folder that arrives over the network: absolute, without "..", an existing
// directory outside the system trees that the recorder may write in. VALIDATECAPTUREPATH answers
// with it; SETDESTINATIONS, SETCAPTUREPATH and SETJPEGCAPTUREPATH take only folders that pass it.
FolderCheck checkRemoteFolder(const std::string& path);

// The checks the remote words make, which scripting makes too.
// A planned movie duration: finite, at least 1 s, at most the longest whose movie header fits.
bool isAcceptableMovieDuration(double seconds);
// A capture in or out point typed as text (time_code_record_value.h): the VTR words, scripting
// and the batch-list imports share the one check.
using ::capturePointFromText;
// A destination list from outside (dictionary forms): at most kMaxDestinations, each folder passing
// checkRemoteFolder ("path" dropped: the recorder makes its own); none, with the reason, otherwise.
std::optional<capture::DestinationList> destinationsFromOutside(const platform::PlistArray& array, std::string* reason);

// The most destinations one take may have.
inline constexpr std::size_t kMaxDestinations = 32;
// Text from outside written into the log is cut to this many bytes.
inline constexpr std::size_t kMaxLoggedOutsideText = 1024;
// outside, control characters escaped and cut to kMaxLoggedOutsideText bytes (on a character
// boundary), with the count of bytes left out.
std::string textForLog(std::string_view outside);
// text (already fit for the log) cut the same way.
std::string clipForLog(std::string text);

}  // namespace automation
