/*
 * Bridges ALSA to the media layer. Capture and playback PCM devices come from ALSA's name hints,
 * skipping converter plug-ins and names that will not open. A chosen capture device is wrapped as
 * an AudioDevice whose start() negotiates hardware parameters and runs a reader thread that pushes
 * timestamped MediaSamples onto the queue. Probing calls (formats, channel labels, channel counts)
 * open the device non-blocking and close it before returning, so no handle outlives them. Simpler
 * 16-bit input and output streams, a capture mixer mapping linear gain onto the card's decibel
 * range, and a /proc scan naming the process holding a capture device complete the set.
 */
#include "platform/media/alsa_device.h"

#include "platform/media/media_log.h"

#include <alsa/asoundlib.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::media {
namespace {

// Deleter so a Pcm closes its handle when it goes out of scope or is reset.
struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens a capture handle in the given mode (0 blocks, SND_PCM_NONBLOCK does not); null when ALSA
// refuses, so callers test the result as a bool.
Pcm openCapture(const std::string& name, int mode) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, mode) < 0) return nullptr;
  return Pcm(pcm);
}

// An ALSA sample format paired with the bit depth and float flag a StreamFormat uses to name it.
struct SampleKind {
  snd_pcm_format_t alsa;
  std::uint32_t bits;
  bool isFloat;
};
// The formats offered and accepted, in the order formats() lists them; all are little-endian, and
// 24-bit samples are packed in three bytes.
constexpr SampleKind kKinds[] = {
    {SND_PCM_FORMAT_S16_LE, 16, false},
    {SND_PCM_FORMAT_S24_3LE, 24, false},
    {SND_PCM_FORMAT_S32_LE, 32, false},
    {SND_PCM_FORMAT_FLOAT_LE, 32, true},
};

// The kind matching the format's bit depth and float flag, for example 32-bit with isFloat gives
// FLOAT_LE and without it S32_LE; null for big-endian formats or depths not in kKinds, which
// open() and start() report as unsupportedFormat.
const SampleKind* kindOf(const StreamFormat& f) {
  for (const auto& k : kKinds)
    if (k.bits == f.bitsPerChannel && k.isFloat == bool(f.formatFlags & formatflag::isFloat) &&
        !(f.formatFlags & formatflag::isBigEndian))
      return &k;
  return nullptr;
}

std::string alsaError(int err) { return snd_strerror(err); }

// The audio layout label of an ALSA channel position; 0 for a position that names no speaker.
std::uint32_t layoutLabel(unsigned position) {
  switch (position) {
    case SND_CHMAP_MONO: return 42;
    case SND_CHMAP_FL: return 1;
    case SND_CHMAP_FR: return 2;
    case SND_CHMAP_FC: return 3;
    case SND_CHMAP_LFE: return 4;
    case SND_CHMAP_RL: return 5;
    case SND_CHMAP_RR: return 6;
    case SND_CHMAP_FLC: return 7;
    case SND_CHMAP_FRC: return 8;
    case SND_CHMAP_RC: return 9;
    case SND_CHMAP_SL: return 10;
    case SND_CHMAP_SR: return 11;
    case SND_CHMAP_TC: return 12;
    case SND_CHMAP_TFL: return 13;
    case SND_CHMAP_TFC: return 14;
    case SND_CHMAP_TFR: return 15;
    case SND_CHMAP_TRL: return 16;
    case SND_CHMAP_TRC: return 17;
    case SND_CHMAP_TRR: return 18;
    case SND_CHMAP_RLC: return 33;
    case SND_CHMAP_RRC: return 34;
    case SND_CHMAP_FLW: return 35;
    case SND_CHMAP_FRW: return 36;
    // Any other position, unknown ones included, falls here and becomes a discrete label in
    // labelsOf.
    default: return 0;
  }
}

// One label per channel in map order; a position with no speaker label gets kChannelLabelDiscrete0
// plus its index, so a map FL, FR, unknown gives the FL and FR labels and then discrete label 2.
std::vector<std::uint32_t> labelsOf(const snd_pcm_chmap_t& map) {
  std::vector<std::uint32_t> labels;
  for (unsigned i = 0; i < map.channels; ++i) {
    const std::uint32_t label = layoutLabel(snd_pcm_chmap_position(map.pos[i]));
    labels.push_back(label ? label : kChannelLabelDiscrete0 + i);
  }
  return labels;
}

