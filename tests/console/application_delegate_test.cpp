// The console's directory of recorders, its grid and its gang, without windows or network.
#include "console/application_delegate.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"

#include <gtest/gtest.h>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is created fresh for every test, so settings written by one test never reach the
    // next.
    defaults_ = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl");
    platform::UserDefaults::setStandard(defaults_);
    // Registered after the store is installed, so the defaults land in this test's store. The grid
    // size and the default Bonjour login checked below come from these registered values.
    ApplicationDelegate::registerDefaults();
    alerts_ = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts_);
  }
  // Both globals are cleared so that no later test sees this test's store or its scripted alert
  // presenter.
  void TearDown() override {
    platform::setAlertPresenter(nullptr);
    platform::UserDefaults::setStandard(nullptr);
  }
  // Builds a resolved service of the console's own type in the "local." domain. The port is
  // narrowed to 16 bits, so tests pass small ports such as 1026 and 1027.
  static NetService service(const std::string& name, const std::string& host, const std::string& address, int port) {
    return NetService{name, ApplicationDelegate::kServiceType, "local.", host, address, static_cast<std::uint16_t>(port)};
  }

  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts_;
};

// With no stored grid size, awakeFromNib builds 3 rows by 2 columns and writes both sizes back as
// plist numbers (doubles). cellAt takes x, then y, so x must stay below 2 and y below 3: cellAt(1,
// 2) exists and cellAt(2, 0) is null.
TEST_F(Directory, DefaultGridIsThreeByTwoAndIsWrittenBack) {
  ApplicationDelegate app;
  app.awakeFromNib();
  EXPECT_EQ(app.rowCount(), 3);
  EXPECT_EQ(app.columnCount(), 2);
  EXPECT_EQ(defaults_->objectForKey("NumberOfRowsInMatrix"), PlistValue(3.0));
  EXPECT_EQ(defaults_->objectForKey("NumberOfColumnInMatrix"), PlistValue(2.0));
  EXPECT_EQ(app.cellAt(1, 2)->xIndex(), 1);
  EXPECT_EQ(app.cellAt(1, 2)->yIndex(), 2);
  EXPECT_EQ(app.cellAt(2, 0), nullptr);
}

TEST_F(Directory, GangStaysInGridOrderAndShrinkingRemovesMembers) {
  // Cell settings live under "Settings x y". Two cells are stored as gang members before
  // awakeFromNib reads them.
  defaults_->setObject("Settings 1 1", PlistValue(PlistDictionary{{"Gang Member", true}}));
  defaults_->setObject("Settings 0 2", PlistValue(PlistDictionary{{"Gang Member", true}}));
  ApplicationDelegate app;
  app.awakeFromNib();
  ASSERT_EQ(app.gangMembers().size(), 2u);
  // The gang list follows grid position, not joining order. (0,0) joins last but comes first,
  // ahead of (1,1) on row 1 and (0,2) on row 2.
  app.cellAt(0, 0)->setGangMember(true);
  ASSERT_EQ(app.gangMembers().size(), 3u);
  EXPECT_EQ(app.gangMembers()[0], app.cellAt(0, 0));
  EXPECT_EQ(app.gangMembers()[1], app.cellAt(1, 1));
  EXPECT_EQ(app.gangMembers()[2], app.cellAt(0, 2));
  app.resizeGrid(2, 1);  // drops the second column and the last row
  ASSERT_EQ(app.gangMembers().size(), 1u);
  EXPECT_EQ(app.gangMembers()[0], app.cellAt(0, 0));
  // Leaving the gang removes the cell from the list at once.
  app.cellAt(0, 0)->setGangMember(false);
  EXPECT_TRUE(app.gangMembers().empty());
}

