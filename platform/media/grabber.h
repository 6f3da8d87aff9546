#pragma once
// The capture layer's grabber: channels (one video channel, audio channels), their devices and
// formats, the video digitizer, the audio properties, and the capture run itself. Devices push
// their media into bounded queues from their own threads; idle(), called on the main thread,
// hands every video frame to the add-frame hook and then, like every audio block, to the data
// callback, in time order.
#include "platform/foundation/plist.h"
#include "platform/media/codec.h"
#include "platform/media/device.h"
#include "platform/media/types.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

class Grabber;
class TestPatternSource;
class ALSAOutputStream;
class ALSACaptureMixer;

inline constexpr FourCC kVideoChannelType = fourCC("vide");
inline constexpr FourCC kSoundChannelType = fourCC("audi");

namespace usage {
constexpr std::int32_t record = 1;
constexpr std::int32_t preview = 2;
constexpr std::int32_t playDuringRecord = 4;
}  // namespace usage

// At most this many audio channels exist on a grabber; another one is refused.
inline constexpr std::size_t kMaxAudioChannels = 16;

class Channel {
 public:
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  virtual FourCC type() const = 0;
  Grabber& grabber() const { return grabber_; }

  std::int32_t usage() const { return usage_; }
  Status setUsage(std::int32_t usage);
  std::int32_t playFlags() const { return playFlags_; }
  Status setPlayFlags(std::int32_t flags);
  // Units per second of the times the data callback gets.
  virtual std::int32_t timeScale() const = 0;

  // The owner's reference constant (the callbacks find their own object through it).
  void setRefCon(void* refCon) { refCon_ = refCon; }
  void* refCon() const { return refCon_; }

  // The sample description of what the channel delivers: an image description for video, a
  // sound description for audio, in QuickTime's byte layout.
  virtual Status sampleDescription(std::vector<std::uint8_t>& out) const = 0;

  // Devices of the channel's kind, the test pattern last.
  std::vector<DeviceInfo> deviceList() const;
  const DeviceInfo& device() const { return device_; }
  std::int32_t inputIndex() const { return input_; }
  std::string inputName() const;
  // Chooses a device by its identifier (or name) and input. Refused while the grabber runs.
  virtual Status selectDevice(const std::string& uidOrName, std::int32_t input = 0) = 0;
  // A device named by saved settings that is not present: the channel keeps its name, delivers
  // nothing, and the grabber does not start until another device is chosen.
  bool deviceMissing() const { return deviceMissing_; }

  // The channel's own settings (device, input, format, gains …) as bytes, and back.
  virtual std::vector<std::uint8_t> channelSettings() const = 0;
  virtual Status setChannelSettings(const std::uint8_t* data, std::size_t size) = 0;

  // The channel's settings dialog (device, input, format …), which the application installs:
  // ok when the user confirmed it, userCanceled when cancelled or when none is installed.
  using SettingsDialogRunner = std::function<Status(Channel&)>;
  static void setSettingsDialogRunner(FourCC type, SettingsDialogRunner runner);
  Status settingsDialog();

 protected:
  Channel(Grabber& grabber) : grabber_(grabber) {}
  friend class Grabber;
  virtual Status prepare() = 0;  // open the device for a run
  virtual Status start(std::int64_t runStartNs) = 0;
  virtual void stop() = 0;
  virtual void pump(std::int64_t nowNs) = 0;
  virtual std::vector<MediaSample> take() = 0;
  Status checkIdle() const;

  Grabber& grabber_;
  std::int32_t usage_ = 0;
  std::int32_t playFlags_ = 0;
  void* refCon_ = nullptr;
  DeviceInfo device_;
  std::int32_t input_ = 0;
  bool deviceMissing_ = false;
};

// The time code the digitizer reports for the frame being delivered.
struct DigitizerTimeCode {
  TimeCodeValue value;
  bool dropFrame = false;       // bit 0 of the time-code definition's flags
  Rational frameRate{25, 1};
};

