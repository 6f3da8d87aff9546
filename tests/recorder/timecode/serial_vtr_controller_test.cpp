#include "recorder/timecode/serial_vtr_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "common/clock_runner.h"
#include "deck_test_support.h"
#include "platform/serial/serial_port.h"

using decktest::OfferedDeck;
using decktest::waitUntil;
using peers::DeckSimulator;
using namespace std::chrono_literals;

namespace {

struct DropFrameRecorder : SerialVTRController_Delegate {
  std::vector<bool> calls;
  void dropFrameChangedTo(bool dropFrame) override { calls.push_back(dropFrame); }
};

struct CueResult {
  std::optional<bool> reached;
  int calls = 0;
};

class DeckController : public ::testing::Test {
 protected:
  void startWith(DeckSimulator::Options options = {}, std::shared_ptr<platform::Clock> clock = platform::systemClock()) {
    offered = std::make_unique<OfferedDeck>(options);
    controller = std::make_unique<SerialVTRController>(&delegate, std::move(clock));
    ASSERT_TRUE(controller->startRunningWithSerialPortName("deck"));
    ASSERT_TRUE(waitUntil([&] { return controller->isConnected() && controller->vtrStatus() == "IDLE"; }));
  }
  void TearDown() override {
    controller.reset();
    offered.reset();
  }
  DeckSimulator& deck() { return *offered->deck; }
  bool statusBecomes(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return waitUntil([&] { return controller->vtrStatus() == text; }, timeout);
  }
  // Runs one more command behind everything queued and waits for the deck to get it, then for the
  // main thread's notices: whatever the worker did before it, its notices have then come.
  bool markTheQueue() {
    const int stops = deck().countReceived(0x20, 0x00);
    controller->vtrStop();
    if (!deck().waitForBlock(0x20, 0x00, stops, 30s)) return false;
    QCoreApplication::processEvents();
    return true;
  }
  // Queues a cue and returns what its completion will report.
  std::shared_ptr<CueResult> cueTo(TimeCodeSeconds target) {
    auto result = std::make_shared<CueResult>();
    controller->vtrCueAtPosition(target, result, [result](bool reached) {
      result->reached = reached;
      ++result->calls;
    });
    return result;
  }

  std::unique_ptr<OfferedDeck> offered;
  DropFrameRecorder delegate;
  std::unique_ptr<SerialVTRController> controller;
};

}  // namespace

TEST(DeckStatusText, CodesAndTexts) {
  const char* texts[] = {"<NOT CONNECTED>", "REWINDING", "FAST FORWARDING", "PLAYING", "CUEING",
                         "<NO TAPE>",       "<NOT IN REMOTE>", "IDLE",        "SHUTTLE", "JOG"};
  for (int code = 0; code < 10; ++code) EXPECT_EQ(deckStatusText(code), texts[code]);
  EXPECT_EQ(deckStatusText(12), "");
  EXPECT_EQ(deckStatusText(-1), "");
}

TEST(DeckQueue, ShuttleRequestsReplaceEachOtherInBothDirections) {
  SerialVTRController controller(nullptr);  // not running: the queue only fills
  controller.vtrPlay();
  controller.vtrShuttleForward(1.0);
  controller.vtrShuttleForward(2.0);
  controller.vtrShuttleForward(3.0);
  auto queued = controller.queuedCommands();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1]->commandCode(), kDeckCommandShuttleForward);
  EXPECT_EQ(queued[1]->argument(), 3.0);
  controller.vtrShuttleReverse(0.5);
  controller.vtrShuttleReverse(0.25);
  controller.vtrShuttleReverse(4.0);
  queued = controller.queuedCommands();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->commandCode(), kDeckCommandPlay);
  EXPECT_EQ(queued[1]->commandCode(), kDeckCommandShuttleReverse);
  EXPECT_EQ(queued[1]->argument(), 4.0);
  EXPECT_EQ(queued[1]->commandStatus(), kDeckCommandNew);
  EXPECT_FALSE(controller.startRunningWithSerialPortName(""));
  EXPECT_FALSE(controller.isRunning());
}

