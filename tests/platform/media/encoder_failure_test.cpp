// An encoder that refuses a frame says so in the log with its reason, on every path a frame
// takes through the encoder.
#include "platform/media/codec.h"
#include "platform/media/media_log.h"

#include <QImage>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace platform::media;

namespace {

QImage noisePicture(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  std::mt19937 random(7);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = 0xFF000000u | (random() & 0xFFFFFFu);
  }
  return img;
}

}  // namespace

// A ProRes frame too large at the raised cap is encoded again at the slot's own cap; that
// encoder, already flushed, refuses it. A tight bound makes noise too large at the raised cap.
TEST(EncoderFailure, AProResFrameRefusedAtTheSlotsCapIsLogged) {
  auto format = videoFormatFor(fourCC("apch"), {25, 1}, 320, 180);
  ASSERT_TRUE(format);
  EncoderTuning tuning;
  tuning.maxFrameBytes = maxCompressedSize(fourCC("apch"), 320, 180) / 4;
  auto enc = FrameEncoder::create(*format, nullptr, 1, tuning);
  ASSERT_TRUE(enc);
  std::vector<std::vector<std::uint8_t>> frames;
  ASSERT_EQ(enc->flush(frames), status::ok);

  std::vector<std::string> lines;
  setLogFunction([&](std::string_view line) { lines.emplace_back(line); });
  const Status status = enc->encode(noisePicture(320, 180), frames);
  setLogFunction({});
  EXPECT_EQ(status, status::encoderError);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Encoding a apch frame failed: End of file");
}
