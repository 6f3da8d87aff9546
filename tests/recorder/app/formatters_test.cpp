/*
 * Checks the three time formatters both ways: value to text, and text back to a value.
 * TimeFormatter and TimeCodeFormatter print clock times and timecodes, and CDiskTimeFormatter
 * prints remaining disk time with a colour that depends on how much is left. Each test walks a
 * table of cases. An empty optional, NaN and the infinities stand in for "no value". Parsing tests
 * start the output at -1, so a value left unwritten on success would show up.
 */
#include "recorder/app/formatters.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TimeFormatter, Text) {
  const TimeFormatter f;
  struct Case {
    std::optional<double> value;
    const char* text;
  } cases[] = {
      {0.0, "00:00:00"},          {45296.0, "12:34:56"},     {90061.0, "01:01:01"},  // 25 h wraps
      {45296.9, "12:34:56"},      {300 * 3600.0 + 61, "12:01:01"},  // hours beyond a byte
      {-1.0, "23:59:59"},
      {std::nullopt, "00:00:00"}, {kNaN, "00:00:00"},        {kInf, "00:00:00"},    {-kInf, "00:00:00"},
  };
  // Hours are taken modulo 24 and fractions are dropped. For example, 90061 s is 25 h 1 min 1 s
  // and prints 01:01:01. 300 h plus 61 s prints 12:01:01 because 300 mod 24 is 12. The value -1
  // wraps back to 23:59:59. Empty or non-finite values print 00:00:00.
  for (const auto& c : cases) EXPECT_EQ(f.stringForObjectValue(c.value), c.text) << c.value.value_or(-999);
  // Even huge finite magnitudes must still produce exactly eight characters.
  for (double huge : {1e300, -1e300, 1e19}) EXPECT_EQ(f.stringForObjectValue(huge).size(), 8u) << huge;

  TimeRecord r;
  // time() fills the record only for finite input and returns false for NaN or infinity.
  EXPECT_TRUE(TimeFormatter::time(90061.0, r));
  EXPECT_EQ(r, (TimeRecord{1, 1, 1}));
  EXPECT_FALSE(TimeFormatter::time(kNaN, r));
  EXPECT_FALSE(TimeFormatter::time(kInf, r));
}

TEST(TimeFormatter, Reading) {
  const TimeFormatter f;
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"7", 7},          {"130", 90},      {"1:2:3", 83},           {"12:34:56", 45296},
      {"1.02.03", 3723}, {"10203", 3723},  {"00:75:00", 4500},      // groups are not limited
      {"99:99:99", 99 * 3600 + 99 * 60 + 99},
      {"1234567", std::nullopt}, {"", std::nullopt}, {"ab:cd", std::nullopt},
  };
  for (const auto& c : cases) {
    double v = -1;
    // Digits without separators are read from the right as ss, mmss or hhmmss. So "130" is 1 min
    // 30 s = 90, and "10203" is 1:02:03 = 3723. Seven digits are refused. Groups are not capped at
    // 59.
    ASSERT_EQ(f.getObjectValue(v, c.text), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_DOUBLE_EQ(v, *c.value) << c.text;
    }
  }
}

TEST(TimeCodeFormatter, StartsAt25WithoutDropFrame) {
  const TimeCodeFormatter f;
  EXPECT_DOUBLE_EQ(f.framesPerSecond(), 25.0);
  EXPECT_FALSE(f.dropFrame());
}

TEST(TimeCodeFormatter, Text) {
  struct Case {
    double rate;
    bool drop;
    std::optional<double> value;
    const char* text;
  } cases[] = {
      {25, false, 3723.48, "01:02:03:12"},
      {29.97, true, 3600.0, "01:00:00;00"},
      {29.97, true, 1800 / 29.97, "00:01:00;02"},
      {25, false, std::nullopt, "00:00:00:00"},
      {29.97, true, std::nullopt, "00:00:00;00"},
      {25, false, kNaN, "00:00:00:00"},
      {59.94, true, kInf, "00:00:00;00"},
      {59.94, true, -kInf, "00:00:00;00"},
  };
  for (const auto& c : cases) {
    TimeCodeFormatter f;
    // At 25 fps, 3723.48 s has 0.48 × 25 = 12 frames. With drop frame, a ';' comes before the
    // frames, and most minutes skip the labels ;00 and ;01. So frame 1800 at 29.97 is labelled
    // 00:01:00;02.
    f.setFramesPerSecond(c.rate);
    f.setDropFrame(c.drop);
    EXPECT_EQ(f.stringForObjectValue(c.value), c.text) << c.value.value_or(-999);
  }
}

