#include "recorder/automation/tcp_server.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace automation {
namespace {

void setError(TCPServerError* error, int code, std::string description) {
  if (error) *error = TCPServerError{code, std::move(description)};
}

}  // namespace

TCPServer::TCPServer(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)), suffix_(platform::mainBundleInfo().bonjourSuffix()) {
  if (!defaults_) defaults_ = platform::UserDefaults::standard();
  publisher_.onFailed = [](const std::string& reason) {
    platform::writeToLogf("Bonjour publication failed: {}", reason);
  };
}

TCPServer::~TCPServer() {
  *alive_ = false;
  stop();
  for (auto& connection : connections_) {
    connection->setClosedHandler(nullptr);
    connection->setDelegate(nullptr);
    connection->shutdownStreams();
  }
}

bool TCPServer::start(TCPServerError* error) {
  if (isListening()) return true;
  auto ipv4 = std::make_unique<QTcpServer>();
  auto ipv6 = std::make_unique<QTcpServer>();
  // Pending connections wait in the kernel's queue, not in Qt's, so the cap below holds.
  ipv4->setMaxPendingConnections(1);
  ipv6->setMaxPendingConnections(1);
  if (!ipv4->listen(QHostAddress::AnyIPv4, port_)) {
    const int code = ipv4->serverError() == QAbstractSocket::UnsupportedSocketOperationError ? 3 : 1;
    setError(error, code, ipv4->errorString().toStdString());
    return false;
  }
  if (port_ == 0) port_ = ipv4->serverPort();
  // QTcpServer makes the socket for AnyIPv6 IPv6-only, so it shares the port with the IPv4 one.
  if (!ipv6->listen(QHostAddress::AnyIPv6, port_)) {
    if (ipv6->serverError() == QAbstractSocket::AddressInUseError) {
      setError(error, 2, ipv6->errorString().toStdString());
      ipv4->close();
      return false;
    }
    // No IPv6 on this machine: serve IPv4 alone rather than not at all.
    platform::writeToLogf("Warning: IPv6 is not available ({}); remote control listens on IPv4 only.",
                          ipv6->errorString().toStdString());
    ipv6.reset();
  }
  // Accepted in every run-loop mode: the listening sockets ignore the modal gate.
  QObject::connect(ipv4.get(), &QTcpServer::newConnection, ipv4.get(),
                   [this, listener = ipv4.get()] { acceptPending(listener); });
  if (ipv6)
    QObject::connect(ipv6.get(), &QTcpServer::newConnection, ipv6.get(),
                     [this, listener = ipv6.get()] { acceptPending(listener); });
  ipv4_ = std::move(ipv4);
  ipv6_ = std::move(ipv6);
  if (!type_.empty()) publish();
  return true;
}

std::string TCPServer::chooseServiceName(const std::string& hostName) const {
  const auto custom = defaults_->objectForKey("BonjourCustomName");
  if (const std::string* s = custom.string(); s && !s->empty()) return *s;
  if (!name_.empty()) return name_;
  constexpr std::string_view local = ".local";
  if (hostName.size() > local.size() && hostName.compare(hostName.size() - local.size(), local.size(), local) == 0)
    return hostName.substr(0, hostName.size() - local.size()) + suffix_;
  return {};
}

void TCPServer::publish() {
  std::string reason;
  const auto hostName = platform::bonjourHostName(&reason);
  if (!hostName) {
    // No daemon: one line, and the server runs on without publication.
    platform::writeToLogf("Bonjour publication failed: {}", reason);
    return;
  }
  name_ = chooseServiceName(*hostName);
  if (!publisher_.publish(name_, type_, domain_, port_, &reason))
    platform::writeToLogf("Bonjour publication failed: {}", reason);
  else if (name_.empty())
    name_ = publisher_.name();
}

bool TCPServer::stop() {
  publisher_.stop();
  if (ipv4_) ipv4_->close();
  if (ipv6_) ipv6_->close();
  ipv4_.reset();
  ipv6_.reset();
  return true;
}

bool TCPServer::isListening() const { return ipv4_ && ipv4_->isListening(); }
bool TCPServer::isListeningOnIPv6() const { return ipv6_ && ipv6_->isListening(); }

void TCPServer::acceptPending(QTcpServer* listener) {
  while (listener->hasPendingConnections()) {
    QTcpSocket* socket = listener->nextPendingConnection();
    if (!socket) break;
    socket->setParent(nullptr);
    handleNewConnection(socket);
  }
}

void TCPServer::handleNewConnection(QTcpSocket* socket) {
  if (connections_.size() >= kMaxConnections) {
    platform::writeToLogf("Connection from {} refused: {} clients are connected already.",
                          socket->peerAddress().toString().toStdString(), connections_.size());
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Replies are small and frequent: send them at once.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // Qt reads no more from the kernel than this ahead of the 2048-byte reads.
  socket->setReadBufferSize(64 * 1024);
  auto connection = std::make_shared<TCPConnection>(socket, defaults_);
  connection->setDelegate(delegate_);
  std::weak_ptr<bool> alive = alive_;
  connection->setClosedHandler([this, alive](TCPConnection* closed) {
    // Dropped on the next turn: the connection may be inside its own handler now.
    platform::performOnMainThread([this, alive, closed] {
      if (alive.lock()) removeConnection(closed);
    });
  });
  connections_.push_back(connection);
  connection->setupStreams();
  if (delegate_) delegate_->didReceiveConnectionFromAddress(*connection);
}

void TCPServer::removeConnection(TCPConnection* connection) {
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [connection](const auto& c) { return c.get() == connection; }),
                     connections_.end());
}

}  // namespace automation
