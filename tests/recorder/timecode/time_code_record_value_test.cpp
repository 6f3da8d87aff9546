/*
 * Checks TimeCodeRecordValue built from setters, seconds, text, a property-list dictionary and an
 * XML element, and written back as text, a dictionary and an element. Most cases compare whole
 * values against one built by label, so each check covers the four fields, the drop flag and the
 * rate together. In the cases shown, a rate taken from outside that is not finite or is below 23
 * becomes 25 and turns drop frame off, while a rate set directly on a value is kept.
 */
#include "recorder/timecode/time_code_record_value.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using platform::PlistDictionary;
using platform::PlistValue;
using platform::XmlElement;

// Used both as seconds and as a rate, to reach the not-finite paths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TimeCodeRecordValue label(int h, int m, int s, int f, bool drop, double rate) {
  TimeCodeRecordValue v;
  v.setHours(h);
  v.setMinutes(m);
  v.setSeconds(s);
  v.setFrames(f);
  v.setDropFrame(drop);
  v.setFramesPerSecond(rate);
  return v;
}

TEST(TimeCodeRecordValue, NewValueIsAllZero) {
  TimeCodeRecordValue v;
  // A fresh value's rate is 0.0, not the 25 that the factories fall back to.
  EXPECT_EQ(v, label(0, 0, 0, 0, false, 0.0));
  EXPECT_EQ(v.string(), "00:00:00:00");
}

TEST(TimeCodeRecordValue, FromSeconds) {
  struct Case {
    double seconds;
    double rate;
    bool drop;
    TimeCodeRecordValue expected;
  } cases[] = {
      {60.06006, 29.97, true, label(0, 1, 0, 2, true, 29.97)},
      {3600.0, 59.94, true, label(1, 0, 0, 0, true, 59.94)},
      {90000.0, 25, false, label(25, 0, 0, 0, false, 25)},     // hours not wrapped
      {90000.0, 29.97, true, label(1, 0, 0, 0, true, 29.97)},  // wrapped with drop frame
      {-0.04, 25, false, label(23, 59, 59, 24, false, 25)},    // a frame before midnight
      {kNaN, 25, false, label(0, 0, 0, 0, false, 25)},
      {1.0, kNaN, true, label(0, 0, 1, 0, false, 25)},         // rate from outside not finite
      {1.0, 12, true, label(0, 0, 1, 0, false, 25)},           // or below 23
  };
  for (const auto& c : cases) {
    // Worked case: 60.06006 s at 29.97 is about 1800 frames, and minute one skips labels ;00 and
    // ;01, so frame 1800 is 00:01:00;02.
    const auto v = TimeCodeRecordValue::timeCodeRecordValueWithDouble(c.seconds, c.rate, c.drop);
    EXPECT_EQ(v, c.expected) << c.seconds << " at " << c.rate << " gave " << v.string();
  }
}

TEST(TimeCodeRecordValue, SetDoubleValueUsesItsOwnRateEvenBelow23) {
  auto v = label(0, 0, 0, 0, false, 20.0);
  v.setDoubleValue(1.5);
  // 1.5 s at 20 frames a second is 30 frames, that is 1 s and 10 frames.
  EXPECT_EQ(v, label(0, 0, 1, 10, false, 20.0));
  // A rate that would divide by zero counts as 25 without drop frame; the fields keep theirs.
  auto z = label(0, 0, 0, 0, true, 0.0);
  z.setDoubleValue(1.48);
  // 1.48 s at the fallback 25 is 37 frames, 1 s and 12 frames, while drop stays true and the rate
  // stays 0.0.
  EXPECT_EQ(z, label(0, 0, 1, 12, true, 0.0));
  // Reading back uses the same fallback, so the seconds return unchanged.
  EXPECT_DOUBLE_EQ(z.doubleValue(), 1.48);
}

