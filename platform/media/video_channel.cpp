/*
 * Runs the video channel of a grabber and its digitizer. The channel keeps the chosen device,
 * input and format; prepare opens the device lazily and keeps it in open_ until the format, wide
 * flag or device changes, and start clears per-run state before starting it at the run's start
 * time. pump and take hand device work and samples through. The digitizer reports the channel's
 * rate and latest time code and routes the sync-marker call to the device, opening it first when
 * needed. Format, wide-flag and device changes are refused while the channel is not idle.
 */
#include "platform/media/grabber.h"

#include "platform/media/descriptions.h"
#include "platform/media/grabber_internal.h"

#include <cmath>
#include <cstring>

namespace platform::media {
namespace {

// Examples: 30000/1001 gives 30000, 24000/1001 gives 24000, 25/1 gives 2500; an invalid rate falls
// back to 2500.
std::int32_t videoTimeScale(Rational rate) {
  if (rate.den == 1001) return std::int32_t(rate.num);
  if (rate.num <= 0 || rate.den <= 0) return 2500;
  return std::int32_t(std::llround(double(rate.num) * 100.0 / double(rate.den)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Video channel and digitizer

VideoChannel::VideoChannel(Grabber& grabber) : Channel(grabber) {
  const auto devices = grabber.videoDevices();
  // The first listed device is the default; with none, the device stays empty.
  if (!devices.empty()) device_ = devices.front();
  // PAL DV by default; uncompressed 4:2:2 where this FFmpeg has no DV encoder.
  auto f = videoFormatFor(fourCC("dvcp"));
  // When neither format is available, format_ keeps its default values.
  if (!f) f = videoFormatFor(fourCC("2vuy"), {25, 1}, 720, 576);
  if (f) format_ = *f;
  bounds_ = {0, 0, format_.width, format_.height};
}

VideoChannel::~VideoChannel() {
  if (open_) open_->stop();
}

std::int32_t VideoChannel::timeScale() const { return videoTimeScale(format_.frameRate); }

std::int32_t VideoChannel::frameDuration() const {
  if (format_.frameRate.den == 1001) return 1001;
  // Matches the 2500 fallback scale of videoTimeScale; 25/1 gives 2500 * 1 / 25 = 100.
  if (format_.frameRate.num <= 0) return 100;
  return std::int32_t(std::llround(double(timeScale()) * double(format_.frameRate.den) / double(format_.frameRate.num)));
}

Status VideoChannel::sampleDescription(std::vector<std::uint8_t>& out) const {
  ImageDescription d;
  d.codecType = format_.codec;
  d.width = std::int16_t(format_.width);
  d.height = std::int16_t(format_.height);
  d.vendor = fourCC("appl");
  d.temporalQuality = 0;
  d.spatialQuality = 0x200;  // normal quality
  d.depth = 24;
  d.clutID = -1;
  const ColourCoding colours = colourCodingOf(format_);
  d.setColorParameters(ColorParameters{colours.primaries, colours.transferFunction, colours.matrix});
  // Interlaced: two fields, detail 1 when top field first, 6 otherwise; progressive: one field,
  // detail 0.
  d.setFieldInfo(format_.interlaced ? FieldInfo{2, std::uint8_t(format_.topFieldFirst ? 1 : 6)} : FieldInfo{1, 0});
  d.setPixelAspectRatio(PixelAspectRatio{std::uint32_t(format_.pixelAspect.num), std::uint32_t(format_.pixelAspect.den)});
  CleanAperture clap;
  clap.widthN = format_.width;
  clap.heightN = format_.height;
  d.setCleanAperture(clap);
  out = d.bytes();
  return status::ok;
}

Status VideoChannel::setFormat(FourCC codec, Rational frameRate, std::int32_t width, std::int32_t height) {
  if (const Status s = checkIdle()) return s;
  auto f = videoFormatFor(codec, frameRate, width, height, wide16x9_);
  if (!f) return status::unsupportedFormat;
  // The open device is dropped only when the format really changes, so the next prepare reopens it
  // with the new one.
  if (open_ && !(*f == format_)) {
    open_->stop();
    open_.reset();
  }
  format_ = *f;
  bounds_ = {0, 0, format_.width, format_.height};
  return status::ok;
}

Status VideoChannel::setWide16x9(bool on) {
  if (const Status s = checkIdle()) return s;
  wide16x9_ = on;
  // Reapplying the current format lets videoFormatFor take the new wide flag into account.
  return setFormat(format_.codec, format_.frameRate, format_.width, format_.height);
}

std::vector<std::uint8_t> VideoChannel::settingsItem(FourCC type) const {
  if (type != fourCC("ptom")) return {};
  // The flag byte sits 16 bytes after the start of the tag; every other byte stays zero.
  std::vector<std::uint8_t> item(24, 0);
  std::memcpy(item.data() + 4, "16x9", 4);
  item[4 + 16] = wide16x9_ ? 1 : 0;
  return item;
}

Rect VideoChannel::srcVideoBounds() const {
  if (open_) return open_->sourceBounds();
  return {0, 0, format_.width, format_.height};
}

Status VideoChannel::setBounds(const Rect& r) {
  // Zero sizes are accepted; only negative ones are refused.
  if (r.width < 0 || r.height < 0) return status::paramErr;
  bounds_ = r;
  return status::ok;
}

Status VideoChannel::selectDevice(const std::string& uidOrName, std::int32_t input) {
  if (const Status s = checkIdle()) return s;
  auto d = findDevice(grabber_.videoDevices(), uidOrName);
  if (!d) return status::noDevice;
  // The input is checked against the device's list only when it has one; an empty list accepts any
  // non-negative input.
  if (input < 0 || (!d->inputs.empty() && std::size_t(input) >= d->inputs.size())) return status::paramErr;
  if (open_) {
    open_->stop();
    open_.reset();
  }
  device_ = *d;
  input_ = input;
  deviceMissing_ = false;
  return status::ok;
}

Status VideoChannel::prepare() {
  if (deviceMissing_) return status::noDevice;
  if (open_) return status::ok;
  auto device = grabber_.openVideoDevice(device_.uid);
  if (!device) return status::noDevice;
  VideoFormat actual;
  // On failure the new device is discarded, open_ stays empty and format_ is unchanged.
  if (const Status s = device->open(format_, input_, actual)) return s;
  // The device may adjust the request, and the channel adopts its answer.
  format_ = actual;
  open_ = std::move(device);
  openUid_ = device_.uid;
  // A marker given before the device opened is sent now; markerKnown_ records whether the device
  // took it.
  if (!pendingMarker_.empty())
    markerKnown_ = open_->digitizerCall(kSelectorSyncMarker, pendingMarker_.data(), std::int32_t(pendingMarker_.size())) == status::ok;
  return status::ok;
}

// Needs a successful prepare first, since open_ is used without a check.
Status VideoChannel::start(std::int64_t runStartNs) {
  // getTimeCode reports notOpen until this run stores a new time code.
  digitizer_.latest_.reset();
  open_->queue().clear();
  SampleQueue::PushHook hook;
  // Without a grabber hook the empty hook replaces any left from an earlier run.
  if (const auto& arrival = grabber_.frameArrivalHook()) hook = [arrival](const MediaSample& s) { arrival(s.data); };
  open_->queue().setPushHook(std::move(hook));
  // Discards an error left over from the previous run.
  open_->takeError();
  return open_->start(runStartNs);
}

void VideoChannel::stop() {
  if (open_) open_->stop();
}

void VideoChannel::pump(std::int64_t nowNs) {
  if (open_) open_->pump(nowNs);
}

std::vector<MediaSample> VideoChannel::take() { return open_ ? open_->queue().takeAll() : std::vector<MediaSample>{}; }

std::string Digitizer::name() const { return channel_.device().name; }

Status Digitizer::getDataRate(Rational& framesPerSecond) const {
  if (channel_.deviceMissing()) return status::notOpen;
  framesPerSecond = channel_.format().frameRate;
  return status::ok;
}

Status Digitizer::getTimeCode(DigitizerTimeCode& out) const {
  if (!latest_) return status::notOpen;
  out = *latest_;
  return status::ok;
}

Status Digitizer::call(std::uint16_t selector, const float* values, std::int32_t count) {
  if (selector != kSelectorSyncMarker) return status::badComponentSelector;
  // At most 64 values; values may be null only when count is 0.
  if (count < 0 || count > 64 || (count > 0 && !values)) return status::paramErr;
  if (channel_.deviceMissing()) return status::notOpen;
  // The marker is kept even if opening fails below, and an empty marker clears it.
  channel_.pendingMarker_.assign(values, values + count);
  // The device learns the marker when it is open (now, or at the next run).
  if (!channel_.open_) {
    if (const Status s = channel_.prepare()) return s;
    // A device that did not accept the marker yields badComponentSelector; an empty marker always
    // succeeds.
    return channel_.markerKnown_ || count == 0 ? status::ok : status::badComponentSelector;
  }
  return channel_.open_->digitizerCall(selector, count ? values : nullptr, count);
}
}  // namespace platform::media
