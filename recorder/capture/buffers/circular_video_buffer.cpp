#include "recorder/capture/buffers/circular_video_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/foundation/notification_center.h"
#include "recorder/capture/recording_log.h"

namespace capture {

CircularVideoBuffer* gVideoBuffer = nullptr;

CircularVideoBuffer::CircularVideoBuffer() { resetRecords(); }
CircularVideoBuffer::~CircularVideoBuffer() { stopWarming(); }

bool CircularVideoBuffer::allocateBuffersWithVideoFrameSize(std::uint32_t size, std::uint32_t number, Block reuse) {
  if (size == 0 || number == 0) return false;
  std::lock_guard lock(readersMutex_);
  if (readers_ > 0) {
    recordingLogf("Refusing to resize the video buffer to {} bytes per frame during a recording", size);
    return false;
  }
  std::uint64_t total = std::uint64_t(size) * std::min<std::uint32_t>(number, kMaxFrames);
  if (total > kMaxBytes) total = kMaxBytes - (kMaxBytes % size);
  {
    std::unique_lock staging(stagingMutex_);
    dropStaged(staging);
  }
  stopWarming();
  buffer_.reset();
  bufferSize_ = std::uint32_t(total);
  videoFrameSize_.store(size, std::memory_order_release);
  videoFrameCount_.store(int(total / size), std::memory_order_release);
  if (reuse && reuse.get_deleter().size == total) {
    // Memory a ring of this size used before (set up as below): its pages need no first touch.
    buffer_ = std::move(reuse);
    warm_ = false;
    resetCounters();
    return true;
  }
  reuse.reset();
  // Fresh anonymous pages read as zeros and cost no memory until they are written: a ring sized
  // while only previewing stays small, and sizing it takes no time on the capture thread.
  void* block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block != MAP_FAILED) {
    // A program started while recording (an action, a helper tool) must not share the ring: after
    // a fork every page of it would be copy-on-write, and the next pass of frames through the ring
    // would fault on each page on the capture thread.
    ::madvise(block, total, MADV_DONTFORK);
    buffer_ = Block(static_cast<std::uint8_t*>(block), RingUnmap{std::size_t(total)});
  }
  warm_ = false;
  resetCounters();
  if (!buffer_) {
    bufferSize_ = 0;
    videoFrameCount_.store(0);
    return false;
  }
  return true;
}

CircularVideoBuffer::Block CircularVideoBuffer::releaseMemory() {
  std::lock_guard lock(readersMutex_);
  if (readers_ > 0) return {};
  {
    std::unique_lock staging(stagingMutex_);
    dropStaged(staging);
  }
  stopWarming();
  bufferSize_ = 0;
  videoFrameSize_.store(0, std::memory_order_release);
  videoFrameCount_.store(0, std::memory_order_release);
  warm_ = false;
  resetCounters();
  return std::move(buffer_);
}

void RingUnmap::operator()(std::uint8_t* p) const {
  if (p) ::munmap(p, size);
}

void CircularVideoBuffer::startWarming() {
  if (warm_ || !buffer_ || warmer_.joinable()) return;
  stopWarmer_ = false;
  std::uint8_t* base = buffer_.get();
  const std::size_t total = bufferSize_;
  // The pages are faulted in on a thread of their own while the recording starts, ahead of the
  // frames that will fill them, so the first pass through the ring does not pay for them on the
  // capture thread. Populating never changes a byte, so it may run while frames are stored.
  warmer_ = std::thread([this, base, total] {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t kChunk = std::size_t(8) << 20;
    for (std::size_t offset = 0; offset < total && !stopWarmer_.load(); offset += kChunk) {
      const std::size_t length = std::min(kChunk, total - offset);
#ifdef MADV_POPULATE_WRITE
      ::madvise(base + offset, length, MADV_POPULATE_WRITE);
#endif
      // Then each page is written once from here: an atomic add of zero, which changes no byte.
      // Where the kernel could populate, this costs next to nothing; without it (older kernels)
      // it faults the page in; and on virtual machines whose hypervisor maps pages for the
      // process only at its first store, it is that store (the first pass of frames ran at a
      // fraction of the speed of the next without it).
      for (std::size_t p = 0; p < length; p += page)
        __atomic_fetch_add(base + offset + p, std::uint8_t(0), __ATOMIC_RELAXED);
    }
    warm_ = !stopWarmer_.load();
  });
}

