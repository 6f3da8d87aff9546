/*
 * Wraps one QTcpSocket at a time for a cell and forwards its connected, ready-to-read and ended
 * events to the matching callbacks. open always closes any earlier socket first. An ended report
 * carries "" after an orderly disconnect and the socket's error text after an error.
 */
#include "console/cell_connection.h"

#include <QTcpSocket>

CellConnection::~CellConnection() { close(); }

void CellConnection::open(const std::string& host, int port) {
  close();
  // The socket is parented to this connection, so Qt deletes it along with the connection.
  auto* socket = new QTcpSocket(this);
  socket_ = socket;
  connect(socket, &QTcpSocket::connected, this, [this] {
    if (onConnected) onConnected();
  });
  connect(socket, &QTcpSocket::readyRead, this, [this] {
    if (onReadyRead) onReadyRead();
  });
  // The socket is captured so that reports from a socket that has since been replaced do not reach
  // onEnded.
  connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
    if (socket == socket_ && onEnded) onEnded(std::string());
  });
  connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
    if (socket == socket_ && onEnded) onEnded(socket->errorString().toStdString());
  });
  socket->connectToHost(QString::fromStdString(host), static_cast<quint16>(port));
}

void CellConnection::close() {
  if (!socket_) return;
  QTcpSocket* socket = socket_;
  socket_ = nullptr;
  // Signals are disconnected before abort, so the abort raises no onEnded; deleteLater is used
  // because close may run inside one of this socket's own handlers.
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
}

void CellConnection::writeLine(std::string_view command) {
  if (!socket_) return;
  std::string line(command);
  // Every command is sent followed by these two terminator bytes.
  line += "\n\r";
  socket_->write(line.data(), static_cast<qint64>(line.size()));
}

void CellConnection::discardUnread() {
  if (socket_) socket_->readAll();
}

// Without a socket, nothing is available and read returns an empty array.
qint64 CellConnection::bytesAvailable() const { return socket_ ? socket_->bytesAvailable() : 0; }

QByteArray CellConnection::read(qint64 maxBytes) { return socket_ ? socket_->read(maxBytes) : QByteArray(); }
