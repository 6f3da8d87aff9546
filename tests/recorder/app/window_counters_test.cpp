// The main window's counters: the time left of a timed recording, the loop progress and the
// recording time left on disk, as the refreshes compute them; the free-space probe reads volumes
// on its own thread and answers on the main thread.
#include "recorder/app/window_counters.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "recorder/app/formatters.h"
#include "support/test_support.h"

using app::RecordingCounters;
using app::RecordingReadings;

namespace {

constexpr std::uint64_t GB = 1000ull * 1000 * 1000;

capture::DestinationList destinations(std::initializer_list<std::pair<const char*, char>> list) {
  capture::DestinationList out;
  for (const auto& [folder, kind] : list) {
    auto d = std::make_shared<capture::RecordingDestination>();
    d->setFolderPath(folder);
    if (kind == 'H') d->setIsHighRes(true);
    if (kind == 'h') d->setIsHighResReference(true);
    if (kind == 'P') d->setIsProxy(true);
    if (kind == 'p') d->setIsProxyReference(true);
    out.push_back(d);
  }
  return out;
}

}  // namespace

TEST(WindowCounters, EdgeCases) {
  struct Case {
    const char* what;
    RecordingReadings readings;
    bool remainingVisible;
    double remaining;
    std::optional<double> loopProgress;
  };
  const Case cases[] = {
      {"timed 60 s at start", {0.0, 60.0, false, 3600.0}, true, 60.0, {}},
      {"timed 60 s counting down", {45.5, 60.0, false, 3600.0}, true, 14.5, {}},
      {"timed 60 s passed, engine not yet stopped", {60.7, 60.0, false, 3600.0}, true, 0.0, {}},
      {"no capture duration: field hidden, logo shown", {12.0, 0.0, false, 3600.0}, false, 0.0, {}},
      {"negative capture duration counts as none", {12.0, -5.0, false, 3600.0}, false, 0.0, {}},
      {"looping 600 s after 150 s", {150.0, 0.0, true, 600.0}, false, 0.0, 25.0},
      {"looping with no planned length: progress untouched", {150.0, 0.0, true, 0.0}, false, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordingCounters counters = app::recordingCounters(c.readings);
    EXPECT_EQ(counters.elapsedSeconds, c.readings.recordedSeconds);
    EXPECT_EQ(counters.remainingVisible, c.remainingVisible);
    EXPECT_DOUBLE_EQ(counters.remainingSeconds, c.remaining);
    EXPECT_EQ(counters.loopProgress, c.loopProgress);
  }
}

TEST(WindowCounters, RemainingDiskTime) {
  // Free space per high-resolution folder as read (nothing: could not be read); the field's text
  // afterwards, from a previous value of 777 s.
  struct Case {
    const char* what;
    std::uint64_t rate;
    std::vector<std::optional<std::uint64_t>> free;
    std::optional<std::int64_t> seconds;  // nothing: the field keeps its value
    const char* shown;
  };
  const Case cases[] = {
      {"10 GB and 4 GB at 4,000,000 B/s", 4000000, {10 * GB, 4 * GB}, 1000, "00:16:40"},
      {"the order does not matter", 4000000, {4 * GB, 10 * GB}, 1000, "00:16:40"},
      {"a full volume is passed over for one with room", 4000000, {10 * GB, 0}, 2500, "00:41:40"},
      {"the first volume full, the second with room", 4000000, {0, 4 * GB}, 1000, "00:16:40"},
      {"every volume full", 4000000, {0, 0}, 0, "--:--:--"},
      {"a full volume and an unreadable one", 4000000, {0, std::nullopt}, 0, "--:--:--"},
      {"less than a second left", 4000000, {3999999}, 0, "--:--:--"},
      {"an unreadable volume is left out", 4000000, {std::nullopt, 4 * GB}, 1000, "00:16:40"},
      {"rate 0 keeps the value", 0, {10 * GB}, std::nullopt, "00:12:57"},
      {"no volume read keeps the value", 4000000, {std::nullopt}, std::nullopt, "00:12:57"},
      {"no destinations keep the value", 4000000, {}, std::nullopt, "00:12:57"},
      {"more than a day", 1, {10 * GB}, 10 * GB, "  > 24h.  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto seconds = app::remainingDiskSeconds(c.rate, c.free);
    EXPECT_EQ(seconds, c.seconds);
    const std::int64_t field = seconds.value_or(777);
    EXPECT_EQ(CDiskTimeFormatter().stringForObjectValue(double(field)), c.shown);
  }
}

TEST(WindowCounters, OnlyHighResolutionFoldersCount) {
  // Proxies and references on a smaller volume do not change the time left.
  const auto list = destinations({{"/big", 'H'}, {"/proxy", 'P'}, {"/small", 'H'}, {"/ref", 'h'}, {"/pref", 'p'}});
  EXPECT_EQ(app::highResolutionFolders(list), (std::vector<std::string>{"/big", "/small"}));
}

TEST(FreeSpaceProbe, ReadsOffTheMainThreadAndAnswersOnIt) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> release{false};
  std::atomic<bool> readOffMain{true};
  app::FreeSpaceProbe probe([&](const std::string& folder) -> std::optional<std::uint64_t> {
    if (std::this_thread::get_id() == mainThread) readOffMain = false;
    // A volume that answers slowly.
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (folder == "/missing") return std::nullopt;
    return folder.size();
  });
  std::optional<app::FreeSpaceProbe::Result> answer;
  bool answeredOnMain = false;
  ASSERT_TRUE(probe.request({"/a", "/missing", "/abc"}, [&](app::FreeSpaceProbe::Result r) {
    answeredOnMain = std::this_thread::get_id() == mainThread;
    answer = std::move(r);
  }));
  // While the slow volume is read, a new request is not queued behind it.
  EXPECT_FALSE(probe.request({"/b"}, [](app::FreeSpaceProbe::Result) { ADD_FAILURE() << "queued"; }));
  release = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
  EXPECT_TRUE(readOffMain);
  EXPECT_TRUE(answeredOnMain);
  EXPECT_EQ(*answer, (app::FreeSpaceProbe::Result{2, std::nullopt, 4}));
  // Free again.
  EXPECT_TRUE(QTest::qWaitFor([&] { return probe.request({"/x"}, [](app::FreeSpaceProbe::Result) {}); }, 10000));
}

TEST(FreeSpaceProbe, NoAnswerAfterTheProbeIsGone) {
  bool answered = false;
  std::atomic<bool> read{false};
  {
    app::FreeSpaceProbe probe([&](const std::string&) {
      read = true;
      return std::optional<std::uint64_t>(1);
    });
    ASSERT_TRUE(probe.request({"/a"}, [&](app::FreeSpaceProbe::Result) { answered = true; }));
    // The volume has been read; the probe goes before its answer reaches the main thread (its
    // worker is joined, so the answer, if any, is queued by then).
    while (!read) std::this_thread::yield();
  }
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

TEST(FreeSpaceProbe, RealVolume) {
  const auto free = app::freeBytesOfVolume(testsupport::makeTempDir("vol"));
  ASSERT_TRUE(free.has_value());
  EXPECT_FALSE(app::freeBytesOfVolume("/no/such/folder/anywhere").has_value());
}
