/*
 * Keeps waiting remote commands in arrival order and answers them one after another. The head
 * stays queued while it is answered, and answering_ stops a nested call from starting a second
 * loop; refusing_ turns every later answer into "ERROR".
 */
#include "recorder/automation/command_queue.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/tcp_connection.h"
#include "recorder/automation/telnet_password.h"

#include <algorithm>

namespace automation {
namespace {

// Only the first three characters are compared, exactly, so "VTRPLAY" matches and "vtrplay" does
// not.
bool isDeckWord(const std::string& upperWord) { return upperWord.rfind("VTR", 0) == 0; }

}  // namespace

void RemoteCommandQueue::receivedNewCommand(std::shared_ptr<TelnetCommand> command) {
  if (!command) return;
  if (isDeckWord(command->commandString())) removeAllVTRCommands();
  commands_.push_back(std::move(command));
  processNextCommand();
}

void RemoteCommandQueue::removeAllVTRCommands() {
  // The head is being answered while answering_ is set: it stays.
  const auto first = commands_.begin() + (answering_ && !commands_.empty() ? 1 : 0);
  commands_.erase(std::remove_if(first, commands_.end(),
                                 [](const auto& c) { return isDeckWord(c->commandString()); }),
                  commands_.end());
}

void RemoteCommandQueue::processNextCommand() {
  if (answering_) return;  // the running answer takes the new arrivals after it
  answering_ = true;
  while (!commands_.empty()) {
    // The command is popped only after it is answered, so removeAllVTRCommands spares it and
    // arrivals meanwhile queue behind it.
    std::shared_ptr<TelnetCommand> command = commands_.front();
    if (refusing_)
      command->setResponseString("ERROR");
    else if (interpreter_) {
      // What the command logs is written for its client (a bounded share until it has logged in).
      const platform::LogOriginScope origin(command->connection() ? command->connection()->logOrigin() : nullptr);
      interpreter_->answerCommand(*command);
    }
    // A deferred reply is sent by whoever answers it later.
    if (!command->isDeferred()) {
      // With no interpreter and no refusal nothing answers, so the command gets "ERROR" here.
      if (!command->hasResponse()) command->setResponseString("ERROR");
      command->sendResponse();
    }
    commands_.pop_front();
  }
  answering_ = false;
}

void RemoteCommandQueue::refuseNewWork() {
  if (refusing_) return;
  refusing_ = true;
  platform::writeToLog("Remote control takes no new work: the recorder is quitting.");
  if (interpreter_) interpreter_->cancelDeferredCommands();
  // Called from inside an answer, this returns at once; the running loop then sees refusing_ for
  // the rest.
  processNextCommand();
}

bool startRemoteControlServer(TCPServer& server, TCPServer_Delegate* delegate, int portNumber,
                              platform::UserDefaults& defaults) {
  if (migrateClearTelnetPassword(defaults))
    platform::writeToLog("The remote-control password was moved from clear text into a salted hash.");
  server.setType(kRemoteControlServiceType);
  // A port outside 1 to 65535, such as 70000, becomes 0; the log then shows the port the server
  // got.
  server.setPort(portNumber > 0 && portNumber <= 65535 ? static_cast<std::uint16_t>(portNumber) : 0);
  server.setDelegate(delegate);
  TCPServerError error;
  if (!server.start(&error)) {
    platform::writeToLogf("Error starting server: {} error {} ({})", kTCPServerErrorDomain, error.code,
                          error.description);
    return false;
  }
  platform::writeToLogf("Starting server on port {}", server.port());
  return true;
}

}  // namespace automation
