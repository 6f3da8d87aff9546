#pragma once
// The console's record of one gang recording for the multicam export: the recorded file, frame
// size, rate, drop-frame flag, planned duration, start time code, audio tracks with their channel
// mapping and the recorder's angle, read from the recorder's recording-settings reply.
#include "console/export/video_format.h"
#include "platform/foundation/plist.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// Compares two texts ignoring case (Unicode case folding); <0, 0 or >0.
int compareIgnoringCase(std::string_view a, std::string_view b);

class MyAudioChannel {
 public:
  MyAudioChannel() = default;
  MyAudioChannel(std::uint32_t sourceIndex, std::string destination)
      : sourceIndex_(sourceIndex), destination_(std::move(destination)) {}
  // "index" (number) and "destination" (text); values of another type are ignored.
  static MyAudioChannel fromDictionary(const platform::PlistDictionary& dict);

  std::uint32_t sourceIndex() const { return sourceIndex_; }
  void setSourceIndex(std::uint32_t i) { sourceIndex_ = i; }
  const std::string& destination() const { return destination_; }
  void setDestination(std::string d) { destination_ = std::move(d); }

 private:
  std::uint32_t sourceIndex_ = 0;
  std::string destination_ = "C";
};

class MyAudioTrackInfo {
 public:
  MyAudioTrackInfo() = default;
  // "bitsPerChannel", "sampleRate" (numbers) and "channels" (list of dictionaries).
  static MyAudioTrackInfo fromDictionary(const platform::PlistDictionary& dict, std::uint32_t trackIndex);

  std::uint32_t trackIndex() const { return trackIndex_; }
  std::uint32_t bitsPerChannel() const { return bitsPerChannel_; }
  std::uint32_t sampleCount() const { return sampleCount_; }
  std::uint32_t audioRate() const { return audioRate_; }
  void setAudioRate(std::uint32_t r) { audioRate_ = r; }
  const std::string& role() const { return role_; }
  // None when the reply gave no channel list.
  const std::optional<std::vector<MyAudioChannel>>& audioChannels() const { return audioChannels_; }
  void setAudioChannels(std::optional<std::vector<MyAudioChannel>> c) { audioChannels_ = std::move(c); }
  std::size_t channelCount() const { return audioChannels_ ? audioChannels_->size() : 0; }
  double durationInSeconds() const { return durationInSeconds_; }
  void setDurationInSeconds(double d) { durationInSeconds_ = d; }
  // ceil(rate × duration).
  double audioSampleCount() const;

 private:
  std::uint32_t trackIndex_ = UINT32_MAX;
  std::uint32_t bitsPerChannel_ = 0;
  std::uint32_t sampleCount_ = 0;
  std::uint32_t audioRate_ = 0;
  std::string role_ = "dialogue";
  std::optional<std::vector<MyAudioChannel>> audioChannels_;
  double durationInSeconds_ = 0.0;
};

class MyVideoTrackInfo {
 public:
  double framePerSecond() const { return framePerSecond_; }
  // Also sets the coarser rate code of the rate.
  void setFramePerSecond(double fps);
  int videoRateType() const { return videoRateType_; }
  std::uint32_t frameWidth() const { return frameWidth_; }
  void setFrameWidth(std::uint32_t w) { frameWidth_ = w; }
  std::uint32_t frameHeight() const { return frameHeight_; }
  void setFrameHeight(std::uint32_t h) { frameHeight_ = h; }
  std::uint32_t videoSampleCount() const { return videoSampleCount_; }
  bool dropFrame() const { return dropFrame_; }
  void setDropFrame(bool d) { dropFrame_ = d; }

 private:
  double framePerSecond_ = 0.0;
  int videoRateType_ = kRateUndefined;
  std::uint32_t frameWidth_ = 0;
  std::uint32_t frameHeight_ = 0;
  std::uint32_t videoSampleCount_ = 0;
  bool dropFrame_ = false;
};

// An angle of the multicam clip: identifier and display name.
class Angle {
 public:
  Angle() = default;
  Angle(std::string angleID, std::string angleName) : angleName_(std::move(angleName)), angleID_(std::move(angleID)) {}
  const std::string& angleName() const { return angleName_; }
  void setAngleName(std::string n) { angleName_ = std::move(n); }
  const std::string& angleID() const { return angleID_; }
  void setAngleID(std::string id) { angleID_ = std::move(id); }
  // Identifiers ignoring case, then names ignoring case; <0, 0 or >0.
  int angleIDCompare(const Angle& other) const;

 private:
  std::string angleName_ = "unset Angle Name";
  std::string angleID_ = "unset Angle ID";
};

// What the document builder reads from (and writes into) one recording.
class FCPXMediaInfo {
 public:
  virtual ~FCPXMediaInfo() = default;