// The labels of the device's channel map for that many channels: the map the device offers for
// the count, else the one it has now when the count matches, else left/right or discrete.
std::vector<std::uint32_t> labelsFromChannelMaps(snd_pcm_t* pcm, std::uint32_t channels) {
  std::vector<std::uint32_t> labels;
  if (snd_pcm_chmap_query_t** maps = snd_pcm_query_chmaps(pcm)) {
    // Stops at the first offered map with the wanted count; the query list ends with a null entry
    // and is released with ALSA's own free call.
    for (snd_pcm_chmap_query_t** m = maps; *m && labels.empty(); ++m)
      if ((*m)->map.channels == channels) labels = labelsOf((*m)->map);
    snd_pcm_free_chmaps(maps);
  }
  if (labels.empty()) {
    // The current map is allocated by ALSA and released with free.
    if (snd_pcm_chmap_t* map = snd_pcm_get_chmap(pcm)) {
      if (map->channels == channels) labels = labelsOf(*map);
      std::free(map);
    }
  }
  return labels.empty() ? defaultChannelLabels(channels) : labels;
}

// An AudioDevice over one ALSA capture name. open() only records the format; start() opens the
// device and spawns run() on thread_, which reads pcm_ until stop() joins it and only then closes
// the handle.
class ALSADevice : public AudioDevice {
 public:
  ALSADevice(std::string alsaName, DeviceInfo info, std::shared_ptr<Clock> clock)
      : alsaName_(std::move(alsaName)), info_(std::move(info)), clock_(std::move(clock)) {}
  // Joining in the destructor keeps run() from touching members after they are destroyed.
  ~ALSADevice() override { stop(); }

  DeviceInfo info() const override { return info_; }

