#pragma once
// The console's video format value for the multicam edit list: frame size, scan, frame rate with
// its rate code, drop-frame flag, the editing application's format name and the resource
// identifier the document gives it. Converts time-code seconds into frame numbers, rational
// FCPXML time texts ("N/Ds") and time-code text.
//
// Time-code seconds follow the recorder's convention: without drop frame the label's nominal
// seconds plus the frames as a fraction of the real rate; with drop frame the label's frame count
// divided by the real rate. The frame number of a drop-frame time is therefore round(t × rate),
// and of a non-drop time the whole seconds times the nominal rate plus the frames of the fraction.
#include "platform/foundation/plist.h"

#include <cstdint>
#include <optional>
#include <string>

namespace console {

// Rate codes: frame rates as the edit list names them; interlaced variants end in 1.
enum RateType : int {
  kRateUndefined = 1,
  kRate24 = 24,
  kRate25 = 25,
  kRate30 = 30,
  kRate50 = 50,
  kRate60 = 60,
  kRate2398 = 2398,
  kRate2997 = 2997,
  kRate5994 = 5994,
  kRate25i = 251,
  kRate30i = 301,
  kRate2398i = 23381,
  kRate2997i = 29971,
};

// QuickTime-style time-code definition kept in step with rate and drop-frame flag.
struct TimeCodeDef {
  std::uint32_t flags = 0;          // 1 drop frame, 2 24-hour maximum
  std::uint32_t timeScale = 1;
  std::uint32_t frameDuration = 1;
  std::uint8_t numFrames = 0;
  std::uint8_t reserved = 0;
  bool operator==(const TimeCodeDef&) const = default;
};

// A frame duration in seconds: numerator / denominator.
struct FrameDuration {
  std::int64_t numerator = 0;
  std::uint32_t denominator = 1;
};

class VideoFormat {
 public:
  VideoFormat();

  // ---- class operations
  static double frameRateForRateType(int rateType);     // 1.0 for codes outside the table
  static int videoRateTypeWithDouble(double frameRate, bool interlaced);
  static int frameRateFromString(const std::string& label);  // kRateUndefined when unknown
  static std::string labelForRateType(int rateType);      // "unsupported frame rate" when unknown
  static bool dropFrameAvailableForRate(int rateType);
  // True when the frame rate is one that counts drop-frame labels (29.97 or 59.94).
  static bool dropFrameAvailableForFrameRate(double frameRate);

  // Frame number of a time in time-code seconds at rate f; the drop flag counts only at 29.97
  // and 59.94.
  static std::int64_t frameNumberWithDurationInSeconds(double seconds, double frameRate, bool dropFrame);
  // Label count of a frame number: adds back the label numbers that drop frame skips.
  static std::int64_t modifiedFrameNumberWithFrameNumber(std::int64_t frameNumber, double frameRate,
                                                         bool dropFrame);
  // Time-code seconds of a frame number (the inverse of frameNumberWithDurationInSeconds).
  static double durationInSecondsWithFrameNumber(std::int64_t frameNumber, double frameRate, bool dropFrame);
  static std::string timeCodeStringWithSeconds(double seconds, double frameRate, bool dropFrame);
  static std::string durationTimeCodeStringWithBetween(double firstSeconds, double secondSeconds,
                                                       double frameRate, bool dropFrame);

