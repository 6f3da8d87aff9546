#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "common/captured_log.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace capture;

namespace {

struct LogCapture {
  std::shared_ptr<testsupport::CapturedLog> sink = std::make_shared<testsupport::CapturedLog>();
  LogCapture() { platform::setLogSink(sink); }
  ~LogCapture() { platform::setLogSink(nullptr); }
};

// Counts the ring notifications of one sender while it lives.
struct NotificationCounter {
  platform::NotificationCenter::Token token;
  std::vector<int> objects;
  NotificationCounter(const char* name, const void* sender) {
    token = platform::NotificationCenter::defaultCenter().addObserver(
        name, [this](const platform::Notification& n) { objects.push_back(n.object.toInt()); }, this, sender);
  }
  ~NotificationCounter() { platform::NotificationCenter::defaultCenter().removeObserver(token); }
};

struct CountingDelegate : CircularVideoBuffer_Delegate {
  std::int64_t dropped = 0;
  int underruns = 0;
  void videoFramesDropped(std::int64_t n) override { dropped += n; }
  void videoBufferUnderrunForBuffer(CircularVideoBuffer*) override { ++underruns; }
};

// A frame whose bytes all carry its number, so a copy shows which frame it came from.
std::vector<std::uint8_t> frame(std::uint32_t size, std::uint8_t mark) { return std::vector<std::uint8_t>(size, mark); }

}  // namespace

TEST(CircularVideoBuffer, AllocationLimits) {
  CircularVideoBuffer ring;
  EXPECT_FALSE(ring.allocateBuffersWithVideoFrameSize(0, 120));
  EXPECT_FALSE(ring.allocateBuffersWithVideoFrameSize(1000, 0));
  EXPECT_EQ(ring.bufferPointer(), nullptr);

  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(2000000, 120));
  EXPECT_EQ(ring.bufferSize(), 240000000u);
  EXPECT_EQ(ring.videoFrameCount(), 120);

  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(5000000, 120));
  EXPECT_EQ(ring.videoFrameCount(), 107);
  EXPECT_EQ(ring.bufferSize(), 535000000u);
  EXPECT_EQ(ring.frameInfoAtIndex(106).offset, 106u * 5000000u);
  for (int i = 107; i < 120; ++i) EXPECT_EQ(ring.frameInfoAtIndex(i).offset, 0xFFFFFFFFu);
}

// Sizing the ring touches none of its memory; a recording start has its pages faulted in on a
// thread of its own while frames are already being stored, and that changes none of their bytes:
// every frame reads back whole and the rest of the ring still reads as zeros.
TEST(CircularVideoBuffer, MemoryIsMadeReadyBehindTheFramesWithoutChangingThem) {
  CircularVideoBuffer ring;
  ring.disableNotifications();
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(4 << 20, 120));  // 480 MiB
  EXPECT_FALSE(ring.isWarm());
  ring.resetBuffers();
  for (int i = 0; i < 40; ++i) {
    const auto f = frame(4 << 20, std::uint8_t(i + 1));
    ASSERT_TRUE(ring.addVideoFrame(f.data(), std::uint32_t(f.size())));
  }
  for (int i = 0; i < 20000 && !ring.isWarm(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(ring.isWarm());
  const std::uint8_t* bytes = ring.bufferPointer();
  for (int slot = 0; slot < 120; ++slot) {
    const std::uint8_t expected = slot < 40 ? std::uint8_t(slot + 1) : 0;
    const std::uint8_t* s = bytes + std::size_t(slot) * (4u << 20);
    for (std::size_t at = 0; at < (4u << 20); at += 4093) ASSERT_EQ(s[at], expected) << "slot " << slot << " at " << at;
  }
  // Sized again: no longer ready until the next recording starts.
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(1 << 20, 120));
  EXPECT_FALSE(ring.isWarm());
}

