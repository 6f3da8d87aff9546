#include "recorder/automation/tcp_connection.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/telnet_command.h"
#include "recorder/automation/telnet_password.h"

#include <QHostAddress>
#include <QTcpSocket>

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

}  // namespace

TCPConnection::TCPConnection(QTcpSocket* socket, std::shared_ptr<platform::UserDefaults> defaults)
    : socket_(socket), context_(new QObject), defaults_(std::move(defaults)) {
  if (!defaults_) defaults_ = platform::UserDefaults::standard();
  // Read once, when the connection is made: a later change affects only new connections.
  authenticationStatus_ = defaults_->boolForKey("RequireTelnetAuthentication")
                              ? TelnetAuthenticationState::UserExpected
                              : TelnetAuthenticationState::Authorised;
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
  if (closed_ || !socket_) return;
  if ((peerFinished_ || socket_->state() != QAbstractSocket::ConnectedState) && socket_->bytesAvailable() == 0)
    shutdownStreams();
}

void TCPConnection::handleRead(std::string_view bytes) {
  if (closed_ || bytes.empty()) return;
  if (status_ == 1)
    gather(bytes);
  else
    frameCommand(bytes);
}

void TCPConnection::frameCommand(std::string_view bytes) {
  // Parsed as bytes: a read that ends inside a UTF-8 character keeps its bytes in the argument.
  const std::string_view line = trimControls(bytes);
  const auto firstBlank = line.find(' ');
  const std::string_view word = line.substr(0, firstBlank);
  std::string_view argument;
  int deviceIndex = 0;
  if (firstBlank != std::string_view::npos) {
    const std::string_view rest = line.substr(firstBlank + 1);
    const auto secondBlank = rest.find(' ');
    const std::string_view word2 = rest.substr(0, secondBlank);
    const int value = platform::intValue(word2);
    if (value >= 1 && value <= 7 && word2.find('.') == std::string_view::npos) {
      deviceIndex = value - 1;
      argument = secondBlank == std::string_view::npos ? std::string_view() : rest.substr(secondBlank + 1);
    } else {
      argument = rest;
    }
  }

  if (authenticationStatus_ != TelnetAuthenticationState::Authorised) {
    login(word, argument);
    return;
  }

  auto command = std::make_shared<TelnetCommand>(shared_from_this());
  command->setCommandString(word);
  command->setDeviceIndex(deviceIndex);
  if (isPlistWord(command->commandString())) {
    dataBuffer_.assign(argument);
    currentCommand_ = std::move(command);
    if (checkForXMLPLISTTermination(dataBuffer_)) {
      completeGathered();
    } else {
      status_ = 1;
    }
    return;
  }
  command->setArgument(std::string(argument));
  if (delegate_) delegate_->receivedNewCommand(std::move(command));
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
  if (delegate_) delegate_->receivedNewCommand(std::move(command));
}

bool TCPConnection::checkForXMLPLISTTermination(std::string_view buffer) {
  if (buffer.size() < 12) return false;
  return buffer.substr(buffer.size() - 12).find("</plist>") != std::string_view::npos;
}

void TCPConnection::login(std::string_view word, std::string_view argument) {
  bool failed = false;
  if (word == "USER") {
    const std::string user = defaults_->stringForKey("TelnetUser");
    if (!user.empty() && argument == user) {
      authenticationStatus_ = TelnetAuthenticationState::PasswordExpected;
      reply("USER OK");
    } else {
      reply("INCORRECT USER");
      failed = true;
    }
  } else if (word == "PASS") {
    if (authenticationStatus_ == TelnetAuthenticationState::UserExpected) {
      reply("INCORRECT STATE");
    } else if (checkTelnetPassword(*defaults_, argument)) {
      authenticationStatus_ = TelnetAuthenticationState::Authorised;
      loginFailures_ = 0;
      reply("PASS OK");
    } else {
      reply("INCORRECT PASSWORD");
      failed = true;
    }
  } else {
    reply("PLEASE AUTHENTIFY FIRST");
  }
  if (failed && ++loginFailures_ >= kMaxLoginFailures) {
    platform::writeToLogf("Closing the connection from {} after {} failed logins.", address_, loginFailures_);
    if (socket_) socket_->flush();
    shutdownStreams();
  }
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
  if (socket_->write(bytes.data(), static_cast<qint64>(bytes.size())) < 0) return;  // discarded
  // Hand the reply to the system now, not on the next turn of the loop, which may first run a
  // capture tick; what the system does not take at once stays queued.
  socket_->flush();
}

std::size_t TCPConnection::pendingOutput() const {
  return socket_ ? static_cast<std::size_t>(std::max<qint64>(0, socket_->bytesToWrite())) : 0;
}

void TCPConnection::shutdownStreams() {
  if (closed_) return;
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