TEST_F(DeckController, TransportCommandsReachTheDeckAndItsStatus) {
  startWith();
  deck().setPosition(1, 0, 0, 0);
  struct Case {
    const char* name;
    std::function<void()> queue;
    const char* status;
    DeckSimulator::Transport transport;
  } cases[] = {
      {"play", [&] { controller->vtrPlay(); }, "PLAYING", DeckSimulator::Transport::Play},
      {"stop", [&] { controller->vtrStop(); }, "IDLE", DeckSimulator::Transport::Stop},
      {"rewind", [&] { controller->vtrRewind(); }, "REWINDING", DeckSimulator::Transport::Rewind},
      {"fast forward", [&] { controller->vtrFastForward(); }, "FAST FORWARDING", DeckSimulator::Transport::FastForward},
      {"shuttle forward", [&] { controller->vtrShuttleForward(2.0); }, "SHUTTLE", DeckSimulator::Transport::Shuttle},
      {"shuttle reverse", [&] { controller->vtrShuttleReverse(0.5); }, "SHUTTLE", DeckSimulator::Transport::Shuttle},
      {"step forward", [&] { controller->vtrStepForward(); }, "IDLE", DeckSimulator::Transport::Var},
      {"standby off", [&] { controller->vtrStandByOff(); }, "IDLE", DeckSimulator::Transport::Stop},
      {"eject", [&] { controller->vtrEject(); }, "<NO TAPE>", DeckSimulator::Transport::Ejected},
  };
  for (auto& c : cases) {
    c.queue();
    EXPECT_TRUE(waitUntil([&] { return deck().transport() == c.transport; })) << c.name;
    EXPECT_TRUE(statusBecomes(c.status)) << c.name << ": " << controller->vtrStatus();
    EXPECT_TRUE(waitUntil([&] { return controller->queuedCommands().empty(); })) << c.name;
  }
  // Shuttle at twice play speed: speed byte 74 (10^(74/32-2) is about 2.05).
  EXPECT_EQ(deck().countReceived(0x21, 0x13), 1);
  for (const auto& block : deck().receivedBlocks()) {
    if (block[0] == 0x21 && block[1] == 0x13) {
      EXPECT_EQ(block[2], 74);
    }
    if (block[0] == 0x21 && block[1] == 0x23) {
      EXPECT_EQ(block[2], 54);
    }
  }
  EXPECT_EQ(deck().countReceived(0x21, 0x12), 2);  // a step is var forward, then still
  EXPECT_GE(deck().countReceived(0x20, 0x04), 1);  // standby off after its stop

  // The deck's own states.
  deck().setTapeLoaded(true);
  deck().setTransport(DeckSimulator::Transport::Jog, 0.1);
  EXPECT_TRUE(statusBecomes("JOG"));
  deck().setLocal(true);
  EXPECT_TRUE(statusBecomes("<NOT IN REMOTE>"));
}

TEST_F(DeckController, TimeCodeRunsAt25) {
  startWith();
  EXPECT_EQ(controller->framesPerSecond(), 25.0);
  EXPECT_EQ(controller->deviceType(), 25);
  EXPECT_EQ(controller->deviceStandard(), 1);
  deck().setPosition(10, 0, 0, 0);
  ASSERT_TRUE(waitUntil([&] { return controller->currentTimeCode() == 36000.0; }));
  auto stamp = controller->lastTimeCodeChangeTimeStamp();
  controller->vtrPlay();
  ASSERT_TRUE(waitUntil([&] { return controller->currentTimeCode() > 36000.1; }));
  EXPECT_GT(controller->lastTimeCodeChangeTimeStamp(), stamp);
  EXPECT_FALSE(controller->dropFrame());
  EXPECT_TRUE(delegate.calls.empty());
  // VITC when asked for.
  EXPECT_EQ(deck().lastTimeSenseRequest(), 0x01);
  controller->setUseVITC(true);
  EXPECT_TRUE(controller->useVITC());
  EXPECT_TRUE(waitUntil([&] { return deck().lastTimeSenseRequest() == 0x02; }));
}

TEST_F(DeckController, DropFrameDeckReports30AndTellsTheDelegate) {
  DeckSimulator::Options options;
  options.pal = false;
  startWith(options);
  EXPECT_EQ(controller->framesPerSecond(), 30.0);
  EXPECT_EQ(controller->deviceStandard(), 0);
  ASSERT_TRUE(waitUntil([&] { return !delegate.calls.empty(); }));
  EXPECT_EQ(delegate.calls, std::vector<bool>{true});
  EXPECT_TRUE(controller->dropFrame());
  // 01:00:00;00 is frame 107892, counted at the nominal 30.
  deck().setPosition(1, 0, 0, 0);
  EXPECT_TRUE(waitUntil([&] { return std::abs(controller->currentTimeCode() - 107892 / 30.0) < 1e-9; }));
}