  // Probes by opening non-blocking, so opening does not wait for a busy device. Candidate channel
  // counts are 2, 1 and the maximum capped at 16, kept only when in range and not repeated: a
  // device taking 1 to 8 gives 2, 1, 8, and one taking only 2 gives 2. Results come rate by rate
  // (48000, 44100, 96000), then by kind, then by count.
  std::vector<StreamFormat> formats() const override {
    std::vector<StreamFormat> out;
    auto pcm = openCapture(alsaName_, SND_PCM_NONBLOCK);
    if (!pcm) return out;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm.get(), hw) < 0) return out;
    unsigned minCh = 0, maxCh = 0;
    snd_pcm_hw_params_get_channels_min(hw, &minCh);
    snd_pcm_hw_params_get_channels_max(hw, &maxCh);
    maxCh = std::min(maxCh, 16u);
    std::vector<unsigned> channels;
    for (unsigned c : {2u, 1u, maxCh})
      if (c >= minCh && c <= maxCh && std::find(channels.begin(), channels.end(), c) == channels.end())
        channels.push_back(c);
    for (unsigned rate : {48000u, 44100u, 96000u}) {
      // The test calls leave hw unchanged, so each rate, format and count is checked against the
      // full space rather than against the others chosen.
      if (snd_pcm_hw_params_test_rate(pcm.get(), hw, rate, 0) < 0) continue;
      for (const auto& k : kKinds) {
        if (snd_pcm_hw_params_test_format(pcm.get(), hw, k.alsa) < 0) continue;
        for (unsigned c : channels)
          if (snd_pcm_hw_params_test_channels(pcm.get(), hw, c) == 0) out.push_back(linearPCM(rate, c, k.bits, k.isFloat));
      }
    }
    return out;
  }

  // Falls back to the default labels when the device cannot be opened.
  std::vector<std::uint32_t> channelLabels(std::uint32_t channels) const override {
    auto pcm = openCapture(alsaName_, SND_PCM_NONBLOCK);
    if (!pcm) return defaultChannelLabels(channels);
    return labelsFromChannelMaps(pcm.get(), channels);
  }

  // Only checks and stores the format; the device stays closed until start().
  Status open(const StreamFormat& format, int) override {
    if (!kindOf(format)) return status::unsupportedFormat;
    format_ = format;
    return status::ok;
  }

  // Stops any running capture first, so at most one reader thread exists. Unlike the probes, the
  // device is opened in blocking mode here.
  Status start(std::int64_t) override {
    stop();
    const SampleKind* kind = kindOf(format_);
    if (!kind) return status::unsupportedFormat;
    pcm_ = openCapture(alsaName_, 0);
    if (!pcm_) {
      logProblem("Could not open the audio device \"" + info_.name + "\" for capture.");
      return status::noDevice;
    }
    unsigned rate = unsigned(format_.sampleRate);
    // Aims for a 10 ms period and a 200 ms buffer: at 48000 Hz, 480 and 9600 frames. The _near
    // setters may move both, and what they return does not stop the setup.
    snd_pcm_uframes_t period = rate / 100, buffer = rate / 5;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm_.get(), hw);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm_.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm_.get(), hw, kind->alsa);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm_.get(), hw, format_.channelsPerFrame);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm_.get(), hw, rate, 0);
    if (err >= 0) snd_pcm_hw_params_set_period_size_near(pcm_.get(), hw, &period, nullptr);
    if (err >= 0) snd_pcm_hw_params_set_buffer_size_near(pcm_.get(), hw, &buffer);
    // Applies the whole set; each step runs only when all before it succeeded, so err holds the
    // first failure.
    if (err >= 0) err = snd_pcm_hw_params(pcm_.get(), hw);
    if (err >= 0) err = snd_pcm_prepare(pcm_.get());
    if (err < 0) {
      logProblem("The audio device \"" + info_.name + "\" refused the format: " + alsaError(err));
      // Closing on failure leaves the device as it was before start(), with no thread.
      pcm_.reset();
      return status::unsupportedFormat;
    }
    // The period the device settled on, which sizes run()'s buffer and each read.
    period_ = period;
    // Set before the thread starts, so run() does not see false and exit at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return status::ok;
  }

  // Clearing running_ lets run() leave within one 100 ms wait; the handle is closed only after the
  // join. With nothing running, each step does nothing.
  void stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    pcm_.reset();
  }

  // Goes false only when a read fails with ENODEV.
  bool alive() const override { return alive_.load(); }

 private:
  // The capture loop on thread_. Each block read is copied into a MediaSample whose time is the
  // number of frames delivered before it (0, 480, 960 … with 480-frame reads).
  void run() {
    std::vector<std::uint8_t> buf(period_ * format_.bytesPerFrame);
    std::int64_t delivered = 0;
    const double rate = format_.sampleRate;
    snd_pcm_start(pcm_.get());
    while (running_) {
      const int ready = snd_pcm_wait(pcm_.get(), 100);  // bounded, so that stop() is heard
      if (!running_) break;
      // A timeout loops back to check running_ again.
      if (ready == 0) continue;
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buf.data(), period_);
      if (n == -EAGAIN) continue;
      if (n < 0) {
        // Recovery handles xruns and suspends silently; the lost data is dropped and the loop
        // continues. A failure it cannot mend ends the thread with error_ set, and alive_ cleared
        // when the device is gone.
        if (snd_pcm_recover(pcm_.get(), int(n), 1) == 0) {
          log("Audio input overrun on \"" + info_.name + "\"");
          continue;
        }
        if (n == -ENODEV) alive_ = false;
        error_ = status::deviceError;
        logProblem("Audio input from \"" + info_.name + "\" failed: " + alsaError(int(n)));
        break;
      }
      MediaSample s;
      // Back-dates by the block's length so the stamp approximates its first frame: 480 frames at
      // 48000 Hz subtract 10 ms, that is 10,000,000 ns.
      s.captureNs = clock_->nowNanoseconds() - std::int64_t(double(n) / rate * 1e9);
      s.time = delivered;
      s.frames = std::uint32_t(n);
      // Copies only the n frames read, which may be fewer than a period.
      s.data = std::vector<std::uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(n * format_.bytesPerFrame));
      delivered += n;
      queue_.push(std::move(s));
    }
  }

  std::string alsaName_;
  DeviceInfo info_;
  std::shared_ptr<Clock> clock_;
  // Kept until open() records another; start() uses whatever is stored.
  StreamFormat format_ = linearPCM(48000, 2, 16, false);
  Pcm pcm_;
  // Replaced by the negotiated period in start().
  snd_pcm_uframes_t period_ = 480;
  std::atomic<bool> running_{false};
  std::atomic<bool> alive_{true};
  std::thread thread_;
};

