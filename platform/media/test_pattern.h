#pragma once
// The built-in test pattern: always present, listed last, the default when no other device
// exists. Video: colour bars with a burnt-in frame counter and time code and a white flash every
// second, in any codec the layer encodes (a short loop encoded when the device opens). Audio: a
// 1 kHz tone at -20 dBFS on 1 to 16 channels with a click on each flash. It honours the
// digitizer's sync-marker call, starts at a settable time code, and can inject faults.
#include "platform/media/device.h"

#include <memory>
#include <mutex>

namespace platform::media {

inline constexpr const char* kTestPatternUID = "lumaphore.testpattern";
inline constexpr const char* kTestPatternName = "Lumaphore Test Pattern";
// The name of the threads that encode the test pattern's loop under the real clock (the loop's
// thread and the codec's workers), which run at the background niceness.
inline constexpr const char* kLoopEncodingThreadName = "pattern encode";

// Shared state of the test pattern of one grabber: both its video and its audio devices read it.
class TestPatternSource : public std::enable_shared_from_this<TestPatternSource> {
 public:
  explicit TestPatternSource(std::shared_ptr<Clock> clock);

  struct Faults {
    std::int32_t skipFrames = 0;      // the next n video frames are lost (a gap in the times)
    std::int32_t oversizeFrames = 0;  // the next n video frames exceed the codec's largest frame
    double stallSeconds = 0;          // the next frames are held back this long, then all arrive
  };
  void injectFaults(const Faults& faults);

  void setStartTimeCode(const TimeCodeValue& tc, bool dropFrame);
  TimeCodeValue startTimeCode() const;
  bool dropFrame() const;

  // Loop length in frames of the pre-encoded video (default: one second of frames).
  void setLoopFrames(std::int32_t frames);
  std::int32_t loopFrames() const;

  // Pictures of white noise under the counters instead of colour bars: the hardest pictures an
  // intra codec meets, whose frames are as large as the codec makes them. Taken when the video
  // device opens.
  void setNoisy(bool noisy);

  double toneFrequency() const { return 1000.0; }
  static constexpr double kToneLevelDb = -20.0;

  // The audio sample frames that lie before the marker in the first block of a run.
  static constexpr std::uint32_t kMarkerPreroll = 64;

  std::unique_ptr<VideoDevice> makeVideoDevice();
  std::unique_ptr<AudioDevice> makeAudioDevice();

  Clock& clock() { return *clock_; }
  const std::shared_ptr<Clock>& clockPtr() const { return clock_; }

  // Used by the devices.
  struct State {
    Faults faults;
    TimeCodeValue startTC;
    bool dropFrame = false;
    std::int32_t loopFrames = 0;
    bool noisy = false;
    std::vector<float> marker;  // the sync marker values, empty when none
    Rational videoRate{25, 1};  // the rate of the open video device (flashes follow it)
  };
  std::mutex& mutex() { return mutex_; }
  State& state() { return state_; }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  State state_;
};

// The provider of the test pattern devices of one grabber.
class TestPatternProvider : public DeviceProvider {
 public:
  explicit TestPatternProvider(std::shared_ptr<TestPatternSource> source) : source_(std::move(source)) {}
  std::vector<DeviceInfo> videoDevices() override;
  std::vector<DeviceInfo> audioDevices() override;
  std::unique_ptr<VideoDevice> openVideo(const std::string& uid) override;
  std::unique_ptr<AudioDevice> openAudio(const std::string& uid) override;

 private:
  std::shared_ptr<TestPatternSource> source_;
};

// The time code of a frame counted from a start time code at a rate (drop-frame numbering at
// 29.97 and 59.94 when dropFrame is set).
TimeCodeValue timeCodeAfterFrames(const TimeCodeValue& start, std::int64_t frames, Rational rate, bool dropFrame);

}  // namespace platform::media
