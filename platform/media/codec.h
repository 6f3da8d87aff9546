#pragma once
// Codec services on FFmpeg: the formats of the codecs the recorder can record, the largest
// compressed frame of each, a frame encoder, a frame decoder, scaling and JPEG stills.
#include "platform/media/types.h"

#include <QImage>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct AVBufferPool;
struct AVFrame;
struct AVCodecContext;
struct AVPacket;
struct SwsContext;

namespace platform::media {

// What one compressed video format is: its code, picture size, rate and geometry.
struct VideoFormat {
  FourCC codec = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Rational frameRate{25, 1};
  bool interlaced = false;
  bool topFieldFirst = true;
  Rational pixelAspect{1, 1};  // horizontal : vertical spacing
  bool operator==(const VideoFormat&) const = default;
};

// The colours a format's pictures are coded in, numbered as 'nclc' and FFmpeg number them:
// BT.709 for high definition; BT.601 for standard definition, with the primaries of 625-line
// (25 and 50 frames a second) or 525-line pictures.
struct ColourCoding {
  std::uint16_t primaries = 1;
  std::uint16_t transferFunction = 1;
  std::uint16_t matrix = 1;
};
ColourCoding colourCodingOf(const VideoFormat& format);

// The codes FFmpeg can encode here, in a stable order.
std::vector<FourCC> encodableCodecs();
bool canEncode(FourCC codec);
bool canDecode(FourCC codec);
// Whether every frame of the code decodes on its own (uncompressed, DV, ProRes, IMX, JPEG).
bool isIntraOnly(FourCC codec);
// Whether frames of the code refer to other frames (MPEG-2 long GOP: HDV, XDCAM; MPEG-4).
bool isLongGop(FourCC codec);
// The code as FFmpeg stores codec tags (first character in the lowest byte).
unsigned ffmpegTag(FourCC code);

// The widest and the tallest picture the recorder records, and so the largest any of its
// decoders accepts from a frame's own header.
inline constexpr std::int32_t kLargestPictureSide = 8192;

// The format a codec fixes. Codecs with a fixed raster (DV, DVCPRO HD, HDV, XDCAM, IMX) ignore
// width and height; the others take them (0 means 1920 × 1080) and the rate given.
// wide16x9 selects the 16:9 pixel aspect of standard-definition DV.
// Nothing for a code that cannot be encoded.
std::optional<VideoFormat> videoFormatFor(FourCC codec, Rational frameRate = {25, 1},
                                          std::int32_t width = 0, std::int32_t height = 0,
                                          bool wide16x9 = false);

// The largest compressed frame of the codec at that size, in bytes, as its encoder bounds it;
// 0 when there is no encoder for the code.
std::size_t maxCompressedSize(FourCC codec, std::int32_t width, std::int32_t height);
// The bytes of one ProRes frame of the profile at that size at the profile's published data rate
// (bits a second: this × 8 × the frame rate); 0 for other codes.
std::size_t proresNominalFrameBytes(FourCC codec, std::int32_t width, std::int32_t height);

// Routes FFmpeg's log to the capture layer's log, once for the whole process (FFmpeg's log
// callback is process-wide). Safe to call from any thread and any number of times.
void routeFFmpegLog();

// Owning FFmpeg frame.
struct FrameDeleter { void operator()(AVFrame* f) const; };
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
FramePtr allocFrame();

// Choices a caller may make beyond the codec's own set-up.
struct EncoderTuning {
  // Every frame a key frame (codecs that otherwise predict from earlier frames).
  bool intraOnly = false;
  // Bounds every compressed frame to this many bytes where the codec's rate control can
  // (MPEG-4; ProRes within its own bound); 0 leaves the codec's own rate.
  std::size_t maxFrameBytes = 0;
  // ProRes: each frame is encoded at one quantiser, chosen from the sizes of the frames before
  // it so that frames come out near the profile's data rate, instead of the encoder's own search
  // for a quantiser per slice (which costs several encodes of every slice). Several times faster
  // at a small loss of quality on pictures whose detail differs across the frame; a frame that
  // comes out larger than its bound is encoded again at a coarser quantiser.
  bool quantiserFromHistory = false;
};

// Encodes pictures of one format into compressed frames. Long-GOP codecs give their frames in
// decoding order and may hold some back until flush(). ProRes frames never exceed
// maxCompressedSize(): a picture that comes out larger is encoded again, smaller, and one too
// hard for the coarsest quantisers is encoded softened (logged once per encoder).
class FrameEncoder {
 public:
  static std::unique_ptr<FrameEncoder> create(const VideoFormat& format, Status* error = nullptr,
                                              int threads = 0, const EncoderTuning& tuning = {});
  ~FrameEncoder();

  const VideoFormat& format() const { return format_; }
  // Encodes one picture of any size (scaled to the format's raster). Each compressed frame
  // that comes out is appended to `out`.
  Status encode(const QImage& picture, std::vector<std::vector<std::uint8_t>>& out);
  Status encodeFrame(const AVFrame* frame, std::vector<std::vector<std::uint8_t>>& out);
  Status flush(std::vector<std::vector<std::uint8_t>>& out);
  AVCodecContext* context() { return ctx_; }  // codec parameters for writing a file
  // With quantiserFromHistory: the quantiser the next frame starts from (0 before the first).
  int quantiser() const { return quantiser_; }
  // How many times pictures have been encoded (a picture encoded again, smaller, counts twice).
  std::int64_t encodes() const { return encodes_; }