// ALSA writes its own complaints to standard error (missing cards while it walks its
// configuration); the failures that matter are reported through our own log.
void quietALSAErrors(const char*, int, const char*, int, const char*, ...) {}

// Plug-ins that convert or route another device (or need a server of their own) rather than
// capture anything themselves.
bool isConverter(const char* name) {
  // Compared with the part of the name before the first colon, or the whole name when there is
  // none: "dmix:CARD=0" and "dmix" both match.
  static const char* const kinds[] = {"null", "jack", "oss", "upmix", "vdownmix", "speex", "lavrate", "samplerate",
                                      "speexrate", "a52", "usbstream", "dmix", "dsnoop"};
  const std::string n = name;
  const std::string kind = n.substr(0, n.find(':'));
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

// The handler is process-wide in ALSA; call_once installs it a single time however many threads
// arrive.
void quietenALSA() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quietALSAErrors); });
}

struct CaptureHint {
  std::string name;         // the ALSA device name
  std::string description;  // shown to the user, on one line
};

// The PCM devices ALSA's hints list for one direction ("Input" or "Output"), leaving out
// converters and those `opens` cannot open, in ALSA's order, as (name, one-line description).
template <class Opens>
std::vector<std::pair<std::string, std::string>> pcmHints(const char* direction, Opens opens) {
  quietenALSA();
  std::vector<std::pair<std::string, std::string>> out;
  void** hints = nullptr;
  // A failed query or a missing list gives an empty result.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* desc = snd_device_name_get_hint(*h, "DESC");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    // A hint without IOID serves both directions, so it is kept for either.
    const bool wanted = !ioid || std::strcmp(ioid, direction) == 0;
    // opens() runs for every hint passing the other checks, so listing costs one device open per
    // candidate.
    if (name && wanted && !isConverter(name) && opens(name)) {
      std::string d = desc ? desc : name;
      // Multi-line descriptions are joined with spaces to fit on one line.
      std::replace(d.begin(), d.end(), '\n', ' ');
      out.emplace_back(name, d);
    }
    // Each hint string is ALSA's allocated copy, freed whether or not it was used.
    std::free(name);
    std::free(desc);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return out;
}

// The devices ALSA's hints list that open for capture, in ALSA's order.
std::vector<CaptureHint> captureHints() {
  std::vector<CaptureHint> out;
  // The returned Pcm is tested as a bool in pcmHints and closed as soon as that expression ends.
  for (auto& [name, desc] : pcmHints("Input", [](const char* n) { return openCapture(n, SND_PCM_NONBLOCK); }))
    out.push_back({std::move(name), std::move(desc)});
  return out;
}

// The channels a device has, as opposed to what its plug-ins can convert to: the largest count
// its channel maps name, else a fixed count, else two when it takes two, else its least.
std::uint32_t naturalChannels(const std::string& name, snd_pcm_stream_t stream) {
  snd_pcm_t* raw = nullptr;
  // Zero when the device does not open, which enumerateALSAInputDevices takes as a reason to skip
  // it.
  if (snd_pcm_open(&raw, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return 0;
  Pcm pcm(raw);
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm.get(), hw) < 0) return 0;
  unsigned minCh = 0, maxCh = 0;
  snd_pcm_hw_params_get_channels_min(hw, &minCh);
  snd_pcm_hw_params_get_channels_max(hw, &maxCh);
  // Only maps whose count lies within the device's range are considered: maps for 2 and 6 channels
  // on a device taking 1 to 8 give 6.
  unsigned mapped = 0;
  if (snd_pcm_chmap_query_t** maps = snd_pcm_query_chmaps(pcm.get())) {
    for (snd_pcm_chmap_query_t** m = maps; *m; ++m)
      if ((*m)->map.channels >= minCh && (*m)->map.channels <= maxCh) mapped = std::max(mapped, (*m)->map.channels);
    snd_pcm_free_chmaps(maps);
  }
  // With no usable map, a fixed count is returned as is; otherwise 2 when in range, else the
  // least: 1 to 32 gives 2, and 4 to 8 gives 4.
  if (mapped) return mapped;
  if (minCh == maxCh) return minCh;
  return minCh <= 2 && maxCh >= 2 ? 2 : minCh;
}