TEST_F(DeckController, ADeckThatNeverAnswersIsNotConnectedAt30) {
  offered = std::make_unique<OfferedDeck>();
  deck().setSilent(true);
  controller = std::make_unique<SerialVTRController>(&delegate);
  EXPECT_EQ(controller->framesPerSecond(), 25.0);
  ASSERT_TRUE(controller->startRunningWithSerialPortName("deck"));
  ASSERT_TRUE(waitUntil([&] { return controller->framesPerSecond() == 30.0; }));
  EXPECT_EQ(controller->vtrStatus(), "<NOT CONNECTED>");
  EXPECT_FALSE(controller->isConnected());
  // Commands wait for the deck.
  controller->vtrPlay();
  deck().setSilent(false);
  EXPECT_TRUE(statusBecomes("PLAYING"));
}

TEST_F(DeckController, CueEndsWithinOneSecondOfItsTarget) {
  startWith();
  const TimeCodeSeconds target = 36000.0;  // 10:00:00:00 at 25
  struct Case {
    int landingFrames;
    bool reached;
  } cases[] = {{-20, true}, {0, true}, {12, true}, {-26, false}, {25, false}};
  int failures = 0;
  for (const auto& c : cases) {
    deck().setCue(0.3, c.landingFrames);
    auto result = cueTo(target);
    ASSERT_TRUE(waitUntil([&] { return result->calls > 0; })) << c.landingFrames;
    EXPECT_EQ(result->reached, c.reached) << c.landingFrames;
    failures += !c.reached;
    EXPECT_EQ(offered->log->count("Cueing failed"), failures);
  }
  // The label sent: 10:00:00:00 in BCD.
  auto blocks = deck().receivedBlocks();
  bool found = false;
  for (const auto& block : blocks) {
    found |= block == std::vector<std::uint8_t>{0x24, 0x31, 0x00, 0x00, 0x00, 0x10, 0x65};
  }
  EXPECT_TRUE(found);
}

TEST_F(DeckController, CueStatusShowsWhileTheDeckCues) {
  startWith();
  deck().setCue(1.0, 0);
  auto result = cueTo(100.0);
  EXPECT_TRUE(statusBecomes("CUEING"));
  ASSERT_TRUE(waitUntil([&] { return result->calls == 1; }));
  EXPECT_EQ(result->reached, true);
  EXPECT_TRUE(statusBecomes("IDLE"));
}

TEST_F(DeckController, ASingleStatusTimeOutDoesNotFailACue) {
  startWith();
  deck().setCue(0.8, 0);
  auto result = cueTo(50.0);
  ASSERT_TRUE(deck().waitForBlock(0x24, 0x31, 0, 2s));
  // The next status question goes unanswered.
  deck().silenceNext(0x61, 0x20, 1);
  ASSERT_TRUE(waitUntil([&] { return result->calls == 1; }));
  EXPECT_EQ(result->reached, true);
  EXPECT_EQ(offered->log->count("Cueing failed"), 0);
}

