// The LTC decoder on time code made by libltc's encoder: every frame's label and drop flag at
// 24, 25, 29.97 drop frame and 30 frames per second, at 48 and 44.1 kHz, in blocks of any size;
// a signal too quiet for the thresholds; a pause that loses the sync.
#include "recorder/timecode/ltc_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peers/ltc/ltc_signal.h"

using peers::LTCLabel;
using peers::makeLTC;

namespace {

std::vector<LTCDecoder::Frame> decodeAll(const std::vector<std::int16_t>& samples, std::size_t stride = 1,
                                         std::size_t offset = 0) {
  LTCDecoder decoder;
  std::vector<LTCDecoder::Frame> out;
  LTCDecoder::Frame frames[4];
  // Blocks of changing sizes, down to a single sample.
  const std::size_t sizes[] = {480, 1, 7, 4096, 333, 2};
  std::size_t at = 0, k = 0, count = samples.size() / stride;
  while (at < count) {
    const std::size_t n = std::min(sizes[k++ % std::size(sizes)], count - at);
    const std::size_t got = decoder.decode(samples.data() + at * stride + offset, n, stride, frames, std::size(frames));
    out.insert(out.end(), frames, frames + got);
    at += n;
  }
  return out;
}

LTCLabel labelOf(const LTCDecoder::Frame& f) {
  return {f.label.hours, f.label.minutes, f.label.seconds, f.label.frames};
}

}  // namespace

TEST(LTCDecoder, LibltcTimeCodeDecodesLabelForLabel) {
  struct Case {
    double fps;
    unsigned sampleRate;
    LTCLabel start;
    long frames;
  } cases[] = {
      {24, 48000, {10, 59, 58, 0}, 100},
      {25, 48000, {23, 59, 57, 0}, 120},
      {29.97, 48000, {0, 0, 58, 0}, 150},   // through 00:01:00;02, labels ;00 and ;01 skipped
      {29.97, 48000, {16, 41, 58, 0}, 150}, // through 16:42:00;02
      {29.97, 48000, {0, 9, 58, 0}, 150},   // through 00:10:00;00, which exists
      {30, 48000, {1, 2, 3, 4}, 120},
      {25, 44100, {12, 0, 0, 0}, 60},
      {30, 44100, {12, 0, 0, 0}, 60},
  };
  for (const auto& c : cases) {
    const auto signal = makeLTC(c.fps, c.start, c.frames, c.sampleRate);
    EXPECT_EQ(signal.dropFrame, c.fps == 29.97);
    const auto decoded = decodeAll(signal.samples);
    // A frame's data is read after the sync word that ends the frame before it: the first frame
    // of a signal has none before it.
    ASSERT_EQ(decoded.size(), signal.labels.size() - 1) << c.fps << " from " << c.start.text(false);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(labelOf(decoded[i]), signal.labels[i + 1])
          << labelOf(decoded[i]).text(signal.dropFrame) << " for " << signal.labels[i + 1].text(signal.dropFrame);
      EXPECT_EQ(decoded[i].dropBit, signal.dropFrame);
      EXPECT_FALSE(decoded[i].completedByOne);
    }
    if (c.fps == 29.97 && c.start.minutes == 0) {
      // Drop-frame numbering skipped the first two labels of minute 1.
      EXPECT_EQ(std::count(signal.labels.begin(), signal.labels.end(), LTCLabel{0, 1, 0, 0}), 0);
      EXPECT_EQ(std::count(signal.labels.begin(), signal.labels.end(), LTCLabel{0, 1, 0, 2}), 1);
    }
  }
}

TEST(LTCDecoder, OneChannelOfAnInterleavedBlock) {
  const auto signal = makeLTC(25, {1, 0, 0, 0}, 30);
  // Four channels: the time code on the third, noise around the thresholds on the others.
  std::vector<std::int16_t> block;
  for (std::size_t i = 0; i < signal.samples.size(); ++i)
    for (int c = 0; c < 4; ++c) block.push_back(c == 2 ? signal.samples[i] : static_cast<std::int16_t>((i * 7919 + c) % 4001 - 2000));
  const auto decoded = decodeAll(block, 4, 2);
  ASSERT_EQ(decoded.size(), 29u);
  EXPECT_EQ(labelOf(decoded.back()), (LTCLabel{1, 0, 1, 4}));
}