// Exposes capture hints as DeviceInfo entries whose uid is kALSAPrefix followed by the ALSA name.
class ALSAProvider : public DeviceProvider {
 public:
  // Installs the silent handler at construction, so the ALSADevice probes made later use it too.
  explicit ALSAProvider(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) { quietenALSA(); }

  std::vector<DeviceInfo> audioDevices() override {
    std::vector<DeviceInfo> out;
    for (auto& hint : captureHints())
      out.push_back({std::string(kALSAPrefix) + hint.name, hint.description, {"Default"}, false});
    return out;
  }

  // Accepts only uids with kALSAPrefix and lists the devices again, so a device that has gone or
  // no longer opens gives null even for a well-formed uid.
  std::unique_ptr<AudioDevice> openAudio(const std::string& uid) override {
    if (uid.rfind(kALSAPrefix, 0) != 0) return nullptr;
    const std::string name = uid.substr(std::strlen(kALSAPrefix));
    for (auto& d : audioDevices())
      if (d.uid == uid) return std::make_unique<ALSADevice>(name, d, clock_);
    return nullptr;
  }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<DeviceProvider> makeALSAProvider(std::shared_ptr<Clock> clock) {
  return std::make_shared<ALSAProvider>(std::move(clock));
}

std::vector<ALSAInputDevice> enumerateALSAInputDevices() {
  std::vector<ALSAInputDevice> out;
  for (auto& hint : captureHints()) {
    const std::uint32_t inputs = naturalChannels(hint.name, SND_PCM_STREAM_CAPTURE);
    if (inputs == 0) continue;
    // Only devices with a nonzero capture count are listed; the playback count is probed
    // separately and is 0 when the name does not open for playback.
    out.push_back({hint.name, hint.description, inputs, naturalChannels(hint.name, SND_PCM_STREAM_PLAYBACK)});
  }
  return out;
}

namespace {

// The card and device a hardware name points at: "hw:1,0", "plughw:CARD=PCH,DEV=2",
// "sysdefault:CARD=PCH", "front:CARD=PCH,DEV=0" …; the card as written (a number or an id).
struct CardDevice {
  std::string card;
  int device = 0;
};

// Only names with a card-backed prefix qualify. Comma-separated fields are KEY=VALUE, or bare
// values taken as CARD first and DEV second; other keys are ignored. "hw:1,0" gives card "1" and
// device 0, "plughw:CARD=PCH,DEV=2" gives "PCH" and 2, and "sysdefault:CARD=PCH" keeps device 0.
std::optional<CardDevice> cardDeviceOf(const std::string& alsaName) {
  const auto colon = alsaName.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = alsaName.substr(0, colon);
  static const char* const cardKinds[] = {"hw", "plughw", "sysdefault", "front", "iec958", "surround21",
                                          "surround40", "surround41", "surround50", "surround51", "surround71"};
  if (std::find_if(std::begin(cardKinds), std::end(cardKinds), [&](const char* k) { return kind == k; }) ==
      std::end(cardKinds))
    return std::nullopt;
  CardDevice out;
  std::size_t field = 0, at = colon + 1;
  // The <= lets a name that is empty after the colon, or ends in a comma, run once more with an
  // empty part; at passes the size after the last field and ends the loop.
  while (at <= alsaName.size()) {
    auto end = alsaName.find(',', at);
    if (end == std::string::npos) end = alsaName.size();
    std::string part = alsaName.substr(at, end - at);
    std::string key;
    if (const auto eq = part.find('='); eq != std::string::npos) {
      key = part.substr(0, eq);
      part = part.substr(eq + 1);
    } else {
      key = field == 0 ? "CARD" : field == 1 ? "DEV" : "";
    }
    if (key == "CARD") {
      out.card = part;
    } else if (key == "DEV") {
      // A device must be one to three digits, which also keeps stoi from throwing or overflowing.
      if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
      out.device = std::stoi(part);
    }
    ++field;
    at = end + 1;
  }
  // A name naming no card, such as "hw:" or one that sets only DEV, is refused.
  if (out.card.empty()) return std::nullopt;
  return out;
}

// The card's number: the number itself, or the card whose "id" file holds the name.
std::optional<int> cardNumber(const std::string& card, const std::string& procRoot) {
  // One or two digits are taken as the number itself; otherwise card0 to card31 under procRoot are
  // searched for an id file whose first line equals the name.
  if (card.size() <= 2 && std::all_of(card.begin(), card.end(), ::isdigit)) return std::stoi(card);
  for (int n = 0; n < 32; ++n) {
    std::ifstream in(procRoot + "/card" + std::to_string(n) + "/id");
    std::string id;
    if (in && std::getline(in, id) && id == card) return n;
  }
  return std::nullopt;
}

}  // namespace

// Reads each sub* entry's status file under procRoot/cardN/pcmDc ("hw:1,0" gives card1/pcm0c). It
// returns the owner_pid of the first substream held by another process, and -1 when the name is
// not card-backed, the card is unknown, the directory is unreadable, or no other owner appears.
// Only the first owner_pid line of each file, within 64 lines, is considered.
std::int32_t alsaCaptureDeviceHoggedBy(const std::string& alsaName, const std::string& procRoot) {
  const auto where = cardDeviceOf(alsaName);
  if (!where) return -1;
  const auto card = cardNumber(where->card, procRoot);
  if (!card) return -1;
  namespace fs = std::filesystem;
  const fs::path pcm = fs::path(procRoot) / ("card" + std::to_string(*card)) / ("pcm" + std::to_string(where->device) + "c");
  std::error_code ec;
  // The error_code forms do not throw; an unreadable directory simply ends the loop.
  for (fs::directory_iterator it(pcm, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("sub", 0) != 0) continue;
    std::ifstream in(it->path() / "status");
    std::string line;
    for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
      if (line.rfind("owner_pid", 0) != 0) continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos) break;
      long pid = 0;
      try {
        pid = std::stol(line.substr(colon + 1));
      } catch (...) {
        break;
      }
      // Our own pid is skipped, so a device this process holds reads as free; values beyond the
      // int32 range count as no owner.
      if (pid > 0 && pid != static_cast<long>(::getpid()) && pid <= INT32_MAX) return static_cast<std::int32_t>(pid);
      break;
    }
  }
  return -1;
}

