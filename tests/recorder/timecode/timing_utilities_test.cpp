#include "recorder/timecode/timing_utilities.h"
#include "tests/support/time_code_cases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TimeCodeTime tct(int h, int m, int s, int f) {
  return TimeCodeTime{std::uint8_t(h), std::uint8_t(m), std::uint8_t(s), std::uint8_t(f)};
}

TEST(TimeCodeRecord, PackedWordHasHoursInTheLowestByte) {
  const TimeCodeTime t = tct(1, 2, 3, 4);
  EXPECT_EQ(packTimeCodeTime(t), 0x04030201u);
  EXPECT_EQ(unpackTimeCodeTime(0x04030201u), t);
  // The record's bytes in memory are the same little-endian word.
  TimeCodeRecord r{t};
  std::uint32_t word = 0;
  std::memcpy(&word, &r, sizeof word);
  EXPECT_EQ(word, 0x04030201u);
  EXPECT_EQ(sizeof(TimeCodeRecord), 4u);
}

TEST(TimingUtilities, LabelToSeconds) {
  struct Case {
    TimeCodeTime label;
    double rate;
    bool drop;
    double seconds;
  } cases[] = {
      {tct(1, 2, 3, 12), 25, false, 3723.48},
      {tct(0, 0, 0, 15), 29.97, false, 15 / 29.97},
      {tct(0, 1, 0, 0), 29.97, true, 1800 / 29.97},    // skipped label read as 00:01:00;02
      {tct(0, 1, 0, 1), 29.97, true, 1800 / 29.97},
      {tct(0, 10, 0, 0), 29.97, true, 600.0},           // tenth minutes drop nothing
      {tct(1, 0, 0, 0), 29.97, true, 3600.0},
      {tct(1, 0, 0, 0), 59.94, true, 3600.0},           // frame 215784
      {tct(0, 1, 0, 3), 59.94, true, 3600 / 59.94},     // 0 to 3 move up to 4
      {tct(0, 1, 0, 2), 25, true, 1800 / 25.0},         // 30-frame numbering, real rate
      {tct(0, 1, 0, 2), 23.976, true, 1800 / 23.976},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(TimingUtilities::secondsWithTimeCodeTime(c.label, c.rate, c.drop), c.seconds)
        << TimingUtilities::stringWithTimeCodeTime(c.label, c.drop) << " at " << c.rate;
  }
}

