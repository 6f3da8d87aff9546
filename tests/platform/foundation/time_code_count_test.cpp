// Label counting: the shared table of labels and frame numbers, every drop-frame label of a day
// at 29.97 and 59.94 against libavutil's time code, counting before frame zero, and the one
// drop-frame rule and label text against what the time-code values, the export formats, the test
// pattern and the status replies counted and wrote with before they shared them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/timecode.h>
}

#include "platform/foundation/time_code_count.h"
#include "tests/support/time_code_cases.h"

namespace {

using platform::LabelCounting;
using platform::TimeCodeLabel;

TEST(TimeCodeCount, TheTableOfLabelsCountsBothWays) {
  for (const auto& c : testcases::kDropFrameCases) {
    const TimeCodeLabel& l = c.label;
    EXPECT_EQ(platform::frameNumberOfLabel(l.hours, l.minutes, l.seconds, l.frames, c.base, c.dropped), c.frameNumber)
        << c.text;
    const auto count = platform::labelCountOfFrameNumber(c.frameNumber, LabelCounting::smpte(c.base, c.dropped));
    EXPECT_EQ(platform::labelOfCount(count, c.base), l) << c.text;
  }
}

TEST(TimeCodeCount, WithoutDropFrameEveryLabelCounts) {
  EXPECT_EQ(platform::frameNumberOfLabel(1, 2, 3, 4, 25, 0), (3600 + 120 + 3) * 25 + 4);
  EXPECT_EQ(platform::labelCountOfFrameNumber(123456, LabelCounting::smpte(25, 0)), 123456);
  EXPECT_EQ(platform::labelOfCount(86400 * 24, 24), (TimeCodeLabel{0, 0, 0, 0}));  // hours wrap at 24
  EXPECT_EQ(platform::framesPerDay(30, 0), 2592000);
  EXPECT_EQ(platform::framesPerDay(30, 2), 2589408);
  EXPECT_EQ(platform::framesPerDay(60, 4), 5178816);
}

// libavutil's SMPTE word: BCD digits, the drop flag in bit 30 and, above 30 frames a second, the
// frame pair number with the second frame of a pair marked in bit 23.
TimeCodeLabel fromSmpte(std::uint32_t w, bool fieldPairs) {
  TimeCodeLabel l;
  l.hours = int((w >> 4) & 3) * 10 + int(w & 15);
  l.minutes = int((w >> 12) & 7) * 10 + int((w >> 8) & 15);
  l.seconds = int((w >> 20) & 7) * 10 + int((w >> 16) & 15);
  l.frames = int((w >> 28) & 3) * 10 + int((w >> 24) & 15);
  if (fieldPairs) l.frames = 2 * l.frames + int((w >> 23) & 1);
  return l;
}

TEST(TimeCodeCount, EveryDropFrameLabelOfADayMatchesLibavutil) {
  struct Rate {
    AVRational av;
    int base, dropped;
  };
  for (const Rate r : {Rate{{30000, 1001}, 30, 2}, Rate{{60000, 1001}, 60, 4}}) {
    AVTimecode tc{};
    ASSERT_EQ(av_timecode_init(&tc, r.av, AV_TIMECODE_FLAG_DROPFRAME, 0, nullptr), 0);
    const LabelCounting counting = LabelCounting::smpte(r.base, r.dropped);
    const std::int64_t perDay = platform::framesPerDay(r.base, r.dropped);
    long failures = 0;
    for (std::int64_t n = 0; n < perDay && failures < 10; ++n) {
      const std::uint32_t word = av_timecode_get_smpte_from_framenum(&tc, int(n));
      const TimeCodeLabel theirs = fromSmpte(word, r.base > 30);
      const TimeCodeLabel ours = platform::labelOfCount(platform::labelCountOfFrameNumber(n, counting), r.base);
      const std::int64_t back =
          platform::frameNumberOfLabel(ours.hours, ours.minutes, ours.seconds, ours.frames, r.base, r.dropped);
      if ((word >> 30 & 1) == 0 || !(ours == theirs) || back != n) {
        ++failures;
        ADD_FAILURE() << r.base << " frame " << n << ": ours " << ours.hours << ":" << ours.minutes << ":"
                      << ours.seconds << ";" << ours.frames << " libavutil " << theirs.hours << ":" << theirs.minutes
                      << ":" << theirs.seconds << ";" << theirs.frames << " back " << back;
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

TEST(TimeCodeCount, FrameNumbersBeforeZeroCountBackByWholeBlocks) {
  // A duration that ends before it starts: counting is the same one ten-minute block earlier.
  for (const auto& c : testcases::kDropFrameCases) {
    const LabelCounting counting = LabelCounting::smpte(c.base, c.dropped);
    for (std::int64_t n : {c.frameNumber, c.frameNumber + 1, c.frameNumber + 2}) {
      EXPECT_EQ(platform::labelCountOfFrameNumber(n - counting.framesPerTenMinutes, counting),
                platform::labelCountOfFrameNumber(n, counting) - 600 * c.base)
          << n;
    }
  }
}

// The rates the system meets, as the capture layer gives them (a ratio) and as a double.
struct SystemRate {
  std::int64_t num, den;
  double rate() const { return double(num) / double(den); }
};
constexpr SystemRate kSystemRates[] = {{24000, 1001}, {24, 1}, {25, 1},      {30000, 1001},
                                       {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};

// The drop-frame counting each place used with a drop-frame flag set, written out as it was, or
// nothing where the place counts that rate without drop frame.
LabelCounting arithmeticCounting(double rate) {
  const std::int64_t n = rate >= 59.5 && rate < 60.5 ? 4 : 2;
  return LabelCounting::smpte(n == 4 ? 60 : 30, n);
}
std::optional<LabelCounting> exportCounting(double rate) {
  if (!(std::fabs(rate - 29.97) < 0.01 || std::fabs(rate - 59.94) < 0.01)) return std::nullopt;
  return LabelCounting::smpte(std::int64_t(std::ceil(rate)), std::ceil(rate) == 60.0 ? 4 : 2);
}
std::optional<LabelCounting> testPatternCounting(const SystemRate& r) {
  const std::int64_t fps = std::llround(r.rate());
  if (!(r.den == 1001 && (fps == 30 || fps == 60))) return std::nullopt;
  return LabelCounting::smpte(fps, fps / 30 * 2);
}

TimeCodeLabel labelOf(std::int64_t frameNumber, const LabelCounting& c) {
  return platform::labelOfCount(platform::labelCountOfFrameNumber(frameNumber, c), c.base);
}

std::string text(const TimeCodeLabel& l, bool dropFrame) {
  return platform::timeCodeText(l.hours, l.minutes, l.seconds, l.frames, dropFrame);
}

TEST(TimeCodeCount, TheOneDropFrameRuleCountsAsEachPlaceCounted) {
  for (const SystemRate& r : kSystemRates) {
    const double rate = r.rate();
    const LabelCounting ours = platform::dropFrameCounting(rate);
    EXPECT_EQ(platform::droppedLabelsPerMinute(rate), ours.dropped) << rate;
    std::vector<LabelCounting> theirs{arithmeticCounting(rate)};
    if (const auto c = exportCounting(rate)) theirs.push_back(*c);
    if (const auto c = testPatternCounting(r)) theirs.push_back(*c);
    // Around the first minute mark, the tenth, the eleventh and the last of a day.
    const std::int64_t minute = 60 * ours.base - ours.dropped;
    const std::int64_t ten = ours.framesPerTenMinutes;
    const std::int64_t day = platform::framesPerDay(ours.base, ours.dropped);
    for (const LabelCounting& old : theirs) {
      EXPECT_EQ(old.base, ours.base) << rate;
      EXPECT_EQ(old.dropped, ours.dropped) << rate;
      for (std::int64_t n : {std::int64_t(0), minute + ours.dropped - 1, minute + ours.dropped, ten - 1, ten,
                             ten + minute, ten + minute + 1, day - 1}) {
        EXPECT_EQ(text(labelOf(n, ours), true), text(labelOf(n, old), true)) << rate << " frame " << n;
      }
    }
  }
}

TEST(TimeCodeCount, DropFrameLabelsAcrossTheMinuteAndTenMinuteMarks) {
  struct Row {
    double rate;
    std::int64_t frameNumber;
    const char* label;
  };
  // Every rate but those nearest 60 counts drop frame with the 30-frame numbering.
  const Row rows[] = {
      {24000.0 / 1001.0, 1800, "00:01:00;02"}, {24.0, 17982, "00:10:00;00"},
      {25.0, 1799, "00:00:59;29"},             {30000.0 / 1001.0, 1800, "00:01:00;02"},
      {30000.0 / 1001.0, 17981, "00:09:59;29"}, {30000.0 / 1001.0, 17982, "00:10:00;00"},
      {30000.0 / 1001.0, 19782, "00:11:00;02"}, {30.0, 3598, "00:02:00;02"},
      {50.0, 107892, "01:00:00;00"},           {60000.0 / 1001.0, 3599, "00:00:59;59"},
      {60000.0 / 1001.0, 3600, "00:01:00;04"}, {60000.0 / 1001.0, 35964, "00:10:00;00"},
      {60000.0 / 1001.0, 39564, "00:11:00;04"}, {60.0, 215784, "01:00:00;00"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(text(labelOf(row.frameNumber, platform::dropFrameCounting(row.rate)), true), row.label)
        << row.rate << " frame " << row.frameNumber;
}

TEST(TimeCodeCount, TheOneLabelWriterWritesWhatEachWriterWrote) {
  struct Row {
    int hours, minutes, seconds, frames;
    const char* colon;  // without drop frame; with it the last ':' is ';'
  };
  const Row rows[] = {
      {0, 0, 0, 0, "00:00:00:00"},     {1, 2, 3, 4, "01:02:03:04"},       {23, 59, 59, 29, "23:59:59:29"},
      {0, 10, 0, 0, "00:10:00:00"},    {9, 9, 9, 59, "09:09:09:59"},      {99, 99, 99, 99, "99:99:99:99"},
      {100, 0, 0, 0, "100:00:00:00"},  {255, 1, 2, 3, "255:01:02:03"},    {-5, 0, 0, 7, "-5:00:00:07"},
      {0, 0, 0, 123, "00:00:00:123"},
  };
  for (const Row& r : rows) {
    for (const bool drop : {false, true}) {
      std::string expected = r.colon;
      if (drop) expected[expected.rfind(':')] = ';';
      const std::string ours = platform::timeCodeText(r.hours, r.minutes, r.seconds, r.frames, drop);
      EXPECT_EQ(ours, expected);
      // The status replies' and the recorder's formatted form.
      EXPECT_EQ(ours, fmt::format("{:02}:{:02}:{:02}{}{:02}", r.hours, r.minutes, r.seconds, drop ? ';' : ':',
                                  r.frames));
      // The test pattern's, over its one-byte fields.
      if (r.hours >= 0 && r.hours <= 255 && r.frames <= 255) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u%c%02u", unsigned(std::uint8_t(r.hours)),
                      unsigned(std::uint8_t(r.minutes)), unsigned(std::uint8_t(r.seconds)), drop ? ';' : ':',
                      unsigned(std::uint8_t(r.frames)));
        EXPECT_EQ(ours, buf);
      }
    }
  }
}

}  // namespace
