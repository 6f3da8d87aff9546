#include "platform/media/prores_quarter.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace platform::media {
namespace {

// Frequencies read of each block: natural positions 0 (mean), 1 (horizontal), 8 (vertical) and
// 9 (both), which are the first four of both the progressive and the interlaced scan.
constexpr int kFrequencies = 4;
// Where each of the first four scan positions lies among them (0: mean, 1: horizontal,
// 2: vertical, 3: both), for the progressive scan and the interlaced scan.
constexpr std::array<int, kFrequencies> kProgressiveOrder = {0, 1, 2, 3};   // natural 0, 1, 8, 9
constexpr std::array<int, kFrequencies> kInterlacedOrder = {0, 2, 1, 3};    // natural 0, 8, 1, 9
constexpr std::array<int, kFrequencies> kNatural = {0, 1, 8, 9};

// Big-endian bit reader that reads zeros past its end.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next 64 bits (at least 57 of them from the data, the rest zero).
  std::uint64_t peek() const {
    const std::size_t byte = position_ >> 3;
    std::uint64_t v = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&v, data_ + byte, 8);
      v = __builtin_bswap64(v);
    } else {
      for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (byte + i < size_ ? data_[byte + i] : 0);
    }
    return v << (position_ & 7);
  }
  void skip(unsigned n) { position_ += n; }
  std::size_t left() const { return position_ >= size_ * 8 ? 0 : size_ * 8 - position_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// One code word of ProRes's adaptive Rice / exponential-Golomb codes; the code book byte holds
// the Rice order (bits 7-5), the Golomb order (bits 4-2) and where one switches to the other
// (bits 1-0). False when the word is longer than any valid one.
bool readCodeword(BitReader& r, std::uint8_t codebook, unsigned& value) {
  const unsigned switchBits = codebook & 3, riceOrder = codebook >> 5, expOrder = (codebook >> 2) & 7;
  const std::uint64_t bits = r.peek();
  const auto word = std::uint32_t(bits >> 32);
  const unsigned q = word ? unsigned(std::countl_zero(word)) : 32;
  if (q > switchBits) {
    const unsigned length = expOrder - switchBits + (q << 1);
    if (length > 31 || length == 0) return false;
    value = std::uint32_t(bits >> (64 - length)) - (1u << expOrder) + ((switchBits + 1) << riceOrder);
    r.skip(length);
  } else if (riceOrder) {
    value = (q << riceOrder) + std::uint32_t((bits << (q + 1)) >> (64 - riceOrder));
    r.skip(q + 1 + riceOrder);
  } else {
    value = q;
    r.skip(q + 1);
  }
  return true;
}

constexpr std::uint8_t kFirstDCCodebook = 0xB8;
constexpr std::array<std::uint8_t, 7> kDCCodebook = {0x04, 0x28, 0x28, 0x4D, 0x4D, 0x70, 0x70};
constexpr std::array<std::uint8_t, 16> kRunCodebook = {0x06, 0x06, 0x05, 0x05, 0x04, 0x29, 0x29, 0x29,
                                                       0x29, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x4C};
constexpr std::array<std::uint8_t, 10> kLevelCodebook = {0x04, 0x0A, 0x05, 0x06, 0x04, 0x28, 0x28, 0x28, 0x28, 0x4C};

int toSigned(unsigned v) { return int(v >> 1) ^ -int(v & 1); }

// One block's four lowest frequencies. A code word holds at most 31 bits, so a quantised
// coefficient (a DC adds up 32 of them) times the largest matrix entry and quantiser (255 × 512)
// stays far inside 64 bits; the product is then held to 32 bits, beyond anything a 10-bit
// picture is coded with, so that the pixel sums of putBlock cannot overflow either.
using Coefficients = std::array<std::int64_t, kFrequencies>;
constexpr std::int64_t kLargestCoefficient = std::numeric_limits<std::int32_t>::max();

struct Matrices {
  std::array<std::uint8_t, 64> luma;
  std::array<std::uint8_t, 64> chroma;
};

// The four lowest frequencies of every block of one plane of a slice, dequantised, in
// coefficients[block][0..3]. False when the data is damaged.
bool readBlocks(const std::uint8_t* data, std::size_t size, int blocks, bool interlaced,
                const std::array<std::uint8_t, 64>& matrix, int qscale, Coefficients* coefficients) {
  BitReader r(data, size);
  for (int b = 0; b < blocks; ++b) coefficients[b].fill(0);
  unsigned code = 0;
  if (!readCodeword(r, kFirstDCCodebook, code)) return false;
  std::int64_t dc = toSigned(code);
  coefficients[0][0] = dc;
  code = 5;
  int sign = 0;
  for (int b = 1; b < blocks; ++b) {
    if (!readCodeword(r, kDCCodebook[std::min(code, 6u)], code)) return false;
    sign = code ? sign ^ -int(code & 1) : 0;
    dc += (int((code + 1) >> 1) ^ sign) - sign;
    coefficients[b][0] = dc;
  }
  const int log2Blocks = std::countr_zero(unsigned(blocks));
  const unsigned mask = unsigned(blocks) - 1;
  const auto& order = interlaced ? kInterlacedOrder : kProgressiveOrder;
  unsigned run = 4, level = 2;
  for (unsigned pos = mask;;) {
    const std::size_t left = r.left();
    if (left == 0 || (left < 32 && (r.peek() >> (64 - left)) == 0)) break;
    if (!readCodeword(r, kRunCodebook[std::min(run, 15u)], run)) return false;
    pos += run + 1;
    const unsigned frequency = pos >> log2Blocks;
    if (frequency >= unsigned(kFrequencies)) break;  // the rest of the slice's bits are not needed
    if (!readCodeword(r, kLevelCodebook[std::min(level, 9u)], level)) return false;
    level += 1;
    const bool negative = (r.peek() >> 63) != 0;
    r.skip(1);
    coefficients[pos & mask][order[frequency]] = negative ? -std::int64_t(level) : std::int64_t(level);
  }
  for (int b = 0; b < blocks; ++b)
    for (int f = 0; f < kFrequencies; ++f)
      coefficients[b][f] = std::clamp(coefficients[b][f] * matrix[kNatural[f]] * qscale, -kLargestCoefficient,
                                      kLargestCoefficient);
  return true;
}

// The 2 × 2 picture of one block: the mean of each quarter of the 8 × 8 block that the four
// lowest frequencies give. With the coefficients c of the codec's transform (four times those of
// the orthonormal DCT) and m = the mean of cos((2x + 1)π/16) over x = 0..3 (0.6407), a quarter's
// mean is 512 + c00/32 ± c01·m/(16√2) ± c10·m/(16√2) ± c11·m²/16; in 16-bit fixed point.
void putBlock(const Coefficients& c, std::uint16_t* out, std::ptrdiff_t stride) {
  constexpr std::int64_t kMean = 2048, kFirst = 1856, kBoth = 1682;  // 1/32, m/(16√2), m²/16 × 65536
  const std::int64_t base = c[0] * kMean + (std::int64_t(512) << 16) + (1 << 15);
  const std::int64_t h = c[1] * kFirst, v = c[2] * kFirst, d = c[3] * kBoth;
  auto clip = [](std::int64_t x) { return std::uint16_t(std::clamp<std::int64_t>(x >> 16, 0, 1023)); };
  out[0] = clip(base + h + v + d);
  out[1] = clip(base - h + v - d);
  out[stride] = clip(base + h - v - d);
  out[stride + 1] = clip(base - h - v + d);
}

struct Picture {
  int mbWidth = 0, mbHeight = 0;
  bool interlaced = false;
  int field = 0;        // the frame lines this field's lines go to: 0 even, 1 odd (progressive: 0)
  bool chroma444 = false;
};

// Puts a block's 2 × 2 pixels at (x, y) of the picture's plane; a field's lines go to every
// other line of the frame.
void putBlockLines(const Coefficients& c, AVFrame* out, int plane, int x, int y, const Picture& p,
                   int lineStep) {
  const int line = y * lineStep + p.field;
  auto* at = reinterpret_cast<std::uint16_t*>(out->data[plane] + std::ptrdiff_t(line) * out->linesize[plane]) + x;
  putBlock(c, at, std::ptrdiff_t(out->linesize[plane]) / 2 * lineStep);
}

// Decodes one picture (the frame, or one field) into `out`; its byte length, or 0 when damaged.
std::size_t decodePicture(const std::uint8_t* buf, std::size_t size, const Picture& p, const Matrices& m,
                          AVFrame* out) {
  if (size < 8) return 0;
  const std::size_t headerSize = buf[0] >> 3;
  const std::size_t pictureSize = std::uint32_t(buf[1]) << 24 | std::uint32_t(buf[2]) << 16 |
                                  std::uint32_t(buf[3]) << 8 | buf[4];
  const int log2SliceWidth = buf[7] >> 4;
  if (headerSize < 8 || headerSize > size || pictureSize > size || log2SliceWidth > 3 || (buf[7] & 0xF) != 0)
    return 0;
  const int sliceCount =
      p.mbHeight * ((p.mbWidth >> log2SliceWidth) + std::popcount(unsigned(p.mbWidth & ((1 << log2SliceWidth) - 1))));
  if (sliceCount <= 0 || headerSize + std::size_t(sliceCount) * 2 > size) return 0;
  const std::uint8_t* index = buf + headerSize;
  const std::uint8_t* slice = index + sliceCount * 2;
  const std::uint8_t* end = buf + size;
  std::array<Coefficients, 32> blocks;  // at most 8 macroblocks of 4 blocks a slice
  int mbX = 0, mbY = 0;
  for (int s = 0; s < sliceCount; ++s) {
    const std::size_t sliceSize = std::size_t(index[2 * s]) << 8 | index[2 * s + 1];
    if (sliceSize < 6 || sliceSize > std::size_t(end - slice)) return 0;
    int mbCount = 1 << log2SliceWidth;
    while (p.mbWidth - mbX < mbCount) mbCount >>= 1;
    // Slice header: its size, the quantiser, the sizes of the luma and first chroma data (and of
    // the second, when the header is long enough; otherwise the rest without alpha).
    const std::size_t sliceHeader = slice[0] >> 3;
    int qscale = std::clamp(int(slice[1]), 1, 224);
    if (qscale > 128) qscale = (qscale - 96) << 2;
    const std::size_t ySize = std::size_t(slice[2]) << 8 | slice[3];
    const std::size_t uSize = std::size_t(slice[4]) << 8 | slice[5];
    const std::size_t vSize = sliceHeader > 7 && sliceSize >= 8 ? (std::size_t(slice[6]) << 8 | slice[7])
                                              : sliceSize - std::min(sliceSize, ySize + uSize + sliceHeader);
    const bool sizesOk = sliceHeader >= 6 && sliceHeader + ySize + uSize + vSize <= sliceSize;
    // Luma: four blocks a macroblock (top left, top right, bottom left, bottom right), 4 × 4
    // pixels of the picture per macroblock.
    const int lumaBlocks = mbCount * 4;
    const int lineStep = p.interlaced ? 2 : 1;
    if (sizesOk && readBlocks(slice + sliceHeader, ySize, lumaBlocks, p.interlaced, m.luma, qscale, blocks.data())) {
      for (int b = 0; b < lumaBlocks; ++b) {
        const int x = (mbX + b / 4) * 4 + (b & 1) * 2;
        const int y = mbY * 4 + ((b >> 1) & 1) * 2;
        putBlockLines(blocks[std::size_t(b)], out, 0, x, y, p, lineStep);
      }
    }
    // Chroma: 4:2:2 has two blocks a macroblock (top, bottom), 2 × 4 pixels; 4:4:4 four (top
    // left, bottom left, top right, bottom right), 4 × 4 pixels.
    const int chromaPerMB = p.chroma444 ? 4 : 2;
    const int chromaBlocks = mbCount * chromaPerMB;
    const std::uint8_t* chromaData[2] = {slice + sliceHeader + ySize, slice + sliceHeader + ySize + uSize};
    const std::size_t chromaSize[2] = {uSize, vSize};
    for (int plane = 1; plane <= 2; ++plane) {
      if (!sizesOk || !readBlocks(chromaData[plane - 1], chromaSize[plane - 1], chromaBlocks, p.interlaced, m.chroma,
                                  qscale, blocks.data()))
        continue;
      for (int b = 0; b < chromaBlocks; ++b) {
        const int mb = b / chromaPerMB, within = b % chromaPerMB;
        const int x = mb * (p.chroma444 ? 4 : 2) + mbX * (p.chroma444 ? 4 : 2) + (within >> 1) * 2;
        const int y = mbY * 4 + (within & 1) * 2;
        putBlockLines(blocks[std::size_t(b)], out, plane, x, y, p, lineStep);
      }
    }
    slice += sliceSize;
    mbX += mbCount;
    if (mbX == p.mbWidth) {
      mbX = 0;
      ++mbY;
    }
  }
  return pictureSize;
}

std::uint16_t bigEndian16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// The fewest bytes the pictures of a frame take: each picture's header, and for each slice its
// index entry and header, with slices of the most macroblocks a row allows.
std::size_t leastPictureBytes(const Picture& p, int fields) {
  const std::size_t slicesPerRow = std::size_t(p.mbWidth / 8 + std::popcount(unsigned(p.mbWidth % 8)));
  return std::size_t(fields) * (8 + std::size_t(p.mbHeight) * slicesPerRow * 8);
}

// Whether the picture can be filled again for a coded picture of that format and size: nobody
// else holds it, and every plane's lines lie within the buffer that holds the plane.
bool fits(const AVFrame& picture, AVPixelFormat format, int codedWidth, int codedHeight, bool chroma444) {
  if (picture.format != format || av_frame_is_writable(const_cast<AVFrame*>(&picture)) == 0) return false;
  for (int plane = 0; plane < 3; ++plane) {
    const std::ptrdiff_t lineBytes = std::ptrdiff_t(plane == 0 || chroma444 ? codedWidth : codedWidth / 2) * 2;
    const std::ptrdiff_t stride = picture.linesize[plane];
    if (!picture.data[plane] || stride < lineBytes) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(picture.data[plane]);
    const auto extent = std::uintptr_t(stride * (codedHeight - 1) + lineBytes);
    bool inside = false;
    for (const AVBufferRef* buffer : picture.buf) {
      if (!buffer) continue;
      const auto begin = reinterpret_cast<std::uintptr_t>(buffer->data), end = begin + buffer->size;
      if (start < begin || start >= end) continue;
      inside = extent <= end - start;
      break;
    }
    if (!inside) return false;
  }
  return true;
}

}  // namespace

