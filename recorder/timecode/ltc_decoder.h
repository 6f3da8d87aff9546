#pragma once
// Decoder of SMPTE linear time code (bi-phase mark) in 16-bit samples at 44.1 or 48 kHz.
//
// The signal's level follows the samples with hysteresis (at or above 1025 high, at or below
// -1025 low). Between two level changes, more than 14 samples is a whole bit cell (a zero bit);
// 14 or fewer is half a cell, and two halves make a one bit. Frames are read after the sync word
// (twelve ones, a zero, a one): 64 data bits, bit n in byte n / 8 at bit n % 8. A frame is
// complete on the bit after its 64th; one whose label is not a label of the day (a digit above 9,
// a tens digit beyond its field, hours past 23) is dropped. A pause between level changes longer
// than a frame loses the sync: the decoder then waits for the next sync word.
#include <cstddef>
#include <cstdint>

#include "recorder/timecode/timing_utilities.h"

class LTCDecoder {
 public:
  struct Frame {
    TimeCodeTime label;
    bool dropBit = false;         // bit 10, the drop-frame flag
    bool completedByOne = false;  // the bit after the 64th was a one (a malformed sync word)
    std::uint32_t endSample = 0;  // the decoder's sample count when the frame was complete
  };

  // The longest frame the decoder follows (23.976 frames per second at 48 kHz), in samples.
  static constexpr std::uint32_t kLongestFrame = 2003;
  static constexpr int kThreshold = 1025;
  static constexpr std::uint32_t kHalfBitLimit = 14;

  void reset() { *this = LTCDecoder(); }

  // Decodes count samples, one every `stride` (the channel of an interleaved block); writes at
  // most maxFrames complete frames to out and returns how many.
  std::size_t decode(const std::int16_t* samples, std::size_t count, std::size_t stride, Frame* out,
                     std::size_t maxFrames);

 private:
  void bit(bool one, Frame* out, std::size_t maxFrames, std::size_t& produced);
  void complete(bool byOne, Frame* out, std::size_t maxFrames, std::size_t& produced);
  void loseSync();

  std::uint32_t sampleIndex_ = 0;  // wraps; differences are taken modulo 2^32
  std::uint32_t lastStateChange_ = 0;
  bool haveTransition_ = false;
  bool high_ = false;
  bool halfBit_ = false;
  bool readingBits_ = false;
  int bitsGathered_ = 0;
  int syncCount_ = 0;
  std::uint8_t bytes_[8] = {};
};
