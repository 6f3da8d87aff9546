#pragma once
// The plug-in's decoder: one format, one output size, frames decoded synchronously with FFmpeg
// on the caller's thread. HDV and XDCAM codes are decoded as MPEG-2, the ProRes codes as
// themselves; any other code gives a decoder without a session.
#include <cstdint>
#include <vector>

#include "plugin/frame_decoder_interface.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace framedecoder {

// What a four-character code is decoded as.
struct FormatMapping {
  int codecId = 0;           // the FFmpeg codec; 0 for none
  std::int32_t width = 0;    // the coded width to use; 0 keeps the description's
};
FormatMapping formatMappingForCodec(std::uint32_t codecType) noexcept;

class FFmpegDecompressor final : public VideoToolboxDecompressor {
 public:
  // imageDesc: the caller's description, patched with the raster width of HDV/XDCAM codes.
  FFmpegDecompressor(std::uint8_t* imageDesc, std::size_t length, float width, float height);
  ~FFmpegDecompressor() override;

  bool hasSession() const noexcept override { return context_ != nullptr; }
  int destinationWidth() const noexcept override { return destinationWidth_; }
  int destinationHeight() const noexcept override { return destinationHeight_; }
  const QImage* decompressBlockBuffer(const std::uint8_t* bytes, std::size_t length) noexcept override;
  bool decodeBlockBuffer(const std::uint8_t* bytes, std::size_t length) noexcept override;
  bool hasPicture() const noexcept override { return hasPicture_; }
  QImage pictureOfSize(int width, int height) noexcept override;
  bool finishDelayedFrames() noexcept override;

  std::uint32_t codecType() const { return codecType_; }
  std::int32_t codedWidth() const { return codedWidth_; }
  // The colour matrix the description states ('colr' of type 'nclc'); 0 when it states none.
  int describedMatrix() const { return describedMatrix_; }

 private:
  bool createFormatDescription(std::uint8_t* imageDesc, std::size_t length);
  bool createDecompressionSession(int width, int height);
  bool receivePictures();
  void releasePicture();

  std::uint32_t codecType_ = 0;
  std::int32_t codedWidth_ = 0;
  std::int32_t codedHeight_ = 0;
  int describedMatrix_ = 0;
  int codecId_ = 0;
  int destinationWidth_ = 0;
  int destinationHeight_ = 0;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;   // the picture of the latest call
  AVFrame* incoming_ = nullptr;
  bool hasPicture_ = false;      // a picture came out of the latest call (picture_ holds it)
  SwsContext* scaler_ = nullptr;
  std::vector<std::uint8_t> padded_;
  std::int64_t frameNumber_ = 0;
  QImage decompressedImage_;
};

}  // namespace framedecoder
