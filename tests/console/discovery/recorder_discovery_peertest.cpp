// The console's directory fed by Bonjour: two Avahi daemons in network namespaces, avahi-publish on
// side a announcing two recorders, our browser on side b. (This program talks to side b only:
// libdbus keeps the first bus address of a process.)
#include "console/application_delegate.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/bonjour.h"

#include "../recorders/recorder_instance.h"
#include "peers/avahi_netns.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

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

// The signals of Avahi's service resolvers on side b's system bus (dbus-monitor), in the order the
// bus routed them: each "Found" carries the service's name and address, each "Failure" its reason
// (Avahi's time-out when a sighting gave no answer in time).
class ResolverSignals {
 public:
  struct Signal {
    std::string member;
    std::string text;  // the whole message as dbus-monitor printed it
  };
  explicit ResolverSignals(const AvahiNetns& netns) {
    proc_.start("dbus-monitor", {"--address", QString::fromStdString(netns.busAddress("b")),
                                 "type='signal',interface='org.freedesktop.Avahi.ServiceResolver'"});
  }
  ~ResolverSignals() {
    proc_.terminate();
    proc_.waitForFinished(5000);
  }
  // True once the monitor watches (the bus reports the monitor's own name lost as it becomes one).
  bool watching() {
    return proc_.waitForStarted(10000) &&
           spinUntil([&] { return read().find("member=NameLost") != std::string::npos; }, 30000);
  }
  std::vector<Signal> resolverSignals() {
    std::vector<Signal> list;
    std::istringstream lines(read());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("signal ", 0) == 0) {
        const auto at = line.find("member=");
        list.push_back({at == std::string::npos ? "" : line.substr(at + 7), line});
      } else if (!list.empty()) {
        list.back().text += "\n" + line;
      }
    }
    std::erase_if(list, [](const Signal& s) {
      return s.text.find("interface=org.freedesktop.Avahi.ServiceResolver;") == std::string::npos;
    });
    return list;
  }

 private:
  const std::string& read() {
    out_ += proc_.readAllStandardOutput().toStdString();
    return out_;
  }
  QProcess proc_;
  std::string out_;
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
// seen over IPv6 and IPv4, and the IPv6 sighting usually comes first; it cannot give the IPv4
// address, and a resolve through it waits for Avahi's time-out. The console must list each
// recorder at the first answer with its IPv4 address, before any resolve has timed out (the
// resolvers' signals on side b's bus, in the bus's order), also when a recorder is restarted.
TEST_F(RecorderDiscovery, RealRecordersWithIPv6OnAreListedBeforeAnyResolveTimesOutAlsoAfterARestart) {
  const AvahiNetns& netns = this->netns();
  ResolverSignals bus(netns);
  ASSERT_TRUE(bus.watching()) << "dbus-monitor does not watch side b's bus";
  {
    ApplicationDelegate app;
    ASSERT_TRUE(app.startBrowsing());

    platform::BonjourBrowser witness;
    std::set<std::string> seen;  // names published on side b now
    std::map<std::string, platform::BonjourService> services;
    witness.onServiceFound = [&](const platform::BonjourService& s) {
      seen.insert(s.name);
      services[s.name] = s;
    };
    witness.onServiceRemoved = [&](const platform::BonjourService& s) { seen.erase(s.name); };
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
    // Waits for the recorder to be listed and checks that no resolve timed out before the answer
    // that listed it: the first one naming it among the resolvers' signals from the one numbered
    // from on (next: the number of the signal after that answer).
    auto expectListedAtTheFirstAnswer = [&](const Recorder& r, std::size_t from, std::size_t* next) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(spinUntil([&] { return seen.count(r.name) != 0; }, 30000)) << "never published";
      std::shared_ptr<ServerInfo> entry;
      ASSERT_TRUE(spinUntil(
          [&] {
            entry = app.serverWithNetServiceName(r.name);
            return entry && entry->isPresent();
          },
          30000))
          << "never listed";
      EXPECT_EQ(entry->serverAddress(), "10.213.77.1");
      EXPECT_EQ(entry->connectionPort(), r.port);
      EXPECT_EQ(entry->channelNumber(), r.channel);
      // The answer it was listed from, on the bus: nothing timed out before it.
      const std::string name = std::string("string \"") + r.name + "\"";
      auto answer = [&](const ResolverSignals::Signal& s) {
        return s.member == "Found" && s.text.find(name) != std::string::npos &&
               s.text.find("string \"10.213.77.1\"") != std::string::npos;
      };
      std::vector<ResolverSignals::Signal> seenOnBus;
      ASSERT_TRUE(spinUntil(
          [&] {
            seenOnBus = bus.resolverSignals();
            return seenOnBus.size() > from && std::any_of(seenOnBus.begin() + long(from), seenOnBus.end(), answer);
          },
          30000))
          << "no resolver found it on side b's bus";
      const auto found = std::find_if(seenOnBus.begin() + long(from), seenOnBus.end(), answer);
      for (auto s = seenOnBus.begin() + long(from); s != found; ++s) EXPECT_NE(s->member, "Failure") << s->text;
      *next = static_cast<std::size_t>(found - seenOnBus.begin()) + 1;
      // IPv6 really is on: side b sees the service over both protocols.
      EXPECT_TRUE(spinUntil([&] { return witness.sightings(services[r.name]) >= 2; }, 5000))
          << witness.sightings(services[r.name]) << " sighting(s)";
    };

    std::vector<std::unique_ptr<RecorderInstance>> running;
    for (const Recorder& r : recorders) running.push_back(launch(r));
    std::size_t after[2] = {0, 0};
    for (int i = 0; i < 2; ++i) expectListedAtTheFirstAnswer(recorders[i], 0, &after[i]);

    // The first recorder quits and starts again: it leaves the directory and comes back at the
    // first answer again.
    running[0].reset();
    ASSERT_TRUE(spinUntil([&] { return !app.serverWithNetServiceName(recorders[0].name); }, 30000));
    const std::size_t restartedAt = std::max(after[0], bus.resolverSignals().size());
    running[0] = launch(recorders[0]);
    std::size_t unused = 0;
    expectListedAtTheFirstAnswer(recorders[0], restartedAt, &unused);
  }
}

}  // namespace
