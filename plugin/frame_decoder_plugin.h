#pragma once
// The plug-in's root object: the factory of decoders that the recorder reaches through
// QPluginLoader.
#include <QObject>

#include "plugin/frame_decoder_interface.h"

namespace framedecoder {

class FrameDecoderPlugin : public QObject, public FrameDecoderPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID FrameDecoderPluginInterface_iid FILE "frame_decoder_plugin.json")
  Q_INTERFACES(framedecoder::FrameDecoderPluginInterface)

 public:
  int interfaceVersion() const noexcept override { return kInterfaceVersion; }
  std::unique_ptr<VideoToolboxDecompressor> createDecompressor(std::uint8_t* imageDescription, std::size_t length,
                                                               float width, float height) noexcept override;
};

}  // namespace framedecoder
