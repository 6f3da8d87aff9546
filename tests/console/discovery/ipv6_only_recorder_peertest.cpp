// A recorder on an IPv6-only network: two Avahi daemons in network namespaces whose veths have no
// IPv4 address, only their IPv6 link-local ones. A real background recorder publishes on side a;
// the console browses and connects on side b. Its service resolves to IPv6 alone: the console lists it at its
// link-local address with side b's interface as the zone, says in its log why, and a cell that
// prefers it connects, logs in and polls over IPv6.
#include "common/captured_log.h"
#include "console/application_delegate.h"
#include "../console_defaults.h"

#include "../recorders/recorder_instance.h"
#include "peers/avahi_netns.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using platform::PlistDictionary;
using platform::PlistValue;
using testsupport::AvahiNetns;
using testsupport::spinUntil;

namespace {

// The IPv6 link-local address and the interface of a side's veth, from `ip`.
struct LinkLocal {
  std::string address;
  std::string interface;
};

LinkLocal linkLocalOf(const AvahiNetns& netns, const std::string& side) {
  const auto r = netns.exec(side, {"ip", "-o", "-6", "addr", "show", "scope", "link"});
  // "2: lmXXXXvb    inet6 fe80::…/64 scope link …"
  static const QRegularExpression line(R"(^\d+:\s+(\S+)\s+inet6\s+(fe80:[0-9a-f:]+)/)",
                                       QRegularExpression::MultilineOption);
  const auto m = line.match(QString::fromStdString(r.out));
  if (!m.hasMatch()) return {};
  return {m.captured(2).toStdString(), m.captured(1).toStdString()};
}

}  // namespace

TEST(IPv6OnlyRecorder, IsListedAtItsLinkLocalAddressAndACellPollsItOverIPv6) {
  AvahiNetns netns(AvahiNetns::Network::IPv6Only);
  if (!netns.ok()) {
    if (netns.skipped()) GTEST_SKIP() << "no network namespaces here: " << netns.reason();
    FAIL() << netns.reason();
  }
  netns.useSide("b");
  // The console runs on side b's machine: its network as well as its daemon.
  std::string why;
  ASSERT_TRUE(netns.enterNetwork("b", &why)) << why;
  // IPv6 only indeed: side a has no IPv4 address.
  EXPECT_EQ(netns.exec("a", {"ip", "-o", "-4", "addr", "show", "scope", "global"}).out, "");
  const LinkLocal a = linkLocalOf(netns, "a");
  const LinkLocal b = linkLocalOf(netns, "b");
  ASSERT_FALSE(a.address.empty() || b.interface.empty());

  const std::string work = testsupport::makeTempDir("ipv6only");
  consoletest::ConsoleTestCleanup cleanup{work};
  const auto console = consoletest::freshConsoleDefaults();
  auto log = std::make_shared<testsupport::CapturedLog>();
  platform::setLogSink(log);
  const std::string name = "lumaphore-peer-a-2";  // side a's host name and the instance's suffix
  console.defaults->setInteger("NumberOfRowsInMatrix", 1);
  console.defaults->setInteger("NumberOfColumnInMatrix", 1);
  console.defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", name}}));
  {
    ApplicationDelegate app;
    app.awakeFromNib();
    ASSERT_TRUE(app.startBrowsing());
    RecorderInstance recorder("Lumaphore2", PlistDictionary{}, {}, std::string(), netns.execCommand("a", {}));
    ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();

    std::shared_ptr<ServerInfo> entry;
    ASSERT_TRUE(spinUntil(
        [&] {
          entry = app.serverWithNetServiceName(name);
          return entry && entry->isPresent();
        },
        60000))
        << "never listed\n" << log->text();
    EXPECT_EQ(entry->serverAddress(), a.address + "%" + b.interface);
    EXPECT_EQ(entry->connectionHost(), a.address + "%" + b.interface);
    EXPECT_EQ(entry->connectionPort(), 1027);
    EXPECT_EQ(entry->channelNumber(), 2);
    EXPECT_EQ(log->countContaining("\"" + name + "\" has no IPv4 address: it is reached over IPv6"), 1) << log->text();

    MovieControllerCell* cell = app.cellAt(0, 0);
    ASSERT_TRUE(spinUntil([&] { return cell->client().isPolling() && cell->serverInfo() == entry; }, 60000))
        << "status " << cell->status() << "\n" << log->text();
    EXPECT_EQ(entry->serverVersion(), 203);
    const std::uint64_t readings = cell->timeCodeReadings();
    ASSERT_TRUE(spinUntil([&] { return cell->timeCodeReadings() >= readings + 3; }, 30000));
    EXPECT_FALSE(cell->notAnswering());
  }
  platform::setLogSink(nullptr);
}
