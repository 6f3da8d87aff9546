#pragma once
// Counting of time-code labels: a label's frame number and the label of a frame number, with or
// without drop-frame numbering, the drop-frame rule of a rate and the label's text. Every place
// that turns labels into frame numbers or back or writes them (time-code values, movie atoms, the
// test pattern, export formats, remote replies) counts and writes with these.
#include <cstdint>
#include <string>

namespace platform {

// How labels are counted at a nominal rate: `base` labels a second; drop-frame numbering skips the
// first `dropped` labels of each minute but every tenth (2 at 30, 4 at 60; 0 counts every label).
struct LabelCounting {
  std::int64_t base = 30;
  std::int64_t framesPerTenMinutes = 18000;
  std::int64_t droppedPerTenMinutes = 0;
  std::int64_t dropped = 0;
  std::int64_t framesPerDroppedMinute = 1800;

  // SMPTE numbering: 600·base − 9·dropped frames in ten minutes, 60·base − dropped in a minute
  // that drops labels.
  static constexpr LabelCounting smpte(std::int64_t base, std::int64_t dropped) {
    return LabelCounting{base, 600 * base - 9 * dropped, 9 * dropped, dropped, 60 * base - dropped};
  }
};

// Labels drop-frame numbering skips at the start of each minute but every tenth: 4 where the rate
// is nearest 60 (59.94, and 60 itself, at which drop-frame text is also read), else 2 (29.97).
constexpr std::int64_t droppedLabelsPerMinute(double rate) { return rate >= 59.5 && rate < 60.5 ? 4 : 2; }

// Drop-frame numbering at a rate: 60 labels a second dropping 4 near 60, else 30 dropping 2.
constexpr LabelCounting dropFrameCounting(double rate) {
  const std::int64_t dropped = droppedLabelsPerMinute(rate);
  return LabelCounting::smpte(dropped == 4 ? 60 : 30, dropped);
}

struct TimeCodeLabel {
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
  friend bool operator==(const TimeCodeLabel&, const TimeCodeLabel&) = default;
};

// The frame number of a label counted at `base` labels a second, `dropped` labels skipped at the
// start of each minute but every tenth (0: every label counts). A label that drop-frame numbering
// skips is not corrected here.
constexpr std::int64_t frameNumberOfLabel(std::int64_t hours, std::int64_t minutes, std::int64_t seconds,
                                          std::int64_t frames, std::int64_t base, std::int64_t dropped) {
  const std::int64_t totalMinutes = 60 * hours + minutes;
  return (3600 * hours + 60 * minutes + seconds) * base + frames - dropped * (totalMinutes - totalMinutes / 10);
}

// The position of frame `frameNumber` in the nominal count of labels (every label counted), the
// inverse of frameNumberOfLabel. Negative frame numbers count back by whole ten-minute blocks.
constexpr std::int64_t labelCountOfFrameNumber(std::int64_t frameNumber, const LabelCounting& c) {
  std::int64_t tens = frameNumber / c.framesPerTenMinutes;
  std::int64_t rest = frameNumber % c.framesPerTenMinutes;
  if (rest < 0) {
    rest += c.framesPerTenMinutes;
    --tens;
  }
  // The first `dropped` frames of a block are in its first minute, which keeps all its labels.
  const std::int64_t droppedMinutes = rest > c.dropped ? (rest - c.dropped) / c.framesPerDroppedMinute : 0;
  return frameNumber + c.droppedPerTenMinutes * tens + c.dropped * droppedMinutes;
}

// A non-negative label count as hours (wrapped at 24), minutes, seconds and frames.
constexpr TimeCodeLabel labelOfCount(std::int64_t count, std::int64_t base) {
  const std::int64_t t = count / base;
  return TimeCodeLabel{static_cast<int>((t / 3600) % 24), static_cast<int>((t / 60) % 60),
                       static_cast<int>(t % 60), static_cast<int>(count % base)};
}

// Frames in a day of labels.
constexpr std::int64_t framesPerDay(std::int64_t base, std::int64_t dropped) {
  return frameNumberOfLabel(24, 0, 0, 0, base, dropped);
}

// The text of a label, "HH:MM:SS:FF" with ';' before the frames in drop-frame numbering. Each
// field takes at least two digits; a field outside 0…99 is written whole, with its sign.
std::string timeCodeText(int hours, int minutes, int seconds, int frames, bool dropFrame);

}  // namespace platform