// A deck that keeps answering time code but no longer answers status questions: the cue ends as
// a failure once the controller's clock has passed its deadline, not before, and the commands
// queued behind it run.
TEST_F(DeckController, ACueWhoseStatusGoesUnansweredFailsAndTheQueueGoesOn) {
  // The controller's clock runs with the real one, but for the cue's turns, which the test steps.
  auto clock = std::make_shared<testsupport::CountingClock>();
  testsupport::ClockRunner runner(clock);
  startWith({}, clock);
  deck().setCue(120.0, 0);
  // The cue starts, and its status is last answered, no earlier than this.
  const auto queued = clock->now();
  auto result = cueTo(100.0);
  ASSERT_TRUE(deck().waitForBlock(0x24, 0x31, 0, 2s));
  deck().silenceNext(0x61, 0x20, 1'000'000);
  runner.hold(true);
  controller->vtrPlay();
  // Each turn of the cue waits 100 ms on the clock, then asks the status, reads the time code and
  // decides. A turn is made by moving the clock once the worker waits, and is over once the worker
  // waits again or the cue has ended (the worker then runs the queue, which does not wait). At half
  // the limit after the cue was queued, and at the limit, the cue still holds.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(SerialVTRController::kCueUnansweredLimit);
  const auto waiting = [&](std::uint64_t after) {
    return waitUntil(
        [&] { return (clock->waitsBegun() > after && clock->waitsUnderWay() > 0) || result->calls > 0; }, 30s);
  };
  const auto turnAt = [&](platform::Clock::TimePoint at) {
    ASSERT_TRUE(waiting(0));
    const std::uint64_t begun = clock->waitsBegun();
    clock->advance(std::max(at - clock->now(), std::chrono::nanoseconds(100ms)));
    ASSERT_TRUE(waiting(begun));
  };
  for (const auto at : {queued + limit / 2, queued + limit}) {
    turnAt(at);
    ASSERT_FALSE(HasFatalFailure());
    QCoreApplication::processEvents();
    EXPECT_EQ(result->calls, 0) << "the cue ended before the limit";
  }
  EXPECT_EQ(offered->log->count("Cueing failed"), 0);
  // Past the limit the next turn ends the cue. (The worker's first wait after the cue was queued
  // may be its pause after a reply of the deck's type that missed its time-out, on a loaded
  // machine: the same steps end it.)
  for (int turns = 0; result->calls == 0 && turns < 10; ++turns) {
    turnAt(clock->now() + limit / 2);
    ASSERT_FALSE(HasFatalFailure());
    QCoreApplication::processEvents();
  }
  ASSERT_EQ(result->calls, 1);
  EXPECT_GT(clock->now() - queued, limit);
  EXPECT_EQ(result->reached, false);
  EXPECT_EQ(offered->log->count("Cueing failed"), 1);
  runner.hold(false);
  EXPECT_TRUE(deck().waitForBlock(0x20, 0x01, 0, 30s));
  EXPECT_TRUE(waitUntil([&] { return controller->queuedCommands().empty(); }, 30s));
  // The time code was read all along.
  const int timeReads = deck().countReceived(0x61, 0x0C);
  EXPECT_TRUE(deck().waitForBlock(0x61, 0x0C, timeReads, 10s));
}

TEST_F(DeckController, CueCompletionSkippedWhenItsTargetIsGone) {
  startWith();
  deck().setCue(0.2, 0);
  auto result = cueTo(10.0);
  std::weak_ptr<CueResult> watch = result;
  int calls = 0;
  controller->vtrCueAtPosition(10.0, std::shared_ptr<void>(), [&](bool) { ++calls; });  // no target at all
  result.reset();
  EXPECT_TRUE(watch.expired());
  ASSERT_TRUE(waitUntil([&] { return deck().countReceived(0x24, 0x31) == 2; }));
  ASSERT_TRUE(waitUntil([&] { return deck().transport() == DeckSimulator::Transport::Stop; }));
  ASSERT_TRUE(markTheQueue());
  EXPECT_EQ(calls, 0);
}

TEST_F(DeckController, AbortDuringACueStopsTheDeckAndEmptiesTheQueue) {
  startWith();
  deck().setCue(30.0, 0);
  auto result = cueTo(3600.0);
  ASSERT_TRUE(deck().waitForBlock(0x24, 0x31, 0, 2s));
  controller->vtrPlay();
  controller->vtrRewind();
  int stops = deck().countReceived(0x20, 0x00);
  controller->vtrAbortAllCommands();
  ASSERT_TRUE(deck().waitForBlock(0x20, 0x04, 0, 3s));
  EXPECT_GT(deck().countReceived(0x20, 0x00), stops);
  EXPECT_TRUE(waitUntil([&] { return controller->queuedCommands().empty(); }));
  EXPECT_TRUE(statusBecomes("IDLE"));
  EXPECT_EQ(deck().transport(), DeckSimulator::Transport::Stop);
  // The play queued before the abort would have come before a command queued after it.
  ASSERT_TRUE(markTheQueue());
  EXPECT_EQ(result->calls, 0);
  EXPECT_EQ(deck().countReceived(0x20, 0x01), 0);
}

