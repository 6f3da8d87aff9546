#pragma once
// The process-wide ring of fixed-size video frame slots between the capture callback (the
// producer: the main thread numbers and publishes every frame) and the movie writers (readers on their own threads, each with
// its own position). The ring keeps no reader state: every stored frame gets a unique, ever
// increasing number, and frame n of a recording always sits in slot n modulo the slot count, so a
// reader knows by the numbers whether frames were overwritten before it got to them.
//
// No lock guards the frame bytes. A slot's record is atomic: while a frame is copied in, the
// slot's number reads as kSlotBeingWritten; a reader copies a run out, then checks the numbers
// again, and throws away what was overwritten meanwhile.
//
// The bytes of a frame are copied in by the device's own thread as it queues the frame (staging),
// into the slot the frame will have if the capture callback stores it; storing it is then only
// publishing the slot's number on the main thread. The main thread alone decides which frames are
// stored, numbers them and publishes them, so frames keep their order and numbers as if it had
// copied them itself. Staged copies are kept only while every frame queued is staged and stored in
// turn: a frame the callback does not store, or one the device thread could not stage, turns
// staging off and throws the staged copies away (their slots are written again before they are
// published), and the main thread copies frames itself until the callback turns staging back on.
// A staged copy never goes into a slot whose frame no reader has taken yet: overwriting such a
// frame is left to the main thread, which reports it as before.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/wake_event.h"

namespace capture {

class CircularVideoBuffer;

inline constexpr const char* kNewVideoFrameNotification = "VLTNewVideoFrameArrivedNotification";

// A copy of one slot's record.
struct FrameInfo {
  std::uint64_t uniqueID = 0;
  std::uint32_t offset = 0xFFFFFFFF;  // byte offset of the slot; 0xFFFFFFFF beyond the slots in use
  bool containsNewVideo = false;      // stored and not yet taken by a reader
  bool locked = false;                // a frame is being copied in
  double timeCode = 0.0;
};

class CircularVideoBuffer_Delegate {
 public:
  virtual ~CircularVideoBuffer_Delegate() = default;
  virtual void videoFramesDropped(std::int64_t /*count*/) {}
  // The producer overwrote a frame that no reader had taken.
  virtual void videoBufferUnderrunForBuffer(CircularVideoBuffer* /*buffer*/) {}
};

// Gives the ring's mapped memory back.
struct RingUnmap {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const;
};

class CircularVideoBuffer {
 public:
  static constexpr int kMaxFrames = 120;
  static constexpr std::uint32_t kMaxBytes = 0x20000000;  // 512 MiB
  static constexpr std::uint64_t kSlotBeingWritten = ~std::uint64_t(0);

  CircularVideoBuffer();
  ~CircularVideoBuffer();
  CircularVideoBuffer(const CircularVideoBuffer&) = delete;
  CircularVideoBuffer& operator=(const CircularVideoBuffer&) = delete;

  // The ring's mapped memory.
  using Block = std::unique_ptr<std::uint8_t, RingUnmap>;

  // Sizes the ring: `numberOfBuffers` slots of `videoFrameSize` bytes, fewer when that would pass
  // 512 MiB. False for a zero argument, while readers are attached (a recording is running; the
  // ring is never replaced under them), or when the memory cannot be had. `reuse`, when it has
  // the very size the ring needs, is taken as its memory (its pages already mapped) in place of
  // fresh memory; otherwise it is given back.
  bool allocateBuffersWithVideoFrameSize(std::uint32_t videoFrameSize, std::uint32_t numberOfBuffers,
                                         Block reuse = {});
  // Hands the ring's memory over (for another ring of the same size) and leaves the ring without
  // any, as before it was sized; empty while readers are attached.
  Block releaseMemory();
  // Empties the ring for a new recording: unique numbers restart at 0, the next frame goes to slot 0.
  // The first reset after sizing also has the ring's memory faulted in on a thread of its own.
  void resetBuffers();
  // True once the ring's whole memory has been faulted in.
  bool isWarm() const { return warm_.load(); }

  // Stores one frame (main thread). A frame larger than a slot is refused, logged and reported to
  // the delegate as one dropped frame; the rest of a slot after a shorter frame is zeroed.
  // Returns true when the frame was stored. When these very bytes were staged for the next slot,
  // the slot is published without a copy.
  bool addVideoFrame(const void* bytes, std::uint32_t size);

  // Device thread: copies a frame about to be queued for the capture callback into the slot it
  // will have if it is stored next in turn. `keep` holds the bytes alive (so that no other frame
  // can come at the same address) until the staged copy is published or thrown away. Does nothing
  // while staging is off; turns it off when the frame cannot be staged.
  void stageVideoFrame(const void* bytes, std::uint32_t size, std::shared_ptr<const void> keep);
  // Main thread, after each frame the callback was given: staging on when it stored the frame as
  // delivered, off otherwise (the staged copies are thrown away).
  void setStaging(bool on);
  // Frames stored since the last reset whose bytes their device's thread had copied in.
  std::uint64_t stagedFramesStored() const { return stagedStored_.load(); }
  // Staged frames waiting at most (and never more than a quarter of the slots).
  static constexpr std::size_t kMaxStagedFrames = 16;

