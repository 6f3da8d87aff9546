// The console's directory fed by Bonjour: two Avahi daemons in network namespaces, avahi-publish on
// side a announcing two recorders, our browser on side b. (This program talks to side b only:
// libdbus keeps the first bus address of a process.)
#include "console/application_delegate.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/bonjour.h"

#include "../recorders/recorder_instance.h"
#include "peers/avahi_netns.h"

#include <QElapsedTimer>
#include <iostream>

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;
using testsupport::AvahiNetns;
using testsupport::spinUntil;

namespace {

class Publication {
 public:
  Publication(const AvahiNetns& netns, const std::string& name, const std::string& port) {
    const auto command = netns.execCommand("a", {"avahi-publish", "-s", name, "_lumaphore._tcp", port});
    QStringList args;
    for (std::size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
    proc_.start(QString::fromStdString(command[0]), args);
  }
  ~Publication() { withdraw(); }
  bool started() { return proc_.waitForStarted(10000); }
  void withdraw() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    proc_.waitForFinished(5000);
  }

 private:
  QProcess proc_;
};

// The console's directory on side b, with defaults of its own.
class RecorderDiscovery : public testsupport::AvahiSideBTest {
 protected:
  void SetUp() override {
    AvahiSideBTest::SetUp();
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl");
    platform::UserDefaults::setStandard(defaults);
    ApplicationDelegate::registerDefaults();
  }
  void TearDown() override { platform::UserDefaults::setStandard(nullptr); }
  std::shared_ptr<platform::UserDefaults> defaults;
};

TEST_F(RecorderDiscovery, PublishedRecordersAreListedAndLeaveOrGoAbsentWhenWithdrawn) {
  const AvahiNetns& netns = this->netns();
  // A stored login for one of the two recorders; the other gets the default login.
  defaults->setObject("bonjourServer",
                      PlistValue(PlistArray{PlistValue(PlistDictionary{
                          {"serverName", "Stage Left"}, {"serverUser", "operator"}, {"serverPassword", "s3cret"}})}));

  Publication left(netns, "Stage Left", "1027");
  Publication spare(netns, "Spare Deck", "1030");
  ASSERT_TRUE(left.started());
  ASSERT_TRUE(spare.started());

  {
    ApplicationDelegate app;
    int changes = 0;
    const auto token = platform::NotificationCenter::defaultCenter().addObserver(
        ApplicationDelegate::kServicesChanged, [&](const platform::Notification&) { ++changes; });
    ASSERT_TRUE(app.startBrowsing());
    EXPECT_TRUE(app.isBrowsing());
    ASSERT_TRUE(spinUntil([&] { return app.serverWithNetServiceName("Stage Left") && app.serverWithNetServiceName("Spare Deck"); },
                          30000));
    EXPECT_GE(changes, 2);
    EXPECT_EQ(app.serversArray().size(), 2u);

    struct Expected {
      const char* name;
      int port;
      int channel;
      const char* user;
    };
    for (const Expected& e : {Expected{"Stage Left", 1027, 2, "operator"}, Expected{"Spare Deck", 1030, 0, "admin"}}) {
      SCOPED_TRACE(e.name);
      const auto entry = app.serverWithNetServiceName(e.name);
      EXPECT_EQ(entry->serverName(), e.name);
      EXPECT_EQ(entry->serverAddress(), "10.213.77.1");
      EXPECT_EQ(entry->connectionHost(), "10.213.77.1");
      EXPECT_EQ(entry->connectionPort(), e.port);
      EXPECT_EQ(entry->channelNumber(), e.channel);
      EXPECT_EQ(entry->netService()->hostName, "lumaphore-peer-a.local");
      EXPECT_EQ(entry->user(), e.user);
      EXPECT_TRUE(entry->isPresent());
      EXPECT_FALSE(entry->isServerAddedByUser());
    }

    // A cell uses "Stage Left": withdrawn, it stays listed but not present. "Spare Deck", unused,
    // leaves the directory.
    const auto used = app.serverWithNetServiceName("Stage Left");
    MovieControllerCell cell(0, 0);
    used->registerClient(&cell);
    left.withdraw();
    spare.withdraw();
    ASSERT_TRUE(spinUntil([&] { return !used->isPresent() && !app.serverWithNetServiceName("Spare Deck"); }, 30000));
    ASSERT_EQ(app.serversArray().size(), 1u);
    EXPECT_EQ(app.serversArray()[0], used);
    used->unRegisterClient(&cell);

    // Published again: the same entry is present again.
    Publication again(netns, "Stage Left", "1027");
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(spinUntil([&] { return used->isPresent(); }, 30000));
    EXPECT_EQ(app.serversArray().size(), 1u);
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
}


// Real recorders publish on side a, where IPv6 is on as on every Linux machine: each service is
// seen over IPv6 and IPv4, and the IPv6 sighting usually comes first. The console must list each
// recorder within 2 s of its publication reaching side b (a witness browser in this program notes
// that moment), also when a recorder is restarted.
TEST_F(RecorderDiscovery, RealRecordersWithIPv6OnAreListedWithinTwoSecondsOfPublicationAlsoAfterARestart) {
  const AvahiNetns& netns = this->netns();
  {
    ApplicationDelegate app;
    ASSERT_TRUE(app.startBrowsing());

    QElapsedTimer clock;
    clock.start();
    platform::BonjourBrowser witness;
    std::map<std::string, qint64> seenAt;  // first sighting of each name on side b, ms
    std::map<std::string, platform::BonjourService> services;
    witness.onServiceFound = [&](const platform::BonjourService& s) {
      seenAt[s.name] = clock.elapsed();
      services[s.name] = s;
    };
    witness.onServiceRemoved = [&](const platform::BonjourService& s) { seenAt.erase(s.name); };
    std::string error;
    ASSERT_TRUE(witness.start(ApplicationDelegate::kServiceType, "", &error)) << error;

    // The default names: side a's host name (no ".local") and the instance's suffix.
    struct Recorder {
      const char* instance;
      const char* name;
      int port;
      int channel;
    };
    const Recorder recorders[] = {{"Lumaphore1", "lumaphore-peer-a-1", 1026, 1}, {"Lumaphore2", "lumaphore-peer-a-2", 1027, 2}};
    auto launch = [&](const Recorder& r) {
      auto instance = std::make_unique<RecorderInstance>(r.instance, PlistDictionary{},
                                                         std::vector<std::pair<std::string, std::string>>{},
                                                         std::string(), netns.execCommand("a", {}));
      EXPECT_TRUE(instance->waitUntilListening()) << instance->output();
      return instance;
    };
    // Waits for the recorder to be listed and checks how long after its first sighting that was.
    auto expectListedSoonAfterSighting = [&](const Recorder& r) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(spinUntil([&] { return seenAt.count(r.name) != 0; }, 30000)) << "never published";
      std::shared_ptr<ServerInfo> entry;
      ASSERT_TRUE(spinUntil(
          [&] {
            entry = app.serverWithNetServiceName(r.name);
            return entry && entry->isPresent();
          },
          30000))
          << "never listed";
      const qint64 delay = clock.elapsed() - seenAt[r.name];
      std::cout << r.name << " listed " << delay << " ms after its publication was seen\n";
      EXPECT_LE(delay, 2000) << "listed " << delay << " ms after its publication was seen";
      EXPECT_EQ(entry->serverAddress(), "10.213.77.1");
      EXPECT_EQ(entry->connectionPort(), r.port);
      EXPECT_EQ(entry->channelNumber(), r.channel);
      // IPv6 really is on: side b sees the service over both protocols.
      EXPECT_TRUE(spinUntil([&] { return witness.sightings(services[r.name]) >= 2; }, 5000))
          << witness.sightings(services[r.name]) << " sighting(s)";
    };

    std::vector<std::unique_ptr<RecorderInstance>> running;
    for (const Recorder& r : recorders) running.push_back(launch(r));
    for (const Recorder& r : recorders) expectListedSoonAfterSighting(r);

    // The first recorder quits and starts again: it leaves the directory and comes back as fast.
    running[0].reset();
    ASSERT_TRUE(spinUntil([&] { return !app.serverWithNetServiceName(recorders[0].name); }, 30000));
    running[0] = launch(recorders[0]);
    expectListedSoonAfterSighting(recorders[0]);
  }
}

}  // namespace