TEST(CircularVideoBuffer, SlotsAndUniqueNumbers) {
  CircularVideoBuffer ring;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(16, 120));
  NotificationCounter counter(kNewVideoFrameNotification, &ring);
  std::vector<int>& announced = counter.objects;
  for (int i = 0; i < 121; ++i) ASSERT_TRUE(ring.addVideoFrame(frame(16, std::uint8_t(i)).data(), 16));
  EXPECT_EQ(ring.bufferIndex(), 0);
  EXPECT_EQ(ring.uniqueIDOfBufferAtIndex(0), 120u);
  EXPECT_EQ(ring.uniqueIDOfBufferAtIndex(1), 1u);
  EXPECT_EQ(ring.uniqueIDOfBufferAtIndex(120), 0u);
  EXPECT_EQ(ring.uniqueIDOfBufferAtIndex(-1), 0u);
  ASSERT_EQ(announced.size(), 121u);
  EXPECT_EQ(announced.front(), 0);
  EXPECT_EQ(announced.back(), 0);

  int run = 10;
  ring.bufferPointerAtIndex(115, run);
  EXPECT_EQ(run, 5);
  EXPECT_FALSE(ring.frameInfoAtIndex(117).containsNewVideo);

  ring.disableNotifications();
  ring.addVideoFrame(frame(16, 1).data(), 16);
  EXPECT_EQ(announced.size(), 121u);

  ring.resetBuffers();
  ASSERT_TRUE(ring.addVideoFrame(frame(16, 9).data(), 16));
  EXPECT_EQ(ring.bufferIndex(), 0);
  EXPECT_EQ(ring.uniqueIDOfBufferAtIndex(0), 0u);
  EXPECT_EQ(ring.storedFrames(), 1u);
}

TEST(CircularVideoBuffer, OversizedFrameIsRefusedAndReportedAsDropped) {
  LogCapture log;
  CountingDelegate delegate;
  CircularVideoBuffer ring;
  ring.setDelegate(&delegate);
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(100, 120));
  EXPECT_FALSE(ring.addVideoFrame(frame(101, 1).data(), 101));
  EXPECT_EQ(ring.bufferIndex(), -1);
  EXPECT_EQ(ring.storedFrames(), 0u);
  EXPECT_EQ(delegate.dropped, 1);
  const auto lines = log.sink->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Received invalid frame size (101) instead of 100");
}

TEST(CircularVideoBuffer, ShortFrameLeavesNoStaleTail) {
  CircularVideoBuffer ring;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(64, 2));
  ring.addVideoFrame(frame(64, 0xAA).data(), 64);
  ring.addVideoFrame(frame(64, 0xBB).data(), 64);
  ring.addVideoFrame(frame(10, 0xCC).data(), 10);  // back in slot 0 over the 0xAA frame
  const std::uint8_t* p = ring.bufferPointer();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0xCC);
  for (int i = 10; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
}

// A ring may take over the memory of an earlier ring of its size (a proxy take after another):
// none of the earlier frames is seen again and a short frame leaves no stale tail. A ring with a
// reader attached keeps its memory.
TEST(CircularVideoBuffer, MemoryHandedOverShowsNoneOfTheEarlierFrames) {
  CircularVideoBuffer first;
  ASSERT_TRUE(first.allocateBuffersWithVideoFrameSize(64, 2));
  first.addVideoFrame(frame(64, 0xAA).data(), 64);
  first.addVideoFrame(frame(64, 0xBB).data(), 64);
  first.attachReader();
  EXPECT_FALSE(first.releaseMemory());
  first.detachReader();
  const std::uint8_t* memory = first.bufferPointer();
  CircularVideoBuffer::Block block = first.releaseMemory();
  ASSERT_EQ(block.get(), memory);
  EXPECT_EQ(first.bufferPointer(), nullptr);
  EXPECT_EQ(first.videoFrameSize(), 0u);
  EXPECT_FALSE(first.addVideoFrame(frame(8, 1).data(), 8));

  CircularVideoBuffer next;
  ASSERT_TRUE(next.allocateBuffersWithVideoFrameSize(64, 2, std::move(block)));
  EXPECT_EQ(next.bufferPointer(), memory);
  EXPECT_EQ(next.storedFrames(), 0u);
  EXPECT_EQ(next.availableBuffersCount(), 0);
  EXPECT_EQ(next.uniqueIDOfBufferAtIndex(0), 0u);
  EXPECT_FALSE(next.frameInfoAtIndex(0).containsNewVideo);
  ASSERT_TRUE(next.addVideoFrame(frame(10, 0xCC).data(), 10));  // slot 0, over the 0xAA frame
  for (int i = 0; i < 10; ++i) EXPECT_EQ(memory[i], 0xCC);
  for (int i = 10; i < 64; ++i) ASSERT_EQ(memory[i], 0) << i;
}

