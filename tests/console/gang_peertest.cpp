// Gang actions against two scripted recorders: Record All, Pause All with members in different
// states (the two-button question), Pause All with recording members only (confirmed), and
// Stop All declined and confirmed.
#include "console/application_delegate.h"
#include "console_defaults.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder_peer.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using platform::PlistDictionary;
using platform::PlistValue;

TEST(Gang, RecordPauseAndStopAllReachEveryConnectedMember) {
  const auto console = consoletest::freshConsoleDefaults();
  const auto& defaults = console.defaults;
  const auto& alerts = console.alerts;
  defaults->setInteger("NumberOfRowsInMatrix", 1);
  defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "A"}, {"Gang Member", true}}));
  defaults->setObject("Settings 1 0", PlistValue(PlistDictionary{{"Preferred Source Name", "B"}, {"Gang Member", true}}));
  RecorderPeer pa({"--version", "203"});
  RecorderPeer pb({"--version", "203"});
  {
    ApplicationDelegate app;
    app.awakeFromNib();
    app.netServiceDidResolveAddress(
        NetService{"A", ApplicationDelegate::kServiceType, "local.", "a.local", "127.0.0.1", static_cast<std::uint16_t>(pa.port())});
    app.netServiceDidResolveAddress(
        NetService{"B", ApplicationDelegate::kServiceType, "local.", "b.local", "127.0.0.1", static_cast<std::uint16_t>(pb.port())});
    MovieControllerCell* a = app.cellAt(0, 0);
    MovieControllerCell* b = app.cellAt(1, 0);
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 0 && b->lmState() == 0; }, {&pa, &pb}));

    app.recordAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 2 && b->lmState() == 2; }, {&pa, &pb}));
    // Recording and paused members: the question; its second button resumes the paused one.
    a->pauseButtonPushed();
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 1; }, {&pa, &pb}));
    alerts->queueAnswer(1);
    app.pauseAllButtonPushed();
    ASSERT_EQ(alerts->shownCount(), 1u);
    EXPECT_EQ(alerts->shown()[0].message, "The LMPH are in different status, what do you want to do");
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 2; }, {&pa, &pb}));
    EXPECT_EQ(pb.countReceived("PAUSE 1"), 0);
    // Recording members only: confirmed, both pause.
    alerts->queueAnswer(1);
    app.pauseAllButtonPushed();
    EXPECT_EQ(alerts->shown()[1].message, "Are you sure you want to pause this recording?");
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 1 && b->lmState() == 1; }, {&pa, &pb}));
    // Only paused members: resumed without a question.
    app.pauseAllButtonPushed();
    EXPECT_EQ(alerts->shownCount(), 2u);
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 2 && b->lmState() == 2; }, {&pa, &pb}));
    // Stop All declined stops nothing; confirmed stops both.
    alerts->queueAnswer(0);
    app.stopAllButtonPushed();
    waitFor([] { return false; }, {&pa, &pb}, 200);
    EXPECT_EQ(pa.countReceived("STOP 1"), 0);
    alerts->queueAnswer(1);
    app.stopAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 0 && b->lmState() == 0; }, {&pa, &pb}));
    EXPECT_EQ(pa.countReceived("RECORD 1"), 1);
    EXPECT_EQ(pb.countReceived("STOP 1"), 1);
  }
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);
}
