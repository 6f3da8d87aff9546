// Bonjour against real Avahi daemons in two network namespaces: what we publish on side a is seen
// by avahi-browse and by our browser on side b, and its withdrawal reaches b too.
#include "platform/net/bonjour.h"

#include "peers/avahi_netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using testsupport::AvahiNetns;
using testsupport::spinUntil;

namespace {

// Holds one AvahiNetns for the whole suite: it is built in SetUpTestSuite and deleted in
// TearDownTestSuite, and every test shares it. Each test calls useSide before it touches the
// platform layer, so no test depends on the side a previous test left selected.
class BonjourPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns_ = new AvahiNetns; }
  static void TearDownTestSuite() {
    delete netns_;
    netns_ = nullptr;
    // Clears DBUS_SYSTEM_BUS_ADDRESS from the process environment once the namespaces are deleted,
    // so code that runs later in the process does not read it.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Runs before every test, so each test reports the setup problem on its own. A missing namespace
  // facility skips the test; any other setup failure fails it with the reason.
  void SetUp() override {
    if (!netns_->ok()) {
      if (netns_->skipped()) GTEST_SKIP() << "no network namespaces here: " << netns_->reason();
      FAIL() << netns_->reason();
    }
  }
  static AvahiNetns* netns_;
};
AvahiNetns* BonjourPeer::netns_ = nullptr;

// The daemon on side a supplies the name, and the expected value carries the ".local" suffix.
TEST_F(BonjourPeer, HostNameComesFromTheDaemonWithItsLocalSuffix) {
  netns_->useSide("a");
  std::string error;
  const auto name = platform::bonjourHostName(&error);
  ASSERT_TRUE(name.has_value()) << error;
  EXPECT_EQ(*name, "lumaphore-peer-a.local");
}

// Publishes on side a and waits for onEstablished. The service is then looked for twice on side b:
// first with the avahi-browse tool, then with our own BonjourBrowser, which must also resolve it
// and report its removal.
TEST_F(BonjourPeer, PublishedServiceIsBrowsedResolvedAndWithdrawnOnTheOtherSide) {
  netns_->useSide("a");
  platform::BonjourPublisher publisher;
  std::string established;
  publisher.onEstablished = [&](const std::string& name) { established = name; };
  std::string error;
  ASSERT_TRUE(publisher.publish("Studio Recorder 1", "_lumaphore._tcp.", "", 4321, &error)) << error;
  // The test goes on only if onEstablished fires within the wait. The name it reports is checked
  // next, because the daemon may rename a service.
  ASSERT_TRUE(spinUntil([&] { return !established.empty(); }, 15000)) << "never established";
  EXPECT_EQ(established, "Studio Recorder 1");

  // avahi-browse on side b sees name, host, address and port.
  bool seen = false;
  std::string lastOutput;
  // Runs avahi-browse up to 10 times, giving each run 20000 as its exec limit, and stops at the
  // first run that shows the service. lastOutput keeps only the final run's stdout and stderr, for
  // the failure message.
  for (int attempt = 0; attempt < 10 && !seen; ++attempt) {
    // The -r, -p and -t flags make avahi-browse resolve each service, print ';'-separated lines
    // and exit once it has listed what it knows.
    const auto r = netns_->exec("b", {"avahi-browse", "-rpt", "_lumaphore._tcp"}, 20000);
    lastOutput = r.out + r.err;
    // Splits the output on '\n'. A last line with no newline is still taken whole, because substr
    // is given npos.
    for (std::size_t pos = 0; pos < r.out.size();) {
      const auto end = r.out.find('\n', pos);
      const std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      // Only resolved lines start with "=;". The name field escapes each space as \032. The line
      // must also be IPv4 and carry host, address and port, so a line for IPv6 alone does not
      // count.
      if (line.rfind("=;", 0) == 0 && line.find(";IPv4;Studio\\032Recorder\\0321;_lumaphore._tcp;local;") != std::string::npos &&
          line.find(";lumaphore-peer-a.local;10.213.77.1;4321;") != std::string::npos)
        seen = true;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  EXPECT_TRUE(seen) << lastOutput;

  // Our browser on side b.
  netns_->useSide("b");
  platform::BonjourBrowser browser;
  std::vector<platform::BonjourService> found, removed;
  std::vector<platform::BonjourResolution> resolved;
  browser.onServiceFound = [&](const platform::BonjourService& s) { found.push_back(s); };
  browser.onServiceRemoved = [&](const platform::BonjourService& s) { removed.push_back(s); };
  browser.onResolved = [&](const platform::BonjourResolution& r) { resolved.push_back(r); };
  ASSERT_TRUE(browser.start("_lumaphore._tcp.", "", &error)) << error;
  ASSERT_TRUE(spinUntil([&] { return !found.empty(); }, 15000));
  // Let the second protocol's sighting arrive: it must not be reported again.
  spinUntil([&] { return browser.sightings(found.front()) >= 2; }, 3000);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Studio Recorder 1");
  EXPECT_EQ(found[0].domain, "local");
  // sightings counts every protocol on which the service was seen, while onServiceFound fired only
  // once for all of them.
  EXPECT_GE(browser.sightings(found[0]), 1);

  // Asks for an IPv4 address only, so the result must not be IPv6.
  ASSERT_TRUE(browser.resolve(found[0], platform::BonjourAddressFamily::IPv4));
  // The browser reports a service as resolving from the resolve call until onResolved has fired;
  // it is checked again after the result arrives.
  EXPECT_TRUE(browser.isResolving(found[0]));
  ASSERT_TRUE(spinUntil([&] { return !resolved.empty(); }, 20000));
  EXPECT_EQ(resolved[0].service, found[0]);
  EXPECT_EQ(resolved[0].hostName, "lumaphore-peer-a.local");
  EXPECT_EQ(resolved[0].address, "10.213.77.1");
  EXPECT_FALSE(resolved[0].ipv6);
  EXPECT_EQ(resolved[0].port, 4321);
  EXPECT_FALSE(browser.isResolving(found[0]));

  // Withdrawn on a: removed once on b, after every sighting is gone.
  publisher.stop();
  ASSERT_TRUE(spinUntil([&] { return !removed.empty(); }, 15000));
  // Uses a condition that is never true, so this waits the full 300 ms. Any late second removal
  // would arrive in that time and be caught by the size check.
  spinUntil([] { return false; }, 300);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], found[0]);
  EXPECT_TRUE(browser.services().empty());
  // Once the service is gone from services(), resolve refuses it and returns false.
  EXPECT_FALSE(browser.resolve(found[0]));
}