TEST(TimeCodeRecordValue, DoubleValueCorrectsASkippedLabelAndKeepsIt) {
  // 00:01:00;00 is a skipped drop-frame label, so it is read as frame 1800, which is 00:01:00;02.
  auto v = label(0, 1, 0, 0, true, 29.97);
  EXPECT_DOUBLE_EQ(v.doubleValue(), 1800 / 29.97);
  // The read has rewritten the stored frames to the corrected label.
  EXPECT_EQ(v.frames(), 2);
  // Every tenth minute keeps its ;00 and ;01 labels, so nothing moves here.
  auto w = label(0, 10, 0, 0, true, 29.97);
  EXPECT_DOUBLE_EQ(w.doubleValue(), 600.0);
  EXPECT_EQ(w.frames(), 0);
  // At 59.94 each minute skips four labels, so ;01 becomes ;04, frame 3600.
  auto x = label(0, 1, 0, 1, true, 59.94);
  EXPECT_DOUBLE_EQ(x.doubleValue(), 3600 / 59.94);
  EXPECT_EQ(x.frames(), 4);
  // 3600 + 120 + 3 = 3723 s, plus 12/25 = 0.48 s.
  EXPECT_DOUBLE_EQ(label(1, 2, 3, 12, false, 25).doubleValue(), 3723.48);
}

TEST(TimeCodeRecordValue, FromText) {
  struct Case {
    const char* text;
    double rate;
    TimeCodeRecordValue expected;
  } cases[] = {
      {"1:02:03;04", 25, label(1, 2, 3, 4, true, 29.97)},  // a semicolon means 29.97 drop frame
      {"10203", 25, label(0, 1, 2, 3, false, 25)},
      {"00:01:00:00", 59.94, label(0, 1, 0, 0, false, 59.94)},
      {"99:99:99:99", 25, label(99, 99, 99, 99, false, 25)},  // stored as read
      {"", 25, label(0, 0, 0, 0, false, 25)},
      {"123456789", 25, label(0, 0, 0, 0, false, 25)},
      {"01:00:00:00", kNaN, label(1, 0, 0, 0, false, 25)},
  };
  for (const auto& c : cases) {
    // The rate given is overridden by a semicolon, and a NaN rate falls back to 25. Digits without
    // separators fill from the right, so "10203" is 0:01:02:03, while nine digits give all zeros.
    const auto v = TimeCodeRecordValue::timeCodeRecordValueWithString(c.text, c.rate);
    EXPECT_EQ(v, c.expected) << c.text << " gave " << v.string() << " at " << v.framesPerSecond();
  }
  // Hours above 99 are printed with every digit.
  EXPECT_EQ(label(100, 0, 0, 0, false, 25).string(), "100:00:00:00");
}

TEST(TimeCodeRecordValue, DictionaryForm) {
  const auto v = label(1, 2, 3, 4, true, 29.97);
  const PlistDictionary d = v.dictionary();
  // The keys come in this fixed order, not sorted.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"dropFrame", "framesPerSecond", "hours", "minutes", "seconds",
                                                "frames"}));
  EXPECT_TRUE(d["dropFrame"].isBoolean());
  EXPECT_TRUE(d["framesPerSecond"].isReal());
  EXPECT_TRUE(d["hours"].isInteger());
  EXPECT_EQ(d["frames"].integer(), 4);
  // The dictionary form reads back to an equal value.
  EXPECT_EQ(TimeCodeRecordValue::timeCodeRecordValueWithDictionary(d), v);

  struct Case {
    PlistDictionary dictionary;
    TimeCodeRecordValue expected;
  } cases[] = {
      {PlistDictionary{{"hours", 1}, {"dropFrame", true}}, label(1, 0, 0, 0, false, 25)},  // no rate
      {PlistDictionary{{"framesPerSecond", 0.0}, {"dropFrame", true}}, label(0, 0, 0, 0, false, 25)},
      {PlistDictionary{{"framesPerSecond", 22.9}, {"dropFrame", true}}, label(0, 0, 0, 0, false, 25)},
      {PlistDictionary{{"framesPerSecond", kNaN}, {"dropFrame", true}}, label(0, 0, 0, 0, false, 25)},
      {PlistDictionary{{"framesPerSecond", std::numeric_limits<double>::infinity()}},
       label(0, 0, 0, 0, false, 25)},
      {PlistDictionary{{"framesPerSecond", 59.94}, {"dropFrame", true}, {"minutes", "7"}},
       label(0, 7, 0, 0, true, 59.94)},  // numbers written as text read leniently
      {PlistDictionary{{"framesPerSecond", "29.97"}, {"dropFrame", "YES"}, {"frames", 3}},
       label(0, 0, 0, 3, true, 29.97)},
  };
  for (const auto& c : cases) {
    // A missing, zero, 22.9, NaN or infinite rate gives 25 and clears drop frame even when
    // dropFrame is true. Numbers and YES written as text are accepted.
    const auto got = TimeCodeRecordValue::timeCodeRecordValueWithDictionary(c.dictionary);
    EXPECT_EQ(got, c.expected) << got.string() << " at " << got.framesPerSecond();
  }
}

