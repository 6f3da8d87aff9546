/*
 * Converts between seconds, frame numbers and SMPTE time-code labels for a fixed table of frame
 * rates, and keeps one video format's settings. The static functions do the arithmetic: seconds
 * become frame numbers, those become label counts when drop frame applies to a 29.97 or 59.94
 * rate, and the counts are split into hours, minutes, seconds and frames. A VideoFormat instance
 * stores a rate code, the table rate, a time-code rate that may follow a measured rate, dimensions
 * and drop-frame settings. From these it builds rational strings such as "1001/30000s" and a plist
 * form. setRateType resets the time-code rate, so setTimeCodeRate has to be called after it.
 */
#include "console/export/video_format.h"

#include "console/export/final_cut_pro_x_utility.h"
#include "platform/foundation/time_code_count.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace console {
namespace {

struct RateRow {
  int code;
  double rate;
  const char* label;
};

// The table drives the lookups from code to rate, from code to label and from label to code;
// interlaced rows share their rates with the progressive ones.
constexpr RateRow kRates[] = {
    {kRate24, 24.0, "24p"},
    {kRate25, 25.0, "25p"},
    {kRate30, 30.0, "30p"},
    {kRate50, 50.0, "50p"},
    {kRate60, 60.0, "60p"},
    {kRate2398, 24000.0 / 1001.0, "23.98p"},
    {kRate2997, 30000.0 / 1001.0, "29.97p"},
    {kRate5994, 60000.0 / 1001.0, "59.94p"},
    {kRate25i, 25.0, "25i"},
    {kRate30i, 30.0, "30i"},
    {kRate2398i, 24000.0 / 1001.0, "23.98i"},
    {kRate2997i, 30000.0 / 1001.0, "29.97i"},
};

const RateRow* rateRow(int code) {
  for (const auto& row : kRates)
    if (row.code == code) return &row;
  return nullptr;
}

// A 0.01 tolerance lets 29.97 match 30000/1001 (29.97003) while staying clear of 30.
bool near(double x, double rate) { return std::fabs(x - rate) < 0.01; }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so the quotient is stepped down when the signs differ:
  // floorDiv(-1, 30) is -1, and floorMod(-1, 30) is 29.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

std::string rational(std::int64_t numerator, std::uint32_t denominator) {
  return fmt::format("{}/{}s", numerator, denominator);
}

}  // namespace

VideoFormat::VideoFormat() = default;

double VideoFormat::frameRateForRateType(int rateType) {
  const RateRow* row = rateRow(rateType);
  // Unknown codes give a rate of 1.0 instead of zero, which keeps later divisions finite.
  return row ? row->rate : 1.0;
}

int VideoFormat::videoRateTypeWithDouble(double x, bool interlaced) {
  // The tolerance windows do not overlap, so the order of the tests only matters for readability;
  // 60, 59.94 and 24 ignore the interlaced flag.
  if (near(x, 60.0)) return kRate60;
  if (near(x, 59.94)) return kRate5994;
  if (near(x, 30.0)) return interlaced ? kRate30i : kRate30;
  if (near(x, 29.97)) return interlaced ? kRate2997i : kRate2997;
  if (near(x, 25.0)) return interlaced ? kRate25i : kRate25;
  if (near(x, 24.0)) return kRate24;
  if (near(x, 23.98)) return interlaced ? kRate2398i : kRate2398;
  // 50 frames a second is progressive whatever the scan option says (50 fields are 25i).
  if (near(x, 50.0)) return kRate50;
  return kRateUndefined;
}

int VideoFormat::frameRateFromString(const std::string& label) {
  for (const auto& row : kRates)
    if (label == row.label) return row.code;
  return kRateUndefined;
}

std::string VideoFormat::labelForRateType(int rateType) {
  const RateRow* row = rateRow(rateType);
  return row ? row->label : "unsupported frame rate";
}

bool VideoFormat::dropFrameAvailableForRate(int rateType) {
  return rateType == kRate2997 || rateType == kRate5994 || rateType == kRate2997i;
}

bool VideoFormat::dropFrameAvailableForFrameRate(double frameRate) {
  return near(frameRate, 29.97) || near(frameRate, 59.94);
}

