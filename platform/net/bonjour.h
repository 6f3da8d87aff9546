#pragma once
// Bonjour (DNS-SD) on Avahi: publishing one service, browsing for services of a type and
// resolving them to a host name, an address and a port. Everything runs on the main thread's event
// loop (AvahiQtPoll). Without a running avahi-daemon (or without a system bus) the calls fail with
// an error text and nothing else happens; the caller decides whether to log it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The host name Avahi publishes for this machine, with its ".local" (for example "studio.local");
// nullopt with the reason when the daemon cannot be reached. Linux host names rarely carry the
// ".local" themselves, so this is the name to build Bonjour names from.
std::optional<std::string> bonjourHostName(std::string* error = nullptr);

// A DNS-SD service name is one DNS label: at most this many bytes, or Avahi refuses it.
inline constexpr std::size_t kMaxServiceNameBytes = 63;
// The name cut to kMaxServiceNameBytes without splitting a UTF-8 character (as it is when short
// enough).
std::string publishableServiceName(const std::string& name);

// One published service. Publication goes on in the background: the service is established a
// moment after publish() returns, and a name taken on the network is replaced by Avahi's next
// alternative ("Name #2"), which name() then returns.
class BonjourPublisher {
 public:
  BonjourPublisher();
  ~BonjourPublisher();
  BonjourPublisher(const BonjourPublisher&) = delete;
  BonjourPublisher& operator=(const BonjourPublisher&) = delete;

  // Requests publication of name (empty: the host's own name) with type (for example
  // "_lumaphore._tcp."), domain (empty: the default domains) and port. Returns false with the
  // reason when the request cannot be made (no daemon, a refused type). A publication in place is
  // withdrawn first.
  bool publish(const std::string& name, const std::string& type, const std::string& domain,
               std::uint16_t port, std::string* error = nullptr);
  // Withdraws the service.
  void stop();

  bool isPublishing() const;
  bool isEstablished() const;
  // The name in use, after any renaming for a collision.
  std::string name() const;
  std::uint16_t port() const;

  // The service is on the network under this name.
  std::function<void(const std::string& name)> onEstablished;
  // Publication failed after publish() had returned true (the daemon went away, the group failed).
  std::function<void(const std::string& error)> onFailed;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A service as browsing reports it.
struct BonjourService {
  std::string name;
  std::string type;
  std::string domain;
  auto operator<=>(const BonjourService&) const = default;
  bool operator==(const BonjourService&) const = default;
};

struct BonjourResolution {
  BonjourService service;
  std::string hostName;  // with its domain, for example "studio.local"
  // Numeric, for example "192.168.1.20" or "2001:db8::1"; a link-local IPv6 address carries its
  // interface as its zone ("fe80::1%eth0"), without which it cannot be reached.
  std::string address;
  bool ipv6 = false;
  int interfaceIndex = -1;
  std::uint16_t port = 0;
};

// PreferIPv4: an IPv4 address when the service's host has one, else an IPv6 one. The IPv6 answer
// is taken only once every IPv4 attempt has waited Avahi's whole time-out (about 5 s), so a host on
// an IPv6-only network is resolved that much later and any other at the speed of an IPv4 resolve.
enum class BonjourAddressFamily { Any, IPv4, IPv6, PreferIPv4 };

// Browses one service type. Avahi reports a service once per network interface and protocol; the
// browser reports it found at its first sighting and removed when the last one is gone.
// A browser (like a publisher) must not be destroyed or stopped from inside its own callbacks:
// defer that with performOnMainThread.
class BonjourBrowser {
 public:
  BonjourBrowser();
  ~BonjourBrowser();
  BonjourBrowser(const BonjourBrowser&) = delete;
  BonjourBrowser& operator=(const BonjourBrowser&) = delete;

  // Starts browsing type in domain (empty: the default domains). False with the reason when the
  // daemon cannot be reached. A browse in progress is stopped first (its services forgotten
  // without removal reports).
  bool start(const std::string& type, const std::string& domain, std::string* error = nullptr);
  // Stops browsing and every resolution.
  void stop();
  bool isBrowsing() const;

  // The services present now, sorted.
  std::vector<BonjourService> services() const;
  // How many interface and protocol sightings stand behind a service (0: not present).
  int sightings(const BonjourService& service) const;

  // Resolves a present service to host, address and port of the family, without a time limit:
  // every sighting of the service (one found later too) is asked at once and the first answer
  // wins, so a sighting that cannot answer for the family (an IPv4 address over IPv6) holds up
  // nothing; Avahi's time-out restarts a sighting's resolution while it is still browsed. The result comes once
  // through onResolved; a second call while one is under way does nothing. False when the
  // service is not present or the resolution cannot be started.
  bool resolve(const BonjourService& service, BonjourAddressFamily family = BonjourAddressFamily::IPv4);
  void cancelResolve(const BonjourService& service);
  bool isResolving(const BonjourService& service) const;

  std::function<void(const BonjourService&)> onServiceFound;
  // Also ends a resolution of the service (without onResolveFailed).
  std::function<void(const BonjourService&)> onServiceRemoved;
  std::function<void(const BonjourResolution&)> onResolved;
  std::function<void(const BonjourService&, const std::string& error)> onResolveFailed;
  // Browsing failed after start() had returned true (the daemon went away).
  std::function<void(const std::string& error)> onFailed;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