TEST(CircularVideoBuffer, UnderrunIsReportedWhenAnUntakenFrameIsOverwritten) {
  CountingDelegate delegate;
  CircularVideoBuffer ring;
  ring.setDelegate(&delegate);
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(8, 4));
  for (int i = 0; i < 4; ++i) ring.addVideoFrame(frame(8, 1).data(), 8);
  EXPECT_EQ(delegate.underruns, 0);
  ring.addVideoFrame(frame(8, 1).data(), 8);
  EXPECT_EQ(delegate.underruns, 1);
}

TEST(CircularVideoBuffer, LappedReaderJumpsToTheOldestFrameAndCountsTheGap) {
  CircularVideoBuffer ring;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(4, 10));
  std::vector<std::uint8_t> out(40);
  std::uint64_t expected = 0;
  for (int i = 0; i < 5; ++i) ring.addVideoFrame(frame(4, std::uint8_t(i)).data(), 4);
  auto r = ring.copyFrames(expected, 3, out.data());
  EXPECT_EQ(r.frames, 3);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[8], 2);
  EXPECT_EQ(expected, 3u);

  for (int i = 5; i < 30; ++i) ring.addVideoFrame(frame(4, std::uint8_t(i)).data(), 4);
  // 30 stored, 10 slots: frames 20..29 are there, and 20's slot is the next to be replaced.
  r = ring.copyFrames(expected, 10, out.data());
  EXPECT_EQ(r.dropped, 18u);
  EXPECT_EQ(r.frames, 9);
  EXPECT_EQ(out[0], 21);
  EXPECT_EQ(expected, 30u);
  r = ring.copyFrames(expected, 10, out.data());
  EXPECT_EQ(r.frames, 0);

  // A run stops at the ring's end and continues from slot 0.
  for (int i = 30; i < 36; ++i) ring.addVideoFrame(frame(4, std::uint8_t(i)).data(), 4);
  expected = 27;  // slots 7, 8, 9, then 0..5
  r = ring.copyFrames(expected, 8, out.data());
  EXPECT_EQ(r.frames, 3);
  EXPECT_EQ(out[0], 27);
  r = ring.copyFrames(expected, 8, out.data());
  EXPECT_EQ(r.frames, 6);
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(expected, 36u);
}

