#pragma once
// The time-code formatter of the recorder's fields and files: seconds to "hh:mm:ss:ff" text at
// its rate and drop-frame flag, and typed text back to seconds. Typed entry keeps the decimal
// digits only, so 1:02:03:04, 1.02.03.04 and 1020304 read alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The decimal digits of the text as one number; false when there are none or more than maxDigits.
bool formatterDigits(std::string_view text, int maxDigits, std::int64_t& number);

// Time code at the formatter's rate and drop-frame flag (25 fps without drop frame at first).
class TimeCodeFormatter {
 public:
  std::string stringForObjectValue(std::optional<double> value) const;
  // One to eight digits, read in pairs from the right into hh:mm:ss:ff.
  bool getObjectValue(double& value, std::string_view text, std::string* errorDescription = nullptr) const;

  void setFramesPerSecond(double framesPerSecond) { framesPerSecond_ = framesPerSecond; }
  double framesPerSecond() const { return framesPerSecond_; }
  void setDropFrame(bool dropFrame) { dropFrame_ = dropFrame; }
  bool dropFrame() const { return dropFrame_; }

 private:
  double framesPerSecond_ = 25.0;
  bool dropFrame_ = false;
};
