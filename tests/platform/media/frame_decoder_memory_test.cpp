// The frame decoder's memory over a long run of uncompressed frames, decoded and scaled to the
// preview's size as the preview does with every frame. An uncompressed picture points into the
// input it came from and is held until the next frame: the decoder's memory must still stay
// flat, frame after frame, instead of growing until an allocation fails.
#include "platform/media/codec.h"

#include <QPainter>
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "common/address_sanitizer.h"

#ifdef LUMAPHORE_ADDRESS_SANITIZER
// The bytes the program's live allocations hold, as AddressSanitizer's allocator counts them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace platform::media;

namespace {

// Kilobytes of a field ("VmSize:", "VmRSS:") of /proc/self/status.
long statusKilobytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    long value = 0;
    if (key == field && in >> value) return value;
    in.ignore(4096, '\n');
  }
  return -1;
}

// What the process's memory is measured by. Under AddressSanitizer freed blocks sit in its
// quarantine (256 MB by default) and the address space holds its shadow, so the address space and
// the resident set grow whatever the decoder does; the bytes held by live allocations are measured
// there instead, in both places.
struct MemoryFigures {
  long sizeKB, residentKB;
  static MemoryFigures now() {
#ifdef LUMAPHORE_ADDRESS_SANITIZER
    const long live = static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
    return {live, live};
#else
    return {statusKilobytes("VmSize:"), statusKilobytes("VmRSS:")};
#endif
  }
};

QImage bars(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  const QColor colours[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
  QPainter p(&img);
  for (int i = 0; i < 7; ++i) p.fillRect(i * w / 7, 0, w / 7 + 1, h, colours[i]);
  return img;
}

}  // namespace

TEST(FrameDecoderMemory, UncompressedFramesKeepMemoryFlatOver5000Frames) {
  struct Case { const char* code; int w, h; };
  // 2vuy at 1080p is what a window previews from an SDI card; 'raw ' goes through the same
  // raw-video decoder with another pixel layout.
  const Case cases[] = {{"2vuy", 1920, 1080}, {"raw ", 720, 486}};
  constexpr int kFrames = 5000;
  constexpr int kSettled = 100;          // the pool and the scaler are made by then
  constexpr long kAllowedGrowthKB = 16 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const FourCC code = fourCC(*reinterpret_cast<const char(*)[5]>(c.code));
    auto format = videoFormatFor(code, {60000, 1001}, c.w, c.h);
    ASSERT_TRUE(format);
    auto enc = FrameEncoder::create(*format);
    ASSERT_TRUE(enc);
    std::vector<std::vector<std::uint8_t>> frames;
    ASSERT_EQ(enc->encode(bars(c.w, c.h), frames), status::ok);
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<std::uint8_t>& frame = frames.front();

    // The preview's decoder: one per capture run, the machine's threads.
    auto dec = FrameDecoder::create(code, c.w, c.h, 0);
    ASSERT_TRUE(dec);
    long settledSize = 0, settledResident = 0, largestSize = 0, largestResident = 0;
    int failures = 0;
    for (int i = 0; i < kFrames; ++i) {
      if (dec->decode(frame.data(), frame.size()) != status::ok || !dec->hasPicture() ||
          dec->pictureAsImage(240, 135).isNull())
        ++failures;
      if (i == kSettled) {
        const MemoryFigures settled = MemoryFigures::now();
        settledSize = settled.sizeKB;
        settledResident = settled.residentKB;
      } else if (i > kSettled && i % 50 == 0) {
        const MemoryFigures figures = MemoryFigures::now();
        largestSize = std::max(largestSize, figures.sizeKB);
        largestResident = std::max(largestResident, figures.residentKB);
      }
    }
    EXPECT_EQ(failures, 0);
    ASSERT_GT(settledSize, 0);
    EXPECT_LE(largestSize - settledSize, kAllowedGrowthKB) << "address space grew from " << settledSize << " KB";
    EXPECT_LE(largestResident - settledResident, kAllowedGrowthKB) << "resident memory grew from " << settledResident
                                                                   << " KB";
  }
}