class Digitizer {
 public:
  explicit Digitizer(class VideoChannel& channel) : channel_(channel) {}
  // The name of the digitizer (the device's name).
  std::string name() const;
  // Frames per second of the source, exactly; paramErr before a device is open.
  Status getDataRate(Rational& framesPerSecond) const;
  // The time code of the frame being delivered; an error when the device gives none.
  Status getTimeCode(DigitizerTimeCode& out) const;
  // The digitizer's private calls. 0x233 with values sets the audio sync marker for the next run,
  // with none clears it; devices that do not know it answer badComponentSelector.
  Status call(std::uint16_t selector, const float* values = nullptr, std::int32_t count = 0);
  Status setSyncMarker(const float* values, std::int32_t count) { return call(kSelectorSyncMarker, values, count); }
  Status clearSyncMarker() { return call(kSelectorSyncMarker, nullptr, 0); }

 private:
  friend class VideoChannel;
  friend class Grabber;
  class VideoChannel& channel_;
  std::optional<DigitizerTimeCode> latest_;
};

class VideoChannel : public Channel {
 public:
  ~VideoChannel() override;
  FourCC type() const override { return kVideoChannelType; }
  // Rate × 100; 24000, 30000 and 60000 for the 1000/1001 rates.
  std::int32_t timeScale() const override;
  // Time units of one frame in that scale (100, or 1001).
  std::int32_t frameDuration() const;
  Status sampleDescription(std::vector<std::uint8_t>& out) const override;

  // The compressed format the channel delivers. Setting it is refused while running.
  const VideoFormat& format() const { return format_; }
  Status setFormat(FourCC codec, Rational frameRate = {25, 1}, std::int32_t width = 0, std::int32_t height = 0);
  // Standard-definition DV sources can be set to 16:9; kept in the channel's settings.
  bool wide16x9() const { return wide16x9_; }
  Status setWide16x9(bool on);
  // A named item of the channel's settings as the digitizer keeps them: 'ptom' holds "16x9" with
  // the 16:9 flag 16 bytes after it. Empty for an unknown item.
  std::vector<std::uint8_t> settingsItem(FourCC type) const;

  Rect srcVideoBounds() const;
  Rect bounds() const { return bounds_; }
  Status setBounds(const Rect& r);
  Digitizer& digitizer() { return digitizer_; }
  const Digitizer& digitizer() const { return digitizer_; }
  // Inside the add-frame hook and the data callback: the bytes of the frame being delivered, to
  // be kept without a copy (empty otherwise).
  const SampleBytes& frameBeingDelivered() const { return delivering_; }

  Status selectDevice(const std::string& uidOrName, std::int32_t input = 0) override;
  std::vector<std::uint8_t> channelSettings() const override;
  Status setChannelSettings(const std::uint8_t* data, std::size_t size) override;

 private:
  friend class Grabber;
  friend class Digitizer;
  explicit VideoChannel(Grabber& grabber);
  Status prepare() override;
  Status start(std::int64_t runStartNs) override;
  void stop() override;
  void pump(std::int64_t nowNs) override;
  std::vector<MediaSample> take() override;

  VideoFormat format_;
  bool wide16x9_ = false;
  Rect bounds_;
  Digitizer digitizer_{*this};
  std::unique_ptr<VideoDevice> open_;
  std::string openUid_;
  std::vector<float> pendingMarker_;
  bool markerKnown_ = true;
  SampleBytes delivering_;
};

