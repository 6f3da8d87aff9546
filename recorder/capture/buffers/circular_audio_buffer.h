#pragma once
// One byte ring per audio track between the capture callback (the only producer, on the main
// thread) and the movie writers (each with its own read position). A ring holds 30 s of its
// track, keeps only its write position and counts the sample frames it receives, announcing one
// interleave cycle's worth at a time. Readers start at position 0 after every reset and read only
// what an announcement or the running byte total says is there.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/wake_event.h"

namespace capture {

inline constexpr const char* kNewAudioNotification = "VLTNewAudioFrameArrivedNotification";

class CircularAudioBuffer_Delegate {
 public:
  virtual ~CircularAudioBuffer_Delegate() = default;
};

class CircularAudioBuffer {
 public:
  static constexpr int kTrackCount = 16;
  static constexpr std::uint32_t kSeconds = 30;

  CircularAudioBuffer();
  ~CircularAudioBuffer();
  CircularAudioBuffer(const CircularAudioBuffer&) = delete;
  CircularAudioBuffer& operator=(const CircularAudioBuffer&) = delete;

  // Sizes the ring for `numberOfSeconds` of sample frames of `bytesPerSample` bytes at
  // `sampleRate`; `roundingError` is the interleave cycle's length in seconds. False when the
  // memory cannot be had, or while readers are attached (a recording is running).
  bool allocateBuffers(std::uint32_t bytesPerSample, std::uint32_t sampleRate, std::uint32_t numberOfSeconds,
                       int trackIndex, double roundingError);
  // Write position and counters back to 0 (the bytes stay).
  void resetBuffers();

  // Stores a block of whole sample frames and announces every completed interleave cycle.
  void addAudioSamples(const void* bytes, std::uint32_t sizeInBytes, std::uint32_t numberOfSamples);

  // Replacement of the block is serialised by this lock.
  void bufferLock() { bufferMutex_.lock(); }
  void bufferUnlock() { bufferMutex_.unlock(); }

  // Readers attach while they record; the ring refuses to be resized while any is attached.
  void attachReader();
  void detachReader();
  // Readers that sleep until the bytes they need are stored (totalBytesWritten() is the count).
  platform::WakeWaiters& waiters() { return waiters_; }

  // Once per interleave cycle of samples, kNewAudioNotification is posted synchronously on the
  // producer's thread to the default notification centre, sender this ring, object the track number.

  int bytesPerSample() const { return bytesPerSample_.load(std::memory_order_acquire); }
  std::uint32_t sampleRate() const { return sampleRate_.load(std::memory_order_acquire); }
  const std::uint8_t* bufferPointer() const { return buffer_.get(); }
  std::uint32_t bufferSize() const { return bufferSize_.load(std::memory_order_acquire); }
  std::uint32_t bufferCurrentPosition() const { return bufferCurrentPosition_.load(std::memory_order_acquire); }
  int trackIndex() const { return trackIndex_.load(); }
  double roundingError() const { return roundingError_.load(); }
  std::uint32_t addedSamples() const { return addedSamples_.load(); }
  // Bytes stored and cycles announced since the last reset.
  std::uint64_t totalBytesWritten() const { return totalBytes_.load(std::memory_order_acquire); }
  std::uint64_t cyclesAnnounced() const { return cycles_.load(std::memory_order_acquire); }
  CircularAudioBuffer_Delegate* delegate() const { return delegate_.load(); }
  void setDelegate(CircularAudioBuffer_Delegate* d) { delegate_.store(d); }

 private:
  std::atomic<CircularAudioBuffer_Delegate*> delegate_{nullptr};
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::mutex bufferMutex_;
  std::atomic<std::uint32_t> bufferSize_{0};
  std::atomic<int> bytesPerSample_{0};
  std::atomic<double> roundingError_{1.0};
  std::atomic<std::uint32_t> sampleRate_{0};
  std::atomic<std::uint32_t> bufferCurrentPosition_{0};
  std::uint32_t audioSamplesCount_ = 0;
  std::atomic<std::uint32_t> addedSamples_{0};
  std::atomic<int> trackIndex_{0};
  std::atomic<std::uint64_t> totalBytes_{0};
  std::atomic<std::uint64_t> cycles_{0};

  std::mutex readersMutex_;
  int readers_ = 0;
  platform::WakeWaiters waiters_;

};

// The sixteen process-wide rings, one per track, set by the application object for its whole run.
extern std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> gAudioBuffers;

}  // namespace capture
