#include "recorder/automation/tcp_connection.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/login_guard.h"
#include "recorder/automation/telnet_command.h"
#include "recorder/automation/telnet_password.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>

namespace automation {
namespace {

bool isControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

std::string_view trimControls(std::string_view text) {
  while (!text.empty() && isControlByte(text.front())) text.remove_prefix(1);
  while (!text.empty() && isControlByte(text.back())) text.remove_suffix(1);
  return text;
}

bool isPlistWord(std::string_view upper) { return upper == "SETSCHEDULEDRECORDING" || upper == "SETDESTINATIONS"; }

bool isPlistWordInAnyCase(std::string_view word) {
  std::string upper(word);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return isPlistWord(upper);
}

constexpr std::string_view kLineEnds = "\r\n";

}  // namespace

TCPConnection::TCPConnection(QTcpSocket* socket, std::shared_ptr<platform::UserDefaults> defaults,
                             std::shared_ptr<LoginGuard> guard)
    : socket_(socket),
      context_(new QObject),
      defaults_(std::move(defaults)),
      guard_(std::move(guard)),
      logOrigin_(std::make_shared<platform::LogOrigin>()),
      lastActivity_(std::chrono::steady_clock::now()) {
  if (!defaults_) defaults_ = platform::UserDefaults::standard();
  if (!guard_) guard_ = std::make_shared<LoginGuard>();
  // Read once, when the connection is made: a later change affects only new connections.
  loginRequired_ = defaults_->boolForKey("RequireTelnetAuthentication");
  authenticationStatus_ = loginRequired_ ? TelnetAuthenticationState::UserExpected : TelnetAuthenticationState::Authorised;
  if (socket_) {
    const QHostAddress peer = socket_->peerAddress();
    if (!peer.isNull()) address_ = peer.toString().toStdString();
  }
}

TCPConnection::~TCPConnection() {
  if (gateObserver_) platform::ModalGate::removeLoweredObserver(gateObserver_);
  // Either may be inside one of its own signals now: let the event loop release them.
  context_->deleteLater();
  if (socket_) {
    socket_->abort();
    socket_->deleteLater();
  }
}

void TCPConnection::setupStreams() {
  const platform::LogOriginScope origin(logOrigin_);
  std::weak_ptr<TCPConnection> weak = weak_from_this();
  if (socket_) {
    // New bytes are read at once (a command waits for no other turn of the loop); bytes left
    // after one read wait for the next turn.
    QObject::connect(socket_, &QTcpSocket::readyRead, context_, [weak] {
      if (auto self = weak.lock()) {
        if (self->readPosted_) return;
        self->readTurn();
      }
    });
    const auto finished = [weak] {
      if (auto self = weak.lock()) {
        self->peerFinished_ = true;
        self->scheduleRead();
      }
    };
    QObject::connect(socket_, &QTcpSocket::readChannelFinished, context_, finished);
    QObject::connect(socket_, &QTcpSocket::disconnected, context_, finished);
    QObject::connect(socket_, &QAbstractSocket::errorOccurred, context_, finished);
  }
  // Input waits while a modal alert or panel is up and is read once the gate is lowered.
  gateObserver_ = platform::ModalGate::addLoweredObserver([weak] {
    if (auto self = weak.lock()) self->scheduleRead();
  });
  platform::writeToLog("Added connection.");
  if (authenticationStatus_ != TelnetAuthenticationState::Authorised) {
    loginTimer_ = platform::Timer::scheduled(
        kLoginTimeoutSeconds,
        [weak] {
          auto self = weak.lock();
          if (!self || self->closed_ || self->authenticationStatus_ == TelnetAuthenticationState::Authorised) return;
          const platform::LogOriginScope origin(self->logOrigin_);
          platform::writeToLogf("Closing the connection from {}: no login within {} s.", self->address_,
                                kLoginTimeoutSeconds);
          self->shutdownStreams();
        },
        false, platform::RunLoopMode::Common);
  }
  scheduleRead();
}

void TCPConnection::scheduleRead() {
  if (closed_ || readPosted_) return;
  readPosted_ = true;
  std::weak_ptr<TCPConnection> weak = weak_from_this();
  QMetaObject::invokeMethod(
      context_,
      [weak] {
        if (auto self = weak.lock()) {
          self->readPosted_ = false;
          self->readTurn();
        }
      },
      Qt::QueuedConnection);
}

void TCPConnection::readTurn() {
  if (closed_ || !socket_) return;
  if (platform::ModalGate::isRaised()) return;  // the gate's observer posts the next turn
  if (holds_ > 0) return;                        // releaseInput posts the next turn
  auto self = shared_from_this();                // the delegate may drop its last reference
  if (socket_->bytesAvailable() > 0) {
    char buffer[kReadSize];
    const qint64 n = socket_->read(buffer, sizeof buffer);
    if (n > 0) handleRead(std::string_view(buffer, static_cast<std::size_t>(n)));
    // One read per turn: the rest waits for the next one, so other clients and timers get theirs.
    if (!closed_ && socket_->bytesAvailable() > 0) {
      scheduleRead();
      return;
    }
  }
  finishIfDrained();
}

void TCPConnection::finishIfDrained() {
  if (closed_ || !socket_ || holds_ > 0) return;
  if ((peerFinished_ || socket_->state() != QAbstractSocket::ConnectedState) && socket_->bytesAvailable() == 0) {
    // No line end will come for a waiting tail any more: it runs now.
    if (!tail_.empty()) {
      runTail();
      if (holds_ > 0) return;
    }
    shutdownStreams();
  }
}

void TCPConnection::handleRead(std::string_view bytes) {
  if (closed_ || bytes.empty()) return;
  const platform::LogOriginScope origin(logOrigin_);
  lastActivity_ = std::chrono::steady_clock::now();
  if (status_ == 1) return gather(bytes);
  if (holds_ > 0) {
    if (held_.empty()) heldAfterLineEnd_ = false;
    held_.append(bytes);
    return;
  }
  if (tail_.empty()) return processInput(bytes, false);
  // The waiting tail and the new bytes make one read.
  std::string input = std::move(tail_);
  tail_.clear();
  tailTimer_.reset();
  input.append(bytes);
  processInput(input, false);
}

// afterLineEnd: input continues a read in which a line end has been seen already.
void TCPConnection::processInput(std::string_view input, bool afterLineEnd) {
  // A read of nothing but control bytes is one empty command, as it always was.
  if (!afterLineEnd && trimControls(input).empty()) {
    frameLine(input, input);
    return;
  }
  auto self = shared_from_this();  // the delegate may drop its last reference
  while (!closed_ && !input.empty()) {
    if (holds_ > 0) {
      held_.assign(input);
      heldAfterLineEnd_ = afterLineEnd;
      return;
    }
    const std::size_t end = input.find_first_of(kLineEnds);
    if (end == std::string_view::npos) {
      // A read with no line end at all is one command.
      if (!afterLineEnd) {
        frameLine(input, input);
        return;
      }
      if (trimControls(input).empty()) return;
      // A tail after complete lines waits a little for its line end.
      tail_.assign(input);
      std::weak_ptr<TCPConnection> weak = weak_from_this();
      tailTimer_ = platform::Timer::scheduled(kTailWaitSeconds, [weak] {
        if (auto self = weak.lock()) self->runTail();
      });
      return;
    }
    afterLineEnd = true;
    const std::string_view line = input.substr(0, end);
    const std::string_view rest = input.substr(end + 1);
    if (!trimControls(line).empty() && frameLine(line, input)) return;  // the rest was its argument
    input = rest;
  }
}

void TCPConnection::runTail() {
  if (tail_.empty() || closed_) return;
  if (holds_ > 0) return;  // taken up with the held input when the hold ends
  std::string tail = std::move(tail_);
  tail_.clear();
  tailTimer_.reset();
  auto self = shared_from_this();
  const platform::LogOriginScope origin(logOrigin_);
  frameLine(tail, tail);
}

// Frames one command line. restOfRead begins with the line and runs to the end of its read: a
// property-list word takes all of it after the word and device index. Returns true when it did.
bool TCPConnection::frameLine(std::string_view rawLine, std::string_view restOfRead) {
  // Parsed as bytes: a read that ends inside a UTF-8 character keeps its bytes in the argument.
  const std::string_view line = trimControls(rawLine);
  const auto firstBlank = line.find(' ');
  const std::string_view word = line.substr(0, firstBlank);
  std::string_view argument;
  // Where the argument begins (the end of the line when it has none).
  const char* argumentBegin = line.data() + line.size();
  int deviceIndex = 0;
  if (firstBlank != std::string_view::npos) {
    const std::string_view rest = line.substr(firstBlank + 1);
    const auto secondBlank = rest.find(' ');
    const std::string_view word2 = rest.substr(0, secondBlank);
    const int value = platform::intValue(word2);
    if (value >= 1 && value <= 7 && word2.find('.') == std::string_view::npos) {
      deviceIndex = value - 1;
      if (secondBlank != std::string_view::npos) {
        argument = rest.substr(secondBlank + 1);
        argumentBegin = argument.data();
      }
    } else {
      argument = rest;
      argumentBegin = argument.data();
    }
  }

  if (authenticationStatus_ != TelnetAuthenticationState::Authorised) {
    login(word, argument);
    return false;
  }

  if (isPlistWordInAnyCase(word)) {
    // line lies inside restOfRead: the argument runs from its start to the end of the read.
    const char* readEnd = restOfRead.data() + restOfRead.size();
    const std::string_view whole =
        trimControls(std::string_view(argumentBegin, static_cast<std::size_t>(readEnd - argumentBegin)));
    auto command = std::make_shared<TelnetCommand>(shared_from_this());
    command->setCommandString(word);
    command->setDeviceIndex(deviceIndex);
    dataBuffer_.assign(whole);
    currentCommand_ = std::move(command);
    if (checkForXMLPLISTTermination(dataBuffer_))
      completeGathered();
    else
      status_ = 1;
    return true;
  }
  auto command = std::make_shared<TelnetCommand>(shared_from_this());
  command->setCommandString(word);
  command->setDeviceIndex(deviceIndex);
  command->setArgument(std::string(argument));
  lastCommand_ = std::chrono::steady_clock::now();
  if (delegate_) delegate_->receivedNewCommand(std::move(command));
  return false;
}

void TCPConnection::holdInput() { ++holds_; }

void TCPConnection::releaseInput() {
  if (holds_ == 0) return;
  if (--holds_ > 0 || closed_) return;
  auto self = shared_from_this();
  const platform::LogOriginScope origin(logOrigin_);
  if (!held_.empty()) {
    std::string input = std::move(held_);
    held_.clear();
    if (status_ == 1)
      gather(input);
    else
      processInput(input, heldAfterLineEnd_);
  }
  scheduleRead();
}

void TCPConnection::gather(std::string_view bytes) {
  if (!discarding_ && dataBuffer_.size() + bytes.size() > kMaxPlistArgument) {
    discarding_ = true;
    platform::writeToLog("Property-list argument longer than 1 MiB dropped.", true);
  }
  dataBuffer_.append(bytes);
  if (discarding_ && dataBuffer_.size() > 12) dataBuffer_.erase(0, dataBuffer_.size() - 12);
  if (checkForXMLPLISTTermination(dataBuffer_)) completeGathered();
}

void TCPConnection::completeGathered() {
  auto command = std::move(currentCommand_);
  currentCommand_.reset();
  status_ = 0;
  std::string argument;
  argument.swap(dataBuffer_);
  const bool dropped = discarding_;
  discarding_ = false;
  if (!command) return;
  if (dropped) {
    command->setResponseString("INVALID XML");
    command->sendResponse();
    return;
  }
  command->setArgument(std::move(argument));
  lastCommand_ = std::chrono::steady_clock::now();
  if (delegate_) delegate_->receivedNewCommand(std::move(command));
}

bool TCPConnection::isWorkingClient(std::chrono::steady_clock::time_point now) const {
  if (loginRequired_) return loggedIn_;
  return lastCommand_ && now - *lastCommand_ < kWorkingWindow;
}

bool TCPConnection::checkForXMLPLISTTermination(std::string_view buffer) {
  if (buffer.size() < 12) return false;
  return buffer.substr(buffer.size() - 12).find("</plist>") != std::string_view::npos;
}

void TCPConnection::login(std::string_view word, std::string_view argument) {
  if (word == "USER" || (word == "PASS" && authenticationStatus_ == TelnetAuthenticationState::PasswordExpected)) {
    // An attempt: it waits for its address's turn, and later input waits for its answer.
    holdInput();
    sentLogin_ = true;
    const bool isUser = word == "USER";
    std::string text(argument);
    const double wait = guard_->reserveAttempt(address_);
    if (wait <= 0.0) return attemptLogin(isUser, std::move(text));
    std::weak_ptr<TCPConnection> weak = weak_from_this();
    attemptTimer_ = platform::Timer::scheduled(
        wait,
        [weak, isUser, text = std::move(text)]() mutable {
          if (auto self = weak.lock()) self->attemptLogin(isUser, std::move(text));
        },
        false, platform::RunLoopMode::Common);
    return;
  }
  reply(word == "PASS" ? "INCORRECT STATE" : "PLEASE AUTHENTIFY FIRST");
}

void TCPConnection::attemptLogin(bool isUser, std::string argument) {
  if (closed_) return;
  if (isUser) {
    const std::string user = defaults_->stringForKey("TelnetUser");
    return loginChecked(true, !user.empty() && argument == user);
  }
  const auto value = defaults_->objectForKey(kTelnetPasswordHashKey);
  std::string stored = value.string() ? *value.string() : std::string();
  std::weak_ptr<TCPConnection> weak = weak_from_this();
  checkingPassword_ = true;
  // The key derivation is slow on purpose: it runs off the main thread.
  guard_->checkPassword(
      address_, std::move(argument), std::move(stored),
      [weak](bool accepted) {
        if (auto self = weak.lock()) self->loginChecked(false, accepted);
      },
      weak);
}

void TCPConnection::loginChecked(bool isUser, bool accepted) {
  if (!isUser) checkingPassword_ = false;
  if (closed_) return;
  const platform::LogOriginScope origin(logOrigin_);
  if (accepted) {
    if (isUser) {
      authenticationStatus_ = TelnetAuthenticationState::PasswordExpected;
      reply("USER OK");
    } else {
      authenticationStatus_ = TelnetAuthenticationState::Authorised;
      loggedIn_ = true;
      logOrigin_->limited = false;
      loginFailures_ = 0;
      guard_->loginSucceeded(address_);
      loginTimer_.reset();
      reply("PASS OK");
    }
  } else {
    guard_->attemptFailed(address_);
    reply(isUser ? "INCORRECT USER" : "INCORRECT PASSWORD");
    if (++loginFailures_ >= kMaxLoginFailures) {
      platform::writeToLogf("Closing the connection from {} after {} failed logins.", address_, loginFailures_);
      if (socket_) socket_->flush();
      shutdownStreams();
      return;
    }
  }
  releaseInput();
}

void TCPConnection::reply(std::string_view text) {
  TelnetCommand answer(nullptr);
  answer.setResponseString(text);
  addResponseToBuffer(answer.responseData());
}

void TCPConnection::addResponseToBuffer(std::string_view bytes) {
  if (closed_ || !socket_ || bytes.empty()) return;
  if (socket_->state() != QAbstractSocket::ConnectedState) return;
  if (pendingOutput() + bytes.size() > kMaxPendingOutput) {
    if (!droppedOutputLogged_) {
      platform::writeToLogf("Reply dropped: the client at {} does not read its replies.", address_);
      droppedOutputLogged_ = true;
    }
    return;
  }
  droppedOutputLogged_ = false;
  // Hand the reply to the system now, not on the next turn of the loop, which may first run a
  // capture tick. With nothing queued before it, it goes straight to the socket: a reply the system
  // takes whole then never arms the socket's write notifier, which the event loop would otherwise
  // add and remove again for every reply. What the system does not take at once is queued behind
  // it, in order, and sent as the socket becomes writable; a failed send leaves the reply to the
  // queued path, which reports the error as it always has.
  if (socket_->bytesToWrite() == 0) {
    const ssize_t sent = ::send(static_cast<int>(socket_->socketDescriptor()), bytes.data(), bytes.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    if (bytes.empty()) return;
  }
  if (socket_->write(bytes.data(), static_cast<qint64>(bytes.size())) < 0) return;  // discarded
  socket_->flush();
}

std::size_t TCPConnection::pendingOutput() const {
  return socket_ ? static_cast<std::size_t>(std::max<qint64>(0, socket_->bytesToWrite())) : 0;
}

std::size_t TCPConnection::unreadInput() const {
  return socket_ ? static_cast<std::size_t>(std::max<qint64>(0, socket_->bytesAvailable())) : 0;
}

void TCPConnection::shutdownStreams() {
  if (closed_) return;
  const platform::LogOriginScope origin(logOrigin_);
  closed_ = true;
  if (gateObserver_) {
    platform::ModalGate::removeLoweredObserver(gateObserver_);
    gateObserver_ = 0;
  }
  if (socket_) {
    QObject::disconnect(socket_, nullptr, context_, nullptr);
    socket_->disconnectFromHost();
  }
  currentCommand_.reset();  // it holds this connection
  tailTimer_.reset();
  loginTimer_.reset();
  attemptTimer_.reset();
  tail_.clear();
  held_.clear();
  dataBuffer_.clear();
  dataBuffer_.shrink_to_fit();
  platform::writeToLog("Connection closed.");
  if (closedHandler_) {
    auto handler = std::move(closedHandler_);
    closedHandler_ = nullptr;
    handler(this);
  }
}

}  // namespace automation