TEST_F(DeckController, NotConnectedOnlyOnceTheDeckHasReallyGone) {
  startWith();
  controller->vtrPlay();
  ASSERT_TRUE(statusBecomes("PLAYING"));
  ASSERT_TRUE(waitUntil([&] { return controller->currentTimeCode() > 0.0; }));
  // A few replies missed (as on a loaded machine): the deck stays connected and playing.
  deck().setSilent(true);
  bool lost = false;
  waitUntil([&] {
    lost = lost || !controller->isConnected() || controller->vtrStatus() != "PLAYING";
    return false;
  }, 600ms);
  deck().setSilent(false);
  waitUntil([&] {
    lost = lost || !controller->isConnected() || controller->vtrStatus() != "PLAYING";
    return false;
  }, 600ms);
  EXPECT_FALSE(lost) << "declared gone after a short silence";
  // Silence: a switched-off deck, declared gone once it has left its questions unanswered.
  deck().setSilent(true);
  EXPECT_TRUE(statusBecomes("<NOT CONNECTED>", 5s));
  TimeCodeSeconds kept = controller->currentTimeCode();
  deck().setSilent(false);
  EXPECT_TRUE(statusBecomes("PLAYING", 3s));
  EXPECT_GE(controller->currentTimeCode(), kept);
  // Unplugged: the line hangs up.
  deck().unplug();
  EXPECT_TRUE(statusBecomes("<NOT CONNECTED>", 1s));
  EXPECT_FALSE(controller->isConnected());
}

TEST_F(DeckController, DisabledUpdatesHoldCommandsAndStatusButNotTheTimeCode) {
  startWith();
  deck().setTransport(DeckSimulator::Transport::Play, 1.0);
  ASSERT_TRUE(statusBecomes("PLAYING"));
  controller->disableUpdates();
  EXPECT_FALSE(controller->updatesAllowed());
  // A turn already past its check when updates were disabled still runs its command; two
  // further time-code readings mean every later turn has seen the flag.
  for (int turn = 0; turn < 2; ++turn) {
    const TimeCodeSeconds seen = controller->currentTimeCode();
    ASSERT_TRUE(waitUntil([&] { return controller->currentTimeCode() != seen; }));
  }
  controller->vtrStop();
  TimeCodeSeconds before = controller->currentTimeCode();
  ASSERT_TRUE(waitUntil([&] { return controller->currentTimeCode() > before + 0.2; }));
  EXPECT_EQ(controller->queuedCommands().size(), 1u);
  EXPECT_EQ(controller->vtrStatus(), "PLAYING");
  EXPECT_EQ(deck().countReceived(0x20, 0x00), 0);
  controller->enableUpdates();
  EXPECT_TRUE(statusBecomes("IDLE"));
}

TEST_F(DeckController, StartIsRefusedWhileRunningAndThePortClosesWhenTheWorkerEnds) {
  startWith();
  EXPECT_FALSE(controller->startRunningWithSerialPortName("deck"));
  controller->stopRunning();
  controller->waitUntilStopped();
  EXPECT_FALSE(controller->isRunning());
  // The port is free again.
  platform::serial::SerialPort port;
  EXPECT_TRUE(port.open("deck", platform::serial::LineSettings{}));
  port.close();
  // A stopping worker is waited for, then the port opens afresh.
  controller->stopRunning();
  EXPECT_TRUE(controller->startRunningWithSerialPortName("deck"));
  EXPECT_TRUE(controller->isRunning());
  EXPECT_TRUE(waitUntil([&] { return controller->isConnected(); }));
  controller->stopRunning();
  EXPECT_TRUE(controller->startRunningWithSerialPortName("deck"));
}

TEST_F(DeckController, AnUnknownPortRunsAsNotConnected) {
  offered = std::make_unique<OfferedDeck>();
  // The controller's clock stands still: its once-a-second retry never comes round by itself.
  auto clock = std::make_shared<platform::ManualClock>();
  controller = std::make_unique<SerialVTRController>(&delegate, clock);
  ASSERT_TRUE(controller->startRunningWithSerialPortName("no-such-port"));
  EXPECT_TRUE(controller->isRunning());
  ASSERT_TRUE(waitUntil([&] { return controller->framesPerSecond() == 30.0; }));
  EXPECT_EQ(controller->vtrStatus(), "<NOT CONNECTED>");
  EXPECT_EQ(offered->log->count("Could not open specified port."), 1);
  // Stopping does not wait out the retry: only the stop can end the worker's pause (a stop that
  // waited for it would hang here, not pass).
  controller->stopRunning();
  controller->waitUntilStopped();
  EXPECT_FALSE(controller->isRunning());
  EXPECT_EQ(clock->nowNanoseconds(), 0);
}