// Property classes and identifiers of the audio channel.
namespace prop {
constexpr FourCC classChannel = fourCC("audo");
constexpr FourCC classRecordDevice = fourCC("audr");
constexpr FourCC classPreviewDevice = fourCC("audp");
constexpr FourCC classPropertyInfo = fourCC("pnfo");

constexpr FourCC deviceList = fourCC("#dva");     // object: array of device dictionaries
constexpr FourCC deviceUID = fourCC("uid ");      // object: text
constexpr FourCC deviceAttributes = fourCC("deva");  // object: dictionary
constexpr FourCC streamFormat = fourCC("frmt");   // StreamFormat
constexpr FourCC streamFormatList = fourCC("#frm");  // StreamFormat array
constexpr FourCC soundDescription = fourCC("snds");  // sound description bytes
constexpr FourCC channelMap = fourCC("cmap");     // int32 per channel (device channel, -1 silent)
constexpr FourCC channelLayout = fourCC("clay");  // ChannelLayout bytes
constexpr FourCC averagePowerLevels = fourCC("aplv");  // float dB per channel
constexpr FourCC peakHoldLevels = fourCC("phlv");      // float dB per channel
constexpr FourCC levelMetering = fourCC("lmet");  // uint8
constexpr FourCC masterGain = fourCC("mgan");     // float
constexpr FourCC perChannelGain = fourCC("cgan"); // float per channel; kGainUnchanged keeps one
constexpr FourCC inputSelection = fourCC("inpt"); // uint32
constexpr FourCC inputList = fourCC("#inp");      // object: array of {"inID", "inds"}
constexpr FourCC outputSelection = fourCC("otpt");
constexpr FourCC outputList = fourCC("#otp");
constexpr FourCC hardwarePlaythru = fourCC("hard");  // uint8
constexpr FourCC isAlive = fourCC("aliv");        // uint8
constexpr FourCC hogged = fourCC("hogg");         // int32, -1 when none
constexpr FourCC inUse = fourCC("used");          // uint8
constexpr FourCC settings = fourCC("setu");       // bytes: the channel's settings
constexpr FourCC propertyList = fourCC("list");   // 20-byte records: class, id, type, size, flags

// A per-channel gain entry that leaves the channel's gain as it is.
constexpr float kGainUnchanged = -1.0f;

// Value types reported by getPropertyInfo.
constexpr FourCC typeObject = fourCC("plst");
constexpr FourCC typeStreamFormat = fourCC("asbd");
constexpr FourCC typeFloat = fourCC("flt ");
constexpr FourCC typeSInt32 = fourCC("sl32");
constexpr FourCC typeUInt32 = fourCC("ul32");
constexpr FourCC typeBoolean = fourCC("bool");
constexpr FourCC typeData = fourCC("data");

// Flags reported by getPropertyInfo.
constexpr std::uint32_t flagCanGetNow = 1u << 0;
constexpr std::uint32_t flagCanSetNow = 1u << 1;
constexpr std::uint32_t flagCanGetLater = 1u << 2;
constexpr std::uint32_t flagCanSetLater = 1u << 3;
constexpr std::uint32_t flagWillNotifyListeners = 1u << 8;
}  // namespace prop

// One record of the 'pnfo'/'list' property.
struct PropertyInfoRecord {
  FourCC propClass, propId, type;
  std::uint32_t size, flags;
};
static_assert(sizeof(PropertyInfoRecord) == 20);

class AudioChannel : public Channel {
 public:
  ~AudioChannel() override;
  FourCC type() const override { return kSoundChannelType; }
  std::int32_t timeScale() const override;  // the sample rate
  Status sampleDescription(std::vector<std::uint8_t>& out) const override;

  // The component properties (class, id). Sizes are checked: a get copies at most `size` bytes
  // (and tells how many were used), a set needs the value's exact size (arrays: a whole number
  // of elements). Errors: propertyNotSupported, propertySizeWrong, propertyNotSettable.
  Status getPropertyInfo(FourCC propClass, FourCC propId, FourCC* type, std::uint32_t* size,
                         std::uint32_t* flags) const;
  Status getProperty(FourCC propClass, FourCC propId, std::size_t size, void* address,
                     std::size_t* sizeUsed) const;
  Status setProperty(FourCC propClass, FourCC propId, std::size_t size, const void* address);
  // Object-valued properties (device lists, attributes, identifiers, input lists).
  Status getPropertyObject(FourCC propClass, FourCC propId, PlistValue* value) const;
  Status setPropertyObject(FourCC propClass, FourCC propId, const PlistValue& value);

