#pragma once
// A TCP relay between the console and a recorder that keeps what went over the wire: every command
// line the console wrote (lines end with LF CR; a property-list argument runs to its "</plist>")
// and, for each, the text line the recorder answered first after it.
#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <string>
#include <utility>
#include <vector>

class WireTap : public QObject {
 public:
  explicit WireTap(int recorderPort) : recorderPort_(recorderPort) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = server_.nextPendingConnection()) {
        auto* upstream = new QTcpSocket(client);
        upstream->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(recorderPort_));
        connect(client, &QTcpSocket::readyRead, client, [this, client, upstream] {
          const QByteArray bytes = client->readAll();
          fromConsole_ += bytes;
          splitCommands();
          upstream->write(bytes);
        });
        connect(upstream, &QTcpSocket::readyRead, client, [this, client, upstream] {
          const QByteArray bytes = upstream->readAll();
          fromRecorder_ += bytes;
          splitReplies();
          client->write(bytes);
        });
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::disconnected, client, [client] { client->deleteLater(); });
      }
    });
  }
  int port() const { return server_.serverPort(); }

  struct Exchange {
    std::string command;
    std::string reply;  // the first text line after it ("" until it came; a property list reads "<plist>")
  };
  const std::vector<Exchange>& exchanges() const { return exchanges_; }
  int count(const std::string& command) const {
    int n = 0;
    for (const auto& e : exchanges_) n += e.command == command;
    return n;
  }
  // The recorder's answer to the latest such command ("" when none came yet).
  std::string replyTo(const std::string& command) const {
    for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it)
      if (it->command == command) return it->reply;
    return {};
  }
  // The latest command that starts with prefix.
  std::string lastStartingWith(const std::string& prefix) const {
    for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it)
      if (it->command.rfind(prefix, 0) == 0) return it->command;
    return {};
  }

 private:
  void splitCommands() {
    for (;;) {
      qsizetype end = -1;
      const bool plist = fromConsole_.startsWith("SETDESTINATIONS") || fromConsole_.startsWith("SETSCHEDULEDRECORDING");
      if (plist) {
        const qsizetype close = fromConsole_.indexOf("</plist>");
        if (close >= 0) end = fromConsole_.indexOf("\n\r", close);
      } else {
        end = fromConsole_.indexOf("\n\r");
      }
      if (end < 0) return;
      exchanges_.push_back({fromConsole_.left(end).toStdString(), {}});
      pending_.push_back(exchanges_.size() - 1);
      fromConsole_.remove(0, end + 2);
    }
  }
  void splitReplies() {
    for (;;) {
      if (pending_.empty()) {
        fromRecorder_.clear();
        return;
      }
      qsizetype end;
      std::string reply;
      if (fromRecorder_.startsWith("<?xml") || fromRecorder_.startsWith("<plist")) {
        end = fromRecorder_.indexOf("</plist>");
        if (end < 0) return;
        end += 8;
        reply = "<plist>";
      } else if (fromRecorder_.startsWith("\xFF\xD8")) {
        end = fromRecorder_.indexOf("\xFF\xD9");
        if (end < 0) return;
        end += 2;
        reply = "<jpeg>";
      } else {
        end = fromRecorder_.indexOf("\n\r");
        if (end < 0) return;
        reply = fromRecorder_.left(end).trimmed().toStdString();
        end += 2;
      }
      while (end < fromRecorder_.size() && (fromRecorder_[end] == '\n' || fromRecorder_[end] == '\r')) ++end;
      exchanges_[pending_.front()].reply = reply;
      pending_.erase(pending_.begin());
      fromRecorder_.remove(0, end);
    }
  }

  int recorderPort_;
  QTcpServer server_;
  QByteArray fromConsole_, fromRecorder_;
  std::vector<Exchange> exchanges_;
  std::vector<std::size_t> pending_;
};
