/*
 * Wires a Bonjour browser's callbacks to the directory: a service found is resolved unless a
 * resolve for it is already running, a resolved one is handed to the directory as a NetService, a
 * removed one is taken out by name, type and domain, and failures go to the system log. Browsing
 * begins only when start() is called. The callbacks capture this, so they live no longer than the
 * browser_ this object owns.
 */
#include "console/recorder_browser.h"

#include "console/application_delegate.h"
#include "platform/foundation/log_sink.h"
#include "platform/net/bonjour.h"

#include <fmt/format.h>

RecorderBrowser::RecorderBrowser(ApplicationDelegate* directory)
    : directory_(directory), browser_(std::make_unique<platform::BonjourBrowser>()) {
  browser_->onServiceFound = [this](const platform::BonjourService& service) {
    // A service is resolved once at a time; the browser keeps retrying while it is browsed.
    // An IPv4 address when the recorder has one; a recorder on an IPv6-only network is reached
    // over IPv6.
    if (!browser_->isResolving(service)) browser_->resolve(service, platform::BonjourAddressFamily::PreferIPv4);
  };
  browser_->onResolved = [this](const platform::BonjourResolution& r) {
    // The log line only notes the fallback; the IPv6 address is still handed to the directory
    // below.
    if (r.ipv6)
      platform::writeToLog(fmt::format("\"{}\" has no IPv4 address: it is reached over IPv6",
                                       platform::escapeControlCharacters(r.service.name)));
    directory_->netServiceDidResolveAddress(
        NetService{r.service.name, r.service.type, r.service.domain, r.hostName, r.address, r.port});
  };
  browser_->onResolveFailed = [](const platform::BonjourService& service, const std::string& error) {
    platform::writeToSystemLog(fmt::format("Cannot resolve \"{}\": {}", platform::escapeControlCharacters(service.name),
                                           platform::escapeControlCharacters(error)));
  };
  browser_->onServiceRemoved = [this](const platform::BonjourService& service) {
    directory_->netServiceRemoved(service.name, service.type, service.domain);
  };
  browser_->onFailed = [](const std::string& error) {
    platform::writeToSystemLog(fmt::format("Bonjour browsing stopped: {}", platform::escapeControlCharacters(error)), true);
  };
}

RecorderBrowser::~RecorderBrowser() = default;

bool RecorderBrowser::start() {
  std::string error;
  // The empty domain asks for the default domains; on failure the browser fills error with the
  // reason logged below.
  if (browser_->start(ApplicationDelegate::kServiceType, "", &error)) return true;
  platform::writeToSystemLog(fmt::format("Bonjour browsing not available: {}", platform::escapeControlCharacters(error)), true);
  return false;
}

bool RecorderBrowser::isBrowsing() const { return browser_->isBrowsing(); }
