#include "recorder/timecode/ltc_decoder.h"

#include <cstring>

std::size_t LTCDecoder::decode(const std::int16_t* samples, std::size_t count, std::size_t stride, Frame* out,
                               std::size_t maxFrames) {
  std::size_t produced = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ++sampleIndex_;
    const int v = samples[i * stride];
    bool transition;
    if (high_) {
      transition = v <= -kThreshold;
    } else {
      transition = v >= kThreshold;
    }
    if (!transition) continue;
    high_ = !high_;
    const std::uint32_t d = sampleIndex_ - lastStateChange_;  // modulo 2^32
    lastStateChange_ = sampleIndex_;
    if (!haveTransition_ || d > kLongestFrame) {
      // The first change, or one after a pause longer than a frame: no bit can be read from it.
      haveTransition_ = true;
      loseSync();
      continue;
    }
    if (d > kHalfBitLimit) {
      bit(false, out, maxFrames, produced);
    } else if (!halfBit_) {
      halfBit_ = true;
    } else {
      halfBit_ = false;
      bit(true, out, maxFrames, produced);
    }
  }
  return produced;
}

void LTCDecoder::bit(bool one, Frame* out, std::size_t maxFrames, std::size_t& produced) {
  if (readingBits_) {
    if (bitsGathered_ < 64) {
      if (one) bytes_[bitsGathered_ / 8] |= static_cast<std::uint8_t>(1u << (bitsGathered_ % 8));
      ++bitsGathered_;
    } else {
      complete(one, out, maxFrames, produced);
    }
  }
  if (!one) {
    // A zero after twelve or more ones is the sync word's zero.
    syncCount_ = syncCount_ <= 11 ? 0 : syncCount_ + 1;
  } else if (syncCount_ >= 13) {
    // The sync word's last bit: a frame's data follows.
    syncCount_ = 0;
    readingBits_ = true;
    bitsGathered_ = 0;
    std::memset(bytes_, 0, sizeof bytes_);
  } else {
    ++syncCount_;
  }
}

void LTCDecoder::complete(bool byOne, Frame* out, std::size_t maxFrames, std::size_t& produced) {
  readingBits_ = false;
  const std::uint8_t* b = bytes_;
  // Units digits above 9, or tens beyond the field (frames 3x, seconds and minutes 6x or 7x,
  // hours past 23), are no label: such a frame is noise read as bits and is dropped.
  const int frameUnits = b[0] & 0x0F, frameTens = b[1] & 0x03;
  const int secondUnits = b[2] & 0x0F, secondTens = b[3] & 0x07;
  const int minuteUnits = b[4] & 0x0F, minuteTens = b[5] & 0x07;
  const int hourUnits = b[6] & 0x0F, hourTens = b[7] & 0x03;
  const int hours = hourUnits + 10 * hourTens;
  const bool label = frameUnits <= 9 && frameTens <= 2 && secondUnits <= 9 && secondTens <= 5 && minuteUnits <= 9 &&
                     minuteTens <= 5 && hourUnits <= 9 && hours <= 23;
  if (label && produced < maxFrames) {
    Frame& f = out[produced++];
    f.label.frames = static_cast<std::uint8_t>(frameUnits + 10 * frameTens);
    f.label.seconds = static_cast<std::uint8_t>(secondUnits + 10 * secondTens);
    f.label.minutes = static_cast<std::uint8_t>(minuteUnits + 10 * minuteTens);
    f.label.hours = static_cast<std::uint8_t>(hours);
    f.dropBit = (b[1] & 0x04) != 0;
    f.completedByOne = byOne;
    f.endSample = sampleIndex_;
  }
  std::memset(bytes_, 0, sizeof bytes_);
  bitsGathered_ = 0;
}

void LTCDecoder::loseSync() {
  readingBits_ = false;
  halfBit_ = false;
  syncCount_ = 0;
  bitsGathered_ = 0;
  std::memset(bytes_, 0, sizeof bytes_);
}
