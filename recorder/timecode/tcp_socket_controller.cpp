/*
 * A non-blocking TCP client on Qt's event loop that owns one socket and two single-shot timers,
 * one bounding the connection and one bounding an awaited reply. Incoming bytes go first to a
 * pending reply callback and otherwise to the delegate. finishOpen and finishReply clear their
 * callback before calling it, so each open or reply result is delivered at most once. Error
 * handling is deferred with openTimer_ as its context, so it never runs after the controller is
 * destroyed.
 */
#include "recorder/timecode/tcp_socket_controller.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {
int milliseconds(double seconds) {
  // Zero, negative and NaN give 0, and anything over an hour gives 3,600,000. Example: 0.0014 s
  // rounds to 1 ms, and 0.0004 s to 0.
  if (!(seconds > 0)) return 0;
  return seconds > 3600 ? 3'600'000 : static_cast<int>(seconds * 1000.0 + 0.5);
}
}  // namespace

TCPSocketController::TCPSocketController()
    : openTimer_(std::make_unique<QTimer>()), replyTimer_(std::make_unique<QTimer>()) {
  openTimer_->setSingleShot(true);
  replyTimer_->setSingleShot(true);
  // A time-out drops the half-open socket before reporting false.
  QObject::connect(openTimer_.get(), &QTimer::timeout, [this] {
    shutdownStreams();
    finishOpen(false);
  });
  QObject::connect(replyTimer_.get(), &QTimer::timeout, [this] { finishReply(std::nullopt); });
}

TCPSocketController::~TCPSocketController() {
  // Cleared before shutdownStreams so no callback or delegate is reached while the object is being
  // destroyed.
  openDone_ = nullptr;
  replyDone_ = nullptr;
  delegate_ = nullptr;
  shutdownStreams();
}

bool TCPSocketController::isOpen() const {
  return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void TCPSocketController::openConnectionWithTimeout(double seconds, std::function<void(bool)> done) {
  shutdownStreams();
  openDone_ = std::move(done);
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(ipAddress_)) || portNumber_ == 0) {
    // Deferred so `done` is never called before this method returns; openTimer_ as context cancels
    // it if the controller goes away first.
    QTimer::singleShot(0, openTimer_.get(), [this] { finishOpen(false); });
    return;
  }
  socket_ = std::make_unique<QTcpSocket>();
  QTcpSocket* socket = socket_.get();
  QObject::connect(socket, &QTcpSocket::connected, [this] {
    openTimer_->stop();
    if (delegate_) delegate_->tcpConnectionOpened();
    finishOpen(true);
  });
  // The raw socket pointer stays valid here because shutdownStreams disconnects these signals
  // before giving the socket up.
  QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
    while (socket->bytesAvailable() > 0) {
      const QByteArray chunk = socket->read(static_cast<qint64>(kReadSize));
      Bytes bytes(chunk.begin(), chunk.end());
      // Only the first chunk answers the reply, since finishReply clears replyDone_. Example: 5000
      // bytes give 2048 to the reply, then 2048 and 904 to the delegate.
      if (replyDone_) {
        finishReply(std::move(bytes));
      } else if (delegate_) {
        delegate_->tcpSocketReceivedData(bytes);
      }
    }
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError) {
    // Later, when the socket's own signal is over; never after the controller has gone.
    QTimer::singleShot(0, openTimer_.get(), [this] {
      // Read before shutdownStreams, which does not touch openDone_, to decide between reporting a
      // failed open and a closed connection.
      const bool opening = static_cast<bool>(openDone_);
      shutdownStreams();
      if (opening) finishOpen(false);
      finishReply(std::nullopt);
      if (!opening && delegate_) delegate_->tcpConnectionClosed();
    });
  });
  socket->connectToHost(address, portNumber_);
  // With no time-out, only the socket's own result or an error ends the open.
  if (const int ms = milliseconds(seconds)) openTimer_->start(ms);
}

bool TCPSocketController::sendData(const Bytes& data, double replyTimeout,
                                   std::function<void(std::optional<Bytes>)> reply) {
  if (!isOpen()) return false;
  const qint64 written =
      socket_->write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
  // A partial write returns false, and no reply callback is stored.
  if (written != static_cast<qint64>(data.size())) return false;
  if (reply) {
    // A newer reply replaces a pending one without calling it.
    replyDone_ = std::move(reply);
    replyTimer_->start(milliseconds(replyTimeout));
  }
  return true;
}

bool TCPSocketController::sendString(const std::string& text, double replyTimeout,
                                     std::function<void(std::optional<Bytes>)> reply) {
  return sendData(Bytes(text.begin(), text.end()), replyTimeout, std::move(reply));
}

void TCPSocketController::closeConnection() {
  shutdownStreams();
  finishReply(std::nullopt);
}

void TCPSocketController::finishOpen(bool opened) {
  openTimer_->stop();
  // Cleared before the call, so the callback may start a new open.
  if (auto done = std::exchange(openDone_, nullptr)) done(opened);
}

void TCPSocketController::finishReply(std::optional<Bytes> bytes) {
  replyTimer_->stop();
  if (auto done = std::exchange(replyDone_, nullptr)) done(std::move(bytes));
}

void TCPSocketController::shutdownStreams() {
  if (!socket_) return;
  // Disconnecting first stops the socket's signals from reaching lambdas that capture this.
  socket_->disconnect();
  socket_->abort();
  // Deleted later: this may run inside one of the socket's own signals.
  socket_.release()->deleteLater();
}
