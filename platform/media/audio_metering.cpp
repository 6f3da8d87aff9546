/*
 * Measures an AudioChannel's output blocks as per-channel average and peak levels in decibels, for
 * the level properties to report.
 */
#include "platform/media/grabber.h"

#include "platform/media/pcm.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::media {
namespace {

// Takes a power (a squared amplitude) and returns 10·log10 of it, with silence giving minus
// infinity.
float toDb(double power) { return power > 0 ? float(10.0 * std::log10(power)) : -std::numeric_limits<float>::infinity(); }

}  // namespace

void AudioChannel::meter(const std::uint8_t* data, std::size_t frames) {
  const auto& out = outputFormat_;
  const std::uint32_t n = out.channelsPerFrame, bytes = out.bitsPerChannel / 8;
  std::vector<double> sum(n, 0.0), peak(n, 0.0);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < n; ++c) {
      const double x = readSample(data + f * out.bytesPerFrame + c * bytes, out);
      sum[c] += x * x;
      peak[c] = std::max(peak[c], std::abs(x));
    }
  averageDb_.resize(n);
  peakDb_.resize(n);
  for (std::uint32_t c = 0; c < n; ++c) {
    averageDb_[c] = frames ? toDb(sum[c] / double(frames)) : -std::numeric_limits<float>::infinity();
    // The peak is squared so that toDb yields 20·log10 of the amplitude: a peak of 0.5 gives about
    // -6.02 dB. A block of no frames gives an average of minus infinity.
    peakDb_[c] = toDb(peak[c] * peak[c]);
  }
}
}  // namespace platform::media