void CircularVideoBuffer::stopWarming() {
  stopWarmer_ = true;
  if (warmer_.joinable()) warmer_.join();
}

void CircularVideoBuffer::resetRecords() {
  const int count = videoFrameCount_.load();
  const std::uint32_t size = videoFrameSize_.load();
  for (int i = 0; i < kMaxFrames; ++i) {
    Record& r = records_[i];
    r.offset.store(i < count ? std::uint32_t(i) * size : 0xFFFFFFFF);
    r.uniqueID.store(0);
    r.containsNewVideo.store(false);
    r.locked.store(false);
    r.timeCode.store(0.0);
  }
}

void CircularVideoBuffer::resetCounters() {
  frameUniqueID_.store(0, std::memory_order_release);
  availableBuffersCount_.store(0);
  bufferIndex_.store(-1);
  resetRecords();
}

void CircularVideoBuffer::resetBuffers() {
  {
    std::unique_lock staging(stagingMutex_);
    dropStaged(staging);
  }
  stagedStored_.store(0);
  resetCounters();
  // A recording starts: the ring's memory is made ready before its frames need it.
  startWarming();
}

bool CircularVideoBuffer::addVideoFrame(const void* bytes, std::uint32_t size) {
  if (!buffer_) return false;
  const std::uint32_t slotSize = videoFrameSize_.load();
  if (size > slotSize) {
    recordingLogf("Received invalid frame size ({}) instead of {}", size, slotSize);
    if (auto* d = delegate_.load()) d->videoFramesDropped(1);
    return false;
  }
  const int count = videoFrameCount_.load();
  std::unique_lock lock(stagingMutex_);
  const std::uint64_t id = frameUniqueID_.load(std::memory_order_relaxed);
  if (!staged_.empty() && staged_.front().bytes == bytes && staged_.front().size == size && staged_.front().id == id) {
    // Copied in by the device's thread, which queued the frame only after that: publish it.
    stagingDone_.wait(lock, [this] { return staged_.front().copied; });
    staged_.pop_front();
    const int index = int(id % std::uint64_t(count));
    bufferIndex_.store(index);
    publish(records_[index], id);
    stagedStored_.fetch_add(1);
    lock.unlock();
    waiters_.reached(id + 1);
    if (sendNotifications_.load())
      platform::NotificationCenter::defaultCenter().post(kNewVideoFrameNotification, this, platform::PlistValue(index));
    return true;
  }
  // Not staged, or staged for another place: this thread copies it, and staging stays off until
  // the callback turns it on again, so no device thread writes into the ring meanwhile.
  dropStaged(lock);
  lock.unlock();

  int index = bufferIndex_.load() + 1;
  if (index >= count) index = 0;
  bufferIndex_.store(index);
  Record& r = records_[index];
  if (r.containsNewVideo.load()) {
    if (auto* d = delegate_.load()) d->videoBufferUnderrunForBuffer(this);
    index = bufferIndex_.load();
  }
  Record& slot = records_[index];
  while (slot.locked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  claim(slot);
  fill(slot, bytes, size, slotSize);
  lock.lock();
  publish(slot, id);
  lock.unlock();
  waiters_.reached(id + 1);

  if (sendNotifications_.load())
    platform::NotificationCenter::defaultCenter().post(kNewVideoFrameNotification, this, platform::PlistValue(index));
  return true;
}

void CircularVideoBuffer::claim(Record& slot) {
  slot.locked.store(true);
  // Readers that copy this slot now see that it is being replaced.
  slot.uniqueID.store(kSlotBeingWritten, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void CircularVideoBuffer::fill(Record& slot, const void* bytes, std::uint32_t size, std::uint32_t slotSize) {
  std::uint8_t* dst = buffer_.get() + slot.offset.load();
  std::memcpy(dst, bytes, size);
  // Stale bytes of an earlier, longer frame would be read as part of this one by decoders.
  if (size < slotSize) std::memset(dst + size, 0, slotSize - size);
}

void CircularVideoBuffer::publish(Record& slot, std::uint64_t id) {
  slot.containsNewVideo.store(true);
  slot.uniqueID.store(id, std::memory_order_release);
  slot.locked.store(false);
  availableBuffersCount_.fetch_add(1);
  frameUniqueID_.store(id + 1, std::memory_order_release);
}

void CircularVideoBuffer::stageVideoFrame(const void* bytes, std::uint32_t size, std::shared_ptr<const void> keep) {
  std::unique_lock lock(stagingMutex_);
  if (!staging_) return;
  const int count = videoFrameCount_.load();
  const std::uint32_t slotSize = videoFrameSize_.load();
  const std::uint64_t id = frameUniqueID_.load(std::memory_order_relaxed) + staged_.size();
  const int index = count > 0 ? int(id % std::uint64_t(count)) : 0;
  // The frame goes to the main thread to be copied there, and so do the frames after it until
  // the callback has stored it: staged, they would sit one slot ahead of their place.
  // At most a quarter of the ring is staged, well away from the frames readers are taking.
  const std::size_t most = std::min<std::size_t>(kMaxStagedFrames, std::size_t(count) / 4);
  if (!buffer_ || size > slotSize || staged_.size() >= most || records_[index].containsNewVideo.load() ||
      records_[index].locked.load()) {
    staging_ = false;
    return;
  }
  Record& slot = records_[index];
  claim(slot);
  staged_.push_back(Staged{bytes, size, std::move(keep), id, false});
  Staged& entry = staged_.back();  // stays in place: only the main thread removes entries, from the front
  lock.unlock();

  fill(slot, bytes, size, slotSize);

  lock.lock();
  entry.copied = true;
  lock.unlock();
  stagingDone_.notify_all();
}

void CircularVideoBuffer::setStaging(bool on) {
  std::unique_lock lock(stagingMutex_);
  if (on) {
    staging_ = buffer_ != nullptr;
    return;
  }
  if (staging_ || !staged_.empty()) dropStaged(lock);
}

void CircularVideoBuffer::dropStaged(std::unique_lock<std::mutex>& lock) {
  staging_ = false;
  stagingDone_.wait(lock, [this] {
    return std::all_of(staged_.begin(), staged_.end(), [](const Staged& s) { return s.copied; });
  });
  // The slots keep reading as being written until a frame is published in them.
  for (const Staged& s : staged_) {
    const int count = videoFrameCount_.load();
    if (count > 0) records_[s.id % std::uint64_t(count)].locked.store(false);
  }
  staged_.clear();
}

const std::uint8_t* CircularVideoBuffer::bufferPointerAtIndex(int index, int& sizeInFrames) {
  const int count = videoFrameCount_.load();
  if (!buffer_ || index < 0 || index >= count) {
    sizeInFrames = 0;
    return nullptr;
  }
  if (index + sizeInFrames > count) sizeInFrames = count - index;
  for (int i = 0; i < sizeInFrames; ++i) records_[index + i].containsNewVideo.store(false);
  return buffer_.get() + records_[index].offset.load();
}

std::uint64_t CircularVideoBuffer::uniqueIDOfBufferAtIndex(int index) const {
  if (index < 0 || index >= videoFrameCount_.load()) return 0;
  return records_[index].uniqueID.load(std::memory_order_acquire);
}

void CircularVideoBuffer::frameHasBeenRecordedAtOffset(std::uint32_t offset) {
  const std::uint32_t size = videoFrameSize_.load();
  const int count = videoFrameCount_.load();
  if (size == 0 || offset / size >= std::uint32_t(count)) {
    recordingLogf("Trying to access a buffer out of range ({}). (frameHasBeenRecordedAtOffset).", offset);
    return;
  }
  const int index = int(offset / size);
  records_[index].containsNewVideo.store(false);
  recordingDetailf("Released video frame at index: {}", index);
}

FrameInfo CircularVideoBuffer::frameInfoAtIndex(int index) const {
  FrameInfo f;
  if (index < 0 || index >= kMaxFrames) return f;
  const Record& r = records_[index];
  f.uniqueID = r.uniqueID.load();
  f.offset = r.offset.load();
  f.containsNewVideo = r.containsNewVideo.load();
  f.locked = r.locked.load();
  f.timeCode = r.timeCode.load();
  return f;
}

CircularVideoBuffer::ReadResult CircularVideoBuffer::copyFrames(std::uint64_t& expectedID, int maxFrames,
                                                                std::uint8_t* out) {
  ReadResult result;
  const std::uint32_t size = videoFrameSize_.load(std::memory_order_acquire);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const PeekResult run = peekFrames(expectedID, maxFrames);
    result.dropped += run.dropped;
    if (run.frames == 0) return result;
    std::memcpy(out, run.data, std::size_t(run.frames) * size);
    // A frame whose slot was taken over while it was copied is not kept; look again from it.
    result.frames = keepFrames(expectedID, run.frames);
    if (result.frames > 0) return result;
  }
  return result;
}

CircularVideoBuffer::PeekResult CircularVideoBuffer::peekFrames(std::uint64_t& expectedID, int maxFrames) {
  PeekResult result;
  const int count = videoFrameCount_.load(std::memory_order_acquire);
  const std::uint32_t size = videoFrameSize_.load(std::memory_order_acquire);
  if (!buffer_ || count <= 0 || maxFrames <= 0) return result;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t stored = frameUniqueID_.load(std::memory_order_acquire);
    if (stored <= expectedID) return result;
    // The oldest frame safely present: the slot after the newest may be being replaced right now.
    const std::uint64_t oldest = stored > std::uint64_t(count) ? stored - std::uint64_t(count) + 1 : 0;
    if (expectedID < oldest) {
      result.dropped += oldest - expectedID;
      expectedID = oldest;
    }
    const int slot = int(expectedID % std::uint64_t(count));
    const int n = int(std::min<std::uint64_t>({std::uint64_t(maxFrames), stored - expectedID, std::uint64_t(count - slot)}));
    // Every slot of the run must hold the frame expected there.
    int good = 0;
    while (good < n && records_[slot + good].uniqueID.load(std::memory_order_acquire) == expectedID + good) ++good;
    if (good == 0) continue;  // replaced between the two reads; look again
    result.data = buffer_.get() + std::size_t(slot) * size;
    result.frames = good;
    return result;
  }
  return result;
}

int CircularVideoBuffer::keepFrames(std::uint64_t& expectedID, int frames) {
  const int count = videoFrameCount_.load(std::memory_order_acquire);
  if (count <= 0 || frames <= 0) return 0;
  std::atomic_thread_fence(std::memory_order_acquire);
  const int slot = int(expectedID % std::uint64_t(count));
  frames = std::min(frames, count - slot);
  int kept = 0;
  while (kept < frames && records_[slot + kept].uniqueID.load(std::memory_order_relaxed) == expectedID + kept) ++kept;
  for (int i = 0; i < kept; ++i) records_[slot + i].containsNewVideo.store(false);
  expectedID += std::uint64_t(kept);
  return kept;
}

void CircularVideoBuffer::attachReader() {
  std::lock_guard lock(readersMutex_);
  ++readers_;
}

void CircularVideoBuffer::detachReader() {
  std::lock_guard lock(readersMutex_);
  if (readers_ > 0) --readers_;
}

}  // namespace capture
