/*
 * Implements one audio track's byte ring. allocateBuffers sizes and clears it while no reader is
 * attached, with readersMutex_ held throughout. addAudioSamples copies each block at the write
 * position, wrapping at the end, then wakes waiters with the new byte total. It also counts sample
 * frames and posts one notification per interleave cycle, carrying the leftover frames into the
 * next call. Readers use the accessors and counters to find what has been written.
 */
#include "recorder/capture/buffers/circular_audio_buffer.h"

#include <cstring>
#include <new>

#include "platform/foundation/notification_center.h"
#include "recorder/capture/recording_log.h"

namespace capture {

// All slots start null until the rings are installed.
std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> gAudioBuffers{};

CircularAudioBuffer::CircularAudioBuffer() = default;
CircularAudioBuffer::~CircularAudioBuffer() = default;

bool CircularAudioBuffer::allocateBuffers(std::uint32_t bytesPerSample, std::uint32_t sampleRate,
                                          std::uint32_t numberOfSeconds, int trackIndex, double roundingError) {
  std::lock_guard readersLock(readersMutex_);
  if (readers_ > 0) {
    recordingLogf("Refusing to resize the audio buffer of track {} during a recording", trackIndex);
    return false;
  }
  const std::uint64_t size = std::uint64_t(bytesPerSample) * sampleRate * numberOfSeconds;
  // The size is rejected when it is zero or does not fit the 32-bit position. Example: 4 bytes ×
  // 48000 × 30 s gives 5,760,000.
  if (size == 0 || size > 0xFFFFFFFFull) return false;
  std::lock_guard lock(bufferMutex_);
  roundingError_.store(roundingError);
  // The old block is freed before the new one is allocated, so both are never held at once.
  buffer_.reset();
  bufferSize_.store(std::uint32_t(size), std::memory_order_release);
  trackIndex_.store(trackIndex);
  sampleRate_.store(sampleRate, std::memory_order_release);
  bytesPerSample_.store(int(bytesPerSample), std::memory_order_release);
  audioSamplesCount_ = std::uint32_t(size / sampleRate);
  buffer_.reset(new (std::nothrow) std::uint8_t[size]);
  bufferCurrentPosition_.store(0);
  addedSamples_.store(0);
  totalBytes_.store(0);
  cycles_.store(0);
  // On a failed allocation the size drops to 0, so addAudioSamples ignores every block until the
  // next successful allocation.
  if (!buffer_) {
    bufferSize_.store(0);
    return false;
  }
  return true;
}

// No lock is taken and the bytes stay in place.
void CircularAudioBuffer::resetBuffers() {
  bufferCurrentPosition_.store(0, std::memory_order_release);
  audioSamplesCount_ = 0;
  addedSamples_.store(0);
  totalBytes_.store(0, std::memory_order_release);
  cycles_.store(0, std::memory_order_release);
}

void CircularAudioBuffer::addAudioSamples(const void* bytes, std::uint32_t sizeInBytes,
                                          std::uint32_t numberOfSamples) {
  const std::uint32_t size = bufferSize_.load();
  // Without a ring the block is dropped and no counter moves.
  if (!buffer_ || size == 0) return;
  const auto* src = static_cast<const std::uint8_t*>(bytes);
  std::uint32_t position = bufferCurrentPosition_.load();
  std::uint32_t remaining = sizeInBytes;
  // A block longer than the ring keeps only its last ring's worth, as the ring would after wrapping.
  if (remaining > size) {
    src += remaining - size;
    // Example: size 100, position 30 and a 250-byte block skip 150 source bytes, giving position
    // 80 and 100 bytes to copy. That splits as 20 + 80 and ends at position 80, which is (30 +
    // 250) mod 100.
    position = std::uint32_t((position + std::uint64_t(remaining - size)) % size);
    remaining = size;
  }
  if (std::uint64_t(position) + remaining > size) {
    const std::uint32_t first = size - position;
    recordingDetailf("Copying {} samples ({} bytes) at offset {} -- (in 2 parts)", numberOfSamples, sizeInBytes,
                     position);
    std::memcpy(buffer_.get() + position, src, first);
    std::memcpy(buffer_.get(), src + first, remaining - first);
    position = remaining - first;
  } else {
    if (position == size) position = 0;  // the previous copy ended exactly at the end
    std::memcpy(buffer_.get() + position, src, remaining);
    position += remaining;
  }
  bufferCurrentPosition_.store(position, std::memory_order_release);
  // The total counts the whole block, even its skipped front. fetch_add returns the old total, so
  // the new total is passed to the waiters.
  waiters_.reached(totalBytes_.fetch_add(sizeInBytes, std::memory_order_release) + sizeInBytes);

  std::uint32_t added = addedSamples_.load() + numberOfSamples;
  const double threshold = double(sampleRate_.load()) * roundingError_.load();
  int announcements = 0;
  // threshold is frames per cycle. Example: 48000 Hz × 0.5 s gives 24000, so 30000 frames give one
  // announcement and carry 6000 frames. A threshold of 0 never announces.
  while (threshold > 0 && double(added) >= threshold) {
    ++announcements;
    added = std::uint32_t(double(added) - threshold);
  }
  addedSamples_.store(added);
  if (announcements == 0) return;
  cycles_.fetch_add(std::uint64_t(announcements), std::memory_order_release);
  const int track = trackIndex_.load();
  for (int i = 0; i < announcements; ++i)
    platform::NotificationCenter::defaultCenter().post(kNewAudioNotification, this, platform::PlistValue(track));
}

void CircularAudioBuffer::attachReader() {
  std::lock_guard lock(readersMutex_);
  ++readers_;
}

void CircularAudioBuffer::detachReader() {
  std::lock_guard lock(readersMutex_);
  // The count never goes below zero.
  if (readers_ > 0) --readers_;
}

}  // namespace capture