TEST(CircularVideoBuffer, PeekedRunKeepsOnlyFramesNotReplacedMeanwhile) {
  CircularVideoBuffer ring;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(4, 10));
  for (int i = 0; i < 6; ++i) ring.addVideoFrame(frame(4, std::uint8_t(i)).data(), 4);
  std::uint64_t expected = 0;
  auto r = ring.peekFrames(expected, 10);
  ASSERT_EQ(r.frames, 6);
  EXPECT_EQ(r.data[4], 1);
  EXPECT_EQ(expected, 0u);  // a peek alone takes nothing
  EXPECT_EQ(ring.keepFrames(expected, r.frames), 6);
  EXPECT_EQ(expected, 6u);

  // While frames 6..9 are used, the producer laps and replaces slots 6 and 7 (frames 16, 17).
  for (int i = 6; i < 10; ++i) ring.addVideoFrame(frame(4, std::uint8_t(i)).data(), 4);
  r = ring.peekFrames(expected, 10);
  ASSERT_EQ(r.frames, 4);
  for (int i = 10; i < 18; ++i) ring.addVideoFrame(frame(4, std::uint8_t(i)).data(), 4);
  EXPECT_EQ(ring.keepFrames(expected, r.frames), 0);
  EXPECT_EQ(expected, 6u);
  // The next peek jumps to the oldest frame present and counts what was lost.
  r = ring.peekFrames(expected, 10);
  EXPECT_EQ(r.dropped, 3u);
  EXPECT_EQ(expected, 9u);
  EXPECT_EQ(r.frames, 1);
  EXPECT_EQ(r.data[0], 9);
}

TEST(CircularVideoBuffer, ConcurrentReaderNeverKeepsATornFrame) {
  CircularVideoBuffer ring;
  constexpr std::uint32_t kSize = 4096;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(kSize, 8));
  std::atomic<bool> done{false};
  std::uint64_t framesRead = 0, dropped = 0;
  bool torn = false;
  std::thread reader([&] {
    std::vector<std::uint8_t> out(kSize * 8);
    std::uint64_t expected = 0;
    while (!done.load() || expected < ring.storedFrames()) {
      std::uint64_t first = expected;
      auto r = ring.copyFrames(expected, 8, out.data());
      dropped += r.dropped;
      first += r.dropped;
      for (int f = 0; f < r.frames; ++f) {
        std::uint8_t mark = std::uint8_t(first + f);
        const std::uint8_t* p = out.data() + std::size_t(f) * kSize;
        if (p[0] != mark || p[kSize - 1] != mark) torn = true;
      }
      framesRead += std::uint64_t(r.frames);
    }
  });
  std::vector<std::uint8_t> f(kSize);
  for (int i = 0; i < 20000; ++i) {
    std::memset(f.data(), std::uint8_t(i), kSize);
    ring.addVideoFrame(f.data(), kSize);
  }
  done.store(true);
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(framesRead + dropped, 20000u);
}

TEST(CircularVideoBuffer, NoResizeWhileReadersAreAttached) {
  LogCapture log;
  CircularVideoBuffer ring;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(100, 120));
  ring.attachReader();
  EXPECT_FALSE(ring.allocateBuffersWithVideoFrameSize(200, 120));
  EXPECT_EQ(ring.videoFrameSize(), 100u);
  ring.detachReader();
  EXPECT_TRUE(ring.allocateBuffersWithVideoFrameSize(200, 120));
}

// A device thread that stages each frame before it hands it over, as a capture device does.
struct StagingDevice {
  CircularVideoBuffer& ring;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> queued;
  void deliver(std::uint32_t size, std::uint8_t mark) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(frame(size, mark));
    std::thread([&] { ring.stageVideoFrame(bytes->data(), size, bytes); }).join();
    queued.push_back(bytes);
  }
  // The main thread stores the oldest frame handed over, as the capture callback does.
  bool store() {
    auto bytes = queued.front();
    queued.erase(queued.begin());
    const bool stored = ring.addVideoFrame(bytes->data(), std::uint32_t(bytes->size()));
    ring.setStaging(stored);
    return stored;
  }
  void skip() {
    queued.erase(queued.begin());
    ring.setStaging(false);
  }
};

// Marks of the frames the ring holds from frame `from` on, in their order.
std::vector<int> marksFrom(CircularVideoBuffer& ring, std::uint64_t from) {
  std::vector<int> marks;
  for (auto r = ring.peekFrames(from, 100); r.frames > 0; r = ring.peekFrames(from, 100)) {
    for (int f = 0; f < r.frames; ++f) marks.push_back(r.data[std::size_t(f) * ring.videoFrameSize()]);
    ring.keepFrames(from, r.frames);
  }
  return marks;
}

