#include "recorder/capture/sg_video.h"

#include "recorder/capture/four_char_code.h"

namespace capture {

SGVideo::SGVideo(SGChanHost* grabber, ChannelComponent* channel) : SGChan(grabber, channel) {}

SGVideo::~SGVideo() {
  if (ChannelComponent* c = chanComponent()) c->setRefCon(nullptr);
}

std::shared_ptr<SGVideo> SGVideo::create(SGChanHost* grabber, ChannelComponent* channel) {
  if (!grabber) return nullptr;
  if (!channel) {
    GrabberComponent* component = grabber->seqGrabComponent();
    if (!component || component->newChannel(fourCC("vide"), &channel) != 0 || !channel) return nullptr;
  }
  std::shared_ptr<SGVideo> self(new SGVideo(grabber, channel));
  if (channel->setRefCon(self.get()) != 0) return nullptr;
  grabber->addChannel(self);
  return self;
}

double SGVideo::recordedSeconds() {
  const std::int32_t scale = timeScale();
  return scale > 0 ? static_cast<double>(recordedTime()) / scale : 0.0;
}

std::int32_t SGVideo::decompressData(const std::uint8_t* data, std::size_t size, std::int64_t time) {
  return mPreviewSink ? mPreviewSink(data, size, time) : 0;
}

}  // namespace capture
