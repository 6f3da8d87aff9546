#pragma once
// One remote-control client: reads command lines from its socket, frames them into
// TelnetCommands (gathering property-list arguments over several reads), runs the optional
// USER/PASS login and writes the replies. Main thread only; input is read only while no modal
// alert or panel is up (platform::ModalGate), one read of at most 2048 bytes per event-loop turn.
//
// Framing: every complete line of a read (ended by CR, LF or both) is one command, in order; blank
// lines between them are skipped. A read with no line end at all is one command. A tail without a
// line end after complete lines waits up to 100 ms for its line end (the next read), then runs as
// one command. From a SETDESTINATIONS or SETSCHEDULEDRECORDING word on, the rest of the read and
// every later read are its property-list argument until "</plist>" ends it.
#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QPointer>

class QTcpSocket;
class QObject;

namespace platform {
class Timer;
class UserDefaults;
struct LogOrigin;
}

namespace automation {

class LoginGuard;
class TelnetCommand;

// Receives every complete command (the main controller's queue).
class TCPConnection_Delegate {
 public:
  virtual ~TCPConnection_Delegate() = default;
  virtual void receivedNewCommand(std::shared_ptr<TelnetCommand> command) = 0;
};

enum class TelnetAuthenticationState { PasswordExpected = 0, UserExpected = 1, Authorised = 2 };

class TCPConnection : public std::enable_shared_from_this<TCPConnection> {
 public:
  static constexpr std::size_t kReadSize = 2048;
  // A property-list argument longer than this answers "INVALID XML" and is dropped.
  static constexpr std::size_t kMaxPlistArgument = 1024 * 1024;
  // Reply bytes waiting for the client beyond this are dropped, reply by reply.
  static constexpr std::size_t kMaxPendingOutput = 16 * 1024 * 1024;
  // Failed USER or PASS attempts after which the connection is closed.
  static constexpr int kMaxLoginFailures = 5;
  // With login on, a connection that has not logged in within this time is closed.
  static constexpr double kLoginTimeoutSeconds = 30.0;
  // How long a tail without a line end after complete lines waits for its line end.
  static constexpr double kTailWaitSeconds = 0.1;

  // Takes ownership of the connected socket. The login state is decided now from the user default
  // "RequireTelnetAuthentication" of defaults (null: the standard defaults). Login attempts are
  // paced and their passwords checked through guard (null: one of its own).
  TCPConnection(QTcpSocket* socket, std::shared_ptr<platform::UserDefaults> defaults = {},
                std::shared_ptr<LoginGuard> guard = {});
  ~TCPConnection();
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  // Starts reading; logs "Added connection.".
  void setupStreams();
  // Closes the socket and stops reading and writing; logs "Connection closed." once.
  void shutdownStreams();
  bool isClosed() const { return closed_; }

  void setDelegate(TCPConnection_Delegate* delegate) { delegate_ = delegate; }
  TCPConnection_Delegate* delegate() const { return delegate_; }
  // Told once when the connection has shut down (the server drops it from its list).
  void setClosedHandler(std::function<void(TCPConnection*)> handler) { closedHandler_ = std::move(handler); }

  // The peer's address as text ("192.0.2.1", "::1"), empty when unknown.
  const std::string& address() const { return address_; }
  TelnetAuthenticationState authenticationStatus() const { return authenticationStatus_; }
  // 0 reading commands, 1 gathering a property-list argument.
  int status() const { return status_; }
  const std::shared_ptr<TelnetCommand>& currentCommand() const { return currentCommand_; }

  // Queues reply bytes for the client (dropped when the connection is closed or the backlog full).
  void addResponseToBuffer(std::string_view bytes);
  std::size_t pendingOutput() const;
  // Bytes the client has sent that the connection has not read yet (waiting for a modal panel to
  // close, a hold to end or the next turn of the loop).
  std::size_t unreadInput() const;

  // While held, the connection frames no further command: the rest of the current read and what
  // the client sends later wait, in order, until every hold is released (a reply that comes later,
  // a password being checked).
  void holdInput();
  void releaseInput();
  bool isHeld() const { return holds_ > 0; }

  // The origin of the log lines written for this client: limited (a bounded share of the log)
  // until it has logged in.
  const std::shared_ptr<platform::LogOrigin>& logOrigin() const { return logOrigin_; }

  // When the client last sent anything (or connected).
  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }
  // A working client keeps its place when a newcomer needs one: with login required, one that has
  // logged in; without, one that has sent a command within the last minute.
  static constexpr std::chrono::seconds kWorkingWindow{60};
  bool isWorkingClient(std::chrono::steady_clock::time_point now) const;
  // With login required: whether the client has made a login attempt (USER, or PASS after
  // "USER OK"), and whether its password is being checked now (from the check's start until its
  // answer). A connection whose password is being checked keeps its place.
  bool loginRequired() const { return loginRequired_; }
  bool hasSentLogin() const { return sentLogin_; }
  bool isCheckingPassword() const { return checkingPassword_; }

  // The framing of one read, as the socket handler calls it (public for tests of the framing).
  void handleRead(std::string_view bytes);

  // True when the gathered bytes end a property list: "</plist>" within the last 12 bytes.
  static bool checkForXMLPLISTTermination(std::string_view buffer);

 private:
  void scheduleRead();
  void readTurn();
  void processInput(std::string_view input, bool afterLineEnd);
  bool frameLine(std::string_view line, std::string_view restOfRead);
  void runTail();
  void gather(std::string_view bytes);
  void completeGathered();
  void login(std::string_view word, std::string_view argument);
  void attemptLogin(bool isUser, std::string argument);
  void loginChecked(bool isUser, bool accepted);
  void reply(std::string_view text);
  void finishIfDrained();

  QTcpSocket* socket_ = nullptr;  // owned; released with deleteLater
  QObject* context_ = nullptr;    // owned; receiver of the socket's signals and posted turns
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<LoginGuard> guard_;
  std::shared_ptr<platform::LogOrigin> logOrigin_;
  TCPConnection_Delegate* delegate_ = nullptr;
  std::function<void(TCPConnection*)> closedHandler_;
  std::string address_;
  TelnetAuthenticationState authenticationStatus_ = TelnetAuthenticationState::Authorised;
  int status_ = 0;
  std::shared_ptr<TelnetCommand> currentCommand_;
  std::string dataBuffer_;
  bool discarding_ = false;  // an oversized argument: waiting for its end without keeping it
  int loginFailures_ = 0;
  std::string tail_;                  // a line waiting for its line end
  std::unique_ptr<platform::Timer> tailTimer_;
  std::string held_;                  // input not yet framed while the connection is held
  bool heldAfterLineEnd_ = false;
  int holds_ = 0;
  std::unique_ptr<platform::Timer> loginTimer_;   // the login deadline, then an attempt's turn
  std::unique_ptr<platform::Timer> attemptTimer_;
  std::chrono::steady_clock::time_point lastActivity_;
  bool loginRequired_ = false;
  bool loggedIn_ = false;
  bool sentLogin_ = false;
  bool checkingPassword_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastCommand_;
  bool closed_ = false;
  bool readPosted_ = false;
  bool peerFinished_ = false;
  bool droppedOutputLogged_ = false;
  std::uint64_t gateObserver_ = 0;
};

}  // namespace automation
