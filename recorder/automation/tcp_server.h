#pragma once
// The remote-control listener: one TCP port on IPv4 and IPv6 (the IPv6 socket IPv6-only, so the
// two share the port), connections accepted in every run-loop mode, and the Bonjour publication
// of the service. Main thread only.
#include "platform/net/bonjour.h"
#include "recorder/automation/login_guard.h"
#include "recorder/automation/tcp_connection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QTcpServer;

namespace platform {
class UserDefaults;
}

namespace automation {

inline constexpr const char* kTCPServerErrorDomain = "TCPServerErrorDomain";
inline constexpr const char* kRemoteControlServiceType = "_lumaphore._tcp.";

struct TCPServerError {
  // 1 the IPv4 bind failed (typically the port is in use), 2 the IPv6 bind failed, 3 a socket
  // could not be made.
  int code = 0;
  std::string description;
};

// The default service name of a host: the host name without its ".local" ending, or, for a name
// without that ending, the short host name (up to its first dot); then the suffix. Empty when
// the host name gives no name.
std::string defaultServiceName(const std::string& hostName, const std::string& suffix);

class TCPServer_Delegate : public TCPConnection_Delegate {
 public:
  virtual void didReceiveConnectionFromAddress(TCPConnection&) {}
};

class TCPServer {
 public:
  // Places for clients. When all are taken, a new connection takes the place of a connection that
  // is not a working client (not logged in, or without login no command in the last minute) and
  // whose password is not being checked: one that has sent no login first (with login required
  // the one connected first, without login the one idle longest), then one that has tried to log
  // in, connected first. When no connection can give up its place, the newcomer is refused.
  // The recorder closes a connection for no other reason, apart from the login limits and a peer
  // that TCP keepalive finds gone.
  static constexpr std::size_t kMaxConnections = 64;

  // TCP keepalive on every connection: a peer that vanished without a word (a sleeping laptop, a
  // dropped link) is found after about KeepIdle + KeepCount × KeepInterval seconds; a peer that
  // leaves replies unacknowledged that long is given up as well.
  struct KeepAlive {
    int idleSeconds = 30;
    int intervalSeconds = 5;
    int count = 4;
  };
  void setKeepAlive(KeepAlive keepAlive) { keepAlive_ = keepAlive; }

  // defaults: where "BonjourCustomName" and the login settings are read (null: the standard ones).
  explicit TCPServer(std::shared_ptr<platform::UserDefaults> defaults = {});
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  void setDelegate(TCPServer_Delegate* delegate) { delegate_ = delegate; }
  TCPServer_Delegate* delegate() const { return delegate_; }
  void setDomain(std::string domain) { domain_ = std::move(domain); }
  const std::string& domain() const { return domain_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  void setType(std::string type) { type_ = std::move(type); }
  const std::string& type() const { return type_; }
  void setPort(std::uint16_t port) { port_ = port; }
  std::uint16_t port() const { return port_; }
  // The text appended to the host name for the default service name (the bundle's
  // "Bonjour Suffix String").
  void setBonjourSuffix(std::string suffix) { suffix_ = std::move(suffix); }

  // Listens on port (0: a port the system picks, stored in port()) and, with a type set, asks for
  // the Bonjour publication. A machine without IPv6 gets a warning in the log and an IPv4-only
  // server. A publication that fails is logged once; the server runs on.
  bool start(TCPServerError* error = nullptr);
  // Withdraws the publication and closes both listening sockets.
  bool stop();
  // The recorder is quitting: no new connection is accepted (the listeners close, the publication
  // is withdrawn) and every connection is closed once its pending replies are written.
  void refuseNewWork();
  bool isListening() const;
  bool isListeningOnIPv6() const;

  const std::vector<std::shared_ptr<TCPConnection>>& tcpConnections() const { return connections_; }
  const platform::BonjourPublisher& publisher() const { return publisher_; }
  // The pacing of login attempts that every connection shares.
  const LoginGuard& loginGuard() const { return *loginGuard_; }

  // The service name start() would choose: the default "BonjourCustomName" when not empty; else
  // name(); else defaultServiceName() of hostName; else empty (the host's own name).
  std::string chooseServiceName(const std::string& hostName) const;

 private:
  void acceptPending(QTcpServer* listener);
  void handleNewConnection(QTcpSocket* socket);
  void removeConnection(const std::shared_ptr<TCPConnection>& connection);
  // False when every place is held by a working client: the newcomer is refused.
  bool makeRoom(const std::string& newcomer);
  void publish();

  std::shared_ptr<platform::UserDefaults> defaults_;
  TCPServer_Delegate* delegate_ = nullptr;
  std::string domain_, name_, type_, suffix_;
  std::uint16_t port_ = 0;
  std::unique_ptr<QTcpServer> ipv4_;
  std::unique_ptr<QTcpServer> ipv6_;
  std::vector<std::shared_ptr<TCPConnection>> connections_;
  std::shared_ptr<LoginGuard> loginGuard_ = std::make_shared<LoginGuard>();
  KeepAlive keepAlive_;
  platform::BonjourPublisher publisher_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace automation
