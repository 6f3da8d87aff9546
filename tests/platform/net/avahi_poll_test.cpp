/*
 * Exercises the AvahiPoll table from AvahiQtPoll through a pipe and wall-clock times. A watch
 * reports a readable descriptor, stays silent while switched off, and may free itself inside its
 * callback. A timeout fires once at its absolute time, can be disarmed with a null time, and may
 * also free itself. A last test points the D-Bus system bus at a missing socket and expects every
 * Bonjour call to fail with a non-empty reason.
 */
#include "platform/net/avahi_poll.h"
#include "platform/net/bonjour.h"

#include "peers/avahi_netns.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

using testsupport::spinUntil;

namespace {

// Records what a watch callback saw. seen is the event passed in, and reported is what
// watch_get_events returns during the callback; freeInside makes the callback release its own
// watch.
struct WatchProbe {
  const AvahiPoll* api = nullptr;
  AvahiWatch* watch = nullptr;
  int calls = 0;
  AvahiWatchEvent seen{};
  AvahiWatchEvent reported{};
  bool freeInside = false;
};

void onWatch(AvahiWatch* w, int fd, AvahiWatchEvent event, void* userdata) {
  auto* p = static_cast<WatchProbe*>(userdata);
  ++p->calls;
  p->seen = event;
  p->reported = p->api->watch_get_events(w);
  char buffer[16];
  (void)!read(fd, buffer, sizeof buffer);
  if (p->freeInside) {
    p->api->watch_free(w);
    p->watch = nullptr;
  }
}

struct TimeoutProbe {
  const AvahiPoll* api = nullptr;
  AvahiTimeout* timeout = nullptr;
  int calls = 0;
  bool freeInside = false;
};

void onTimeout(AvahiTimeout* t, void* userdata) {
  auto* p = static_cast<TimeoutProbe*>(userdata);
  ++p->calls;
  if (p->freeInside) {
    p->api->timeout_free(t);
    p->timeout = nullptr;
  }
}

// Returns the current time plus ms as an absolute timeval, the form Avahi timeouts take. The
// microseconds carry into seconds: 990000 µs plus 30 ms is 1020000, which becomes one more second
// and 20000 µs.
struct timeval inMilliseconds(int ms) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  tv.tv_usec += ms * 1000;
  tv.tv_sec += tv.tv_usec / 1000000;
  tv.tv_usec %= 1000000;
  return tv;
}

TEST(AvahiQtPoll, WatchReportsReadableDescriptorAndMayFreeItselfInsideItsCallback) {
  platform::AvahiQtPoll poll;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  WatchProbe probe;
  probe.api = poll.poll();
  probe.watch = probe.api->watch_new(probe.api, fds[0], AVAHI_WATCH_IN, onWatch, &probe);
  ASSERT_NE(probe.watch, nullptr);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(spinUntil([&] { return probe.calls == 1; }, 2000));
  EXPECT_EQ(probe.seen, AVAHI_WATCH_IN);
  EXPECT_EQ(probe.reported, AVAHI_WATCH_IN);

  // Switched off: more bytes are not reported.
  probe.api->watch_update(probe.watch, static_cast<AvahiWatchEvent>(0));
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  // A predicate that is never true turns spinUntil into a plain wait of about 100 ms, giving any
  // pending event time to be delivered.
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(probe.calls, 1);

  // On again, and released from inside the callback: no use after free, no further calls.
  probe.freeInside = true;
  // The "y" byte is still unread, so turning the watch back on fires at once, and that callback
  // frees the watch.
  probe.api->watch_update(probe.watch, AVAHI_WATCH_IN);
  ASSERT_TRUE(spinUntil([&] { return probe.calls == 2; }, 2000));
  EXPECT_EQ(probe.watch, nullptr);
  ASSERT_EQ(write(fds[1], "z", 1), 1);
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(probe.calls, 2);
  close(fds[0]);
  close(fds[1]);
}

TEST(AvahiQtPoll, TimeoutsFireAtTheirAbsoluteTimeAndCanBeDisarmedOrMoved) {
  platform::AvahiQtPoll poll;
  const AvahiPoll* api = poll.poll();

  TimeoutProbe past;
  past.api = api;
  const auto earlier = inMilliseconds(-500);
  past.timeout = api->timeout_new(api, &earlier, onTimeout, &past);
  ASSERT_TRUE(spinUntil([&] { return past.calls == 1; }, 2000));
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(past.calls, 1) << "a time-out fires once";
  // A fired timeout stays allocated until freed, so it is released here.
  api->timeout_free(past.timeout);

  TimeoutProbe disarmed;
  disarmed.api = api;
  // A null time creates the timeout disarmed. Arming it for 30 ms and then disarming it before
  // then must leave it silent through the 150 ms wait.
  disarmed.timeout = api->timeout_new(api, nullptr, onTimeout, &disarmed);
  const auto soon = inMilliseconds(30);
  api->timeout_update(disarmed.timeout, &soon);
  api->timeout_update(disarmed.timeout, nullptr);
  spinUntil([] { return false; }, 150);
  EXPECT_EQ(disarmed.calls, 0);
  api->timeout_free(disarmed.timeout);

  TimeoutProbe selfFreeing;
  selfFreeing.api = api;
  selfFreeing.freeInside = true;
  const auto now = inMilliseconds(0);
  selfFreeing.timeout = api->timeout_new(api, &now, onTimeout, &selfFreeing);
  ASSERT_TRUE(spinUntil([&] { return selfFreeing.calls == 1; }, 2000));
  EXPECT_EQ(selfFreeing.timeout, nullptr);
}

TEST(Bonjour, WithoutADaemonEveryCallFailsWithAReason) {
  // With the system bus address pointing at a missing socket, no Avahi daemon can be reached.
  // setenv's third argument replaces any value already set, and the variable is removed at the end
  // because the EXPECTs do not return early.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus", 1);
  std::string error;
  EXPECT_FALSE(platform::bonjourHostName(&error).has_value());
  EXPECT_FALSE(error.empty());

  platform::BonjourPublisher publisher;
  error.clear();
  EXPECT_FALSE(publisher.publish("Studio", "_lumaphore._tcp.", "", 1026, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(publisher.isPublishing());

  platform::BonjourBrowser browser;
  error.clear();
  EXPECT_FALSE(browser.start("_lumaphore._tcp.", "", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(browser.isBrowsing());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
