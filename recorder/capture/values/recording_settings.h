#pragma once
// The recorder's one set of per-device recording settings: naming and length of the next
// recording, its destinations, the time-code source and how it is read, the deck's serial port,
// the user's metadata, the proxy codec, the JPEG stills and the capture layer's saved channel
// settings. Kept in the user defaults as a dictionary under "Recording Settings 1".
//
// Settings that come from outside (the user defaults file, the remote-control protocol) are
// checked key by key when applied: a value out of its range falls back to its default and is
// logged, and the other keys still load.
#include "platform/foundation/plist.h"
#include "recorder/capture/values/recording_destination.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace capture {

// Where the time code of a recording comes from.
enum TimeCodeSourceKind : std::int32_t {
  kTimeCodeSourceComputerClock = 0,
  kTimeCodeSourceSerialDeck = 1,
  kTimeCodeSourceVideoDigitizer = 2,
  kTimeCodeSourceReaderBoxAscii = 3,
  kTimeCodeSourceReaderBoxBinary = 4,
  kTimeCodeSourceAudioLtc = 5,
  kTimeCodeSourceNetworkDevice = 6,
  kTimeCodeSourceLocalServer = 7,
};

inline constexpr char kRecordingSettingsDefaultsKey[] = "Recording Settings 1";

// The destinations are shared objects: a copy of the settings holds the same destinations.
using DestinationList = std::vector<std::shared_ptr<RecordingDestination>>;

class RecordingSettings {
 public:
  static constexpr double kDefaultMovieDuration = 3600.0;
  // The longest planned duration, in seconds, whose movie header fits its reserved area in every
  // format the recorder can write (3 h 6 min 35 s); the engine's tests hold it to the movie layout.
  static constexpr double kMaxMovieDuration = 11195.0;
  static constexpr double kDefaultJpegQuality = 0.5;
  static const std::uint32_t kDefaultProxyCodecType;  // 'apco'

  // The checks applied to settings from outside.
  static bool isValidTimeCodeSource(std::int64_t source) { return source >= 0 && source <= 7; }
  static bool isValidProxyCodecType(std::uint32_t codec);     // 'apco' or 'mp4v'
  static bool isValidJpegQuality(double quality);             // finite, 0 to 1
  static bool isValidMovieDuration(double seconds);           // above 0, at most kMaxMovieDuration

  // Every field at its default, with one high-resolution destination in the movie folder.
  RecordingSettings();
  // The defaults, then setSettingsDictionary(dictionary).
  explicit RecordingSettings(const platform::PlistDictionary& dictionary);

  // The platform copy: a new object whose settings are set through the setters (the header
  // update before looping), with a new list holding the same destinations.
  RecordingSettings copy() const;

