#pragma once
// Channel wrappers of the capture engine. Every capture-layer channel the engine uses is wrapped
// by an SGChan that keeps the per-channel bookkeeping of the capture callbacks (block size and
// duration, previous time, dropped frames, done flag) and gives the user interface a handle on the
// channel. SGAudio (sg_audio.h) wraps a sound channel; the video wrapper wraps the video channel.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/plist.h"

namespace capture {

class SGChan;

// A channel of the capture layer as the wrappers drive it. Results are statuses (0 = success).
class ChannelComponent {
 public:
  virtual ~ChannelComponent() = default;

  virtual std::uint32_t channelType() const = 0;  // 'vide', 'audi'
  virtual std::int32_t getUsage(std::int32_t* usage) = 0;  // 1 record, 2 preview, 4 play during record
  virtual std::int32_t setUsage(std::int32_t usage) = 0;
  virtual std::int32_t getPlayFlags(std::int32_t* flags) = 0;
  virtual std::int32_t setPlayFlags(std::int32_t flags) = 0;
  virtual std::int32_t getTimeScale(std::int32_t* timeScale) = 0;
  // The wrapper the capture callbacks find the channel's data through (null: none).
  virtual std::int32_t setRefCon(SGChan* wrapper) = 0;
  // The capture layer's own settings dialog for the channel.
  virtual std::int32_t settingsDialog() = 0;

  // Component properties, keyed by class and id.
  virtual std::int32_t getPropertyInfo(std::uint32_t propClass, std::uint32_t propId, std::uint32_t* type,
                                       std::uint32_t* size, std::uint32_t* flags) = 0;
  virtual std::int32_t getProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size, void* address,
                                   std::size_t* sizeUsed) = 0;
  virtual std::int32_t setProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                   const void* address) = 0;
  // Properties whose values are objects (device lists, device attribute dictionaries).
  virtual std::int32_t getPropertyObject(std::uint32_t propClass, std::uint32_t propId, platform::PlistValue* value) = 0;
  // Calls the listener with the class and id whenever that property changes, on the thread the
  // change is reported on. Listeners stay until removePropertyListeners.
  using PropertyListener = std::function<void(std::uint32_t propClass, std::uint32_t propId)>;
  virtual std::int32_t addPropertyListener(std::uint32_t propClass, std::uint32_t propId,
                                           PropertyListener listener) = 0;
  virtual void removePropertyListeners() = 0;
};

// The capture layer's grabber as the wrappers use it.
class GrabberComponent {
 public:
  virtual ~GrabberComponent() = default;
  // Makes a new channel of the given type ('audi' for sound); owned by the grabber.
  virtual std::int32_t newChannel(std::uint32_t channelType, ChannelComponent** channel) = 0;
  virtual std::int32_t disposeChannel(ChannelComponent* channel) = 0;
};

// What the wrappers need of the capture engine; the engine implements it.
class SGChanHost {
 public:
  virtual ~SGChanHost() = default;
  virtual GrabberComponent* seqGrabComponent() = 0;
  // Adds the wrapper to the engine's channel list unless it is there already; 0.
  virtual std::int32_t addChannel(const std::shared_ptr<SGChan>& channel) = 0;
  virtual std::size_t audioChannelsCount() const = 0;
};

class SGChan : public std::enable_shared_from_this<SGChan> {
 public:
  virtual ~SGChan();
  SGChan(const SGChan&) = delete;
  SGChan& operator=(const SGChan&) = delete;

  virtual std::int32_t usage();
  virtual std::int32_t setUsage(std::int32_t usage);
  std::int32_t previewFlags();
  std::int32_t setPreviewFlags(std::int32_t flags);
  virtual std::int32_t showSettingsDialog();
  virtual std::string summaryString() const { return "(implemented by sub-classes)"; }
  virtual bool isVideoChannel() const { return false; }
  virtual bool isAudioChannel() const { return false; }

  SGChanHost* grabber() const { return mSG; }
  ChannelComponent* chanComponent() const { return mChan; }
  // The engine clears its reference when it goes before the wrapper; the channel belongs to the
  // engine's grabber and goes with it.
  void clearGrabber() {
    mSG = nullptr;
    mChan = nullptr;
  }

  // Reads the channel's time scale, stores and returns it.
  std::int32_t timeScale();

  std::int32_t blockSize() const { return mBlockSize; }
  void setBlockSize(std::int32_t v) { mBlockSize = v; }
  std::int32_t blockDuration() const { return mBlockDuration; }
  void setBlockDuration(std::int32_t v) { mBlockDuration = v; }
  std::int32_t previousTime() const { return mPreviousTime; }
  void setPreviousTime(std::int32_t v) { mPreviousTime = v; }
  std::int32_t lastTime() const { return mLastTime; }
  void setLastTime(std::int32_t v) { mLastTime = v; }
  std::int32_t channelsCount() const { return mChannelsCount; }
  void setChannelsCount(std::int32_t v) { mChannelsCount = v; }
  bool isDone() const { return mIsDone.load(); }
  void setIsDone(bool v) { mIsDone.store(v); }

  void incrementDroppedFrames(std::uint32_t count) { mDroppedFrames.fetch_add(count); }
  std::uint32_t droppedFrames() const { return mDroppedFrames.load(); }
  void resetDroppedFrames() { mDroppedFrames.store(0); }

  // Bytes per second of the latest block: block size / (block duration / time scale), rounded;
  // 0 while no block has a duration.
  std::int64_t bytesPerSecond() const;

 protected:
  // The engine and, when wrapping an existing channel (restored settings), that channel.
  SGChan(SGChanHost* grabber, ChannelComponent* channel);
  void setChanComponent(ChannelComponent* channel) { mChan = channel; }

 private:
  SGChanHost* mSG = nullptr;
  ChannelComponent* mChan = nullptr;
  std::int32_t mLastTime = 0;
  std::int32_t mBlockSize = 0;
  std::int32_t mTimeScale = 0;
  std::int32_t mBlockDuration = 0;
  std::int32_t mPreviousTime = 0;
  std::atomic<std::uint32_t> mDroppedFrames{0};
  std::int32_t mChannelsCount = 1;
  std::atomic<bool> mIsDone{false};
};

}  // namespace capture