TEST(CircularVideoBuffer, StagedFramesAreStoredWithoutACopyInTheirOrder) {
  CircularVideoBuffer ring;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(8, 10));
  ring.resetBuffers();
  StagingDevice device{ring};
  // Off until a frame has been stored: the first is copied by the main thread.
  device.deliver(8, 0);
  ASSERT_TRUE(device.store());
  EXPECT_EQ(ring.stagedFramesStored(), 0u);
  // Then every frame is copied by the device's thread; a staged frame is invisible until stored.
  device.deliver(8, 1);
  device.deliver(6, 2);  // shorter: the rest of the slot is zeroed all the same
  EXPECT_EQ(ring.storedFrames(), 1u);
  ASSERT_TRUE(device.store());
  ASSERT_TRUE(device.store());
  EXPECT_EQ(ring.stagedFramesStored(), 2u);
  std::uint64_t expected = 2;
  auto r = ring.peekFrames(expected, 1);
  ASSERT_EQ(r.frames, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(r.data, r.data + 8), (std::vector<std::uint8_t>{2, 2, 2, 2, 2, 2, 0, 0}));

  // A frame not stored throws away the copies staged after it (they would sit one slot ahead);
  // the main thread copies those, and the device's thread takes over again after them.
  device.deliver(8, 3);
  device.deliver(8, 4);
  device.deliver(8, 5);
  device.skip();
  ASSERT_TRUE(device.store());
  ASSERT_TRUE(device.store());
  EXPECT_EQ(ring.stagedFramesStored(), 2u);
  device.deliver(8, 6);
  ASSERT_TRUE(device.store());
  EXPECT_EQ(ring.stagedFramesStored(), 3u);
  // Bytes not as delivered (a changed copy) are copied by the main thread.
  device.deliver(8, 7);
  const auto changed = frame(8, 77);
  EXPECT_TRUE(ring.addVideoFrame(changed.data(), 8));
  ring.setStaging(false);
  device.queued.clear();
  EXPECT_EQ(ring.stagedFramesStored(), 3u);
  EXPECT_EQ(marksFrom(ring, 0), (std::vector<int>{0, 1, 2, 4, 5, 6, 77}));
  // A frame too large for a slot is refused on both sides, and counted once.
  LogCapture log;
  CountingDelegate delegate;
  ring.setDelegate(&delegate);
  device.deliver(8, 8);
  ASSERT_TRUE(device.store());
  device.deliver(9, 9);
  EXPECT_FALSE(device.store());
  EXPECT_EQ(delegate.dropped, 1);
  EXPECT_EQ(marksFrom(ring, 7), (std::vector<int>{8}));
}

TEST(CircularVideoBuffer, StagingNeverOverwritesAFrameNoReaderTook) {
  LogCapture log;
  CircularVideoBuffer ring;
  CountingDelegate delegate;
  ring.setDelegate(&delegate);
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(4, 4));
  ring.resetBuffers();
  StagingDevice device{ring};
  for (int i = 0; i < 4; ++i) {
    device.deliver(4, std::uint8_t(i));
    ASSERT_TRUE(device.store());
  }
  EXPECT_EQ(ring.stagedFramesStored(), 3u);
  // No reader took frame 0: the device's thread leaves its slot alone, and the main thread
  // overwrites it and reports the underrun, as when it copied every frame.
  device.deliver(4, 4);
  EXPECT_EQ(delegate.underruns, 0);
  EXPECT_EQ(ring.bufferPointer()[0], 0);
  ASSERT_TRUE(device.store());
  EXPECT_EQ(delegate.underruns, 1);
  EXPECT_EQ(ring.stagedFramesStored(), 3u);
  // A reader takes what is safely there; frame 1, in the slot next to be written, stays untaken
  // and is overwritten by the main thread too.
  EXPECT_EQ(marksFrom(ring, 0), (std::vector<int>{2, 3, 4}));
  device.deliver(4, 5);
  ASSERT_TRUE(device.store());
  EXPECT_EQ(delegate.underruns, 2);
  EXPECT_EQ(ring.stagedFramesStored(), 3u);
  // Taken frames only ahead: staging again.
  EXPECT_EQ(marksFrom(ring, 5), (std::vector<int>{5}));
  device.deliver(4, 6);
  ASSERT_TRUE(device.store());
  EXPECT_EQ(ring.stagedFramesStored(), 4u);
  EXPECT_EQ(delegate.underruns, 2);
}