// Two publishers on the same daemon ask for the same name. The second is given a different name
// that still starts with "Twin", and its name() must match what onEstablished reported.
TEST_F(BonjourPeer, ASecondServiceOfTheSameNameIsRenamed) {
  netns_->useSide("a");
  platform::BonjourPublisher first, second;
  std::string firstName, secondName, error;
  first.onEstablished = [&](const std::string& n) { firstName = n; };
  second.onEstablished = [&](const std::string& n) { secondName = n; };
  ASSERT_TRUE(first.publish("Twin", "_lumaphore._tcp.", "", 5001, &error)) << error;
  ASSERT_TRUE(spinUntil([&] { return !firstName.empty(); }, 15000));
  ASSERT_TRUE(second.publish("Twin", "_lumaphore._tcp.", "", 5002, &error)) << error;
  ASSERT_TRUE(spinUntil([&] { return !secondName.empty(); }, 15000));
  EXPECT_EQ(firstName, "Twin");
  EXPECT_NE(secondName, "Twin");
  EXPECT_EQ(second.name(), secondName);
  EXPECT_EQ(secondName.rfind("Twin", 0), 0u);
}

// With an empty name, the service takes the daemon's host name without the ".local" suffix.
TEST_F(BonjourPeer, AnEmptyNamePublishesUnderTheHostName) {
  netns_->useSide("a");
  platform::BonjourPublisher publisher;
  std::string name, error;
  publisher.onEstablished = [&](const std::string& n) { name = n; };
  ASSERT_TRUE(publisher.publish("", "_lumaphore._tcp.", "", 5003, &error)) << error;
  ASSERT_TRUE(spinUntil([&] { return !name.empty(); }, 15000));
  EXPECT_EQ(name, "lumaphore-peer-a");
}

}  // namespace
