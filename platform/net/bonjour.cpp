/*
 * Wraps avahi-client for publishing and browsing, creating every Avahi object on the main thread's
 * AvahiQtPoll so that its callbacks arrive from the Qt event loop. BonjourPublisher::Impl creates
 * one client for each publish() and, once that client runs, one entry group holding the service,
 * moving on to Avahi's alternative names when the name collides. BonjourBrowser::Impl keeps, for
 * each service, the interface-and-protocol sightings the service browser reported. For each
 * service being resolved, it keeps one service resolver per sighting and address family; the first
 * usable answer ends the resolution and frees all of that service's resolvers. Results go to the
 * owner through std::function members, each of which may be empty.
 */
#include "platform/net/bonjour.h"

#include "platform/net/avahi_poll.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <net/if.h>

#include <algorithm>
#include <map>

namespace platform {
namespace {

// Every client in this file uses the same poll, which lives as long as the process.
const AvahiPoll* mainPoll() { return AvahiQtPoll::mainThreadPoll().poll(); }

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Reads the client's last error code, so the text is meaningful only right after a call on that
// client has failed.
std::string clientError(AvahiClient* client) { return avahi_strerror(avahi_client_errno(client)); }

// Passed where the client's state changes are of no interest.
void ignoreClientState(AvahiClient*, AvahiClientState, void*) {}

// An empty domain becomes null, which Avahi takes as its default domains.
const char* domainOrNull(const std::string& domain) { return domain.empty() ? nullptr : domain.c_str(); }

}  // namespace

std::string publishableServiceName(const std::string& name) {
  if (name.size() <= kMaxServiceNameBytes) return name;
  std::size_t end = kMaxServiceNameBytes;
  // Back over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::optional<std::string> bonjourHostName(std::string* error) {
  int code = 0;
  // A short-lived client made only to ask the daemon for the host name; once it has been created,
  // it is freed whether or not the lookup succeeds.
  AvahiClient* client = avahi_client_new(mainPoll(), static_cast<AvahiClientFlags>(0), ignoreClientState,
                                         nullptr, &code);
  if (!client) {
    setError(error, avahi_strerror(code));
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (const char* fqdn = avahi_client_get_host_name_fqdn(client))
    result = fqdn;
  else
    setError(error, clientError(client));
  avahi_client_free(client);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Publisher

struct BonjourPublisher::Impl {
  BonjourPublisher* owner = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  std::string name, type, domain;
  std::uint16_t port = 0;
  // True from the group's ESTABLISHED state until a collision, a failure, a host-name change or
  // release().
  bool established = false;
  bool starting = false;  // inside publish(): failures are returned, not reported
  // The first failure seen while starting; later ones are dropped, so publish() returns the
  // earliest one.
  std::string startError;

  // During publish(), a failure is only recorded in startError for publish() to return; at any
  // other time, it goes to onFailed.
  void fail(const std::string& text) {
    established = false;
    if (starting) {
      if (startError.empty()) startError = text;
      return;
    }
    if (owner->onFailed) owner->onFailed(text);
  }

  void rename() {
    // When Avahi offers no alternative, the name stays as it is, and the next add collides again
    // until addService runs out of attempts.
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative) {
      name = alternative;
      avahi_free(alternative);
    }
  }

  // Adds the service to the group and commits it, renaming on a local collision.
  void addService(AvahiClient* c) {
    // The group is made once per client and kept across resets, so a collision or a host-name
    // change reuses it.
    if (!group) {
      group = avahi_entry_group_new(c, groupCallback, this);
      if (!group) {
        fail(clientError(c));
        return;
      }
    }
    // A group that already holds the service, because no reset came before this RUNNING state, is
    // left as it is.
    if (!avahi_entry_group_is_empty(group)) return;
    if (name.empty()) {
      const char* host = avahi_client_get_host_name(c);
      // An empty name takes the host's own name, or a fixed default name when the daemon gives
      // none.
      name = host ? host : "Lumaphore";
    }
    // At most 64 names are tried; each local collision moves on to the next alternative, for
    // example from "Name" to "Name #2".
    for (int attempt = 0; attempt < 64; ++attempt) {
      const int r = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                  type.c_str(), domainOrNull(domain), nullptr, port, nullptr);
      if (r == AVAHI_ERR_COLLISION) {
        rename();
        continue;
      }
      if (r < 0) {
        fail(avahi_strerror(r));
        return;
      }
      // Committing starts registration on the network; the outcome arrives later through
      // groupCallback.
      const int committed = avahi_entry_group_commit(group);
      if (committed < 0) fail(avahi_strerror(committed));
      return;
    }
    fail("no free service name");
  }

  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->established = true;
        // Reports the name in use now, which may differ from the one publish() was given.
        if (self->owner->onEstablished) self->owner->onEstablished(self->name);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: take the next alternative.
        self->established = false;
        self->rename();
        // The group must be emptied first, because addService adds nothing to a group that is not
        // empty.
        avahi_entry_group_reset(g);
        self->addService(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->fail(clientError(avahi_entry_group_get_client(g)));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // When this state arrives while avahi_client_new is still running, starting is set, so any
        // failure here goes to startError and is returned by publish().
        self->addService(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is changing: publish again once the daemon runs.
        self->established = false;
        // The group is emptied so that the next RUNNING state adds the service again under the new
        // host name.
        if (self->group) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_FAILURE:
        self->fail(clientError(c));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void release() {
    // The group is freed before the client it belongs to.
    if (group) avahi_entry_group_free(group);
    group = nullptr;
    if (client) avahi_client_free(client);
    client = nullptr;
    established = false;
  }
};

BonjourPublisher::BonjourPublisher() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

BonjourPublisher::~BonjourPublisher() { impl_->release(); }

bool BonjourPublisher::publish(const std::string& name, const std::string& type, const std::string& domain,
                               std::uint16_t port, std::string* error) {
  // Any earlier client and group are withdrawn first, so publish() can be called again to change
  // the service.
  impl_->release();
  impl_->name = name;
  impl_->type = type;
  impl_->domain = domain;
  impl_->port = port;
  // starting is set only around avahi_client_new, so failures from callbacks run inside that call
  // are returned here instead of reaching onFailed.
  impl_->starting = true;
  impl_->startError.clear();
  int code = 0;
  impl_->client = avahi_client_new(mainPoll(), static_cast<AvahiClientFlags>(0), Impl::clientCallback,
                                   impl_.get(), &code);
  impl_->starting = false;
  if (!impl_->client) {
    setError(error, avahi_strerror(code));
    impl_->release();
    return false;
  }
  // A failure recorded during client creation, for example a refused type, withdraws everything
  // and is returned.
  if (!impl_->startError.empty()) {
    setError(error, impl_->startError);
    impl_->release();
    return false;
  }
  return true;
}

void BonjourPublisher::stop() { impl_->release(); }

// True from a successful publish() until stop() or destruction, including while the group is not
// yet established and after onFailed.
bool BonjourPublisher::isPublishing() const { return impl_->client != nullptr; }
bool BonjourPublisher::isEstablished() const { return impl_->established; }
std::string BonjourPublisher::name() const { return impl_->name; }
std::uint16_t BonjourPublisher::port() const { return impl_->port; }

// ---------------------------------------------------------------------------------------------
// Browser

struct BonjourBrowser::Impl {
  // One report of the service by the browser: the interface and protocol it was seen on. Equal
  // sightings are stored only once.
  struct Sighting {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    bool operator==(const Sighting&) const = default;
  };
  struct Resolving;
  // One resolver, through one sighting of the service, for one address family.
  struct Attempt {
    Resolving* owner = nullptr;
    Sighting via{};
    AvahiProtocol family = AVAHI_PROTO_INET;
    AvahiServiceResolver* resolver = nullptr;
    bool timedOut = false;  // Avahi's time-out passed at least once without an answer
  };
  struct Resolving {
    Impl* impl = nullptr;
    BonjourService service;
    BonjourAddressFamily family = BonjourAddressFamily::IPv4;
    // Each Attempt's address is its resolver's userdata, so attempts are held by pointer and keep
    // their address when the vector grows.
    std::vector<std::unique_ptr<Attempt>> attempts;
    // PreferIPv4: an IPv6 answer kept until the IPv4 attempts have had their time.
    std::optional<BonjourResolution> ipv6Answer;
  };

  BonjourBrowser* owner = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  // Every service now browsed, with the sightings behind it; a service leaves the map when its
  // last sighting is removed.
  std::map<BonjourService, std::vector<Sighting>> present;
  // Resolutions under way, at most one per service; erasing an entry destroys its attempts.
  std::map<BonjourService, std::unique_ptr<Resolving>> resolving;

  // The address families a resolution asks for.
  static std::vector<AvahiProtocol> familiesFor(BonjourAddressFamily family) {
    switch (family) {
      case BonjourAddressFamily::IPv4: return {AVAHI_PROTO_INET};
      case BonjourAddressFamily::IPv6: return {AVAHI_PROTO_INET6};
      case BonjourAddressFamily::PreferIPv4: return {AVAHI_PROTO_INET, AVAHI_PROTO_INET6};
      case BonjourAddressFamily::Any: break;
    }
    return {AVAHI_PROTO_UNSPEC};
  }

  bool startAttempt(Attempt& a) {
    const Resolving& r = *a.owner;
    // The sighting's interface and protocol choose where the question goes, and a.family the
    // address family of the answer; the Attempt itself is the userdata that resolveCallback gets
    // back.
    a.resolver = avahi_service_resolver_new(client, a.via.interface, a.via.protocol, r.service.name.c_str(),
                                            r.service.type.c_str(), domainOrNull(r.service.domain), a.family,
                                            static_cast<AvahiLookupFlags>(0), resolveCallback, &a);
    return a.resolver != nullptr;
  }

  // Resolves through a sighting not yet asked. A host's address records go out per protocol and
  // per interface, and which sighting answers for the wanted family is not known beforehand (an
  // IPv4 address is usually not published over IPv6): every sighting is asked at once, the first
  // answer wins, and one that times out never holds up the others.
  bool addAttempts(Resolving& r, const Sighting& via) {
    bool any = false;
    for (const AvahiProtocol family : familiesFor(r.family)) {
      // A sighting and family that are already being asked count as asked, so a repeated report
      // starts no duplicate resolver.
      const bool asked = std::any_of(r.attempts.begin(), r.attempts.end(),
                                     [&](const auto& a) { return a->via == via && a->family == family; });
      if (asked) {
        any = true;
        continue;
      }
      auto a = std::make_unique<Attempt>();
      a->owner = &r;
      a->via = via;
      a->family = family;
      // An attempt that cannot start is dropped without an error; the result is false only when no
      // family is being asked through this sighting.
      if (!startAttempt(*a)) continue;
      r.attempts.push_back(std::move(a));
      any = true;
    }
    return any;
  }

  bool startResolving(Resolving& r) {
    auto it = present.find(r.service);
    if (it == present.end()) return false;
    bool any = false;
    // Every sighting is tried even after one fails; any is true when at least one sighting has an
    // attempt.
    for (const Sighting& via : it->second) any = addAttempts(r, via) || any;
    return any;
  }

  static void freeAttempt(Attempt& a) {
    if (a.resolver) avahi_service_resolver_free(a.resolver);
    // The pointer is cleared, so a later freeAttempt on the same attempt frees nothing.
    a.resolver = nullptr;
  }

  void dropAttempt(Resolving& r, const Attempt* which) {
    auto it = std::find_if(r.attempts.begin(), r.attempts.end(), [&](const auto& a) { return a.get() == which; });
    if (it == r.attempts.end()) return;
    freeAttempt(**it);
    r.attempts.erase(it);
  }

  void endResolve(const BonjourService& service) {
    auto it = resolving.find(service);
    if (it == resolving.end()) return;
    // The resolvers are freed before the Resolving, and with it every Attempt, is erased.
    for (auto& a : it->second->attempts) freeAttempt(*a);
    resolving.erase(it);
  }

  // Ends the resolution with its result (which may end this browser's user's interest in it).
  void deliver(const BonjourResolution& result) {
    // After this call, the Resolving and its attempts are gone, so no caller may touch them again.
    endResolve(result.service);  // frees every resolver of the service
    if (owner->onResolved) owner->onResolved(result);
  }

  // The IPv6 answer kept for a service is taken once no IPv4 answer can be expected: every IPv4
  // attempt has waited Avahi's whole time-out (the address records come with the service's own
  // answer when the host has them), or none is left. True when it was taken.
  bool takeIPv6AnswerWhenDue(Resolving& r) {
    if (!r.ipv6Answer) return false;
    // Example: PreferIPv4 with two sightings gives two IPv4 attempts; a kept IPv6 answer waits
    // until each of them has either timed out at least once or been dropped.
    const bool ipv4Pending = std::any_of(r.attempts.begin(), r.attempts.end(), [](const auto& a) {
      return a->family == AVAHI_PROTO_INET && !a->timedOut;
    });
    if (ipv4Pending) return false;
    // Copied out first, because deliver destroys r, which holds ipv6Answer.
    const BonjourResolution result = *r.ipv6Answer;
    deliver(result);
    return true;
  }

  // A link-local IPv6 address is only reachable through its interface: its text carries the
  // interface's name as its zone ("fe80::1%eth0"), as connecting needs it.
  static std::string addressText(const AvahiAddress& address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string result = text;
    // Link-local means fe80::/10: the first byte is 0xfe and the top two bits of the second byte
    // are 10.
    const bool linkLocal = address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe &&
                           (address.data.ipv6.address[1] & 0xc0) == 0x80;
    char name[IF_NAMESIZE] = {};
    // The zone is added only when the interface index is positive and has a name; otherwise, the
    // bare address is returned.
    if (linkLocal && interface > 0 && ::if_indextoname(static_cast<unsigned>(interface), name)) result += "%" + std::string(name);
    return result;
  }

  static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                              AvahiResolverEvent event, const char*, const char*, const char*,
                              const char* hostName, const AvahiAddress* address, uint16_t port,
                              AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* a = static_cast<Attempt*>(userdata);
    Resolving* r = a->owner;
    Impl* self = r->impl;
    // Copied because deliver or endResolve may destroy r while the service is still needed
    // afterwards.
    const BonjourService service = r->service;
    if (event == AVAHI_RESOLVER_FOUND) {
      BonjourResolution result;
      result.service = service;
      result.hostName = hostName ? hostName : "";
      if (address) {
        result.address = addressText(*address, interface);
        result.ipv6 = address->proto == AVAHI_PROTO_INET6;
      }
      result.interfaceIndex = interface;
      result.port = port;
      if (r->family == BonjourAddressFamily::PreferIPv4 && result.ipv6) {
        // Kept while an IPv4 answer may still come.
        if (!r->ipv6Answer) r->ipv6Answer = result;
        self->dropAttempt(*r, a);
        self->takeIPv6AnswerWhenDue(*r);
        return;
      }
      self->deliver(result);
      return;
    }
    // Any event other than FOUND counts as a failure of this attempt, with the client's last error
    // as the reason.
    const int code = avahi_client_errno(avahi_service_resolver_get_client(resolver));
    auto seen = self->present.find(service);
    const bool stillSeen = seen != self->present.end() &&
                           std::find(seen->second.begin(), seen->second.end(), a->via) != seen->second.end();
    // Only a time-out through a sighting that is still present is retried; other errors, and
    // time-outs on sightings that are gone, drop the attempt.
    if (code == AVAHI_ERR_TIMEOUT && stillSeen) {
      // No answer in Avahi's time through this sighting: ask it again for as long as it is there.
      a->timedOut = true;
      freeAttempt(*a);
      // The same Attempt is reused with a new resolver; if it cannot start, it falls through and
      // is dropped like any other failure.
      if (self->startAttempt(*a)) {
        // timedOut is now set, so a kept IPv6 answer may have been waiting only on this attempt.
        self->takeIPv6AnswerWhenDue(*r);
        return;
      }
    }
    const std::string text = avahi_strerror(code);
    self->dropAttempt(*r, a);
    // A kept IPv6 answer may have been waiting only on this attempt; taking it ends the
    // resolution.
    if (self->takeIPv6AnswerWhenDue(*r)) return;
    if (!r->attempts.empty()) return;  // other sightings are still being asked
    // The last attempt has failed, so the resolution ends with this attempt's error as the reason.
    self->endResolve(service);
    if (self->owner->onResolveFailed) self->owner->onResolveFailed(service, text);
  }

  static void browseCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event,
                             const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                             void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        BonjourService service{name ? name : "", type ? type : "", domain ? domain : ""};
        // operator[] creates the entry at the first sighting, so seen is empty exactly then.
        auto& seen = self->present[service];
        const Sighting sighting{interface, protocol};
        const bool first = seen.empty();
        // A repeated report of the same sighting changes nothing.
        if (std::find(seen.begin(), seen.end(), sighting) != seen.end()) break;
        seen.push_back(sighting);
        // A resolution under way also asks through the new sighting.
        if (auto r = self->resolving.find(service); r != self->resolving.end()) self->addAttempts(*r->second, sighting);
        if (first && self->owner->onServiceFound) self->owner->onServiceFound(service);
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        BonjourService service{name ? name : "", type ? type : "", domain ? domain : ""};
        auto it = self->present.find(service);
        if (it == self->present.end()) break;
        auto& seen = it->second;
        const Sighting gone{interface, protocol};
        seen.erase(std::remove(seen.begin(), seen.end(), gone), seen.end());
        if (!seen.empty()) {
          // The resolvers of a sighting that left get no answer any more; the others go on.
          if (auto r = self->resolving.find(service); r != self->resolving.end()) {
            Resolving& res = *r->second;
            std::erase_if(res.attempts, [&](const auto& a) {
              if (a->via != gone) return false;
              freeAttempt(*a);
              return true;
            });
            // Dropping the departed sighting's IPv4 attempts can make a kept IPv6 answer due.
            self->takeIPv6AnswerWhenDue(res);
          }
          break;
        }
        // The last sighting is gone: the service and any resolution of it end, and only
        // onServiceRemoved is called, not onResolveFailed.
        self->present.erase(it);
        self->endResolve(service);
        if (self->owner->onServiceRemoved) self->owner->onServiceRemoved(service);
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        if (self->owner->onFailed) self->owner->onFailed(clientError(avahi_service_browser_get_client(b)));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // self->client is still null while avahi_client_new runs, so a failure during start() is
    // reported only through start()'s return value.
    if (state == AVAHI_CLIENT_FAILURE && self->client && self->owner->onFailed)
      self->owner->onFailed(clientError(c));
  }

  void release() {
    while (!resolving.empty()) endResolve(resolving.begin()->first);
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
    if (client) avahi_client_free(client);
    client = nullptr;
    // Services are forgotten without any onServiceRemoved.
    present.clear();
  }
};

BonjourBrowser::BonjourBrowser() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

BonjourBrowser::~BonjourBrowser() { impl_->release(); }

bool BonjourBrowser::start(const std::string& type, const std::string& domain, std::string* error) {
  impl_->release();
  int code = 0;
  impl_->client = avahi_client_new(mainPoll(), static_cast<AvahiClientFlags>(0), Impl::clientCallback,
                                   impl_.get(), &code);
  if (!impl_->client) {
    setError(error, avahi_strerror(code));
    return false;
  }
  // The browser covers every interface and protocol; each combination that sees a service reports
  // it as a separate sighting.
  impl_->browser = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                             domainOrNull(domain), static_cast<AvahiLookupFlags>(0),
                                             Impl::browseCallback, impl_.get());
  if (!impl_->browser) {
    setError(error, clientError(impl_->client));
    impl_->release();
    return false;
  }
  return true;
}

