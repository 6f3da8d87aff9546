#pragma once
// The video channel wrapper: the capture layer's video channel, the time of video stored in the
// current recording, and the hand-off of every frame to the preview.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "recorder/capture/sg_chan.h"

namespace capture {

class SGVideo : public SGChan {
 public:
  // A wrapper on a new video channel of the engine, or on the given existing channel. Nothing when
  // there is no engine or the channel cannot be made or tagged. The wrapper adds itself to the
  // engine's channel list.
  static std::shared_ptr<SGVideo> create(SGChanHost* grabber, ChannelComponent* channel = nullptr);
  ~SGVideo() override;

  bool isVideoChannel() const override { return true; }
  std::string summaryString() const override { return "Video"; }

  // Time units (of the channel's time scale) of video stored in the current movie.
  void incrementRecordedTime(std::int64_t units) { mRecordedTime.fetch_add(units); }
  std::int64_t recordedTime() const { return mRecordedTime.load(); }
  double recordedSeconds();
  void resetRecordedSeconds() { mRecordedTime.store(0); }

  // Every frame the channel delivers, for the preview; the status goes back to the grabber.
  using FrameSink = std::function<std::int32_t(const std::uint8_t* data, std::size_t size, std::int64_t time)>;
  void setPreviewSink(FrameSink sink) { mPreviewSink = std::move(sink); }
  std::int32_t decompressData(const std::uint8_t* data, std::size_t size, std::int64_t time);

 private:
  SGVideo(SGChanHost* grabber, ChannelComponent* channel);

  std::atomic<std::int64_t> mRecordedTime{0};
  FrameSink mPreviewSink;
};

}  // namespace capture
