// The readers of MPEG video frame headers (what the proxy writer and the movie writers learn of a
// long-GOP frame: picture coding type, temporal reference, sequence and group headers, the
// MPEG-4 decoder configuration) on any bytes: never a fault, and what they read of MPEG-2 agrees
// with libavcodec.
//
// The references: libavcodec's MPEG-2 parser reads the coding type of each picture header it
// finds (the first picture's is the least prefix of the input after which the parser has seen
// one; that prefix ends two bytes into the picture header, which also places the temporal
// reference), and its extract_extradata filter takes a stream's configuration from a frame: the
// bytes before the first start code other than an extension that follows the first sequence
// header. Ours keeps user data after a sequence header with it (the filter stops there) and
// takes the last sequence header before the picture.
#include "fuzz_support.h"
#include "platform/media/frame_order.h"
#include "platform/media/mpeg_headers.h"
#include "platform/media/types.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include <cstring>
#include <optional>

namespace media = platform::media;

namespace {

constexpr int kNoPicture = -1;
constexpr std::size_t kOrderSearchBytes = 64 * 1024;  // what the frame order reader looks into

// The input copied with the zeroed padding libavcodec's readers may look into.
std::vector<std::uint8_t> padded(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  if (size > 0) std::memcpy(copy.data(), data, size);
  return copy;
}

// The coding type of the last picture header libavcodec's MPEG-2 parser reads in the first
// `size` bytes, taken as one whole frame; kNoPicture when it reads none.
int parsedPictureType(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  fuzzsupport::check(parser && context, "libavcodec's MPEG-2 parser opens");
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  parser->pict_type = kNoPicture;
  std::uint8_t* frame = nullptr;
  int frameSize = 0;
  av_parser_parse2(parser, context, &frame, &frameSize, bytes.data(), int(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  const int type = parser->pict_type;
  av_parser_close(parser);
  avcodec_free_context(&context);
  return type;
}

struct Picture {
  std::size_t start;  // where its start code begins
  int type;
};

// The first picture header in the first `size` bytes, as libavcodec's parser reads it.
std::optional<Picture> firstPicture(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  if (parsedPictureType(bytes, size) == kNoPicture) return std::nullopt;
  std::size_t seen = size, unseen = 0;  // the parser has read a picture in `seen` bytes, none in `unseen`
  while (seen - unseen > 1) {
    const std::size_t middle = unseen + (seen - unseen) / 2;
    (parsedPictureType(bytes, middle) == kNoPicture ? unseen : seen) = middle;
  }
  fuzzsupport::check(seen >= 6, "a picture header is read two bytes after its start code");
  return Picture{seen - 6, parsedPictureType(bytes, seen)};
}

// How many bytes of bytes[from, to) libavcodec's extract_extradata takes as the configuration.
std::size_t extradataSize(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
  if (to <= from) return 0;  // an empty packet would end the filter's stream
  static AVBSFContext* filter = [] {
    AVBSFContext* f = nullptr;
    const AVBitStreamFilter* extract = av_bsf_get_by_name("extract_extradata");
    fuzzsupport::check(extract && av_bsf_alloc(extract, &f) >= 0, "the extract_extradata filter opens");
    f->par_in->codec_id = AV_CODEC_ID_MPEG2VIDEO;
    fuzzsupport::check(av_bsf_init(f) >= 0, "the extract_extradata filter starts");
    return f;
  }();
  AVPacket* packet = av_packet_alloc();
  fuzzsupport::check(packet && av_new_packet(packet, int(to - from)) >= 0, "a packet is made");
  std::memcpy(packet->data, bytes.data() + from, to - from);
  fuzzsupport::check(av_bsf_send_packet(filter, packet) >= 0, "the filter takes the packet");
  fuzzsupport::check(av_bsf_receive_packet(filter, packet) >= 0, "the filter gives the packet back");
  std::size_t size = 0;
  const bool found = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size) != nullptr;
  av_packet_free(&packet);
  return found ? size : 0;
}

bool startCodeAt(const std::vector<std::uint8_t>& bytes, std::size_t size, std::size_t at, int code = -1) {
  return at + 4 <= size && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1 &&
         (code < 0 || bytes[at + 3] == code);
}

bool startCodeBefore(const std::vector<std::uint8_t>& bytes, std::size_t end, std::uint8_t code) {
  for (std::size_t i = 0; i + 4 <= end; ++i)
    if (startCodeAt(bytes, end, i, code)) return true;
  return false;
}

void checkMpeg2(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  const media::MPEG2FrameHeaders headers = media::mpeg2FrameHeaders(bytes.data(), size);
  const std::optional<Picture> picture = firstPicture(bytes, size);
  fuzzsupport::check(headers.pictureType == (picture ? picture->type : 0), "the first picture's coding type is libavcodec's");

  const bool hasSequence = headers.sequenceEnd > headers.sequenceStart;
  const std::size_t s = headers.sequenceStart, e = headers.sequenceEnd;
  if (hasSequence) {
    fuzzsupport::check(startCodeAt(bytes, size, s, 0xB3), "the sequence header begins with its start code");
    fuzzsupport::check(startCodeAt(bytes, size, e), "the sequence header ends at a start code");
  }
  if (picture) {
    const std::size_t end = picture->start + 4;  // up to the picture's start code
    fuzzsupport::check(hasSequence == (extradataSize(bytes, 0, end) > 0),
                       "a sequence header before the picture is found when libavcodec finds one");
    if (hasSequence) {
      fuzzsupport::check(e <= picture->start, "the sequence header lies before the picture");
      const std::size_t theirs = extradataSize(bytes, s, end);
      fuzzsupport::check(theirs == e - s || (theirs < e - s && startCodeAt(bytes, size, s + theirs, 0xB2)),
                         "the sequence header ends where libavcodec's does, or holds the user data after it");
      fuzzsupport::check(extradataSize(bytes, s + 4, end) == 0, "the sequence header is the last before the picture");
    }
  }

  const std::size_t window = std::min(size, kOrderSearchBytes);
  const media::CompressedFrameOrder order = media::compressedFrameOrder(media::fourCC("hdv2"), bytes.data(), size);
  const std::optional<Picture> first = window == size ? picture : firstPicture(bytes, window);
  fuzzsupport::check(order.known == first.has_value(), "a frame's order is known when libavcodec reads a picture");
  if (!first) {
    fuzzsupport::check(!order.keyFrame && !order.startsGroup && order.temporalReference == -1, "nothing else is known");
    return;
  }
  fuzzsupport::check(order.keyFrame == (first->type == 1), "a key frame is an I-picture");
  const int temporalReference = (bytes[first->start + 4] << 2) | (bytes[first->start + 5] >> 6);
  fuzzsupport::check(order.temporalReference == temporalReference, "the temporal reference is the picture header's");
  const bool sequence = extradataSize(bytes, 0, first->start + 4) > 0;
  fuzzsupport::check(!sequence || order.startsGroup, "a frame with a sequence header starts a group");
  fuzzsupport::check(!order.startsGroup || sequence || startCodeBefore(bytes, first->start, 0xB8),
                     "a frame starts a group only with a sequence or group header");
}

// MPEG-4: the frame order reader and the decoder configuration (no reference in libavcodec's
// public interface): no fault, and the configuration is the frame's bytes before its first
// picture, in descriptors whose lengths hold.
void checkMpeg4(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  const media::CompressedFrameOrder order = media::compressedFrameOrder(media::fourCC("mp4v"), bytes.data(), size);
  fuzzsupport::check(order.known || (!order.keyFrame && !order.startsGroup), "nothing is known without a picture");
  fuzzsupport::check(order.temporalReference == -1, "MPEG-4 frames are shown in decoding order");

  const std::vector<std::uint8_t> frame(bytes.begin(), bytes.begin() + std::ptrdiff_t(size));
  const std::vector<std::uint8_t> esds = media::mpeg4ElementaryStreamDescriptor(frame, 1u << 20);
  std::size_t at = 4;  // version and flags
  // Reads one descriptor's tag and length at `at`, leaving `at` at its content.
  auto descriptor = [&](std::uint8_t tag) {
    fuzzsupport::check(at + 5 <= esds.size() && esds[at] == tag, "a descriptor where one belongs");
    std::size_t length = 0;
    for (int i = 1; i <= 4; ++i) length = (length << 7) | (esds[at + std::size_t(i)] & 0x7F);
    at += 5;
    fuzzsupport::check(at + length <= esds.size(), "a descriptor's length lies within the box");
    return length;
  };
  const std::size_t es = descriptor(0x03);
  fuzzsupport::check(at + es == esds.size(), "the stream's descriptor fills the box");
  at += 3;
  const std::size_t config = descriptor(0x04);
  fuzzsupport::check(at + config + 6 == esds.size(), "the sync layer's descriptor follows the decoder's");
  std::size_t prefix = size;
  for (std::size_t i = 0; i + 4 <= size; ++i)
    if (startCodeAt(bytes, size, i, 0xB6)) {
      prefix = i;
      break;
    }
  if (prefix == 0) {
    fuzzsupport::check(config == 13, "no decoder configuration without headers");
    return;
  }
  at += 13;
  fuzzsupport::check(descriptor(0x05) == prefix && std::equal(frame.begin(), frame.begin() + std::ptrdiff_t(prefix),
                                                                 esds.begin() + std::ptrdiff_t(at)),
                     "the decoder configuration is the frame's headers before its first picture");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes = padded(data, size);
  checkMpeg2(bytes, size);
  checkMpeg4(bytes, size);
  return 0;
}
