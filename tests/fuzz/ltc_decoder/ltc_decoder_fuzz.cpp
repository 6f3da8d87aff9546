// The LTC decoder on any audio: never a fault, and every frame it reads carries a label of the
// day. The reference is libltc's decoder: where both read a frame at the same place (our frame
// completes at the transition that ends bit 64 of libltc's, within half a bit cell), the label
// is the same; and on a clean signal of whole frames, every frame libltc reads with a label (but
// the first, which no sync word precedes) is read by ours too.
//
// Input: a configuration byte, then the rest.
//   bits 0-1  the rate: 24, 25, 29.97 or 30 frames per second; bit 2: 44.1 kHz (else 48 kHz)
//   bit 3     raw: the rest is 16-bit little-endian samples, fed as they are
//   bit 4     clean: the user bits of each frame are cleared (no sync word can appear inside a
//             frame's data), else the frames' bytes are taken whole
//   bits 5-7  the signal's level: 0 to -21 dBFS in steps of 3 dB
// Not raw: the rest in groups of 8 bytes, the data bits of one frame each, encoded by libltc's
// encoder (each frame followed by its sync word). Either way our decoder gets the samples in
// blocks of changing sizes.
#include "fuzz_support.h"
#include "peers/ltc/ltc_signal.h"
#include "recorder/timecode/ltc_decoder.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct Label {
  int hours, minutes, seconds, frames;
  bool operator==(const Label&) const = default;
};

// The label of libltc's data bits, and whether it is one.
Label labelOf(const peers::LTCData& d, bool* valid) {
  const int fu = d[0] & 0x0F, ft = d[1] & 0x03, su = d[2] & 0x0F, st = d[3] & 0x07;
  const int mu = d[4] & 0x0F, mt = d[5] & 0x07, hu = d[6] & 0x0F, ht = d[7] & 0x03;
  *valid = fu < 10 && su < 10 && mu < 10 && hu < 10 && ft * 10 + fu < 30 && st < 6 && mt < 6 && ht * 10 + hu < 24;
  return {ht * 10 + hu, mt * 10 + mu, st * 10 + su, ft * 10 + fu};
}

struct Ours {
  Label label;
  long long end;  // the sample (from 0) of the transition that completed it
};

std::vector<Ours> decodeOurs(const std::vector<std::int16_t>& samples) {
  LTCDecoder decoder;
  std::vector<Ours> frames;
  LTCDecoder::Frame out[8];
  const std::size_t sizes[] = {4096, 1, 333, 7, 1024};
  std::size_t at = 0, k = 0;
  while (at < samples.size()) {
    const std::size_t n = std::min(sizes[k++ % std::size(sizes)], samples.size() - at);
    const std::size_t got = decoder.decode(samples.data() + at, n, 1, out, std::size(out));
    for (std::size_t i = 0; i < got; ++i) {
      const TimeCodeTime& t = out[i].label;
      frames.push_back({{t.hours, t.minutes, t.seconds, t.frames}, static_cast<long long>(out[i].endSample) - 1});
    }
    at += n;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t config = data[0];
  static const double kRates[] = {24, 25, 29.97, 30};
  const double fps = kRates[config & 3];
  const unsigned sampleRate = config & 4 ? 44100 : 48000;
  const bool raw = config & 8, clean = config & 16;
  const double dBFS = -3.0 * (config >> 5);
  ++data;
  --size;

  std::vector<std::int16_t> samples;
  if (raw) {
    samples.resize(size / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  } else {
    std::vector<peers::LTCData> frames(size / 8);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::memcpy(frames[i].data(), data + 8 * i, 8);
      if (clean)
        for (auto& byte : frames[i]) byte &= 0x0F;
    }
    if (frames.empty()) return 0;
    samples = peers::makeRawLTC(fps, frames, sampleRate, dBFS).samples;
  }

  const std::vector<Ours> ours = decodeOurs(samples);
  for (const Ours& f : ours) {
    const Label& l = f.label;
    fuzzsupport::check(l.hours < 24 && l.minutes < 60 && l.seconds < 60 && l.frames < 30, "a label of the day");
  }

  const std::vector<peers::LibltcFrame> theirs = peers::decodeWithLibltc(samples, sampleRate, fps);
  long long first = -1;
  for (const auto& t : theirs)
    if (!t.reverse && (first < 0 || t.start < first)) first = t.start;
  for (const auto& t : theirs) {
    if (t.reverse) continue;
    const double cell = static_cast<double>(t.end - t.start + 1) / 80.0;
    // Ours completes on the bit after the data, the sync word's first: at the transition ending it.
    const double completes = static_cast<double>(t.start) + 65.0 * cell;
    bool valid = false;
    const Label label = labelOf(t.data, &valid);
    const Ours* match = nullptr;
    for (const Ours& f : ours)
      if (std::abs(static_cast<double>(f.end) - completes) < cell / 2) match = &f;
    if (match) fuzzsupport::check(valid && match->label == label, "the label libltc reads at the same place");
    else if (!raw && clean && valid && t.start != first)
      fuzzsupport::check(false, "a clean frame libltc reads is read");
  }
  return 0;
}
