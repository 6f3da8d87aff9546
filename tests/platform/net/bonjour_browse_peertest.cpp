// Our browser on side b of two Avahi daemons in network namespaces; avahi-publish on side a is the
// outside peer. (This program talks to side b only: libdbus keeps one address per process.)
#include "platform/net/bonjour.h"

#include "peers/avahi_netns.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

using testsupport::AvahiNetns;
using testsupport::spinUntil;

namespace {

TEST(BonjourBrowsePeer, ServicePublishedOnTheOtherSideIsFoundOnceResolvedAndRemoved) {
  AvahiNetns netns;
  if (!netns.ok()) {
    if (netns.skipped()) GTEST_SKIP() << "no network namespaces here: " << netns.reason();
    FAIL() << netns.reason();
  }
  netns.useSide("b");

  const auto command = netns.execCommand("a", {"avahi-publish", "-s", "Studio Recorder 1", "_lumaphore._tcp", "4321"});
  QStringList args;
  for (std::size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  QProcess publisher;
  publisher.start(QString::fromStdString(command[0]), args);
  ASSERT_TRUE(publisher.waitForStarted(10000));

  platform::BonjourBrowser browser;
  std::vector<platform::BonjourService> found, removed;
  std::vector<platform::BonjourResolution> resolved;
  browser.onServiceFound = [&](const platform::BonjourService& s) { found.push_back(s); };
  browser.onServiceRemoved = [&](const platform::BonjourService& s) { removed.push_back(s); };
  browser.onResolved = [&](const platform::BonjourResolution& r) { resolved.push_back(r); };
  std::string error;
  ASSERT_TRUE(browser.start("_lumaphore._tcp.", "", &error)) << error;
  ASSERT_TRUE(spinUntil([&] { return !found.empty(); }, 20000));
  // Seen over IPv4 and IPv6 on the veth: reported once.
  spinUntil([&] { return browser.sightings(found.front()) >= 2; }, 3000);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Studio Recorder 1");
  EXPECT_EQ(found[0].domain, "local");
  EXPECT_EQ(browser.services(), found);

  ASSERT_TRUE(browser.resolve(found[0], platform::BonjourAddressFamily::IPv4));
  EXPECT_TRUE(browser.isResolving(found[0]));
  ASSERT_TRUE(spinUntil([&] { return !resolved.empty(); }, 20000));
  EXPECT_EQ(resolved[0].service, found[0]);
  EXPECT_EQ(resolved[0].hostName, "lumaphore-peer-a.local");
  EXPECT_EQ(resolved[0].address, "10.213.77.1");
  EXPECT_FALSE(resolved[0].ipv6);
  EXPECT_EQ(resolved[0].port, 4321);
  EXPECT_FALSE(browser.isResolving(found[0]));

  // The peer withdraws: one removal once every sighting is gone.
  publisher.terminate();
  publisher.waitForFinished(5000);
  ASSERT_TRUE(spinUntil([&] { return !removed.empty(); }, 20000));
  spinUntil([] { return false; }, 300);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], found[0]);
  EXPECT_TRUE(browser.services().empty());
  EXPECT_FALSE(browser.resolve(found[0]));
}

}  // namespace
