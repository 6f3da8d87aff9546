// Label counting: the shared table of labels and frame numbers, every drop-frame label of a day
// at 29.97 and 59.94 against libavutil's time code, and counting before frame zero.
#include <gtest/gtest.h>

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

}  // namespace
