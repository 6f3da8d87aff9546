#pragma once
// Capture devices behind one interface. Each device produces media on its own thread (or, under a
// virtual clock, when the grabber pumps it) and pushes them into a bounded queue, which the
// grabber drains inside idle() in time order.
#include "platform/foundation/clock.h"
#include "platform/media/codec.h"
#include "platform/media/types.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {

// The capture clock is the platform's one clock: capture times are its monotonic nanoseconds.
// Under a manual (virtual) clock, devices produce nothing on their own threads; the grabber pumps
// them.
using Clock = platform::Clock;
using VirtualClock = platform::ManualClock;

// The bytes of one sample: immutable once made, and shared rather than copied by whoever keeps
// them longer than the data callback (the preview keeps the latest frame). A device may lend out
// buffers of its own that return to it when the last holder lets go.
class SampleBytes {
 public:
  using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;
  SampleBytes() = default;
  SampleBytes(std::vector<std::uint8_t> bytes)
      : buffer_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  explicit SampleBytes(Buffer buffer) : buffer_(std::move(buffer)) {}
  const std::uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }
  std::size_t size() const { return buffer_ ? buffer_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  const std::uint8_t& operator[](std::size_t i) const { return (*buffer_)[i]; }
  // A share of the bytes, which keeps them alive.
  const Buffer& buffer() const { return buffer_; }

 private:
  Buffer buffer_;
};

// One video frame or audio block as a device delivers it.
struct MediaSample {
  std::int64_t captureNs = 0;  // capture clock time of the sample's start
  std::int64_t time = 0;       // in the channel's time scale, from the start of the run
  SampleBytes data;
  std::uint32_t frames = 0;    // audio: sample frames in data
  std::optional<TimeCodeValue> timeCode;  // video: the frame's time code when the device has one
  bool dropFrame = false;
};

// A bounded queue between a device thread and the grabber, bounded both in samples and in the
// bytes they hold. A push into a full queue is refused and counted: the frame is lost, which
// shows as a gap in the time stamps.
class SampleQueue {
 public:
  // Room for a second of uncompressed 1080-line video at 59.94 frames per second.
  static constexpr std::size_t kDefaultMaxBytes = std::size_t(256) << 20;
  explicit SampleQueue(std::size_t capacity = 240, std::size_t maxBytes = kDefaultMaxBytes)
      : capacity_(capacity), maxBytes_(maxBytes) {}
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool push(MediaSample sample);
  std::vector<MediaSample> takeAll();
  // Called on the pushing thread with each sample the queue accepts, before the sample is queued.
  using PushHook = std::function<void(const MediaSample&)>;
  void setPushHook(PushHook hook) {
    auto shared = hook ? std::make_shared<const PushHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(mutex_);
    pushHook_ = std::move(shared);
  }
  std::size_t refused() const { return refused_.load(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<MediaSample> items_;
  std::size_t capacity_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> refused_{0};
  std::shared_ptr<const PushHook> pushHook_;
};

struct DeviceInfo {
  std::string uid;     // stable identifier, kept in saved settings
  std::string name;    // shown to the user
  std::vector<std::string> inputs;
  bool isTestPattern = false;
  bool operator==(const DeviceInfo&) const = default;
};

// A device that names no channels: left and right for two, discrete channels otherwise.
inline std::vector<std::uint32_t> defaultChannelLabels(std::uint32_t channels) {
  if (channels == 2) return {1, 2};
  std::vector<std::uint32_t> labels;
  for (std::uint32_t n = 0; n < channels; ++n) labels.push_back(kChannelLabelDiscrete0 + n);
  return labels;
}

// Selector of the digitizer call that takes or clears the audio sync marker.
constexpr std::uint16_t kSelectorSyncMarker = 0x233;

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual DeviceInfo info() const = 0;
  // Opens the device for the format (the codec the frames are delivered in, and the rate and
  // raster the device is asked for); the format actually delivered is in `actual`.
  virtual Status open(const VideoFormat& requested, int input, VideoFormat& actual) = 0;
  virtual Status start(std::int64_t runStartNs) = 0;
  virtual void stop() = 0;
  // Under a virtual clock: produce everything due up to now (no thread runs).
  virtual void pump(std::int64_t /*nowNs*/) {}
  virtual Rect sourceBounds() const = 0;
  // The digitizer's own call (0x233: sync marker). Devices that do not know it refuse it.
  virtual Status digitizerCall(std::uint16_t /*selector*/, const float* /*values*/, std::int32_t /*count*/) {
    return status::badComponentSelector;
  }
  SampleQueue& queue() { return queue_; }
  // An error the device met on its thread since the last call (0: none).
  Status takeError() { return error_.exchange(0); }

 protected:
  SampleQueue queue_{240};
  std::atomic<Status> error_{0};
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual DeviceInfo info() const = 0;
  // The stream formats the hardware offers (interleaved linear PCM).
  virtual std::vector<StreamFormat> formats() const = 0;
  // The labels of the device's channels when it runs with `channels` channels (audio layout
  // labels: 1 left, 2 right, 3 centre …, kChannelLabelDiscrete0 + n for discrete channel n).
  virtual std::vector<std::uint32_t> channelLabels(std::uint32_t channels) const {
    return defaultChannelLabels(channels);
  }
  virtual Status open(const StreamFormat& format, int input) = 0;
  virtual Status start(std::int64_t runStartNs) = 0;
  virtual void stop() = 0;
  virtual void pump(std::int64_t /*nowNs*/) {}
  SampleQueue& queue() { return queue_; }
  Status takeError() { return error_.exchange(0); }
  // False once the device has gone away (unplugged).
  virtual bool alive() const { return true; }

 protected:
  SampleQueue queue_{2000};
  std::atomic<Status> error_{0};
};

// Where devices come from: one provider per back end (test pattern, ALSA, V4L2).
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  virtual std::vector<DeviceInfo> videoDevices() { return {}; }
  virtual std::vector<DeviceInfo> audioDevices() { return {}; }
  virtual std::unique_ptr<VideoDevice> openVideo(const std::string& /*uid*/) { return nullptr; }
  virtual std::unique_ptr<AudioDevice> openAudio(const std::string& /*uid*/) { return nullptr; }
};

}  // namespace platform::media