TEST_F(Directory, ManualServersFromPreferences) {
  // Only the first entry becomes a server. The empty address, the missing address and the
  // non-dictionary entry are each skipped, so two servers result, counting the resolved one.
  defaults_->setObject("manualServer", PlistValue(PlistArray{
      PlistDictionary{{"serverIPAddress", "10.0.0.9"}, {"Name", "Typed"}, {"channel", 5}, {"serverUser", "u"}, {"serverPassword", "p"}},
      PlistDictionary{{"serverIPAddress", ""}, {"Name", "No address"}},
      PlistDictionary{{"Name", "Missing address"}},
      PlistValue("not a record"),
  }));
  ApplicationDelegate app;
  // Resolved before awakeFromNib, yet the manual server is still listed ahead of it.
  app.netServiceDidResolveAddress(service("Found", "found.local", "10.0.0.2", 1027));
  app.awakeFromNib();
  ASSERT_EQ(app.serversArray().size(), 2u);
  const auto& typed = app.serversArray()[0];  // manual entries first
  EXPECT_EQ(typed->serverName(), "Typed");
  EXPECT_TRUE(typed->isServerAddedByUser());
  // The stored channel 5 is not kept: the manual entry gets channel 0 on port 1026. The service
  // resolved on port 1027 is expected on channel 2.
  EXPECT_EQ(typed->channelNumber(), 0);
  EXPECT_EQ(typed->connectionPort(), 1026);
  EXPECT_EQ(typed->user(), "u");
  EXPECT_EQ(app.serversArray()[1]->channelNumber(), 2);
  EXPECT_EQ(app.indexOfServerForIPAddress("10.0.0.2"), 1);
  EXPECT_EQ(app.indexOfServerForName("Typed"), 0);
  // A second pass keeps one entry per address and channel.
  app.createServersFromPreferences();
  EXPECT_EQ(app.serversArray().size(), 2u);
}

TEST_F(Directory, BonjourLoginIsTheRegisteredDefaultOrTheStoredRecordOfThatHost) {
  defaults_->setObject("bonjourServer", PlistValue(PlistArray{
      PlistDictionary{{"serverName", "Studio"}, {"serverUser", "op"}, {"serverPassword", "pw"}},
      PlistDictionary{{"serverName", "Bound"}, {"serverUser", "x"}, {"serverPassword", "y"}, {"serverHost", "a.local"}},
  }));
  ApplicationDelegate app;
  // Counts kServicesChanged posts. The observer is registered with this test as its owner, so
  // removeObservers(this) detaches it before the local counter goes away.
  int posts = 0;
  platform::NotificationCenter::defaultCenter().addObserver(
      ApplicationDelegate::kServicesChanged, [&](const platform::Notification&) { ++posts; }, this);
  app.netServiceDidResolveAddress(service("Other", "o.local", "10.0.0.3", 1026));
  app.netServiceDidResolveAddress(service("Studio", "s.local", "10.0.0.4", 1026));
  app.netServiceDidResolveAddress(service("Bound", "b.local", "10.0.0.5", 1026));
  ASSERT_EQ(app.serversArray().size(), 3u);
  // Other has no stored record, so it gets the registered default login.
  auto other = app.serverWithNetServiceName("Other");
  EXPECT_EQ(other->user(), "admin");
  EXPECT_EQ(other->password(), "tulmavek");
  auto studio = app.serverWithNetServiceName("Studio");
  EXPECT_EQ(studio->user(), "op");
  EXPECT_EQ(studio->password(), "pw");
  // The record without a host is now bound to the host it was used with.
  auto records = defaults_->arrayForKey("bonjourServer");
  EXPECT_EQ(*(*records)[0]["serverHost"].string(), "s.local");
  // A record bound to another host is not sent to this one.
  auto bound = app.serverWithNetServiceName("Bound");
  // Bound's record names a.local, but this service resolved on b.local, so the default login is
  // used instead.
  EXPECT_EQ(bound->user(), "admin");
  // The registered default login can be changed like any setting.
  defaults_->setString("DefaultBonjourUser", "operator");
  app.netServiceDidResolveAddress(service("Third", "t.local", "10.0.0.6", 1026));
  EXPECT_EQ(app.serverWithNetServiceName("Third")->user(), "operator");
  // Each of the four resolutions posts once.
  EXPECT_EQ(posts, 4);
  platform::NotificationCenter::defaultCenter().removeObservers(this);
}

