#pragma once
// LTC audio made by libltc's encoder: signed 16-bit mono samples of a run of frames from a start
// label, and the labels in the order they were encoded.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace peers {

struct LTCLabel {
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
  bool operator==(const LTCLabel&) const = default;
  std::string text(bool dropFrame) const;
};

struct LTCSignal {
  std::vector<std::int16_t> samples;
  std::vector<LTCLabel> labels;
  bool dropFrame = false;
};

// fps is 24, 25, 29.97 (drop-frame labels) or 30. The encoder's end is encoded too, so the last
// frame is whole.
LTCSignal makeLTC(double fps, LTCLabel start, long frameCount, unsigned sampleRate = 48000, double dBFS = -3.0);

// The 64 data bits of a frame, bit n in byte n / 8 at bit n % 8 (the frame's sync word follows).
using LTCData = std::array<std::uint8_t, 8>;

// Frames of any data bits, each followed by the sync word, as libltc's encoder writes them; the
// signal's labels are left empty.
LTCSignal makeRawLTC(double fps, const std::vector<LTCData>& frames, unsigned sampleRate = 48000,
                     double dBFS = -3.0);

// A frame read by libltc's decoder: its data bits and the samples of its first and last bit.
struct LibltcFrame {
  LTCData data{};
  long long start = 0, end = 0;
  bool reverse = false;
};

// Every frame libltc's decoder reads in the samples.
std::vector<LibltcFrame> decodeWithLibltc(const std::vector<std::int16_t>& samples, unsigned sampleRate, double fps);

}  // namespace peers