std::int64_t VideoFormat::frameNumberWithDurationInSeconds(double seconds, double f, bool dropFrame) {
  if (!std::isfinite(seconds) || !std::isfinite(f) || f <= 0.0) return 0;
  if (dropFrame && dropFrameAvailableForFrameRate(f)) {
    // Drop-frame time-code seconds are the label's frame count divided by the real rate.
    return std::llround(seconds * f);
  }
  // Every time-code second holds a whole nominal count of frames; the fraction of a second
  // holds frames at the real rate. The small addend keeps a value made from a label on its frame.
  const double t = seconds + 0.0001;
  const double whole = std::floor(t);
  const double fraction = t - whole;
  const auto nominal = static_cast<std::int64_t>(std::ceil(f));
  // At 25 fps, 1.48 seconds gives t = 1.4801, whole 1 and fraction 0.4801; 0.4801 × 25 = 12.0025
  // truncates to 12, so the frame is 25 + 12 = 37. Without the addend, 0.48 × 25 could fall just
  // below 12.
  return static_cast<std::int64_t>(whole) * nominal + static_cast<std::int64_t>(std::trunc(fraction * f));
}

std::int64_t VideoFormat::modifiedFrameNumberWithFrameNumber(std::int64_t n, double f, bool dropFrame) {
  if (!dropFrame || !dropFrameAvailableForFrameRate(f)) return n;
  const auto nominal = static_cast<std::int64_t>(std::ceil(f));
  // Only drop-frame rates are remapped. The nominal count (30 for 29.97) and the labels dropped
  // per minute for the rate go to the platform's label counting.
  return platform::labelCountOfFrameNumber(n, platform::LabelCounting::smpte(nominal, platform::droppedLabelsPerMinute(f)));
}

double VideoFormat::durationInSecondsWithFrameNumber(std::int64_t n, double f, bool dropFrame) {
  if (!std::isfinite(f) || f <= 0.0) return 0.0;
  if (dropFrame && dropFrameAvailableForFrameRate(f)) return static_cast<double>(n) / f;
  const auto nominal = static_cast<std::int64_t>(std::ceil(f));
  // This is the inverse of the non-drop path above: frame 37 at 25 fps gives 1 + 12/25 = 1.48
  // seconds. Floor division keeps negative frame numbers consistent.
  return static_cast<double>(floorDiv(n, nominal)) + static_cast<double>(floorMod(n, nominal)) / f;
}

namespace {
std::string labelText(std::int64_t labels, std::int64_t nominal, bool dropFrame) {
  // A rate that is zero or invalid shows a zero time code instead of dividing by it.
  if (nominal <= 0) return platform::timeCodeText(0, 0, 0, 0, dropFrame);
  const bool negative = labels < 0;
  const std::int64_t a = negative ? -labels : labels;
  const platform::TimeCodeLabel l = platform::labelOfCount(a, nominal);
  // The sign is handled apart from the split, so -40 labels at 25 fps print as "-" followed by
  // 00:00:01:15.
  return (negative ? "-" : "") + platform::timeCodeText(l.hours, l.minutes, l.seconds, l.frames, dropFrame);
}
}  // namespace

std::string VideoFormat::timeCodeStringWithSeconds(double seconds, double f, bool dropFrame) {
  const bool drop = dropFrame && dropFrameAvailableForFrameRate(f);
  // The drop flag is narrowed first so that both the frame count and the label mapping agree on
  // whether drop frame applies.
  const std::int64_t labels =
      modifiedFrameNumberWithFrameNumber(frameNumberWithDurationInSeconds(seconds, f, drop), f, drop);
  const auto nominal = std::isfinite(f) && f > 0.0 ? static_cast<std::int64_t>(std::ceil(f)) : 0;
  return labelText(labels, nominal, drop);
}

std::string VideoFormat::durationTimeCodeStringWithBetween(double first, double second, double f, bool dropFrame) {
  const bool drop = dropFrame && dropFrameAvailableForFrameRate(f);
  const std::int64_t a = modifiedFrameNumberWithFrameNumber(frameNumberWithDurationInSeconds(first, f, drop), f, drop);
  const std::int64_t b =
      modifiedFrameNumberWithFrameNumber(frameNumberWithDurationInSeconds(second, f, drop), f, drop);
  const auto nominal = std::isfinite(f) && f > 0.0 ? static_cast<std::int64_t>(std::ceil(f)) : 0;
  // Both ends are converted to labels before subtracting, so the span is counted in label units; a
  // second time earlier than the first gives a "-" text.
  return labelText(b - a, nominal, drop);
}

void VideoFormat::setDropFrame(bool dropFrame) {
  dropFrame_ = dropFrame;
  updateTimeCodeDef();
}

