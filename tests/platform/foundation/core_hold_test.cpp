// The hold of one core: the holding thread runs on the core it was on, threads started meanwhile
// still use every core (those with attributes of their own get them back at the release), and
// after the release threads inherit their starter's cores again. Each case runs on a thread of
// its own, so the test runner's thread keeps its cores.
#include "platform/foundation/core_hold.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

cpu_set_t coresOf(pthread_t thread) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ::pthread_getaffinity_np(thread, sizeof cores, &cores);
  return cores;
}

cpu_set_t callingThreadCores() { return coresOf(::pthread_self()); }

// The cores of a thread started now with the default attributes.
cpu_set_t coresOfANewThread() {
  cpu_set_t cores;
  std::thread([&cores] { cores = callingThreadCores(); }).join();
  return cores;
}

// A thread started with attributes of its own (as Qt and GLib start theirs), which waits until
// told to end.
class OwnAttributesThread {
 public:
  OwnAttributesThread() {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    started_ = ::pthread_create(&thread_, &attr, &OwnAttributesThread::run, this) == 0;
    ::pthread_attr_destroy(&attr);
  }
  ~OwnAttributesThread() {
    end_ = true;
    if (started_) ::pthread_join(thread_, nullptr);
  }
  bool started() const { return started_; }
  cpu_set_t cores() const { return coresOf(thread_); }

 private:
  static void* run(void* self) {
    while (!static_cast<OwnAttributesThread*>(self)->end_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
  }
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<bool> end_{false};
};

template <typename F>
void onThreadOfItsOwn(F body) {
  std::thread(body).join();
}

}  // namespace

TEST(CoreHold, TheHolderRunsOnOneCoreWhileTheThreadsItStartsUseEveryCore) {
  onThreadOfItsOwn([] {
    const cpu_set_t all = callingThreadCores();
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core here";
    platform::CoreHold hold;
    ASSERT_TRUE(hold.keep());
    EXPECT_TRUE(hold.keep()) << "a second keep changes nothing";
    const cpu_set_t held = callingThreadCores();
    EXPECT_EQ(CPU_COUNT(&held), 1);
    EXPECT_TRUE(CPU_ISSET(hold.core(), &held));

    cpu_set_t started = coresOfANewThread();
    EXPECT_TRUE(CPU_EQUAL(&started, &all)) << "a std::thread started during the hold got " << CPU_COUNT(&started)
                                           << " cores of " << CPU_COUNT(&all);
    OwnAttributesThread own;
    ASSERT_TRUE(own.started());
    cpu_set_t inherited = own.cores();
    EXPECT_EQ(CPU_COUNT(&inherited), 1) << "threads with attributes of their own inherit the holder's core";

    hold.release();
    EXPECT_FALSE(hold.kept());
    EXPECT_EQ(hold.core(), -1);
    const cpu_set_t after = callingThreadCores();
    EXPECT_TRUE(CPU_EQUAL(&after, &all));
    const cpu_set_t given = own.cores();
    EXPECT_TRUE(CPU_EQUAL(&given, &all)) << "the release gives every core back to the thread that inherited one";
    started = coresOfANewThread();
    EXPECT_TRUE(CPU_EQUAL(&started, &all));
  });
}

TEST(CoreHold, AfterTheReleaseThreadsInheritTheirStartersCoresAgain) {
  onThreadOfItsOwn([] {
    const cpu_set_t all = callingThreadCores();
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core here";
    {
      platform::CoreHold hold;
      ASSERT_TRUE(hold.keep());
    }  // released by its end
    // The starter narrowed to one core (as `taskset` would): what it starts now inherits that,
    // no set of cores is left over in the default attributes.
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) last = c;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    const cpu_set_t started = coresOfANewThread();
    EXPECT_TRUE(CPU_EQUAL(&started, &one));
  });
}

TEST(CoreHold, AThreadThatMayUseOneCoreIsNotHeld) {
  onThreadOfItsOwn([] {
    const cpu_set_t all = callingThreadCores();
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE && first < 0; ++c)
      if (CPU_ISSET(c, &all)) first = c;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    platform::CoreHold hold;
    EXPECT_FALSE(hold.keep());
    EXPECT_FALSE(hold.kept());
    hold.release();  // nothing to release
    const cpu_set_t after = callingThreadCores();
    EXPECT_TRUE(CPU_EQUAL(&after, &one));
  });
}
