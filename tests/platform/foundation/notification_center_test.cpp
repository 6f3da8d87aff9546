/*
 * Checks NotificationCenter delivery. Observers match by name, with an empty name matching every
 * post, and optionally by sender. They are called in the order they were added, on the posting
 * thread. Tokens and owner pointers remove observers, and a removal during a post takes effect at
 * once. postOnMainThread delivers later, through the Qt event loop of the main thread.
 */
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

TEST(NotificationCenter, DeliversByNameAndSenderInOrderOnThePostingThread) {
  NotificationCenter center;
  int ringA = 0, ringB = 0;
  std::vector<std::string> got;
  center.addObserver("SlotFilled", [&](const Notification& n) { got.push_back("any:" + n.object.toString()); });
  // nullptr is the owner and &ringA the sender, so this observer skips the post from ringB.
  center.addObserver("SlotFilled", [&](const Notification& n) { got.push_back("a:" + n.object.toString()); }, nullptr,
                     &ringA);
  center.addObserver("", [&](const Notification& n) { got.push_back("all:" + n.name); });
  // The 7 becomes the notification's object, whose toString gives "7".
  center.post("SlotFilled", &ringA, 7);
  center.post("SlotFilled", &ringB, PlistValue(3), PlistDictionary{{"Track", 2}});
  center.post("Other");
  EXPECT_EQ(got, (std::vector<std::string>{"any:7", "a:7", "all:SlotFilled", "any:3", "all:SlotFilled", "all:Other"}));
}

TEST(NotificationCenter, ObserversRemovedDuringDeliveryAreNotCalledAfterwards) {
  NotificationCenter center;
  std::vector<std::string> got;
  // The lambdas capture the tokens by reference, so they see the values assigned once addObserver
  // returns.
  NotificationCenter::Token self = 0, victim = 0;
  self = center.addObserver("N", [&](const Notification&) {
    got.push_back("self");
    center.removeObserver(self);
  });
  center.addObserver("N", [&](const Notification&) {
    got.push_back("remover");
    center.removeObserver(victim);
    center.addObserver("N", [&](const Notification&) { got.push_back("late"); });
  });
  victim = center.addObserver("N", [&](const Notification&) { got.push_back("victim"); });
  center.post("N");
  // victim is removed by remover before its turn and is skipped; late, added during the post, is
  // not called in that same post.
  EXPECT_EQ(got, (std::vector<std::string>{"self", "remover"}));
  got.clear();
  center.post("N");
  // In the second post self is gone and victim stays removed; late now runs after remover.
  EXPECT_EQ(got, (std::vector<std::string>{"remover", "late"}));
}

TEST(NotificationCenter, RemoveByOwner) {
  NotificationCenter center;
  int owner = 0, calls = 0;
  center.addObserver("A", [&](const Notification&) { ++calls; }, &owner);
  center.addObserver("B", [&](const Notification&) { ++calls; }, &owner);
  center.addObserver("A", [&](const Notification&) { calls += 10; });
  center.removeObservers(&owner);
  // Only the observer added without an owner remains.
  EXPECT_EQ(center.observerCount(), 1u);
  center.post("A");
  center.post("B");
  EXPECT_EQ(calls, 10);
}

TEST(NotificationCenter, PostOnMainThreadFromAWorkerArrivesOnTheMainThread) {
  NotificationCenter center;
  bool onMain = false;
  int track = -1;
  std::atomic<bool> received{false};
  center.addObserver("AudioAnnounced", [&](const Notification& n) {
    onMain = isMainThread();
    track = n.userInfo["Track"].toInt();
    received = true;
  });
  std::thread worker([&] { center.postOnMainThread({"AudioAnnounced", nullptr, {}, PlistDictionary{{"Track", 5}}}); });
  worker.join();
  // The worker has finished, yet nothing is delivered until the main thread's event loop runs.
  EXPECT_FALSE(received.load());
  QElapsedTimer t;
  t.start();
  while (!received && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ASSERT_TRUE(received.load());
  EXPECT_TRUE(onMain);
  EXPECT_EQ(track, 5);
}