void VideoFormat::setRateType(int rateType) {
  rateType_ = rateType;
  frameRate_ = frameRateForRateType(rateType);
  // The time-code rate falls back to the table rate, so any measured rate set earlier is
  // discarded.
  timeCodeRate_ = frameRate_;
}

bool VideoFormat::isInterlacedRateType(int rateType) {
  return rateType == kRate25i || rateType == kRate30i || rateType == kRate2398i || rateType == kRate2997i;
}

void VideoFormat::setTimeCodeRate(double rate) {
  // A measured rate that is not finite or not positive is stored as 0, which
  // formatFrameDurationString treats as absent.
  measuredFrameRate_ = std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
  const double codeRate = frameRateForRateType(rateType_);
  // A measured rate within 0.01 of the table rate is kept: for 29.97p, 29.971 is used as is, while
  // 30.0 falls back to 30000/1001.
  timeCodeRate_ = (std::isfinite(rate) && std::fabs(rate - codeRate) < 0.01) ? rate : codeRate;
}

void VideoFormat::updateTimeCodeDef() {
  // Drop frame is kept only where the rate counts drop-frame labels.
  const bool drop = dropFrame_ && dropFrameAvailableForFrameRate(frameRate_);
  // Bit value 2 is always set, and the low bit is set only when drop frame applies.
  timeCodeDef_.flags = 2u | (drop ? 1u : 0u);
  FinalCutProXUtility::fillTimeScale(timeCodeDef_.timeScale, timeCodeDef_.frameDuration, frameRate_, drop);
  timeCodeDef_.numFrames = 0;
  timeCodeDef_.reserved = 0;
}

void VideoFormat::updateFFVideoFormat() {
  // The resolution is passed as text such as "1920x1080".
  ffVideoFormat_ = FinalCutProXUtility::ffVideoFormatForResolution(fmt::format("{}x{}", width_, height_),
                                                                   frameRateString());
}

std::string VideoFormat::fieldsOrderString() const {
  if (fieldsOrder_ == 0) return "";
  // Any value other than 0 or 1 reads as lower field first.
  return fieldsOrder_ == 1 ? "upper first" : "lower first";
}

std::int64_t VideoFormat::frameNumberWithDurationInSeconds(double seconds) const {
  return frameNumberWithDurationInSeconds(seconds, timeCodeRate_, dropFrame());
}

std::int64_t VideoFormat::frameCountBetweenTimeInSeconds(double first, double second) const {
  // The result is negative when second comes before first.
  return frameNumberWithDurationInSeconds(second) - frameNumberWithDurationInSeconds(first);
}

double VideoFormat::durationInSecondsWithFrameNumber(std::int64_t frameNumber) const {
  return durationInSecondsWithFrameNumber(frameNumber, timeCodeRate_, dropFrame());
}

FrameDuration VideoFormat::frameDuration() const {
  return FinalCutProXUtility::fractionValuesForFrameRate(rateType_, true);
}

std::string VideoFormat::fcStringWithFrameCount(std::int64_t frames) const {
  const FrameDuration d = frameDuration();
  // With a frame duration of 1001/30000, 10 frames give "10010/30000s".
  return rational(frames * d.numerator, d.denominator);
}

std::string VideoFormat::fcStringWithTimeInSeconds(double seconds) const {
  return fcStringWithFrameCount(frameNumberWithDurationInSeconds(seconds));
}

std::string VideoFormat::fcStringForGapTimeInSeconds(double first, double second) const {
  // The absolute value makes a gap length independent of the order of the two times.
  return fcStringWithFrameCount(std::llabs(frameCountBetweenTimeInSeconds(first, second)));
}

std::string VideoFormat::frameDurationString() const { return fcStringWithFrameCount(1); }

std::optional<std::string> VideoFormat::formatFrameDurationString() const {
  const FrameDuration d = frameDuration();
  // The table's frame duration wins; the measured rate is used only when the table gives none.
  if (d.numerator > 0) return rational(d.numerator, d.denominator);
  const double r = measuredFrameRate_;
  if (!(r >= 1.0 && r <= 1000.0)) return std::nullopt;
  // Whole rates and their 1000/1001 relatives exactly; any other rate to a thousandth of a frame.
  const double whole = std::round(r);
  // A rate within a thousandth of a whole number, such as 25.0004, gives "1/25s".
  if (std::fabs(r - whole) < 0.001) return rational(1, static_cast<std::uint32_t>(whole));
  const double ntsc = std::round(r * 1.001);
  // 29.97 × 1.001 rounds to 30, and 30/1.001 lies within 0.001 of 29.97, so the result is
  // "1001/30000s".
  if (std::fabs(r - ntsc / 1.001) < 0.001) return rational(1001, static_cast<std::uint32_t>(ntsc * 1000.0));
  std::int64_t num = 1000;
  auto den = static_cast<std::int64_t>(std::llround(r * 1000.0));
  const std::int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // A rate of 12.5 matches neither case above: 1000/12500 reduces by 500 to "2/25s".
  return rational(num, static_cast<std::uint32_t>(den));
}

