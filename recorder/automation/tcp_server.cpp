#include "recorder/automation/tcp_server.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace automation {
namespace {

void setError(TCPServerError* error, int code, std::string description) {
  if (error) *error = TCPServerError{code, std::move(description)};
}

void setKeepAliveOptions(QTcpSocket& socket, const TCPServer::KeepAlive& k) {
  const auto fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0) return;
  const int on = 1;
  // Unacknowledged replies to a vanished peer are given up after the same time.
  const unsigned userTimeoutMs = static_cast<unsigned>((k.idleSeconds + k.intervalSeconds * k.count) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idleSeconds, sizeof k.idleSeconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalSeconds, sizeof k.intervalSeconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) != 0)
    platform::writeToLogf("Warning: TCP keepalive could not be set on a remote-control connection.");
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

void TCPServer::refuseNewWork() {
  stop();
  // Each close drops the connection from the list on a later turn: work on a copy.
  const auto connections = connections_;
  for (const auto& connection : connections) {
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
  return defaultServiceName(hostName, suffix_);
}

std::string defaultServiceName(const std::string& hostName, const std::string& suffix) {
  constexpr std::string_view local = ".local";
  std::string host = hostName;
  if (host.size() >= local.size() && host.compare(host.size() - local.size(), local.size(), local) == 0)
    host.resize(host.size() - local.size());
  else
    host = host.substr(0, host.find('.'));
  if (host.empty()) return {};
  return host + suffix;
}

void TCPServer::publish() {
  std::string reason;
  const auto hostName = platform::bonjourHostName(&reason);
  if (!hostName) {
    // No daemon: one line, and the server runs on without publication.
    platform::writeToLogf("Bonjour publication failed: {}", reason);
    return;
  }
  const std::string chosen = chooseServiceName(*hostName);
  // Whatever door the name came through, it is published within the DNS-SD bound.
  name_ = platform::publishableServiceName(chosen);
  if (name_ != chosen)
    platform::writeToLogf("The recorder name \"{}\" is {} bytes, more than the {} a Bonjour name may have: it is "
                          "published as \"{}\"",
                          platform::escapeControlCharacters(chosen), chosen.size(), platform::kMaxServiceNameBytes,
                          platform::escapeControlCharacters(name_));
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
  const std::string peer = socket->peerAddress().toString().toStdString();
  if (!makeRoom(peer)) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Replies are small and frequent: send them at once.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  setKeepAliveOptions(*socket, keepAlive_);
  // Qt reads no more from the kernel than this ahead of the 2048-byte reads.
  socket->setReadBufferSize(64 * 1024);
  auto connection = std::make_shared<TCPConnection>(socket, defaults_, loginGuard_);
  connection->setDelegate(delegate_);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<TCPConnection> weak = connection;
  connection->setClosedHandler([this, alive, weak](TCPConnection*) {
    // Dropped on the next turn: the connection may be inside its own handler now.
    platform::performOnMainThread([this, alive, weak] {
      if (alive.lock())
        if (auto closed = weak.lock()) removeConnection(closed);
    });
  });
  connections_.push_back(connection);
  connection->setupStreams();
  if (delegate_) delegate_->didReceiveConnectionFromAddress(*connection);
}

bool TCPServer::makeRoom(const std::string& newcomer) {
  // Connections already closed only wait to be dropped.
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const auto& c) { return c->isClosed(); }),
                     connections_.end());
  if (connections_.size() < kMaxConnections) return true;
  // Who gives up a place: first a client that has sent no login at all (with login required the
  // one connected first, so a peer that chatters cannot hide behind its chatter; without login the
  // one idle longest), then one that has tried to log in, connected first. A working client and a
  // connection whose password is being checked keep their places: connections that never log in
  // cannot push out an operator, logged in or logging in.
  const auto now = std::chrono::steady_clock::now();
  auto leaving = connections_.end();
  int leavingRank = 2;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const TCPConnection& c = **it;
    if (c.isWorkingClient(now) || c.isCheckingPassword()) continue;
    const int rank = c.loginRequired() && c.hasSentLogin() ? 1 : 0;
    // The list is in accept order: the first found of a rank connected first.
    const bool idler = rank == leavingRank && !c.loginRequired() && !(*leaving)->loginRequired() &&
                       c.lastActivity() < (*leaving)->lastActivity();
    if (rank < leavingRank || idler) {
      leaving = it;
      leavingRank = rank;
    }
  }
  if (leaving == connections_.end()) {
    platform::writeToLogf("All {} places are held by working clients: the connection from {} is refused.",
                          kMaxConnections, newcomer);
    return false;
  }
  std::shared_ptr<TCPConnection> oldest = *leaving;
  const double idleSeconds = std::chrono::duration<double>(now - oldest->lastActivity()).count();
  platform::writeToLogf("All {} places are taken: the connection from {}, idle for {:.0f} s, makes room for {}.",
                        kMaxConnections, oldest->address(), idleSeconds, newcomer);
  connections_.erase(leaving);
  oldest->setClosedHandler(nullptr);
  oldest->shutdownStreams();
  return true;
}

void TCPServer::removeConnection(const std::shared_ptr<TCPConnection>& connection) {
  connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
}

}  // namespace automation
