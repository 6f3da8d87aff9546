// Our publisher on side a of two Avahi daemons in network namespaces; avahi-browse on side b is
// the outside witness. (This program talks to side a only: libdbus keeps one address per process.)
#include "platform/net/bonjour.h"

#include "peers/avahi_netns.h"

#include <gtest/gtest.h>

#include <cstdlib>

using testsupport::AvahiNetns;
using testsupport::spinUntil;

namespace {

// Adds one helper to AvahiSideATest, which supplies netns_. The helper lets each test check, from
// side b, what our publisher has announced.
class BonjourPublishPeer : public testsupport::AvahiSideATest {
 protected:
  // The resolved lines ("=;…") of avahi-browse on side b that name the service.
  static std::vector<std::string> browseOnB(const std::string& escapedName) {
    // Runs a fresh avahi-browse on side b on every call, so each retry loop sees the current state
    // of the network.
    const auto r = netns_->exec("b", {"avahi-browse", "-rpt", "_lumaphore._tcp"}, 20000);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      const auto end = r.out.find('\n', pos);
      const std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      // The escaped name is matched with a ';' on each side and with the service type and domain
      // after it, so it must fill a whole field. For example, "Studio\032Recorder\0321" does not
      // match a field that only starts with it.
      if (line.rfind("=;", 0) == 0 && line.find(";" + escapedName + ";_lumaphore._tcp;local;") != std::string::npos)
        lines.push_back(line);
      // A final line with no trailing newline is still kept; the loop ends after it.
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return lines;
  }
};

TEST_F(BonjourPublishPeer, HostNameComesFromTheDaemonWithItsLocalSuffix) {
  std::string error;
  const auto name = platform::bonjourHostName(&error);
  ASSERT_TRUE(name.has_value()) << error;
  EXPECT_EQ(*name, "lumaphore-peer-a.local");
}

TEST_F(BonjourPublishPeer, PublishedServiceIsSeenOnTheOtherSideUntilWithdrawn) {
  platform::BonjourPublisher publisher;
  std::string established, error;
  publisher.onEstablished = [&](const std::string& name) { established = name; };
  ASSERT_TRUE(publisher.publish("Studio Recorder 1", "_lumaphore._tcp.", "", 4321, &error)) << error;
  ASSERT_TRUE(spinUntil([&] { return !established.empty(); }, 15000)) << "never established";
  EXPECT_EQ(established, "Studio Recorder 1");

  bool seen = false;
  // Up to 10 browses. Within them, any resolved line for the name counts if it is IPv4 and carries
  // the host, the address and port 4321.
  for (int attempt = 0; attempt < 10 && !seen; ++attempt)
    for (const auto& line : browseOnB("Studio\\032Recorder\\0321"))
      seen = seen || (line.find(";IPv4;") != std::string::npos &&
                      line.find(";lumaphore-peer-a.local;10.213.77.1;4321;") != std::string::npos);
  EXPECT_TRUE(seen);

  // After stop, the service must disappear from side b: up to 10 browses, and the first one with
  // no resolved line for the name ends the loop.
  publisher.stop();
  bool gone = false;
  for (int attempt = 0; attempt < 10 && !gone; ++attempt) gone = browseOnB("Studio\\032Recorder\\0321").empty();
  EXPECT_TRUE(gone);
}

// The second publisher on the same daemon gets a new name that begins with "Twin", and its name()
// must match what onEstablished reported.
TEST_F(BonjourPublishPeer, ASecondServiceOfTheSameNameIsRenamed) {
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

// An empty name publishes under the daemon's host name, without the ".local" suffix.
TEST_F(BonjourPublishPeer, AnEmptyNamePublishesUnderTheHostName) {
  platform::BonjourPublisher publisher;
  std::string name, error;
  publisher.onEstablished = [&](const std::string& n) { name = n; };
  ASSERT_TRUE(publisher.publish("", "_lumaphore._tcp.", "", 5003, &error)) << error;
  ASSERT_TRUE(spinUntil([&] { return !name.empty(); }, 15000));
  EXPECT_EQ(name, "lumaphore-peer-a");
}

}  // namespace
