#pragma once
// The transport of one grid cell: a TCP connection to a recorder that writes command lines (each
// ended with LF CR) and tells its owner when it is up, when bytes arrived and when it ended. Closing
// it discards the connection at once: nothing of the old connection reaches the owner afterwards,
// and a late reply to it never mixes with the next connection's bytes.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <functional>
#include <string>
#include <string_view>



class CellConnection : public QObject {
 public:
  explicit CellConnection(QObject* parent = nullptr) : QObject(parent) {}
  ~CellConnection() override;
  CellConnection(const CellConnection&) = delete;
  CellConnection& operator=(const CellConnection&) = delete;

  std::function<void()> onConnected;
  std::function<void()> onReadyRead;
  // The connection ended: by the peer (empty text) or by an error (its text).
  std::function<void(const std::string& error)> onEnded;

  // Starts connecting (a connection still open is closed first).
  void open(const std::string& host, int port);
  // Aborts the connection; no handler runs for it any more.
  void close();
  bool isOpen() const { return socket_ != nullptr; }

  void writeLine(std::string_view command);
  // Drops what arrived and was not read.
  void discardUnread();
  qint64 bytesAvailable() const;
  QByteArray read(qint64 maxBytes);

 private:
  QPointer<QTcpSocket> socket_;
};
