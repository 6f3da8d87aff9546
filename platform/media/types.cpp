/*
 * Converts stream formats to and from their 40-byte form in a chosen byte order, builds linear PCM
 * formats, and turns channel layouts into bytes and back. putNumber and getNumber place a number's
 * low bytes, least significant first for little-endian and last for big-endian; the stream format
 * functions apply them field by field, the sample rate through its bit pattern. Channel layouts
 * skip that step and copy host memory as it stands.
 */
#include "platform/media/types.h"

namespace platform::media {
namespace {

// The byte placement below only handles these two native orders.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// Example: v = 0x0102 with width 2 and big-endian order gives p[0] = 0x01 and p[1] = 0x02.
void putNumber(std::uint8_t* p, std::uint64_t v, std::size_t width, std::endian order) {
  for (std::size_t i = 0; i < width; ++i)
    p[order == std::endian::little ? i : width - 1 - i] = std::uint8_t(v >> (8 * i));
}

std::uint64_t getNumber(const std::uint8_t* p, std::size_t width, std::endian order) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= std::uint64_t(p[order == std::endian::little ? i : width - 1 - i]) << (8 * i);
  return v;
}

}  // namespace

std::array<std::uint8_t, kStreamFormatSize> streamFormatBytes(const StreamFormat& f, std::endian order) {
  std::array<std::uint8_t, kStreamFormatSize> out{};
  // The double goes through its 64-bit pattern, so the sample rate comes back bit for bit.
  putNumber(out.data(), std::bit_cast<std::uint64_t>(f.sampleRate), 8, order);
  std::uint8_t* p = out.data() + 8;
  for (std::uint32_t v : {f.formatID, f.formatFlags, f.bytesPerPacket, f.framesPerPacket, f.bytesPerFrame,
                          f.channelsPerFrame, f.bitsPerChannel, f.reserved}) {
    putNumber(p, v, 4, order);
    p += 4;
  }
  return out;
}

std::optional<StreamFormat> streamFormatFromBytes(std::span<const std::uint8_t> bytes, std::endian order) {
  if (bytes.size() != kStreamFormatSize) return std::nullopt;
  StreamFormat f;
  f.sampleRate = std::bit_cast<double>(getNumber(bytes.data(), 8, order));
  const std::uint8_t* p = bytes.data() + 8;
  for (std::uint32_t* v : {&f.formatID, &f.formatFlags, &f.bytesPerPacket, &f.framesPerPacket, &f.bytesPerFrame,
                           &f.channelsPerFrame, &f.bitsPerChannel, &f.reserved}) {
    *v = std::uint32_t(getNumber(p, 4, order));
    p += 4;
  }
  return f;
}

StreamFormat linearPCM(double sampleRate, std::uint32_t channels, std::uint32_t bits, bool isFloat,
                       bool bigEndian) {
  StreamFormat f;
  f.sampleRate = sampleRate;
  f.formatID = fourCC("lpcm");
  f.formatFlags = formatflag::isPacked | (isFloat ? formatflag::isFloat : formatflag::isSignedInteger) |
                  (bigEndian ? formatflag::isBigEndian : 0);
  // Eight-bit integer PCM is unsigned, so the signed flag set above is cleared.
  if (!isFloat && bits == 8) f.formatFlags &= ~formatflag::isSignedInteger;
  f.bitsPerChannel = bits;
  f.channelsPerFrame = channels;
  // Bits round up to whole bytes per channel: 24-bit stereo gives 3 * 2 = 6, and 20-bit also takes
  // 3 bytes per channel.
  f.bytesPerFrame = (bits + 7) / 8 * channels;
  f.framesPerPacket = 1;
  f.bytesPerPacket = f.bytesPerFrame;
  return f;
}

std::vector<std::uint8_t> ChannelLayout::toBytes() const {
  // Host byte order throughout: the 12-byte header, then each description's 20 bytes as they lie
  // in memory.
  std::vector<std::uint8_t> out(12 + 20 * descriptions.size());
  const std::uint32_t head[3] = {tag, bitmap, std::uint32_t(descriptions.size())};
  std::memcpy(out.data(), head, 12);
  if (!descriptions.empty()) std::memcpy(out.data() + 12, descriptions.data(), 20 * descriptions.size());
  return out;
}

bool ChannelLayout::fromBytes(const void* data, std::size_t size, ChannelLayout& out) {
  if (!data || size < 12) return false;
  std::uint32_t head[3];
  std::memcpy(head, data, 12);
  // Dividing rather than multiplying the count keeps a huge count from overflowing; 52 bytes allow
  // (52 - 12) / 20 = 2 descriptions.
  if (head[2] > (size - 12) / 20) return false;
  out.tag = head[0];
  out.bitmap = head[1];
  // out is touched only after both checks pass, so a failed parse leaves it unchanged.
  out.descriptions.resize(head[2]);
  if (head[2]) std::memcpy(out.descriptions.data(), static_cast<const std::uint8_t*>(data) + 12, 20 * head[2]);
  return true;
}

}  // namespace platform::media
