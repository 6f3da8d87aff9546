/*
 * Checks the lenient conversions intValue, doubleValue and boolValue, and the strict parseInteger
 * and parseFiniteDouble. Parsing and formatDouble must keep a decimal point under a decimal-comma
 * locale.
 */
#include "platform/foundation/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <limits>

using namespace platform;

TEST(Numbers, IntValueFollowsThePlatformRules) {
  struct Case { const char* text; int expected; };
  const Case cases[] = {
      {"42", 42},       {"  -17xyz", -17}, {"+8", 8},     {"", 0},           {"abc", 0},
      {"12.9", 12},     {"\t\n 7", 7},     {"- 3", 0},    {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},           {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(intValue(c.text), c.expected) << c.text;
}

TEST(Numbers, DoubleValueIsDecimalOnlyAndNeverInfiniteOrNan) {
  struct Case { const char* text; double expected; };
  const Case cases[] = {
      {"29.97", 29.97}, {" -0.5s", -0.5}, {".25", 0.25}, {"1e3", 1000.0}, {"1e", 1.0},
      {"inf", 0.0},     {"nan", 0.0},     {"0x1p3", 0.0}, {"", 0.0},      {"5.", 5.0},
      {"1e999", std::numeric_limits<double>::max()},       {"1e-999", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(doubleValue(c.text), c.expected) << c.text;
}

TEST(Numbers, BoolValue) {
  // Numeric text counts as true when its integer value is nonzero, so " 7", "+0009" and "-2" are
  // true while "000" and " -0" are false.
  for (const char* yes : {"YES", "yes", "true", "T", "1", " 7", "+0009", "-2"}) EXPECT_TRUE(boolValue(yes)) << yes;
  for (const char* no : {"NO", "false", "0", "", "x", "000", " -0"}) EXPECT_FALSE(boolValue(no)) << no;
}

TEST(Numbers, StrictParsing) {
  // The strict parsers allow surrounding whitespace but refuse trailing text, empty text,
  // non-finite values and a decimal comma.
  EXPECT_EQ(parseInteger(" 1026 "), 1026);
  EXPECT_FALSE(parseInteger("10x"));
  EXPECT_FALSE(parseInteger(""));
  EXPECT_EQ(parseFiniteDouble("2.5"), 2.5);
  EXPECT_FALSE(parseFiniteDouble("inf"));
  EXPECT_FALSE(parseFiniteDouble("nan"));
  EXPECT_FALSE(parseFiniteDouble("1,5"));
}

TEST(Numbers, UnaffectedByTheProcessLocale) {
  const char* had = std::setlocale(LC_ALL, "de_DE.UTF-8");
  // The check only means something where a decimal-comma locale exists, so it is skipped
  // otherwise.
  if (!had) GTEST_SKIP() << "de_DE.UTF-8 is not generated on this machine";
  EXPECT_EQ(doubleValue("29.97"), 29.97);
  EXPECT_EQ(formatDouble(29.97), "29.97");
  EXPECT_EQ(formatDouble(0.5), "0.5");
  // The C locale is restored so later tests format with a decimal point.
  std::setlocale(LC_ALL, "C");
}