  // Position on the multicam's common time line, in the time base of the start time codes.
  virtual double multicamStartTimeCodeInSeconds() const = 0;
  virtual double multicamEndTimeCodeInSeconds() const = 0;
  virtual void setMulticamEndTimeCodeInSeconds(double seconds) = 0;
  virtual double startTimeCodeInSeconds() const = 0;
  virtual double endTimeCodeInSeconds() const = 0;
  virtual double durationInSeconds() const = 0;
  virtual std::uint32_t startFrameNumber() const = 0;
  virtual std::uint32_t endFrameNumber() const = 0;
  virtual std::int64_t frameCount() const = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::string> angleName() const = 0;
  virtual std::optional<std::string> angleID() const = 0;
  virtual std::string uniqueID() const = 0;
  virtual std::optional<std::string> fileURLString() const = 0;
  virtual bool hasVideo() const = 0;
  virtual bool hasAudio() const = 0;
  virtual bool dropFrame() const = 0;
  virtual bool interlaced() const = 0;
  virtual std::uint32_t audioSourcesCount() const = 0;
  virtual std::uint32_t audioChannelsCount() const = 0;
  virtual std::uint32_t audioRate() const = 0;
  virtual std::string fcDurationString() const = 0;
  virtual std::optional<std::string> fcFormat() const = 0;
  virtual std::string fcAudioStartString() const = 0;
  virtual const std::vector<MyAudioTrackInfo>& audioTrackInfoArray() const = 0;
  virtual const MyVideoTrackInfo& videoTrackInfo() const = 0;
  virtual std::optional<std::string> fcRefID() const = 0;
  virtual void setFcRefID(std::string id) = 0;
  // Never null for a record read from a reply.
  virtual VideoFormat* videoFormat() = 0;
  virtual const VideoFormat* videoFormat() const = 0;
  virtual std::int64_t mediaDelay() const = 0;
  virtual void setMediaDelay(std::int64_t delay) = 0;
};

class LMRecordInfo : public FCPXMediaInfo {
 public:
  LMRecordInfo();
  // A record filled from a recording-settings reply; every key is optional and a value of
  // another type is ignored. Audio tracks with a sample rate of 0 are left out.
  static std::unique_ptr<LMRecordInfo> fromDictionary(const platform::PlistDictionary& dict);

  // Case-insensitive comparison of the format names (an absent name sorts first).
  int formatCompare(const LMRecordInfo& other) const;
  const MyAudioTrackInfo* firstAudioTrackInfo() const;

  // FCPXMediaInfo. The multicam start is the start time code; the multicam end is the end time
  // code until a shorter one is set.
  double multicamStartTimeCodeInSeconds() const override { return startTimeCodeInSeconds_; }
  double multicamEndTimeCodeInSeconds() const override;
  void setMulticamEndTimeCodeInSeconds(double seconds) override { multicamEnd_ = seconds; }
  double startTimeCodeInSeconds() const override { return startTimeCodeInSeconds_; }
  double endTimeCodeInSeconds() const override { return endTimeCodeInSeconds_; }
  double durationInSeconds() const override { return durationInSeconds_; }
  std::uint32_t startFrameNumber() const override;
  std::uint32_t endFrameNumber() const override;
  std::int64_t frameCount() const override;
  std::optional<std::string> name() const override { return recordingName_; }
  std::optional<std::string> angleName() const override { return angleName_; }
  std::optional<std::string> angleID() const override { return angleID_; }
  std::string uniqueID() const override { return uniqueID_; }
  std::optional<std::string> fileURLString() const override { return sourceFile_; }
  bool hasVideo() const override { return videoFormat_ != nullptr; }
  bool hasAudio() const override { return !audioTrackInfoArray_.empty(); }
  bool dropFrame() const override { return videoTrackInfo_.dropFrame(); }
  bool interlaced() const override { return isInterlaced_; }
  std::uint32_t audioSourcesCount() const override { return static_cast<std::uint32_t>(audioTrackInfoArray_.size()); }
  std::uint32_t audioChannelsCount() const override;
  std::uint32_t audioRate() const override;
  std::string fcDurationString() const override;
  std::optional<std::string> fcFormat() const override;
  std::string fcAudioStartString() const override;
  const std::vector<MyAudioTrackInfo>& audioTrackInfoArray() const override { return audioTrackInfoArray_; }
  const MyVideoTrackInfo& videoTrackInfo() const override { return videoTrackInfo_; }
  std::optional<std::string> fcRefID() const override { return fcRefID_; }
  void setFcRefID(std::string id) override { fcRefID_ = std::move(id); }
  VideoFormat* videoFormat() override { return videoFormat_.get(); }
  const VideoFormat* videoFormat() const override { return videoFormat_.get(); }
  std::int64_t mediaDelay() const override { return mediaDelay_; }
  void setMediaDelay(std::int64_t delay) override { mediaDelay_ = delay; }

  // Plain accessors.
  const std::optional<std::string>& sourceFile() const { return sourceFile_; }
  const std::optional<std::string>& assetUniqueID() const { return assetUniqueID_; }
  const std::optional<std::string>& recordingName() const { return recordingName_; }
  void setUniqueID(std::string id) { uniqueID_ = std::move(id); }
  bool isInterlaced() const { return isInterlaced_; }
  void setAngleID(std::optional<std::string> id) { angleID_ = std::move(id); }
  void setAngleName(std::optional<std::string> name) { angleName_ = std::move(name); }

 private:
  std::optional<std::string> sourceFile_;
  std::optional<std::string> assetUniqueID_;
  std::optional<std::string> recordingName_;
  std::string uniqueID_;
  bool isInterlaced_ = true;
  double durationInSeconds_ = 0.0;
  double startTimeCodeInSeconds_ = 0.0;
  double endTimeCodeInSeconds_ = 0.0;
  MyVideoTrackInfo videoTrackInfo_;
  std::vector<MyAudioTrackInfo> audioTrackInfoArray_;
  std::optional<std::string> ffVideoFormat_;
  std::optional<std::string> angleID_;
  std::optional<std::string> angleName_;
  std::unique_ptr<VideoFormat> videoFormat_;
  std::optional<std::string> fcRefID_;
  std::int64_t mediaDelay_ = 0;
  std::optional<double> multicamEnd_;
};

// A new unique identifier: 32 upper-case hexadecimal digits in groups of 8-4-4-4-12.
std::string generateUniqueID();

}  // namespace console
