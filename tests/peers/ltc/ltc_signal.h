#pragma once
// LTC audio made by libltc's encoder: signed 16-bit mono samples of a run of frames from a start
// label, and the labels in the order they were encoded.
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

}  // namespace peers