// Lists name and description only; a name counts when it opens non-blocking for playback, and the
// handle is closed again at once.
std::vector<ALSAOutputDevice> enumerateALSAOutputDevices() {
  std::vector<ALSAOutputDevice> out;
  const auto opensForPlayback = [](const char* n) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, n, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) != 0) return false;
    snd_pcm_close(pcm);
    return true;
  };
  for (auto& [name, desc] : pcmHints("Output", opensForPlayback)) out.push_back({std::move(name), std::move(desc)});
  return out;
}

struct ALSAOutputStream::Handle {
  Pcm pcm;
};

namespace {
// Opens the device for a stream; false with the step and ALSA's reason in *error.
bool openStream(Pcm& pcm, const std::string& deviceName, snd_pcm_stream_t stream, int mode, std::string* error) {
  quietenALSA();
  snd_pcm_t* raw = nullptr;
  const int err = snd_pcm_open(&raw, deviceName.c_str(), stream, mode);
  if (err < 0) {
    if (error) *error = "open: " + alsaError(err);
    return false;
  }
  pcm.reset(raw);
  return true;
}
}  // namespace

ALSAOutputStream::ALSAOutputStream() = default;
ALSAOutputStream::~ALSAOutputStream() { close(); }

// Any open stream is closed first, so a failed open leaves handle_ null and write() returning
// -ENODEV.
bool ALSAOutputStream::open(const std::string& deviceName, std::uint32_t channels, std::uint32_t sampleRate,
                            std::string* error) {
  close();
  handle_ = std::make_unique<Handle>();
  if (!openStream(handle_->pcm, deviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, error)) {
    handle_.reset();
    return false;
  }
  snd_pcm_t* raw = handle_->pcm.get();
  int err = 0;
  auto fail = [&](const std::string& step, int code) {
    if (error) *error = step + ": " + alsaError(code);
    handle_.reset();
    return false;
  };
  // Converts to what the device takes, so any device plays any channel count and rate.
  if ((err = snd_pcm_set_params(raw, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, channels, sampleRate, 1,
                                200000)) < 0)
    return fail("parameters", err);
  // Recorded only once the parameters are accepted.
  channels_ = channels;
  rate_ = sampleRate;
  return true;
}