TEST(TimingUtilities, SecondsToLabel) {
  struct Case {
    double seconds;
    double rate;
    bool drop;
    const char* text;
  } cases[] = {
      {60.06006, 29.97, true, "00:01:00;02"},
      {3600.0, 29.97, true, "01:00:00;00"},
      {600.0, 29.97, true, "00:10:00;00"},
      {3600.0, 59.94, true, "01:00:00;00"},
      {0.99, 25, false, "00:00:00:25"},            // the frame is not carried into the seconds
      {90000.0, 25, false, "25:00:00:00"},         // no wrap without drop frame
      {90000.0, 29.97, true, "01:00:00;00"},       // wrap at 24 with it
      {1800 / 25.0, 25, true, "00:01:00;02"},      // drop frame at 25 counts like 30
      {20.0, 20, false, "00:00:00:00"},            // rates below 23 give no label
      {3723.48, 25, false, "01:02:03:12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimingUtilities::stringWithSeconds(c.seconds, c.rate, c.drop), c.text) << c.seconds << " at " << c.rate;
  }
  for (const auto& c : testcases::kDropFrameCases) {
    const double rate = c.base == 30 ? 29.97 : 59.94;
    EXPECT_EQ(TimingUtilities::stringWithSeconds(c.frameNumber / rate, rate, true), c.text);
    EXPECT_EQ(TimingUtilities::secondsWithTimeCodeString(c.text, rate, true), c.frameNumber / rate);
  }
}

TEST(TimingUtilities, HoursBeyondAByteAreTruncatedNotMixedIntoMinutes) {
  const TimeCodeTime t = TimingUtilities::timeCodeRecordWithSeconds(300 * 3600.0 + 125.0, 25, false).t;
  EXPECT_EQ(t, tct(300 % 256, 2, 5, 0));
}

TEST(TimingUtilities, TextToSeconds) {
  struct Case {
    const char* text;
    double rate;
    bool drop;
    double seconds;
  } cases[] = {
      {"00:01:00;00", 25, false, 60.0},    // the semicolon does not set drop frame here
      {"00:01:00;00", 29.97, true, 1800 / 29.97},
      {"1.02.03.04", 25, false, 3723.16},
      {"10203", 25, false, 62.12},
      {"7", 25, false, 0.28},
      {"", 25, false, 0.0},
      {"no digits", 25, false, 0.0},
      {"123456789", 25, false, 0.0},      // more than eight digits
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(TimingUtilities::secondsWithTimeCodeString(c.text, c.rate, c.drop), c.seconds) << c.text;
  }
  EXPECT_EQ(TimingUtilities::timeCodeRecordWithString("00:01:00;00", 29.97, true).t, tct(0, 1, 0, 2));
}

TEST(TimingUtilities, TextFormsPrintWideNumbersWhole) {
  EXPECT_EQ(TimingUtilities::stringWithTimeCodeTime(tct(1, 2, 3, 4), false), "01:02:03:04");
  EXPECT_EQ(TimingUtilities::stringWithTimeCodeTime(tct(1, 2, 3, 4), true), "01:02:03;04");
  EXPECT_EQ(TimingUtilities::stringWithTimeCodeTime(tct(200, 0, 0, 0), false), "200:00:00:00");
  EXPECT_EQ(timeCodeText(100, 0, 0, 0, false), "100:00:00:00");
  EXPECT_EQ(timeCodeText(-1, 0, 0, 5, true), "-1:00:00;05");
}

// Seconds and rates from devices and the network may be anything: never undefined behaviour,
// always a usable label.
TEST(TimingUtilities, OutsideValuesGiveUsableLabels) {
  struct Case {
    double seconds;
    double rate;
    bool drop;
    const char* text;
  } cases[] = {
      {kNaN, 29.97, true, "00:00:00;00"},
      {kNaN, 25, false, "00:00:00:00"},
      {-1 / 25.0, 25, false, "23:59:59:24"},       // negative seconds wrap by a day
      {-1 / 29.97, 29.97, true, "23:59:59;29"},
      {-86400.0 - 1.0, 25, false, "23:59:59:00"},
      {-1e-300, 25, false, "00:00:00:00"},
      {-kInf, 25, false, "00:00:00:00"},
      {1.48, kNaN, true, "00:00:01:12"},           // rates that are not finite count as 25, no drop
      {1.48, kInf, true, "00:00:01:12"},
      {1.48, -kInf, false, "00:00:01:12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimingUtilities::stringWithSeconds(c.seconds, c.rate, c.drop), c.text) << c.seconds << " at " << c.rate;
  }
  // Huge seconds are clamped, not converted out of range.
  for (double s : {kInf, 1e300, 1e19}) {
    const TimeCodeTime t = TimingUtilities::timeCodeRecordWithSeconds(s, 59.94, true).t;
    EXPECT_LT(t.hours, 24);
    EXPECT_LT(t.frames, 60);
    (void)TimingUtilities::timeCodeRecordWithSeconds(s, 25, false);
  }
  // Rates that are not finite or below 23 read labels as 25 without drop frame.
  for (double rate : {kNaN, kInf, 0.0, -5.0, 20.0}) {
    EXPECT_DOUBLE_EQ(TimingUtilities::secondsWithTimeCodeTime(tct(0, 1, 0, 0), rate, true), 60.0) << rate;
    EXPECT_DOUBLE_EQ(TimingUtilities::secondsWithTimeCodeString("00:00:01:05", rate, true), 1.2) << rate;
  }
}

// Drop-frame counting: the 29.97 and 59.94 pictures, whether the rate is the picture's or the
// nominal one a deck reports; no other rate.
TEST(TimingUtilities, DropFrameRates) {
  for (const double rate : {30000.0 / 1001.0, 30.0, 60000.0 / 1001.0, 60.0}) EXPECT_TRUE(TimingUtilities::isDropFrameRate(rate)) << rate;
  for (const double rate : {0.0, 23.976, 24.0, 25.0, 50.0, 120.0}) EXPECT_FALSE(TimingUtilities::isDropFrameRate(rate)) << rate;
}

}  // namespace