  // ---- accessors
  bool autoNameRecordings() const { return autoNameRecordings_; }
  void setAutoNameRecordings(bool on) { autoNameRecordings_ = on; }
  const std::string& recordingName() const { return recordingName_; }
  void setRecordingName(std::string name) { recordingName_ = std::move(name); }
  double movieDuration() const { return movieDuration_; }
  void setMovieDuration(double seconds) { movieDuration_ = seconds; }
  const std::optional<platform::PlistData>& audioVideoSettings() const { return audioVideoSettings_; }
  void setAudioVideoSettings(std::optional<platform::PlistData> data) { audioVideoSettings_ = std::move(data); }
  double timeCodeOffsetInFrames() const { return timeCodeOffsetInFrames_; }
  void setTimeCodeOffsetInFrames(double frames) { timeCodeOffsetInFrames_ = frames; }
  std::int32_t timeCodeSource() const { return timeCodeSource_; }
  void setTimeCodeSource(std::int32_t source) { timeCodeSource_ = source; }
  bool dropFrame() const { return dropFrame_; }
  void setDropFrame(bool on) { dropFrame_ = on; }
  const std::string& videoDeviceName() const { return videoDeviceName_; }
  void setVideoDeviceName(std::string name) { videoDeviceName_ = std::move(name); }
  const std::string& vtrSerialPortName() const { return vtrSerialPortName_; }
  void setVtrSerialPortName(std::string name) { vtrSerialPortName_ = std::move(name); }
  const std::optional<std::string>& timeCodeAudioDeviceName() const { return timeCodeAudioDeviceName_; }
  void setTimeCodeAudioDeviceName(std::optional<std::string> name) { timeCodeAudioDeviceName_ = std::move(name); }
  std::int32_t timeCodeAudioChannelIndex() const { return timeCodeAudioChannelIndex_; }
  void setTimeCodeAudioChannelIndex(std::int32_t index) { timeCodeAudioChannelIndex_ = index; }
  // The list itself, for the destination table and the record road to edit in place.
  DestinationList& destinationsArray() { return destinations_; }
  const DestinationList& destinationsArray() const { return destinations_; }
  void setDestinationsArray(DestinationList destinations) { destinations_ = std::move(destinations); }
  std::uint32_t proxyCodecType() const { return proxyCodecType_; }
  void setProxyCodecType(std::uint32_t codec) { proxyCodecType_ = codec; }
  const platform::PlistDictionary& userMetadata() const { return userMetadata_; }
  platform::PlistDictionary& userMetadata() { return userMetadata_; }
  void setUserMetadata(platform::PlistDictionary metadata) { userMetadata_ = std::move(metadata); }
  const platform::PlistDictionary& customMetadataKeyset() const { return customMetadataKeyset_; }
  platform::PlistDictionary& customMetadataKeyset() { return customMetadataKeyset_; }
  void setCustomMetadataKeyset(platform::PlistDictionary keyset) { customMetadataKeyset_ = std::move(keyset); }
  const std::string& selectedMetadataSetName() const { return metadataSetName_; }
  void setSelectedMetadataSetName(std::string name) { metadataSetName_ = std::move(name); }
  // Looping and the header update after capture exclude each other: setting either one on
  // turns the other off; setting one off leaves the other as it is.
  bool updateMovieHeaderAfterCapture() const { return updateMovieHeaderAfterCapture_; }
  void setUpdateMovieHeaderAfterCapture(bool on);
  bool looping() const { return looping_; }
  void setLooping(bool on);
  bool useVITC() const { return useVITC_; }
  void setUseVITC(bool on) { useVITC_ = on; }
  bool startStopRecordingWithTimecode() const { return startStopRecordingWithTimecode_; }
  void setStartStopRecordingWithTimecode(bool on) { startStopRecordingWithTimecode_ = on; }
  const std::string& JPEGDestinationPath() const { return jpegDestinationPath_; }
  void setJPEGDestinationPath(std::string folder) { jpegDestinationPath_ = std::move(folder); }
  double JPEGQuality() const { return jpegQuality_; }
  void setJPEGQuality(double quality) { jpegQuality_ = quality; }

  // ---- persistence
  // The settings dictionary, keys in their fixed order; absent values (no saved channel
  // settings, no audio time-code device) are left out.
  platform::PlistDictionary settingsDictionary() const;
  // Applies a settings dictionary key by key, with the defaults for missing keys and checked
  // values (see the file comment).
  void setSettingsDictionary(const platform::PlistDictionary& dictionary);
  // Stores the dictionary under "Recording Settings 1" and writes the defaults at once.
  void saveSettings(platform::UserDefaults& defaults) const;
  void saveSettings() const;
  // Applies the dictionary stored under "Recording Settings 1"; nothing changes without one.
  void loadSettings(const platform::UserDefaults& defaults);
  void loadSettings();

  // True when two destinations would receive files of the same name in one folder: folders
  // are the same folder (compared in canonical form), and, when the reference-file extension
  // is "ref", both or neither are reference kinds.
  bool checkForDuplicateDestinations(const platform::UserDefaults& defaults) const;
  bool checkForDuplicateDestinations() const;

 private:
  bool autoNameRecordings_ = false;
  std::string recordingName_ = "Untitled";
  std::string vtrSerialPortName_ = "RS422 Deck Control";
  std::optional<std::string> timeCodeAudioDeviceName_;
  std::int32_t timeCodeAudioChannelIndex_ = 0;
  platform::PlistDictionary userMetadata_;
  platform::PlistDictionary customMetadataKeyset_;
  std::string metadataSetName_;
  std::string videoDeviceName_;
  std::string jpegDestinationPath_;
  double jpegQuality_ = kDefaultJpegQuality;
  double movieDuration_ = kDefaultMovieDuration;
  std::optional<platform::PlistData> audioVideoSettings_;
  bool dropFrame_ = false;
  bool looping_ = false;
  bool updateMovieHeaderAfterCapture_ = true;
  double timeCodeOffsetInFrames_ = 0.0;
  std::int32_t timeCodeSource_ = kTimeCodeSourceComputerClock;
  DestinationList destinations_;
  std::uint32_t proxyCodecType_;
  bool useVITC_ = false;
  bool startStopRecordingWithTimecode_ = false;
};

// The folder of JPEG stills by default (home + "Pictures").
std::string defaultJpegDestinationPath();

}  // namespace capture