// A device thread staging and handing frames over, a main thread storing them (and now and then
// not storing one), and a reader copying them out meanwhile: every frame read is whole and was
// stored, in the order stored, and the device's thread copied some of them.
TEST(CircularVideoBuffer, StagedFramesReachAConcurrentReaderWholeAndInOrder) {
  CircularVideoBuffer ring;
  constexpr std::uint32_t kSize = 4096;
  constexpr std::uint32_t kFrames = 20000;
  ASSERT_TRUE(ring.allocateBuffersWithVideoFrameSize(kSize, 16));
  ring.resetBuffers();
  // Each frame carries its number at both ends.
  const auto numberAt = [](const std::uint8_t* p, std::size_t at) {
    std::uint32_t n;
    std::memcpy(&n, p + at, 4);
    return n;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> handed;
  const auto handedCount = [&] {
    std::lock_guard lock(mutex);
    return handed.size();
  };
  std::thread device([&] {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      // A device's pace: a few frames ahead of the main thread at most.
      while (handedCount() > 2) std::this_thread::yield();
      std::vector<std::uint8_t> f(kSize, std::uint8_t(i));
      std::memcpy(f.data(), &i, 4);
      std::memcpy(f.data() + kSize - 4, &i, 4);
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(f));
      ring.stageVideoFrame(bytes->data(), kSize, bytes);
      std::lock_guard lock(mutex);
      handed.push_back(std::move(bytes));
    }
  });
  std::atomic<bool> done{false};
  std::vector<std::uint32_t> read;
  bool torn = false;
  std::thread reader([&] {
    std::vector<std::uint8_t> out(std::size_t(kSize) * 16);
    std::uint64_t expected = 0;
    while (!done.load() || expected < ring.storedFrames()) {
      const auto r = ring.copyFrames(expected, 16, out.data());
      for (int f = 0; f < r.frames; ++f) {
        const std::uint8_t* p = out.data() + std::size_t(f) * kSize;
        if (numberAt(p, 0) != numberAt(p, kSize - 4)) torn = true;
        read.push_back(numberAt(p, 0));
      }
    }
  });
  std::vector<std::uint32_t> stored;
  bool refused = false;
  for (std::uint32_t taken = 0; taken < kFrames;) {
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(handed);
    }
    for (const auto& bytes : batch) {
      // Every 100th frame is not stored (a pause, a frame before the in point).
      const bool store = ++taken % 100 != 0;
      if (store) {
        refused = refused || !ring.addVideoFrame(bytes->data(), kSize);
        stored.push_back(numberAt(bytes->data(), 0));
      }
      ring.setStaging(store);
    }
    if (batch.empty()) std::this_thread::yield();
  }
  device.join();
  done.store(true);
  reader.join();
  EXPECT_FALSE(refused);
  EXPECT_FALSE(torn);
  EXPECT_EQ(ring.storedFrames(), stored.size());
  // The reader may have been lapped, so frames may be left out, never reordered or made up.
  std::size_t at = 0;
  for (const std::uint32_t n : read) {
    while (at < stored.size() && stored[at] != n) ++at;
    ASSERT_LT(at, stored.size()) << "frame " << n << " read out of order or never stored";
    ++at;
  }
  EXPECT_GT(ring.stagedFramesStored(), 0u);
}