  // Run of consecutive slots from `index`; `sizeInFrames` is cut at the ring's end. Clears the
  // slots' new-frame flags. The run is contiguous in memory.
  const std::uint8_t* bufferPointerAtIndex(int index, int& sizeInFrames);
  std::uint64_t uniqueIDOfBufferAtIndex(int index) const;
  void frameHasBeenRecordedAtOffset(std::uint32_t offset);
  FrameInfo frameInfoAtIndex(int index) const;

  // A reader's copy of frames: starting at the frame numbered `expectedID`, copies at most
  // `maxFrames` whole slots (never across the ring's end) into `out`. When the frames it expects
  // were overwritten, it jumps to the oldest frame still present and reports how many it lost in
  // `dropped`. `expectedID` is advanced past what was copied (and past the lost frames).
  struct ReadResult {
    int frames = 0;             // whole slots copied
    std::uint64_t dropped = 0;  // frames lost before the copied run
  };
  ReadResult copyFrames(std::uint64_t& expectedID, int maxFrames, std::uint8_t* out);
  // The same run without the copy, for a reader that writes the bytes straight from the ring: the
  // run starts at `expectedID` (advanced past overwritten frames only, counted in `dropped`) and
  // holds `frames` whole slots at `data`. After using the bytes, the reader asks
  // keepFrames(expectedID, frames): it returns how many of the run were not replaced meanwhile,
  // marks them taken and advances `expectedID` past them. Bytes of frames not kept must not be
  // used, because the producer may have been copying over them.
  struct PeekResult {
    const std::uint8_t* data = nullptr;
    int frames = 0;
    std::uint64_t dropped = 0;
  };
  PeekResult peekFrames(std::uint64_t& expectedID, int maxFrames);
  int keepFrames(std::uint64_t& expectedID, int frames);
  // Frames stored since the last reset (the unique number the next frame receives).
  std::uint64_t storedFrames() const { return frameUniqueID_.load(std::memory_order_acquire); }

  // Readers attach while they record; the ring refuses to be resized while any is attached.
  void attachReader();
  void detachReader();
  // Readers that sleep until the frames they need are stored (storedFrames() is the count).
  platform::WakeWaiters& waiters() { return waiters_; }

  // While notifications are on, every stored frame posts kNewVideoFrameNotification synchronously
  // on the producer's thread to the default notification centre, sender this ring, object the slot.
  void enableNotifications() { sendNotifications_.store(true); }
  void disableNotifications() { sendNotifications_.store(false); }

  std::uint32_t videoFrameSize() const { return videoFrameSize_.load(std::memory_order_acquire); }
  int videoFrameCount() const { return videoFrameCount_.load(std::memory_order_acquire); }
  int availableBuffersCount() const { return availableBuffersCount_.load(); }
  const std::uint8_t* bufferPointer() const { return buffer_.get(); }
  std::uint32_t bufferSize() const { return bufferSize_; }
  int bufferIndex() const { return bufferIndex_.load(); }
  CircularVideoBuffer_Delegate* delegate() const { return delegate_.load(); }
  void setDelegate(CircularVideoBuffer_Delegate* d) { delegate_.store(d); }

 private:
  struct Record {
    std::atomic<std::uint64_t> uniqueID{0};
    std::atomic<std::uint32_t> offset{0xFFFFFFFF};
    std::atomic<bool> containsNewVideo{false};
    std::atomic<bool> locked{false};
    std::atomic<double> timeCode{0.0};
  };
  void resetRecords();
  void resetCounters();
  void startWarming();
  void stopWarming();
  // With stagingMutex_ held: staging off, and no staged copy left or still being made.
  void dropStaged(std::unique_lock<std::mutex>& lock);
  // A copy into the slot: first claimed (readers see it being replaced), then filled (the rest of
  // the slot zeroed), then published with stagingMutex_ held (the frame numbered `id` is stored).
  void claim(Record& slot);
  void fill(Record& slot, const void* bytes, std::uint32_t size, std::uint32_t slotSize);
  void publish(Record& slot, std::uint64_t id);

  std::atomic<CircularVideoBuffer_Delegate*> delegate_{nullptr};
  Block buffer_;
  std::thread warmer_;
  std::atomic<bool> stopWarmer_{false};
  std::atomic<bool> warm_{false};
  std::atomic<bool> sendNotifications_{true};
  std::uint32_t bufferSize_ = 0;
  std::atomic<std::uint32_t> videoFrameSize_{0};
  std::atomic<int> availableBuffersCount_{0};
  std::atomic<int> videoFrameCount_{0};
  std::atomic<std::uint64_t> frameUniqueID_{0};
  std::atomic<int> bufferIndex_{-1};
  Record records_[kMaxFrames];

  std::mutex readersMutex_;  // orders reader attachment against reallocation
  int readers_ = 0;
  platform::WakeWaiters waiters_;

  // A frame copied in by its device's thread, waiting for the callback to store it.
  struct Staged {
    const void* bytes = nullptr;
    std::uint32_t size = 0;
    std::shared_ptr<const void> keep;
    std::uint64_t id = 0;  // the number it has if it is stored
    bool copied = false;   // the copy is complete
  };
  // Guards the staged copies, the staging switch and the numbering of stored frames against the
  // device thread; never held during a copy.
  std::mutex stagingMutex_;
  std::condition_variable stagingDone_;
  std::deque<Staged> staged_;  // in the order of the numbers they will have
  bool staging_ = false;
  std::atomic<std::uint64_t> stagedStored_{0};

};

// The process-wide ring, set by the application object for its whole run.
extern CircularVideoBuffer* gVideoBuffer;

}  // namespace capture