void BonjourBrowser::stop() { impl_->release(); }

bool BonjourBrowser::isBrowsing() const { return impl_->browser != nullptr; }

std::vector<BonjourService> BonjourBrowser::services() const {
  std::vector<BonjourService> list;
  // std::map keeps the services ordered by name, then type, then domain, so the list comes out
  // sorted.
  for (const auto& [service, count] : impl_->present) list.push_back(service);
  return list;
}

int BonjourBrowser::sightings(const BonjourService& service) const {
  auto it = impl_->present.find(service);
  return it == impl_->present.end() ? 0 : static_cast<int>(it->second.size());
}

bool BonjourBrowser::resolve(const BonjourService& service, BonjourAddressFamily family) {
  // A resolution needs a client and a service that is present now; one already under way is left
  // as it is and counts as success.
  if (!impl_->client || !impl_->present.count(service)) return false;
  if (impl_->resolving.count(service)) return true;
  auto r = std::make_unique<Impl::Resolving>();
  r->impl = impl_.get();
  r->service = service;
  r->family = family;
  // When no sighting starts an attempt, nothing is kept and false is returned.
  if (!impl_->startResolving(*r)) return false;
  impl_->resolving.emplace(service, std::move(r));
  return true;
}

// A cancelled resolution calls no callback.
void BonjourBrowser::cancelResolve(const BonjourService& service) { impl_->endResolve(service); }

bool BonjourBrowser::isResolving(const BonjourService& service) const {
  return impl_->resolving.count(service) != 0;
}

}  // namespace platform