  // Listeners are called on the main thread (queued), whatever thread the change happened on.
  using PropertyListener = std::function<void(FourCC propClass, FourCC propId)>;
  using ListenerToken = std::uint64_t;
  ListenerToken addPropertyListener(FourCC propClass, FourCC propId, PropertyListener listener);
  void removePropertyListener(ListenerToken token);
  void removePropertyListeners();

  // Conveniences over the properties.
  StreamFormat deviceFormat() const { return deviceFormat_; }
  StreamFormat outputFormat() const { return outputFormat_; }
  std::vector<std::int32_t> channelMap() const { return channelMap_; }

  Status selectDevice(const std::string& uidOrName, std::int32_t input = 0) override;
  std::vector<std::uint8_t> channelSettings() const override;
  Status setChannelSettings(const std::uint8_t* data, std::size_t size) override;

  // Converts one block of the device's format into the channel's output format (channel map,
  // gains, sample format). Public for tests.
  std::vector<std::uint8_t> convertBlock(const std::uint8_t* data, std::size_t frames) const;

 private:
  friend class Grabber;
  explicit AudioChannel(Grabber& grabber);
  Status prepare() override;
  Status start(std::int64_t runStartNs) override;
  void stop() override;
  void pump(std::int64_t nowNs) override;
  std::vector<MediaSample> take() override;
  void notify(FourCC propClass, FourCC propId);
  Status applyDevice(const std::string& uid, std::int32_t input, bool keepMap);
  void setOutputChannels(std::uint32_t channels);
  // The device's layout with `channels` channels, one description per channel.
  ChannelLayout deviceLayoutFor(std::uint32_t channels) const;
  void meter(const std::uint8_t* data, std::size_t frames);
  // Play-through: the converted input on the preview device, while the channel previews (or
  // records with play-during-record).
  bool playsThrough() const;
  void playThrough(const std::uint8_t* data, std::size_t frames);
  // The card's capture control, when the record device has one, carries the device gains.
  void openMixer();

  std::vector<StreamFormat> deviceFormats_;
  // The device's channel labels for each channel count it offers.
  std::map<std::uint32_t, std::vector<std::uint32_t>> deviceChannelLabels_;
  StreamFormat deviceFormat_;
  StreamFormat outputFormat_;
  std::vector<std::int32_t> channelMap_;
  ChannelLayout deviceLayout_;
  ChannelLayout outputLayout_;
  float masterGain_ = 1.0f;
  float deviceMasterGain_ = 1.0f;
  std::vector<float> channelGains_;        // per output channel ('audo' 'cgan')
  std::vector<float> deviceChannelGains_;  // per device channel ('audr' 'cgan')
  bool metering_ = false;
  bool deviceMetering_ = false;
  std::vector<float> averageDb_, peakDb_;
  std::string previewUID_ = "null";
  float previewGain_ = 1.0f;
  std::unique_ptr<ALSAOutputStream> playthrough_;
  std::unique_ptr<ALSACaptureMixer> mixer_;
  std::uint8_t hardwarePlaythru_ = 0;
  std::unique_ptr<AudioDevice> open_;
  std::string openUid_;
  std::map<ListenerToken, std::tuple<FourCC, FourCC, PropertyListener>> listeners_;
  ListenerToken nextToken_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool deathReported_ = false;
};

struct GrabberOptions {
  std::shared_ptr<Clock> clock;  // null: the system clock (devices run their own threads)
  // Which back ends are asked for devices: the test pattern is always there.
  bool useALSA = true;
  bool useV4L2 = true;
};