TEST(CircularAudioBuffer, AnnouncesOncePerInterleaveCycle) {
  struct Case { std::uint32_t rate; double cycle; std::uint32_t block; int blocks; int announcements; std::uint32_t left; };
  const Case cases[] = {
      {48000, 1.0, 1920, 25, 1, 0},
      {48000, 1.0, 1920, 24, 0, 46080},
      {48000, 1.001, 48048, 1, 1, 0},
      {48000, 1.001, 48047, 1, 0, 48047},
      {44100, 1.001, 44145, 1, 1, 0},       // 44145 - 44144.1 = 0.9, truncated to 0
      {44100, 1.001, 44144, 2, 1, 44143},   // 88288 - 44144.1 = 44143.9 -> 44143
      {48000, 1.0, 144000, 1, 3, 0},        // three cycles in one block
  };
  for (const auto& c : cases) {
    CircularAudioBuffer ring;
    ASSERT_TRUE(ring.allocateBuffers(4, c.rate, 30, 3, c.cycle));
    NotificationCounter counter(kNewAudioNotification, &ring);
    std::vector<std::uint8_t> block(c.block * 4);
    for (int i = 0; i < c.blocks; ++i) ring.addAudioSamples(block.data(), std::uint32_t(block.size()), c.block);
    const int announced = int(counter.objects.size());
    EXPECT_EQ(announced, c.announcements) << c.rate << " " << c.block;
    EXPECT_EQ(ring.cyclesAnnounced(), std::uint64_t(c.announcements));
    EXPECT_EQ(ring.addedSamples(), c.left) << c.rate << " " << c.block;
    if (announced) {
      EXPECT_EQ(counter.objects.back(), 3);
    }
  }
}

TEST(CircularAudioBuffer, WrapsInTwoParts) {
  CircularAudioBuffer ring;
  ASSERT_TRUE(ring.allocateBuffers(4, 10, 1, 0, 1.0));  // 40 bytes
  std::vector<std::uint8_t> a(36, 1), b(4, 2), c(4, 3), d(8, 4);
  ring.addAudioSamples(a.data(), 36, 9);
  ring.addAudioSamples(b.data(), 4, 1);
  EXPECT_EQ(ring.bufferCurrentPosition(), 40u);
  ring.addAudioSamples(c.data(), 4, 1);
  EXPECT_EQ(ring.bufferCurrentPosition(), 4u);
  EXPECT_EQ(ring.bufferPointer()[0], 3);
  EXPECT_EQ(ring.bufferPointer()[39], 2);
  ring.addAudioSamples(a.data(), 32, 8);
  ring.addAudioSamples(d.data(), 8, 2);  // 4 bytes at the end, 4 at the start
  EXPECT_EQ(ring.bufferCurrentPosition(), 4u);
  EXPECT_EQ(ring.bufferPointer()[0], 4);
  EXPECT_EQ(ring.bufferPointer()[36], 4);
  EXPECT_EQ(ring.totalBytesWritten(), 84u);

  ring.resetBuffers();
  EXPECT_EQ(ring.bufferCurrentPosition(), 0u);
  EXPECT_EQ(ring.totalBytesWritten(), 0u);
  EXPECT_EQ(ring.cyclesAnnounced(), 0u);
}

TEST(CircularAudioBuffer, NoResizeWhileReadersAreAttached) {
  LogCapture log;
  CircularAudioBuffer ring;
  ASSERT_TRUE(ring.allocateBuffers(4, 48000, 30, 0, 1.0));
  EXPECT_EQ(ring.bufferSize(), 4u * 48000u * 30u);
  ring.attachReader();
  EXPECT_FALSE(ring.allocateBuffers(6, 48000, 30, 0, 1.0));
  EXPECT_EQ(ring.bytesPerSample(), 4);
  ring.detachReader();
  EXPECT_TRUE(ring.allocateBuffers(6, 48000, 30, 0, 1.0));
}