TEST(TimeCodeRecordValue, XmlElementForm) {
  const XmlElement e = label(1, 2, 3, 4, true, 29.97).xmlElementWithName("inpoint");
  EXPECT_EQ(e.name, "inpoint");
  ASSERT_EQ(e.attributes.size(), 2u);
  EXPECT_EQ(e.attributes[0], (std::pair<std::string, std::string>{"dropFrame", "YES"}));
  // The rate is written with six decimals.
  EXPECT_EQ(e.attributes[1], (std::pair<std::string, std::string>{"framesPerSecond", "29.970000"}));
  EXPECT_EQ(e.text, "01:02:03;04");
  EXPECT_TRUE(e.children.empty());
  EXPECT_EQ(label(0, 0, 0, 0, false, 25).xmlElementWithName("out").attributes[0].second, "NO");

  // The reader takes the label from child elements, not from the text.
  EXPECT_EQ(TimeCodeRecordValue::timeCodeRecordValueWithXMLElement(e), label(0, 0, 0, 0, true, 29.97));

  XmlElement withChildren("tc");
  withChildren.attributes = {{"dropFrame", "YES"}, {"framesPerSecond", "59.940000"}};
  for (auto [name, value] : {std::pair{"hours", "10"}, {"minutes", "20"}, {"seconds", "30"}, {"frames", "40"},
                             {"frames", "50"}})
    withChildren.children.emplace_back(name, value);
  EXPECT_EQ(TimeCodeRecordValue::timeCodeRecordValueWithXMLElement(withChildren), label(10, 20, 30, 40, true, 59.94));

  struct Case {
    std::vector<std::pair<std::string, std::string>> attributes;
    bool drop;
    double rate;
  } cases[] = {
      {{{"dropFrame", "yes"}, {"framesPerSecond", "29.97"}}, false, 29.97},  // only "YES" is yes
      {{{"dropFrame", "YES"}}, false, 25},                                   // no rate
      {{{"dropFrame", "YES"}, {"framesPerSecond", "nan"}}, false, 25},
      {{{"dropFrame", "YES"}, {"framesPerSecond", "inf"}}, false, 25},
      {{{"dropFrame", "YES"}, {"framesPerSecond", "15"}}, false, 25},
  };
  for (const auto& c : cases) {
    XmlElement x("tc");
    x.attributes = c.attributes;
    // Only the exact text "YES" sets drop frame, and an unusable rate also clears it while the
    // rate falls back to 25.
    const auto v = TimeCodeRecordValue::timeCodeRecordValueWithXMLElement(x);
    EXPECT_EQ(v.dropFrame(), c.drop);
    EXPECT_DOUBLE_EQ(v.framesPerSecond(), c.rate);
  }
}

}  // namespace
