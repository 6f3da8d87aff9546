#pragma once
// What the recorder and the frame decoder plug-in (FrameDecoderPlugin.so) see of each other.
// The recorder loads the plug-in with QPluginLoader, checks the interface identifier and the
// version in its metadata, and asks its root object for decoders. Nothing crosses this interface
// by exception: every call is noexcept and reports a failure by its result.
#include <QImage>
#include <QtPlugin>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace framedecoder {

// Raised whenever a call below changes meaning; the recorder refuses any other version.
inline constexpr int kInterfaceVersion = 1;
inline constexpr const char* kBundleIdentifier = "com.quorvanmedia.FrameDecoderPlugin";
// The plug-in's file, in the folder of the program that loads it.
inline constexpr const char* kPluginFileName = "FrameDecoderPlugin.so";

// Decodes the compressed frames of one format, in capture order, one at a time. Long-GOP codecs
// hold a frame back (pictures come out in display order, one frame late); every frame of the
// stream must pass through the same decoder, since later frames refer to earlier ones. Used from
// one thread at a time.
class VideoToolboxDecompressor {
 public:
  virtual ~VideoToolboxDecompressor() = default;

  // Whether the decoder knows the format; one that does not decodes nothing.
  virtual bool hasSession() const noexcept = 0;
  // The output size given at creation, cut to whole pixels.
  virtual int destinationWidth() const noexcept = 0;
  virtual int destinationHeight() const noexcept = 0;

  // Decodes one frame and returns the latest picture at the output size: the image belongs to
  // the decoder and stays valid until the next call. When the decode succeeded but no picture
  // came out, the previous picture is returned (null before the first one); null on failure.
  virtual const QImage* decompressBlockBuffer(const std::uint8_t* bytes, std::size_t length) noexcept = 0;

  // Decodes one frame without making a picture of it. True when the decode succeeded;
  // hasPicture() then tells whether a picture came out of this call.
  virtual bool decodeBlockBuffer(const std::uint8_t* bytes, std::size_t length) noexcept = 0;
  virtual bool hasPicture() const noexcept = 0;
  // The picture that came out of the latest call (a decode or finishDelayedFrames) scaled to
  // width × height, 32-bit RGB; a null image when none came out of it or the size is empty.
  virtual QImage pictureOfSize(int width, int height) noexcept = 0;

  // Lets the decoder give out the frame it holds back (the end of a sequence). True when a
  // picture came out; it is then the one pictureOfSize() scales. The decoder starts a new
  // sequence afterwards.
  virtual bool finishDelayedFrames() noexcept = 0;
};

// The plug-in's root object.
class FrameDecoderPluginInterface {
 public:
  virtual ~FrameDecoderPluginInterface() = default;
  virtual int interfaceVersion() const noexcept = 0;
  // A decoder for the format an image description names (QuickTime layout, starting with its
  // size field) with pictures of width × height, cut to whole pixels. For the HDV and XDCAM codes
  // the width of their coded raster (1280 or 1440) is written back into the description. An
  // unknown format still gives a decoder, without a session. Null only when the description is
  // too short to name a format or memory runs out.
  virtual std::unique_ptr<VideoToolboxDecompressor> createDecompressor(std::uint8_t* imageDescription,
                                                                       std::size_t length, float width,
                                                                       float height) noexcept = 0;
};

}  // namespace framedecoder

#define FrameDecoderPluginInterface_iid "com.quorvanmedia.FrameDecoderPlugin.FrameDecoderPluginInterface/1"
Q_DECLARE_INTERFACE(framedecoder::FrameDecoderPluginInterface, FrameDecoderPluginInterface_iid)