TEST(LTCDecoder, QuietSignalDecodesNothing) {
  auto signal = makeLTC(25, {1, 0, 0, 0}, 25);
  // Peaks just inside the band from -1024 to 1024: no level change at all.
  const int peak = *std::max_element(signal.samples.begin(), signal.samples.end());
  for (auto& s : signal.samples) s = static_cast<std::int16_t>(s * 1024 / peak);
  EXPECT_TRUE(decodeAll(signal.samples).empty());
}

TEST(LTCDecoder, APauseLongerThanAFrameLosesTheSync) {
  const auto signal = makeLTC(25, {2, 0, 0, 0}, 50);
  const std::size_t perFrame = 48000 / 25;
  // Cut in the middle of frame 10's data, half a second of silence, on with frame 15.
  std::vector<std::int16_t> cut(signal.samples.begin(), signal.samples.begin() + 10 * perFrame + perFrame / 3);
  cut.insert(cut.end(), 24000, 0);
  cut.insert(cut.end(), signal.samples.begin() + 15 * perFrame, signal.samples.end());
  const auto decoded = decodeAll(cut);
  std::vector<LTCLabel> expected(signal.labels.begin() + 1, signal.labels.begin() + 10);
  // Frame 15's data comes before the first sync word after the pause.
  expected.insert(expected.end(), signal.labels.begin() + 16, signal.labels.end());
  std::vector<LTCLabel> got;
  for (const auto& f : decoded) got.push_back(labelOf(f));
  EXPECT_EQ(got, expected);
}

// Frames whose digits are no label (noise read as bits) are dropped; the frames around them, and
// the last label of every field, are read.
TEST(LTCDecoder, FramesWithoutALabelAreDropped) {
  // Data bits of a frame: frames, seconds, minutes and hours as units and tens fields.
  const auto data = [](int fu, int ft, int su, int st, int mu, int mt, int hu, int ht) {
    return peers::LTCData{std::uint8_t(fu), std::uint8_t(ft), std::uint8_t(su), std::uint8_t(st),
                          std::uint8_t(mu), std::uint8_t(mt), std::uint8_t(hu), std::uint8_t(ht)};
  };
  const peers::LTCData good = data(4, 1, 3, 2, 1, 0, 2, 1);  // 12:01:23:14
  struct Case {
    const char* what;
    peers::LTCData frame;
    bool read;
  } cases[] = {
      {"frame units 10", data(10, 0, 0, 0, 0, 0, 0, 0), false},
      {"frame tens 3", data(0, 3, 0, 0, 0, 0, 0, 0), false},
      {"second units 15", data(0, 0, 15, 0, 0, 0, 0, 0), false},
      {"second tens 6", data(0, 0, 0, 6, 0, 0, 0, 0), false},
      {"minute units 12", data(0, 0, 0, 0, 12, 0, 0, 0), false},
      {"minute tens 7", data(0, 0, 0, 0, 0, 7, 0, 0), false},
      {"hour units 10", data(0, 0, 0, 0, 0, 0, 10, 0), false},
      {"hours 24", data(0, 0, 0, 0, 0, 0, 4, 2), false},
      {"hours 30", data(0, 0, 0, 0, 0, 0, 0, 3), false},
      {"23:59:59:29", data(9, 2, 9, 5, 9, 5, 3, 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first frame has no sync word before it: only the ones after it can be read.
    const auto signal = peers::makeRawLTC(30, {good, good, c.frame, good});
    const auto frames = decodeAll(signal.samples);
    std::vector<LTCLabel> labels;
    for (const auto& f : frames) labels.push_back(labelOf(f));
    std::vector<LTCLabel> expected = {{12, 1, 23, 14}};
    if (c.read) expected.push_back({23, 59, 59, 29});
    expected.push_back({12, 1, 23, 14});
    EXPECT_EQ(labels, expected);
  }
}
