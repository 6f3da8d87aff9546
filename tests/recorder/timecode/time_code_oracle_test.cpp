// Every label of a whole day at each frame rate, made by libavutil's time-code functions,
// goes label -> seconds -> label through our conversions (records and value objects) and must come back unchanged; with drop
// frame the seconds must also be libavutil's frame number divided by the rate, and libavutil
// must read our text back to the same frame number.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

extern "C" {
#include <libavutil/timecode.h>
}

#include "recorder/timecode/time_code_record_value.h"
#include "recorder/timecode/timing_utilities.h"

namespace {

struct Rate {
  const char* name;
  double rate;  // the real rate our callers pass
  AVRational av;
  bool dropFrame;
};

const Rate kRates[] = {
    {"23_976", 23.976, {24000, 1001}, false}, {"24", 24.0, {24, 1}, false},
    {"25", 25.0, {25, 1}, false},             {"29_97_DF", 29.97, {30000, 1001}, true},
    {"29_97_NDF", 29.97, {30000, 1001}, false}, {"30", 30.0, {30, 1}, false},
    {"50", 50.0, {50, 1}, false},             {"59_94_DF", 59.94, {60000, 1001}, true},
    {"59_94_NDF", 59.94, {60000, 1001}, false}, {"60", 60.0, {60, 1}, false},
    // Drop-frame text (';') is also taken at a device rate of exactly 60.
    {"60_DF", 60.0, {60, 1}, true},
};

void PrintTo(const Rate& r, std::ostream* os) { *os << r.name; }

class WholeDay : public testing::TestWithParam<Rate> {};

TEST_P(WholeDay, EveryLabelRoundTripsAndMatchesLibavutil) {
  const Rate& r = GetParam();
  AVTimecode tc{};
  ASSERT_EQ(av_timecode_init(&tc, r.av, r.dropFrame ? AV_TIMECODE_FLAG_DROPFRAME : 0, 0, nullptr), 0);
  const int fps = static_cast<int>(tc.fps);
  const int perDay = r.dropFrame ? 24 * 6 * (fps * 600 - 9 * (fps / 30 * 2)) : 24 * 3600 * fps;

  long failures = 0;
  char avText[AV_TIMECODE_STR_SIZE];
  for (int frame = 0; frame < perDay; ++frame) {
    av_timecode_make_string(&tc, avText, frame);
    int h = 0, m = 0, s = 0, f = 0;
    ASSERT_TRUE(parseTimeCodeDigits(avText, h, m, s, f)) << avText;
    const TimeCodeTime label{std::uint8_t(h), std::uint8_t(m), std::uint8_t(s), std::uint8_t(f)};

    const TimeCodeSeconds seconds = TimingUtilities::secondsWithTimeCodeTime(label, r.rate, r.dropFrame);
    const TimeCodeTime back = TimingUtilities::timeCodeRecordWithSeconds(seconds, r.rate, r.dropFrame).t;
    bool ok = back == label;
    // The value object's conversions agree with the record's.
    TimeCodeRecordValue value;
    value.setFramesPerSecond(r.rate);
    value.setDropFrame(r.dropFrame);
    value.setDoubleValue(seconds);
    ok = ok && value.hours() == h && value.minutes() == m && value.seconds() == s && value.frames() == f &&
         value.doubleValue() == seconds;
    if (r.dropFrame) ok = ok && std::llround(seconds * r.rate) == frame;
    if (frame % 997 == 0) {
      // Text both ways on a sample of the day (libavutil reads text with sscanf, which is slow).
      const std::string ours = TimingUtilities::stringWithSeconds(seconds, r.rate, r.dropFrame);
      ok = ok && ours == avText;
      ok = ok && TimingUtilities::secondsWithTimeCodeString(ours, r.rate, r.dropFrame) == seconds;
      AVTimecode parsed{};
      ok = ok && av_timecode_init_from_string(&parsed, r.av, ours.c_str(), nullptr) == 0 && parsed.start == frame;
    }
    if (!ok && ++failures <= 5) {
      ADD_FAILURE() << "frame " << frame << " label " << avText << " seconds " << seconds << " came back as "
                    << TimingUtilities::stringWithTimeCodeTime(back, r.dropFrame);
    }
  }
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, WholeDay, testing::ValuesIn(kRates),
                         [](const testing::TestParamInfo<Rate>& info) { return std::string(info.param.name); });

TEST(DropFrameNumbers, AgreeWithLibavutil) {
  struct Case {
    const char* text;
    AVRational av;
    double rate;
    int frame;
  } cases[] = {
      {"01:00:00;00", {30000, 1001}, 29.97, 107892}, {"00:01:00;02", {30000, 1001}, 29.97, 1800},
      {"00:10:00;00", {30000, 1001}, 29.97, 17982},  {"23:59:59;29", {30000, 1001}, 29.97, 2589407},
      {"01:00:00;00", {60000, 1001}, 59.94, 215784}, {"00:01:00;04", {60000, 1001}, 59.94, 3600},
  };
  for (const auto& c : cases) {
    AVTimecode tc{};
    ASSERT_EQ(av_timecode_init_from_string(&tc, c.av, c.text, nullptr), 0) << c.text;
    EXPECT_EQ(tc.start, c.frame) << c.text;
    const double seconds = TimingUtilities::secondsWithTimeCodeString(c.text, c.rate, true);
    EXPECT_EQ(std::llround(seconds * c.rate), c.frame) << c.text;
    EXPECT_EQ(TimingUtilities::stringWithSeconds(seconds, c.rate, true), c.text);
  }
}

}  // namespace