  // ---- fields
  const std::string& displayName() const { return displayName_; }
  void setDisplayName(std::string name) { displayName_ = std::move(name); }
  // The drop-frame flag as honoured: set, and the rate code has drop frame.
  bool dropFrame() const { return dropFrame_ && dropFrameAvailableForRate(rateType_); }
  bool dropFrameFlag() const { return dropFrame_; }
  void setDropFrame(bool dropFrame);
  // The editing application's format name; none when the format table has no row for it.
  const std::optional<std::string>& ffVideoFormat() const { return ffVideoFormat_; }
  void setFFVideoFormat(std::optional<std::string> name) { ffVideoFormat_ = std::move(name); }
  int fieldsOrder() const { return fieldsOrder_; }
  void setFieldsOrder(int order) { fieldsOrder_ = order; }
  double frameRate() const { return frameRate_; }
  void setFrameRate(double rate) { frameRate_ = rate; }
  std::uint32_t width() const { return width_; }
  void setWidth(std::uint32_t w) { width_ = w; }
  std::uint32_t height() const { return height_; }
  void setHeight(std::uint32_t h) { height_ = h; }
  bool interlaced() const { return interlaced_; }
  void setInterlaced(bool i) { interlaced_ = i; }
  const TimeCodeDef& timeCodeDef() const { return timeCodeDef_; }
  int rateType() const { return rateType_; }
  // Stores the code and sets the frame rate (and the time-code rate) to the code's.
  void setRateType(int rateType);
  void setRateString(const std::string& label) { setRateType(frameRateFromString(label)); }
  const std::string& refID() const { return refID_; }
  void setRefID(std::string id) { refID_ = std::move(id); }
  bool anamorphic() const { return anamorphic_; }
  void setAnamorphic(bool a) { anamorphic_ = a; }
  const std::string& aspectPixelRatio() const { return aspectPixelRatio_; }
  void setAspectPixelRatio(std::string r) { aspectPixelRatio_ = std::move(r); }

  // The rate the source's time-code seconds were computed with: the code's rate unless the
  // recorder reported a measured rate close to it (29.97 against 30000/1001). Drop-frame
  // seconds are a frame count divided by this rate.
  double timeCodeRate() const { return timeCodeRate_; }
  // Also keeps the rate as measured (the format's frame duration when the code has none).
  void setTimeCodeRate(double rate);
  // True for the rate codes of interlaced scan (25i, 30i, 23.98i, 29.97i).
  static bool isInterlacedRateType(int rateType);

  // ---- operations
  void updateFFVideoFormat();       // from the format table, by resolution and rate label
  std::string frameRateString() const { return labelForRateType(rateType_); }
  std::string fieldsOrderString() const;
  std::int64_t frameNumberWithDurationInSeconds(double seconds) const;
  std::int64_t frameCountBetweenTimeInSeconds(double first, double second) const;
  double durationInSecondsWithFrameNumber(std::int64_t frameNumber) const;
  // One frame of the rate code (drop-frame column), as a fraction.
  FrameDuration frameDuration() const;
  std::string fcStringWithTimeInSeconds(double seconds) const;
  std::string fcStringForGapTimeInSeconds(double first, double second) const;
  std::string fcStringWithFrameCount(std::int64_t frames) const;
  std::string frameDurationString() const;
  // The frame duration a format element declares: the rate code's, or for a rate without a code
  // the measured rate's (1/48s at 48 frames a second); none when no rate is known.
  std::optional<std::string> formatFrameDurationString() const;
  std::string timeCodeStringWithSeconds(double seconds) const;

  // Dictionary form (not used by the export).
  static VideoFormat fromDictionary(const platform::PlistDictionary& dict);
  platform::PlistDictionary dictionaryRepresentation() const;
  std::string description() const;

 private:
  void updateTimeCodeDef();

  std::string displayName_ = "undefined format";
  bool dropFrame_ = false;
  std::optional<std::string> ffVideoFormat_ = std::string("undefined videoFormat");
  int fieldsOrder_ = 0;
  double frameRate_ = 25.0;
  std::uint32_t height_ = 1;
  bool interlaced_ = false;
  std::uint32_t width_ = 1;
  TimeCodeDef timeCodeDef_{0, 1, 1, 0, 0};
  int rateType_ = kRateUndefined;
  std::string refID_;
  bool anamorphic_ = false;
  std::string aspectPixelRatio_ = "square";
  double timeCodeRate_ = 1.0;
  double measuredFrameRate_ = 0.0;
};

}  // namespace console