 private:
  FrameEncoder() = default;
  static Status drain(AVCodecContext* ctx, std::vector<std::vector<std::uint8_t>>& out);
  Status encodeSmaller(const AVFrame* frame, std::vector<std::uint8_t>& result);
  Status encodeSoftened(const AVFrame* frame, std::vector<std::uint8_t>& result);
  Status encodeOnce(AVCodecContext* c, const AVFrame* frame, std::vector<std::uint8_t>& result);
  Status encodeAtQuantiser(const AVFrame* frame, std::vector<std::vector<std::uint8_t>>& out);
  AVCodecContext* quantiserContext(int quantiser, Status& status);
  Status encodeFillingSlot(const AVFrame* frame, std::vector<std::vector<std::uint8_t>>& out);
  AVCodecContext* capContext(int step, Status& status);
  void steerCap(int step, const std::vector<std::uint8_t>& frame);
  VideoFormat format_;
  int threads_ = 0;
  EncoderTuning tuning_;
  std::size_t frameLimit_ = 0;             // 0: no bound of our own
  AVCodecContext* ctx_ = nullptr;
  std::vector<AVCodecContext*> smaller_;   // the smaller encodes, opened when first needed
  std::vector<AVCodecContext*> quantised_;  // [q]: the encode at quantiser q, opened when first needed
  int quantiser_ = 0;                      // the quantiser for the next frame (0: not chosen yet)
  // ProRes: the encoder's bits per block cap each row of slices, not only the frame, so pictures
  // whose detail sits in a few rows leave most of a slot unused at the slot's own bits. Frames
  // are encoded at a higher cap, steered by the rows of the frames before, and again at lower
  // caps and at the slot's own (ctx_) when one comes out too large.
  int slotBits_ = 0;                       // the slot's own bits per block (0: not ProRes)
  int capStep_ = 0;                        // the cap the next frame is encoded at, in steps above the slot's
  int fitStep_ = 0;                        // the cap of the last frame that fitted
  int ceilingStep_ = 0;                    // a cap whose frame came out too large ...
  int ceilingFrames_ = 0;                  // ... and for how many more frames raises stay below it
  int retryFitStep_ = 0;                   // the cap at which a frame too large last fitted, encoded again
  std::vector<std::pair<int, AVCodecContext*>> capped_;  // [bits per block, encode] at raised caps, most recent first
  bool softenedLogged_ = false;            // a frame of this encoder's take has been recorded softened
  std::int64_t encodes_ = 0;
  FramePtr frame_;
  SwsContext* sws_ = nullptr;
  std::int64_t pts_ = 0;
};

// Decodes compressed frames of one code, in capture order; pictures come out in display order
// (long-GOP streams with B-frames one frame late). Slice threads; every input is copied once,
// into a zero-padded buffer that the decoder takes by reference.
class FrameDecoder {
 public:
  // `halvings` > 0 asks for pictures of half the size that many times over (the codec's own
  // reduced decoding: MPEG-2, DV and JPEG offer up to 3); codecs without it decode at full size.
  static std::unique_ptr<FrameDecoder> create(FourCC codec, std::int32_t width,
                                              std::int32_t height, int threads = 0,
                                              Status* error = nullptr, int halvings = 0);
  ~FrameDecoder();

  // Feeds one compressed frame. When a picture is ready it is in `picture` and the result is
  // ok; no picture yet gives ok with picture empty (check hasPicture()).
  Status decode(const std::uint8_t* data, std::size_t size);
  bool hasPicture() const { return hasPicture_; }
  const AVFrame* picture() const { return picture_.get(); }
  // Every picture the last decode() or drain() gave, in order (usually one, sometimes none or
  // more), taken out of the decoder.
  std::vector<FramePtr> takePictures();
  // At the end of a stream: the next picture the decoder still holds back (long-GOP decoders
  // keep one) into `picture`. False when none is left; the decoder takes no more input after it
  // until restart().
  bool drain();
  // Readies the decoder for a new sequence that starts at a key frame: the pictures it still
  // holds back are dropped; it keeps its picture buffers and scaler, which a new decoder would
  // have to allocate and clear again.
  void restart();
  // The latest picture scaled to width × height as a 32-bit image (null image when none). The
  // image of the call before is filled again when the caller no longer holds it. Colours are
  // converted with the matrix and range the stream states, else the described matrix, else
  // BT.709 for high definition and BT.601 below.
  QImage pictureAsImage(std::int32_t width, std::int32_t height);
  // The colour matrix of the frames' sample description ('nclc' matrix code; 0: none described).
  void setDescribedColourMatrix(int matrix) { describedMatrix_ = matrix; }

 private:
  FrameDecoder() = default;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  FramePtr picture_;
  std::vector<FramePtr> earlier_;  // pictures of the same call before picture_
  bool hasPicture_ = false;
  bool draining_ = false;
  SwsContext* sws_ = nullptr;
  AVBufferPool* inputPool_ = nullptr;  // buffers of the inputs, each with its zeroed tail
  std::size_t inputBufferSize_ = 0;    // the size of the pool's buffers
  QImage image_;                  // the latest scaled picture
  int describedMatrix_ = 0;
};

// Scales and converts a decoded frame into a 32-bit image of the given size, with the colours
// the frame states (else the described matrix, else BT.709 for high definition, BT.601 below).
QImage frameToImage(const AVFrame* frame, std::int32_t width, std::int32_t height,
                    SwsContext** cache = nullptr, int describedMatrix = 0);

// JPEG of a picture at quality 0 to 1; empty when it cannot be encoded.
std::vector<std::uint8_t> encodeJPEG(const QImage& picture, double quality);
std::vector<std::uint8_t> encodeJPEG(const AVFrame* frame, double quality);

}  // namespace platform::media