Status ProResQuarterDecoder::decode(const std::uint8_t* data, std::size_t size, FramePtr& picture) {
  // Frame: its size, 'icpf', then the frame header (its own size first). Bytes after the size
  // the frame states (a slot's padding) are not its own.
  if (!data || size < 28 || std::memcmp(data + 4, "icpf", 4) != 0) return status::decoderError;
  const std::size_t frameSize = std::size_t(bigEndian16(data)) << 16 | bigEndian16(data + 2);
  if (frameSize < 28 || frameSize > size) return status::decoderError;
  const std::uint8_t* header = data + 8;
  const std::size_t available = frameSize - 8;
  const std::size_t headerSize = bigEndian16(header);
  if (headerSize < 20 || headerSize > available || bigEndian16(header + 2) > 1) return status::decoderError;
  const int width = bigEndian16(header + 8), height = bigEndian16(header + 10);
  const int chroma = header[12] >> 6, frameType = (header[12] >> 2) & 3, alpha = header[17] & 0xF;
  if (width <= 0 || height <= 0 || width > kLargestPictureSide || height > kLargestPictureSide ||
      (chroma != 2 && chroma != 3) || frameType == 3 || alpha > 2)
    return status::decoderError;
  Matrices m;
  const std::uint8_t* matrix = header + 20;
  const std::uint8_t flags = header[19];
  m.luma.fill(4);
  if (flags & 2) {
    if (std::size_t(matrix + 64 - header) > headerSize) return status::decoderError;
    std::copy(matrix, matrix + 64, m.luma.begin());
    matrix += 64;
  }
  m.chroma = m.luma;
  if (flags & 1) {
    if (std::size_t(matrix + 64 - header) > headerSize) return status::decoderError;
    std::copy(matrix, matrix + 64, m.chroma.begin());
  }

  Picture p;
  p.interlaced = frameType != 0;
  p.chroma444 = chroma == 3;
  p.mbWidth = (width + 15) >> 4;
  p.mbHeight = p.interlaced ? (height + 31) >> 5 : (height + 15) >> 4;
  // The coded picture at a quarter (whole macroblocks); the picture shows width / 4 × height / 4 of it.
  const int codedWidth = p.mbWidth * 4, codedHeight = p.mbHeight * 4 * (p.interlaced ? 2 : 1);
  const int fields = p.interlaced ? 2 : 1;
  // A picture is made only for a frame that can hold the slices of its stated size.
  if (available - headerSize < leastPictureBytes(p, fields)) return status::decoderError;
  const AVPixelFormat format = p.chroma444 ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV422P10;
  if (!picture || !fits(*picture, format, codedWidth, codedHeight, p.chroma444)) {
    picture = allocFrame();
    if (!picture) return status::memFull;
    picture->format = format;
    picture->width = codedWidth;
    picture->height = codedHeight;
    if (av_frame_get_buffer(picture.get(), 0) < 0) {
      picture.reset();
      return status::memFull;
    }
  }
  // Grey where a slice cannot be read.
  picture->width = codedWidth;
  picture->height = codedHeight;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 || p.chroma444 ? codedWidth : codedWidth / 2;
    for (int y = 0; y < codedHeight; ++y) {
      auto* line = reinterpret_cast<std::uint16_t*>(picture->data[plane] + std::ptrdiff_t(y) * picture->linesize[plane]);
      std::fill(line, line + w, std::uint16_t(512));
    }
  }

  const std::uint8_t* buf = header + headerSize;
  std::size_t left = available - headerSize;
  for (int f = 0; f < fields; ++f) {
    // The first field of a top-field-first frame goes to the even lines.
    p.field = p.interlaced ? ((f == 0) == (frameType == 1) ? 0 : 1) : 0;
    const std::size_t used = decodePicture(buf, left, p, m, picture.get());
    if (used == 0 || used > left) return status::decoderError;
    buf += used;
    left -= used;
  }
  picture->width = width / 4;
  picture->height = height / 4;
  picture->key_frame = 1;
  picture->interlaced_frame = p.interlaced;
  picture->top_field_first = frameType == 1;
  picture->color_range = AVCOL_RANGE_MPEG;
  picture->color_primaries = AVColorPrimaries(header[14]);
  picture->color_trc = AVColorTransferCharacteristic(header[15]);
  picture->colorspace = AVColorSpace(header[16]);
  return status::ok;
}

}  // namespace platform::media
