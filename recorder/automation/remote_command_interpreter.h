#pragma once
// The remote command interpreter: answers each command of the remote-control protocol by its
// word, acting on the recorder through a RemoteCommandTarget (the main controller). Every command
// gets exactly one reply: a text line, an XML property list or JPEG bytes.
#include "recorder/automation/command_queue.h"
#include "recorder/automation/remote_command_target.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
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

  void answerCommand(TelnetCommand& command) override;

 private:
  RemoteCommandTarget& target_;
  std::shared_ptr<platform::UserDefaults> defaults_;
};

// The property list of the scheduled recording at `index` (0-based) as XML bytes; nullopt when
// there is none or it cannot be serialised (logged as "dataFromPropertyList failed: …").
std::optional<std::string> scheduledRecordingAsXMLDictionaryAtIndex(const RemoteCommandTarget& target,
                                                                    std::size_t index);

// The folder tests of the interpreter.
enum class FolderCheck { Usable, Nonexistent, NotADirectory, NotWritable };
// A usable folder exists, is a directory and the recorder may create files in it.
FolderCheck checkFolder(const std::string& path);
// A folder named from outside is taken only as an absolute path without ".." components.
bool isAcceptableRemoteFolder(std::string_view path);

}  // namespace automation
