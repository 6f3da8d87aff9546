#pragma once
// The main controller's queue of remote commands: each arriving command is queued and the command
// at the head answered at once on the main thread through the interpreter, its reply written to
// its own connection. A deck (VTR…) command overtakes the deck commands still waiting.
#include "recorder/automation/tcp_server.h"
#include "recorder/automation/telnet_command.h"

#include <deque>
#include <memory>

namespace automation {

// Answers one command: sets its reply (every command gets exactly one).
class RemoteCommandInterpreter {
 public:
  virtual ~RemoteCommandInterpreter() = default;
  virtual void answerCommand(TelnetCommand& command) = 0;
  // Answers every command whose reply was deferred with "ERROR" at once (the recorder is quitting).
  virtual void cancelDeferredCommands() {}
};

class RemoteCommandQueue : public TCPServer_Delegate {
 public:
  explicit RemoteCommandQueue(RemoteCommandInterpreter* interpreter) : interpreter_(interpreter) {}

  void setInterpreter(RemoteCommandInterpreter* interpreter) { interpreter_ = interpreter; }

  // Queues the command (after removing queued deck commands when it is one) and answers the head.
  void receivedNewCommand(std::shared_ptr<TelnetCommand> command) override;
  // Removes every queued command whose word begins with "VTR".
  void removeAllVTRCommands();
  // Answers the command at the head of the queue, sends its reply and removes it. An answer that
  // runs the event loop (a modal alert) may bring more commands meanwhile: they are answered
  // after it, in order.
  void processNextCommand();

  const std::deque<std::shared_ptr<TelnetCommand>>& commandsToProcess() const { return commands_; }

  // From now on no command is carried out: a command still waiting, a deferred one and any that
  // arrives later are answered "ERROR". The quit road calls this (with TCPServer::refuseNewWork).
  void refuseNewWork();
  bool isRefusingWork() const { return refusing_; }

 private:
  RemoteCommandInterpreter* interpreter_ = nullptr;
  std::deque<std::shared_ptr<TelnetCommand>> commands_;
  bool answering_ = false;
  bool refusing_ = false;
};

// Starts the server as the recorder does at launch: a clear "TelnetPassword" left in the defaults
// is hashed and removed, then the server listens on the bundle's "Port Number" (missing: a port
// the system picks) with the service type "_lumaphore._tcp." and the delegate. Logs
// "Starting server on port N" or "Error starting server: …"; on failure the recorder runs on
// without remote control.
bool startRemoteControlServer(TCPServer& server, TCPServer_Delegate* delegate, int portNumber,
                              platform::UserDefaults& defaults);

}  // namespace automation
