// Writes LTC made by libltc to standard output as raw signed 16-bit little-endian samples:
//   ltc_generator --fps 24|25|29.97|30 [--start HH:MM:SS:FF] [--seconds N] [--rate 48000]
//                 [--channels C]
// With several channels every channel carries the same signal. The labels go to standard error,
// one a line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/ltc/ltc_signal.h"

int main(int argc, char** argv) {
  double fps = 25, seconds = 10;
  unsigned rate = 48000, channels = 1;
  peers::LTCLabel start{1, 0, 0, 0};
  bool labels = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fps" && i + 1 < argc) fps = std::atof(argv[++i]);
    else if (a == "--start" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d:%d:%d%*[:;]%d", &start.hours, &start.minutes, &start.seconds, &start.frames) != 4)
        return 2;
    } else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--rate" && i + 1 < argc) rate = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--channels" && i + 1 < argc) channels = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--labels") labels = true;
    else {
      std::fprintf(stderr, "usage: %s --fps 24|25|29.97|30 [--start HH:MM:SS:FF] [--seconds N] [--rate R] [--channels C] [--labels]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!(fps == 24 || fps == 25 || fps == 29.97 || fps == 30) || channels < 1 || channels > 16 || seconds <= 0) return 2;
  const auto signal = peers::makeLTC(fps, start, static_cast<long>(seconds * fps + 0.5), rate);
  if (labels)
    for (const auto& l : signal.labels) std::fprintf(stderr, "%s\n", l.text(signal.dropFrame).c_str());
  std::string out;
  out.reserve(signal.samples.size() * 2 * channels);
  for (std::int16_t s : signal.samples)
    for (unsigned c = 0; c < channels; ++c) {
      out.push_back(static_cast<char>(s & 0xFF));
      out.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