TEST(TimeCodeFormatter, Reading) {
  struct Case {
    double rate;
    bool drop;
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {25, false, "1:00:00:00", 3600.0},
      {25, false, "100", 1.0},
      {25, false, "1.02.03.12", 3723.48},
      {25, false, "5", 0.2},
      {29.97, true, "00:01:00;00", 1800 / 29.97},  // a skipped label reads as the next one
      {29.97, true, "01:00:00;00", 3600.0},
      {25, false, "no digits", std::nullopt},
      {25, false, "123456789", std::nullopt},
  };
  for (const auto& c : cases) {
    TimeCodeFormatter f;
    f.setFramesPerSecond(c.rate);
    f.setDropFrame(c.drop);
    double v = -1;
    // Bare digits end in the frames group. So "100" at 25 fps is 1 s and 0 frames = 1.0 s, and "5"
    // is 5 frames = 0.2 s.
    ASSERT_EQ(f.getObjectValue(v, c.text), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_DOUBLE_EQ(v, *c.value) << c.text;
    }
  }
}

TEST(CDiskTimeFormatter, TextAndColour) {
  const CDiskTimeFormatter f;
  const FormatterColor green{0, 0.6, 0, 1}, orange{1, 0.5, 0, 1}, red{1, 0, 0, 1};
  struct Case {
    std::optional<double> value;
    const char* text;
    std::optional<FormatterColor> colour;
  } cases[] = {
      {0.0, "--:--:--", FormatterColor::selectedKnobColor()},
      {3599.7, "01:00:00", orange},  // 0.4 added before the whole seconds are taken
      {3599.5, "00:59:59", orange},
      {86400.0, "24:00:00", green},
      {86401.0, "  > 24h.  ", green},
      {1799.0, "00:29:59", red},
      {1800.0, "00:30:00", orange},
      {3600.0, "01:00:00", green},
      {-90.0, "00:01:30", FormatterColor::selectedKnobColor()},
      {std::nullopt, "", std::nullopt},
      {kNaN, "", std::nullopt},
      {kInf, "", std::nullopt},
      {-kInf, "", std::nullopt},
  };
  TextAttributes defaults;
  defaults.others["font"] = "Lucida Grande 11";
  for (const auto& c : cases) {
    // The text adds 0.4 s before truncating. So 3599.7 prints 01:00:00, while 3599.5 prints
    // 00:59:59. Values above 86400 print "  > 24h.  ", and negative values print their magnitude.
    // Empty or non-finite values give an empty string.
    EXPECT_EQ(f.stringForObjectValue(c.value), c.text) << c.value.value_or(-999);
    const AttributedString a = f.attributedStringForObjectValue(c.value, defaults);
    EXPECT_EQ(a.string, c.text);
    // The colour follows the unrounded value. Zero or below gets selectedKnobColor, under 1800
    // gets red, 1800 up to 3600 gets orange, and 3600 or more gets green. No value gets no colour,
    // which is why 3599.7 stays orange.
    EXPECT_EQ(a.attributes.foregroundColor, c.colour) << c.value.value_or(-999);
    // Attributes other than the colour are carried over unchanged from the defaults.
    EXPECT_EQ(a.attributes.others, defaults.others);
  }
  EXPECT_EQ(f.grayColor(), (FormatterColor{0.5, 0.5, 0.5, 1}));
}

TEST(CDiskTimeFormatter, Reading) {
  const CDiskTimeFormatter f;
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"3600", 3600}, {"  -42", -42}, {"+7 min", 7}, {"99999999999", 2147483647.0},
      {"", std::nullopt}, {"abc", std::nullopt}, {"- 5", std::nullopt}, {"1:00", 1},
  };
  for (const auto& c : cases) {
    double v = -1;
    std::string error;
    // Only a leading signed integer is read, so "+7 min" gives 7 and "1:00" gives 1. Overflow
    // clamps to 2147483647. Every failure fills in the error text.
    ASSERT_EQ(f.getObjectValue(v, c.text, &error), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_DOUBLE_EQ(v, *c.value) << c.text;
    } else {
      EXPECT_EQ(error, "Couldn't convert to time");
    }
  }
}

}  // namespace
