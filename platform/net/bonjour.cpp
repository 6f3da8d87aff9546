#include "platform/net/bonjour.h"

#include "platform/net/avahi_poll.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <algorithm>
#include <map>

namespace platform {
namespace {

const AvahiPoll* mainPoll() { return AvahiQtPoll::mainThreadPoll().poll(); }

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string clientError(AvahiClient* client) { return avahi_strerror(avahi_client_errno(client)); }

void ignoreClientState(AvahiClient*, AvahiClientState, void*) {}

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
  bool established = false;
  bool starting = false;  // inside publish(): failures are returned, not reported
  std::string startError;

  void fail(const std::string& text) {
    established = false;
    if (starting) {
      if (startError.empty()) startError = text;
      return;
    }
    if (owner->onFailed) owner->onFailed(text);
  }

  void rename() {
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative) {
      name = alternative;
      avahi_free(alternative);
    }
  }

  // Adds the service to the group and commits it, renaming on a local collision.
  void addService(AvahiClient* c) {
    if (!group) {
      group = avahi_entry_group_new(c, groupCallback, this);
      if (!group) {
        fail(clientError(c));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group)) return;
    if (name.empty()) {
      const char* host = avahi_client_get_host_name(c);
      name = host ? host : "Lumaphore";
    }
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
        if (self->owner->onEstablished) self->owner->onEstablished(self->name);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: take the next alternative.
        self->established = false;
        self->rename();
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
        self->addService(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is changing: publish again once the daemon runs.
        self->established = false;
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
  impl_->release();
  impl_->name = name;
  impl_->type = type;
  impl_->domain = domain;
  impl_->port = port;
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
  if (!impl_->startError.empty()) {
    setError(error, impl_->startError);
    impl_->release();
    return false;
  }
  return true;
}

void BonjourPublisher::stop() { impl_->release(); }

bool BonjourPublisher::isPublishing() const { return impl_->client != nullptr; }
bool BonjourPublisher::isEstablished() const { return impl_->established; }
std::string BonjourPublisher::name() const { return impl_->name; }
std::uint16_t BonjourPublisher::port() const { return impl_->port; }

// ---------------------------------------------------------------------------------------------
// Browser

struct BonjourBrowser::Impl {
  struct Sighting {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    bool operator==(const Sighting&) const = default;
  };
  struct Resolving;
  // One resolver, through one sighting of the service.
  struct Attempt {
    Resolving* owner = nullptr;
    Sighting via{};
    AvahiServiceResolver* resolver = nullptr;
  };
  struct Resolving {
    Impl* impl = nullptr;
    BonjourService service;
    BonjourAddressFamily family = BonjourAddressFamily::IPv4;
    std::vector<std::unique_ptr<Attempt>> attempts;
  };

  BonjourBrowser* owner = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::map<BonjourService, std::vector<Sighting>> present;
  std::map<BonjourService, std::unique_ptr<Resolving>> resolving;

  static AvahiProtocol protocolFor(BonjourAddressFamily family) {
    switch (family) {
      case BonjourAddressFamily::IPv4: return AVAHI_PROTO_INET;
      case BonjourAddressFamily::IPv6: return AVAHI_PROTO_INET6;
      case BonjourAddressFamily::Any: break;
    }
    return AVAHI_PROTO_UNSPEC;
  }

  bool startAttempt(Attempt& a) {
    const Resolving& r = *a.owner;
    a.resolver = avahi_service_resolver_new(client, a.via.interface, a.via.protocol, r.service.name.c_str(),
                                            r.service.type.c_str(), domainOrNull(r.service.domain),
                                            protocolFor(r.family), static_cast<AvahiLookupFlags>(0),
                                            resolveCallback, &a);
    return a.resolver != nullptr;
  }

  // Resolves through a sighting not yet asked. A host's address records go out per protocol and
  // per interface, and which sighting answers for the wanted family is not known beforehand (an
  // IPv4 address is usually not published over IPv6): every sighting is asked at once, the first
  // answer wins, and one that times out never holds up the others.
  bool addAttempt(Resolving& r, const Sighting& via) {
    for (const auto& a : r.attempts)
      if (a->via == via) return true;
    auto a = std::make_unique<Attempt>();
    a->owner = &r;
    a->via = via;
    if (!startAttempt(*a)) return false;
    r.attempts.push_back(std::move(a));
    return true;
  }

  bool startResolving(Resolving& r) {
    auto it = present.find(r.service);
    if (it == present.end()) return false;
    bool any = false;
    for (const Sighting& via : it->second) any = addAttempt(r, via) || any;
    return any;
  }

  static void freeAttempt(Attempt& a) {
    if (a.resolver) avahi_service_resolver_free(a.resolver);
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
    for (auto& a : it->second->attempts) freeAttempt(*a);
    resolving.erase(it);
  }

  static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                              AvahiResolverEvent event, const char*, const char*, const char*,
                              const char* hostName, const AvahiAddress* address, uint16_t port,
                              AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* a = static_cast<Attempt*>(userdata);
    Resolving* r = a->owner;
    Impl* self = r->impl;
    const BonjourService service = r->service;
    if (event == AVAHI_RESOLVER_FOUND) {
      BonjourResolution result;
      result.service = service;
      result.hostName = hostName ? hostName : "";
      if (address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        result.address = text;
        result.ipv6 = address->proto == AVAHI_PROTO_INET6;
      }
      result.interfaceIndex = interface;
      result.port = port;
      self->endResolve(service);  // frees every resolver of the service, this one and a among them
      if (self->owner->onResolved) self->owner->onResolved(result);
      return;
    }
    const int code = avahi_client_errno(avahi_service_resolver_get_client(resolver));
    auto seen = self->present.find(service);
    const bool stillSeen = seen != self->present.end() &&
                           std::find(seen->second.begin(), seen->second.end(), a->via) != seen->second.end();
    if (code == AVAHI_ERR_TIMEOUT && stillSeen) {
      // No answer in Avahi's time through this sighting: ask it again for as long as it is there.
      freeAttempt(*a);
      if (self->startAttempt(*a)) return;
    }
    const std::string text = avahi_strerror(code);
    self->dropAttempt(*r, a);
    if (!r->attempts.empty()) return;  // other sightings are still being asked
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
        auto& seen = self->present[service];
        const Sighting sighting{interface, protocol};
        const bool first = seen.empty();
        if (std::find(seen.begin(), seen.end(), sighting) != seen.end()) break;
        seen.push_back(sighting);
        if (auto r = self->resolving.find(service); r != self->resolving.end()) self->addAttempt(*r->second, sighting);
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
          // The resolver of a sighting that left gets no answer any more; the others go on.
          if (auto r = self->resolving.find(service); r != self->resolving.end()) {
            for (const auto& a : r->second->attempts)
              if (a->via == gone) {
                self->dropAttempt(*r->second, a.get());
                break;
              }
          }
          break;
        }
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
    if (state == AVAHI_CLIENT_FAILURE && self->client && self->owner->onFailed)
      self->owner->onFailed(clientError(c));
  }

  void release() {
    while (!resolving.empty()) endResolve(resolving.begin()->first);
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
    if (client) avahi_client_free(client);
    client = nullptr;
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
  for (const auto& [service, count] : impl_->present) list.push_back(service);
  return list;
}

int BonjourBrowser::sightings(const BonjourService& service) const {
  auto it = impl_->present.find(service);
  return it == impl_->present.end() ? 0 : static_cast<int>(it->second.size());
}

bool BonjourBrowser::resolve(const BonjourService& service, BonjourAddressFamily family) {
  if (!impl_->client || !impl_->present.count(service)) return false;
  if (impl_->resolving.count(service)) return true;
  auto r = std::make_unique<Impl::Resolving>();
  r->impl = impl_.get();
  r->service = service;
  r->family = family;
  if (!impl_->startResolving(*r)) return false;
  impl_->resolving.emplace(service, std::move(r));
  return true;
}

void BonjourBrowser::cancelResolve(const BonjourService& service) { impl_->endResolve(service); }

bool BonjourBrowser::isResolving(const BonjourService& service) const {
  return impl_->resolving.count(service) != 0;
}

}  // namespace platform