TEST_F(Directory, ResolutionRemovalAndAnotherHostWithTheSameName) {
  ApplicationDelegate app;
  // Only an IPv6 address ("0.0.0.0" as IPv4): nothing listed.
  app.netServiceDidResolveAddress(service("Rec", "r.local", "0.0.0.0", 1026));
  EXPECT_TRUE(app.serversArray().empty());
  // Two resolutions with one name and one host keep a single entry, pointed at the newer address.
  app.netServiceDidResolveAddress(service("Rec", "r.local", "10.0.0.7", 1026));
  app.netServiceDidResolveAddress(service("Rec", "r.local", "10.0.0.8", 1026));
  ASSERT_EQ(app.serversArray().size(), 1u);
  EXPECT_EQ(app.serversArray()[0]->serverAddress(), "10.0.0.8");
  // The same name from another host is listed apart, never re-pointed.
  app.netServiceDidResolveAddress(service("Rec", "other.local", "10.0.0.9", 1026));
  ASSERT_EQ(app.serversArray().size(), 2u);
  EXPECT_EQ(app.serversArray()[0]->serverAddress(), "10.0.0.8");
  // An endpoint in use is kept, marked absent; an unused one goes.
  MovieControllerCell user(0, 0);
  app.serversArray()[0]->registerClient(&user);
  // The removal names both "Rec" entries. The one with a client stays and is marked absent; the
  // other is dropped, leaving one.
  app.netServiceRemoved("Rec", ApplicationDelegate::kServiceType, "local.");
  ASSERT_EQ(app.serversArray().size(), 1u);
  EXPECT_FALSE(app.serversArray()[0]->isPresent());
  app.serversArray()[0]->unRegisterClient(&user);
}

TEST_F(Directory, GangNameIsCleanedAndRecordAllWithoutExportSchedulesNothing) {
  ApplicationDelegate app;
  app.awakeFromNib();
  EXPECT_EQ(app.gangRecordingName(), "Untitled Recording");
  // The slash and the dot are removed: "Show 1/2.final" becomes "Show 12final".
  app.setGangNameFieldText("Show 1/2.final");
  EXPECT_EQ(app.gangRecordingName(), "Show 12final");
  // Record All queues a deferred perform only when FCPXExportXML is on. Comparing the pending
  // count shows whether one was queued.
  const auto pending = platform::pendingPerformCount();
  app.recordAllButtonPushed();
  EXPECT_EQ(platform::pendingPerformCount(), pending);
  defaults_->setBool("FCPXExportXML", true);
  app.recordAllButtonPushed();
  EXPECT_EQ(platform::pendingPerformCount(), pending + 1);
  // Stop All asks first; "No" stops nothing.
  alerts_->queueAnswer(0);
  app.stopAllButtonPushed();
  ASSERT_EQ(alerts_->shownCount(), 1u);
  EXPECT_EQ(alerts_->shown()[0].message, "Are you sure you want to stop this recording?");
}

TEST_F(Directory, PreferredRecorderOfADuplicateNameIsFoundByItsChannel) {
  // Two recorders publish one name on channels 1 and 2 (nothing listens at 127.0.0.9: the cells only
  // choose their endpoints here).
  defaults_->setObject("Settings 0 0", PlistValue(PlistDictionary{
                                           {"Preferred Source", PlistDictionary{{"serverName", "Twin"}, {"channel", 2}}}}));
  // Same name as (0,0), but this cell prefers channel 1.
  defaults_->setObject("Settings 1 0", PlistValue(PlistDictionary{
                                           {"Preferred Source", PlistDictionary{{"serverName", "Twin"}, {"channel", 1}}}}));
  // Written before the channel was kept: the first recorder of that name.
  defaults_->setObject("Settings 0 1", PlistValue(PlistDictionary{{"Preferred Source Name", "Twin"}}));
  ApplicationDelegate app;
  app.awakeFromNib();
  // Both publish Twin at one address on different hosts and ports. Each cell is expected to get
  // the endpoint whose channel matches its stored choice.
  app.netServiceDidResolveAddress(service("Twin", "one.local", "127.0.0.9", 1026));
  app.netServiceDidResolveAddress(service("Twin", "two.local", "127.0.0.9", 1027));
  ASSERT_NE(app.cellAt(0, 0)->serverInfo(), nullptr);
  ASSERT_NE(app.cellAt(1, 0)->serverInfo(), nullptr);
  EXPECT_EQ(app.cellAt(0, 0)->serverInfo()->channelNumber(), 2);
  EXPECT_EQ(app.cellAt(1, 0)->serverInfo()->channelNumber(), 1);
  // The cell with only the old name key gets some Twin; only the name is checked, not the channel.
  ASSERT_NE(app.cellAt(0, 1)->serverInfo(), nullptr);
  EXPECT_EQ(app.cellAt(0, 1)->serverInfo()->serverName(), "Twin");
}
