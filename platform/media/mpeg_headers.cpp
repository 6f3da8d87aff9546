#include "platform/media/mpeg_headers.h"

#include "platform/media/bytes.h"

namespace platform::media {

namespace {

constexpr std::uint8_t kMPEG2LastSlice = 0xAF;  // slice start codes are 0x01 to 0xAF

// An MPEG-4 descriptor: tag, the length in the four-byte form, the content.
void appendDescriptor(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  out.push_back(tag);
  const std::uint32_t n = std::uint32_t(content.size());
  out.push_back(std::uint8_t(0x80 | ((n >> 21) & 0x7F)));
  out.push_back(std::uint8_t(0x80 | ((n >> 14) & 0x7F)));
  out.push_back(std::uint8_t(0x80 | ((n >> 7) & 0x7F)));
  out.push_back(std::uint8_t(n & 0x7F));
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace

MPEG2FrameHeaders mpeg2FrameHeaders(const std::uint8_t* bytes, std::size_t size) {
  MPEG2FrameHeaders h;
  bool inSequence = false;
  for (std::size_t i = 0; i + 5 < size; ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const std::uint8_t code = bytes[i + 3];
    if (inSequence && code != 0xB5 && code != 0xB2) {
      h.sequenceEnd = i;
      inSequence = false;
    }
    if (code == 0xB3) {
      h.sequenceStart = i;
      inSequence = true;
    } else if (code == 0xB8) {
      // time_code (25 bits), then closed_gop
      h.closedGroup = i + 7 < size && (bytes[i + 7] & 0x40) != 0;
    } else if (code == 0x00) {
      h.pictureType = (bytes[i + 5] >> 3) & 7;
      break;
    } else if (code <= kMPEG2LastSlice) {
      break;  // slice data before any picture header: the frame lost its header
    }
  }
  return h;
}

// The 'esds' content of an MPEG-4 visual stream whose frames each begin with their headers
// (visual object sequence, object, object layer): those headers, up to the first picture, are
// the decoder's configuration.
std::vector<std::uint8_t> mpeg4ElementaryStreamDescriptor(const std::vector<std::uint8_t>& frame,
                                                          std::uint32_t slotSize) {
  std::size_t end = frame.size();
  for (std::size_t i = 0; i + 3 < frame.size(); ++i)
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == 0xB6) {
      end = i;
      break;
    }
  const std::vector<std::uint8_t> config(frame.begin(), frame.begin() + std::ptrdiff_t(end));
  ByteWriter w(13);
  w.u8(0x20);             // object type: MPEG-4 visual
  w.u8((0x04 << 2) | 1);  // stream type: visual
  w.u8(std::uint8_t(slotSize >> 16));
  w.u8(std::uint8_t(slotSize >> 8));
  w.u8(std::uint8_t(slotSize));
  w.u32(0);               // maximum bit rate: not stated
  w.u32(0);               // average bit rate: not stated
  std::vector<std::uint8_t> decoderConfig = w.take();
  if (!config.empty()) appendDescriptor(decoderConfig, 0x05, config);
  std::vector<std::uint8_t> es = {0, 1, 0};   // ES_ID 1, no flags
  appendDescriptor(es, 0x04, decoderConfig);
  appendDescriptor(es, 0x06, {0x02});         // sync layer: the predefined MP4 form
  std::vector<std::uint8_t> payload = {0, 0, 0, 0};  // version and flags
  appendDescriptor(payload, 0x03, es);
  return payload;
}

}  // namespace platform::media