void ALSAOutputStream::close() { handle_.reset(); }

// Never blocks: it writes at most the frames the buffer has room for and returns how many went in.
// It returns 0 when none fit or the device would block, and otherwise ALSA's negative error. An
// xrun or suspend is recovered once and the write retried once; a second failure is returned.
long ALSAOutputStream::write(const std::int16_t* samples, std::uint32_t frames) {
  if (!handle_) return -ENODEV;
  snd_pcm_t* pcm = handle_->pcm.get();
  snd_pcm_sframes_t room = snd_pcm_avail_update(pcm);
  if (room < 0) {
    if (snd_pcm_recover(pcm, static_cast<int>(room), 1) < 0) return static_cast<long>(room);
    room = snd_pcm_avail_update(pcm);
    if (room < 0) return static_cast<long>(room);
  }
  // Both counts are in frames: with room 300 and 1000 frames offered, 300 are written and the
  // caller must pass the other 700 later.
  const auto n = std::min<snd_pcm_uframes_t>(frames, static_cast<snd_pcm_uframes_t>(room));
  if (n == 0) return 0;
  snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples, n);
  if (written == -EAGAIN) return 0;
  if (written < 0) {
    if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) return static_cast<long>(written);
    written = snd_pcm_writei(pcm, samples, n);
    if (written < 0) return written == -EAGAIN ? 0 : static_cast<long>(written);
  }
  return static_cast<long>(written);
}

// Elements belong to the mixer, so element stays valid only while mixer lives and is never
// released on its own.
struct ALSACaptureMixer::Handle {
  struct Closer {
    void operator()(snd_mixer_t* m) const { snd_mixer_close(m); }
  };
  std::unique_ptr<snd_mixer_t, Closer> mixer;
  snd_mixer_elem_t* element = nullptr;  // belongs to the mixer
  long minDb = 0, maxDb = 0;            // hundredths of a decibel
};

ALSACaptureMixer::ALSACaptureMixer() = default;
ALSACaptureMixer::~ALSACaptureMixer() = default;

// Finds the card from a capture name and attaches to its control device "hw:N". It returns false
// when the name is not card-backed, the card is unknown, or no active element has a capture volume
// with a non-empty decibel range. Any earlier mixer is dropped first, even when this open fails.
bool ALSACaptureMixer::open(const std::string& alsaName) {
  handle_.reset();
  quietenALSA();
  const auto where = cardDeviceOf(alsaName);
  if (!where) return false;
  // Uses the fixed /proc/asound root, unlike alsaCaptureDeviceHoggedBy, which is given one.
  const auto card = cardNumber(where->card, "/proc/asound");
  if (!card) return false;
  snd_mixer_t* raw = nullptr;
  if (snd_mixer_open(&raw, 0) < 0) return false;
  auto h = std::make_unique<Handle>();
  h->mixer.reset(raw);
  const std::string ctl = "hw:" + std::to_string(*card);
  if (snd_mixer_attach(raw, ctl.c_str()) < 0 || snd_mixer_selem_register(raw, nullptr, nullptr) < 0 ||
      snd_mixer_load(raw) < 0)
    return false;
  // The control named "Capture" when there is one, else the first with a capture volume.
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(raw); e; e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_is_active(e) || !snd_mixer_selem_has_capture_volume(e)) continue;
    long lo = 0, hi = 0;
    // Elements with no decibel range, or an empty one, are skipped because setGain works in
    // decibels.
    if (snd_mixer_selem_get_capture_dB_range(e, &lo, &hi) < 0 || hi <= lo) continue;
    const bool named = std::strcmp(snd_mixer_selem_get_name(e), "Capture") == 0;
    // The first usable element is kept until one named "Capture" appears, which replaces it and
    // ends the search.
    if (!h->element || named) {
      h->element = e;
      h->minDb = lo;
      h->maxDb = hi;
      if (named) break;
    }
  }
  if (!h->element) return false;
  handle_ = std::move(h);
  return true;
}

