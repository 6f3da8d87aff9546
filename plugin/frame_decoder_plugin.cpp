/*
 * Builds decoders for the plug-in's root object and turns every construction failure into a null
 * result.
 */
#include "plugin/frame_decoder_plugin.h"

#include <new>

#include "plugin/video_toolbox_decompressor.h"

namespace framedecoder {

std::unique_ptr<VideoToolboxDecompressor> FrameDecoderPlugin::createDecompressor(std::uint8_t* imageDescription,
                                                                                 std::size_t length, float width,
                                                                                 float height) noexcept {
  // A description shorter than 36 bytes ends before the height field at offset 34.
  if (!imageDescription || length < 36) return nullptr;
  try {
    return std::make_unique<FFmpegDecompressor>(imageDescription, length, width, height);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace framedecoder