std::string VideoFormat::timeCodeStringWithSeconds(double seconds) const {
  const bool drop = dropFrame();
  const std::int64_t labels = modifiedFrameNumberWithFrameNumber(
      frameNumberWithDurationInSeconds(seconds, timeCodeRate_, drop), timeCodeRate_, drop);
  // Labels are counted at timeCodeRate_, but they are split into seconds using the nominal count
  // of the table rate.
  const auto nominal = std::isfinite(frameRate_) && frameRate_ > 0.0
                           ? static_cast<std::int64_t>(std::ceil(frameRate_))
                           : 0;
  return labelText(labels, nominal, drop);
}

namespace {
std::optional<double> number(const platform::PlistValue& v) {
  // Booleans read as 1 or 0, so "DropFrame" and similar flags accept either form.
  if (v.isBoolean()) return *v.boolean() ? 1.0 : 0.0;
  if (!v.isNumber()) return std::nullopt;
  const auto d = v.real();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}
std::optional<std::uint32_t> unsigned32(const platform::PlistValue& v) {
  const auto d = number(v);
  if (!d || *d < 0.0 || *d > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  // Fractions are truncated; negative values and values above the 32-bit maximum are rejected.
  return static_cast<std::uint32_t>(*d);
}
}  // namespace

VideoFormat VideoFormat::fromDictionary(const platform::PlistDictionary& dict) {
  VideoFormat f;
  if (const auto* s = dict["Format"].string()) f.displayName_ = *s;
  if (const auto d = number(dict["DropFrame"])) f.dropFrame_ = *d != 0.0;
  if (const auto* s = dict["FFVideoFormat"].string()) f.ffVideoFormat_ = *s;
  // The value is clamped so it fits in the int field.
  if (const auto u = unsigned32(dict["FieldsOrder"])) f.fieldsOrder_ = static_cast<int>(std::min<std::uint32_t>(*u, INT32_MAX));
  // The written form keeps the rate under "FrameRate"; read either key so the form round-trips.
  if (const auto r = number(dict["Rate"])) f.frameRate_ = *r;
  else if (const auto r2 = number(dict["FrameRate"])) f.frameRate_ = *r2;
  if (const auto u = unsigned32(dict["Height"])) f.height_ = *u;
  if (const auto d = number(dict["Interlaced"])) f.interlaced_ = *d != 0.0;
  if (const auto u = unsigned32(dict["Width"])) f.width_ = *u;
  if (const auto d = number(dict["Anamorphic"])) f.anamorphic_ = *d != 0.0;
  if (const auto* s = dict["PixelRatio"].string()) f.aspectPixelRatio_ = *s;
  // The time-code definition is rebuilt last, once both the drop flag and the rate have been read.
  f.updateTimeCodeDef();
  return f;
}

platform::PlistDictionary VideoFormat::dictionaryRepresentation() const {
  platform::PlistDictionary d;
  d.set("Format", displayName_);
  d.set("DropFrame", dropFrame_);
  if (ffVideoFormat_) d.set("FFVideoFormat", *ffVideoFormat_);
  // A negative field order is written as 0.
  d.set("FieldsOrder", static_cast<std::int64_t>(fieldsOrder_ < 0 ? 0 : fieldsOrder_));
  d.set("FrameRate", frameRate_);
  d.set("Height", static_cast<std::int64_t>(height_));
  d.set("Interlaced", interlaced_);
  d.set("Width", static_cast<std::int64_t>(width_));
  d.set("Anamorphic", anamorphic_);
  d.set("PixelRatio", aspectPixelRatio_);
  return d;
}

std::string VideoFormat::description() const {
  const char* order = fieldsOrder_ == 0 ? "" : (fieldsOrder_ == 1 ? "up First " : "low First ");
  // The object's address is included so that separate instances can be told apart in logs.
  return fmt::format("<{}> {} {} {}{:f}FPS ({}x{})", static_cast<const void*>(this), displayName_,
                     dropFrame() ? "DF" : "NDF", order, frameRate_, width_, height_);
}

}  // namespace console