// Converts linear gain to hundredths of a decibel as 2000·log10: 0.5 gives −602 (−6.02 dB), 1
// gives 0 and 2 gives 602. Zero or less maps to the minimum, the result is clamped to the
// element's range, and NaN or infinity is refused. A negative channel sets all channels.
bool ALSACaptureMixer::setGain(int channel, float linear) {
  if (!handle_ || !std::isfinite(linear)) return false;
  long db = linear <= 0 ? handle_->minDb : std::lround(2000.0 * std::log10(double(linear)));
  db = std::clamp(db, handle_->minDb, handle_->maxDb);
  if (channel < 0) return snd_mixer_selem_set_capture_dB_all(handle_->element, db, 0) == 0;
  return snd_mixer_selem_set_capture_dB(handle_->element, static_cast<snd_mixer_selem_channel_id_t>(channel), db,
                                        0) == 0;
}

// The inverse of setGain: −602 gives about 0.5. A negative channel reads channel 0, and with no
// mixer or a failed read it reports 1, that is 0 dB.
float ALSACaptureMixer::gain(int channel) const {
  if (!handle_) return 1.0f;
  long db = 0;
  if (snd_mixer_selem_get_capture_dB(handle_->element,
                                     static_cast<snd_mixer_selem_channel_id_t>(std::max(channel, 0)), &db) < 0)
    return 1.0f;
  return static_cast<float>(std::pow(10.0, double(db) / 2000.0));
}

struct ALSAInputStream::Handle {
  Pcm pcm;
};

ALSAInputStream::ALSAInputStream() = default;
ALSAInputStream::~ALSAInputStream() { close(); }

// Opens in blocking mode for 16-bit interleaved samples at exactly the given count and rate, and
// starts capture so read() can follow at once. Period and buffer aim at 10 ms and 200 ms (441 and
// 8820 frames at 44100 Hz), and the period stored is the one settled on. Each failing step names
// itself in *error and leaves the stream closed.
bool ALSAInputStream::open(const std::string& deviceName, std::uint32_t channels, std::uint32_t sampleRate,
                           std::string* error) {
  close();
  handle_ = std::make_unique<Handle>();
  if (!openStream(handle_->pcm, deviceName, SND_PCM_STREAM_CAPTURE, 0, error)) {
    handle_.reset();
    return false;
  }
  snd_pcm_t* pcm = handle_->pcm.get();
  int err = 0;
  auto fail = [&](const std::string& step, int code) {
    if (error) *error = step + ": " + alsaError(code);
    handle_.reset();
    return false;
  };
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = sampleRate / 100, buffer = sampleRate / 5;
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return fail("hardware parameters", err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return fail("access", err);
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0) return fail("sample format", err);
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return fail("channels", err);
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, sampleRate, 0)) < 0) return fail("sample rate", err);
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return fail("hardware parameters", err);
  if ((err = snd_pcm_prepare(pcm)) < 0) return fail("prepare", err);
  if ((err = snd_pcm_start(pcm)) < 0) return fail("start", err);
  channels_ = channels;
  period_ = static_cast<std::uint32_t>(period);
  return true;
}

void ALSAInputStream::close() { handle_.reset(); }

// Waits up to timeoutMs; 0 on timeout or when no data is ready. Otherwise it returns the frames
// read, possibly fewer than asked, or ALSA's negative error.
long ALSAInputStream::read(std::int16_t* samples, std::uint32_t frames, int timeoutMs) {
  if (!handle_) return -ENODEV;
  snd_pcm_t* pcm = handle_->pcm.get();
  const int ready = snd_pcm_wait(pcm, timeoutMs);
  if (ready == 0) return 0;
  // A failed wait goes through the same recovery as a failed read.
  const snd_pcm_sframes_t n = ready < 0 ? ready : snd_pcm_readi(pcm, samples, frames);
  if (n == -EAGAIN) return 0;
  if (n < 0) {
    // An overrun is mended here; the block is lost either way, so nothing is handed on.
    if (snd_pcm_recover(pcm, static_cast<int>(n), 1) == 0) {
      // Capture is restarted after recovery, before kOverrun is returned.
      snd_pcm_start(pcm);
      return kOverrun;
    }
    return static_cast<long>(n);
  }
  return static_cast<long>(n);
}

}  // namespace platform::media