class Grabber {
 public:
  static std::unique_ptr<Grabber> create(const GrabberOptions& options = {}, Status* error = nullptr);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Channels, in the order they were made. A 17th audio channel is refused (tooManyChannels);
  // so is a second video channel.
  Status newChannel(FourCC type, Channel** channel);
  Status disposeChannel(Channel* channel);
  std::size_t channelCount() const { return channels_.size(); }
  Channel* channelAt(std::size_t index) const;
  VideoChannel* videoChannel() const;
  std::size_t audioChannelCount() const;

  // The capture run. startRecord and startPreview run the devices of the channels whose usage
  // has the record (or preview) bit; nothing is ever written to a file by this layer.
  Status startPreview();
  Status startRecord();
  Status stop();
  Status pause(bool paused);  // frames keep coming; the callbacks see isPaused()
  bool isPaused() const { return paused_; }
  bool isRunning() const { return running_; }
  bool isRecording() const { return running_ && recording_; }

  // Gives the devices' media to the callbacks, in time order; the first non-zero status of a
  // callback (or a device error) is returned, cut to 16 bits.
  std::int16_t idle();

  using DataCallback = std::function<std::int16_t(Channel& channel, const std::uint8_t* data, std::size_t size,
                                                  std::int64_t time)>;
  void setDataCallback(DataCallback callback) { dataCallback_ = std::move(callback); }
  // Called for every video frame before the data callback gets it.
  using AddFrameHook = std::function<std::int16_t(VideoChannel& channel, std::int64_t time, std::int32_t timeScale)>;
  void setAddFrameHook(AddFrameHook hook) { addFrameHook_ = std::move(hook); }
  // Called with every video frame on the thread of the device that made it (under a virtual
  // clock, inside idle()), before the frame is queued for idle(); what it does there is then done
  // by the time the callbacks get the frame. Takes effect at the next start of a run.
  using FrameArrivalHook = std::function<void(const SampleBytes& frame)>;
  void setFrameArrivalHook(FrameArrivalHook hook) { frameArrivalHook_ = std::move(hook); }
  const FrameArrivalHook& frameArrivalHook() const { return frameArrivalHook_; }

  // Every channel with its settings, as versioned bytes; setSettings parses all of them before it
  // changes anything, then replaces every channel (the old ones are disposed of: drop every
  // reference to them first). A saved device that is missing is logged with "!" and reported as
  // noDevice; the channel keeps the missing device's name.
  std::vector<std::uint8_t> settings() const;
  Status setSettings(const std::uint8_t* data, std::size_t size);
  std::vector<std::string> missingDevices() const;

  // Devices of each kind, the test pattern last.
  std::vector<DeviceInfo> videoDevices() const;
  std::vector<DeviceInfo> audioDevices() const;
  std::unique_ptr<VideoDevice> openVideoDevice(const std::string& uid) const;
  std::unique_ptr<AudioDevice> openAudioDevice(const std::string& uid) const;
  // Adds a back end (tests add fakes); asked before the built-in ones.
  void addProvider(std::shared_ptr<DeviceProvider> provider);

  TestPatternSource& testPattern() { return *testPattern_; }
  Clock& clock() const { return *clock_; }

 private:
  Grabber() = default;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<TestPatternSource> testPattern_;
  std::vector<std::shared_ptr<DeviceProvider>> providers_;  // the test pattern last
  std::vector<std::unique_ptr<Channel>> channels_;
  DataCallback dataCallback_;
  AddFrameHook addFrameHook_;
  FrameArrivalHook frameArrivalHook_;
  bool running_ = false;
  bool recording_ = false;
  bool paused_ = false;
  std::int64_t runStartNs_ = 0;
  Status startRun(bool record);
};

// Channel settings blobs read their fields through this bounded reader.
std::string readSettingsString(ByteReader& r);

}  // namespace platform::media
