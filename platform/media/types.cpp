#include "platform/media/types.h"

namespace platform::media {

StreamFormat linearPCM(double sampleRate, std::uint32_t channels, std::uint32_t bits, bool isFloat,
                       bool bigEndian) {
  StreamFormat f;
  f.sampleRate = sampleRate;
  f.formatID = fourCC("lpcm");
  f.formatFlags = formatflag::isPacked | (isFloat ? formatflag::isFloat : formatflag::isSignedInteger) |
                  (bigEndian ? formatflag::isBigEndian : 0);
  if (!isFloat && bits == 8) f.formatFlags &= ~formatflag::isSignedInteger;
  f.bitsPerChannel = bits;
  f.channelsPerFrame = channels;
  f.bytesPerFrame = (bits + 7) / 8 * channels;
  f.framesPerPacket = 1;
  f.bytesPerPacket = f.bytesPerFrame;
  return f;
}

std::vector<std::uint8_t> ChannelLayout::toBytes() const {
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
  if (head[2] > (size - 12) / 20) return false;
  out.tag = head[0];
  out.bitmap = head[1];
  out.descriptions.resize(head[2]);
  if (head[2]) std::memcpy(out.descriptions.data(), static_cast<const std::uint8_t*>(data) + 12, 20 * head[2]);
  return true;
}

}  // namespace platform::media
