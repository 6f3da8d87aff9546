/*
 * Tests VideoFormat's time-code arithmetic and FinalCutProXUtility's format table. The
 * parametrised suite walks every frame of a day at the NTSC rates, drop frame and not, and
 * compares VideoFormat's frame numbers and labels with the ones libavutil makes for the same
 * frame, parsing a sample of labels back. The other tests pin the rate codes of measured rates,
 * the fcpxml rational times and frame durations of each code, the rule that drop frame applies
 * only to rates that have it, gap and signed duration texts, field order, the time-code definition
 * and the dictionary round trip. The format-name lookup needs updateFFVideoFormat after each size
 * or rate change.
 */
#include "console/export/final_cut_pro_x_utility.h"
#include "console/export/video_format.h"
#include "tests/support/time_code_cases.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/timecode.h>
}

#include <cmath>
#include <string>

namespace console {
namespace {

// ---- frame arithmetic against libavutil's time-code functions, every label of a day

struct DayCase {
  // The test-name suffix, read by the instantiation's name generator.
  const char* name;
  AVRational rate;       // for libavutil
  double frameRate;      // the real rate the time-code seconds were made with
  bool dropFrame;
};

class EveryLabelOfADay : public ::testing::TestWithParam<DayCase> {};

TEST_P(EveryLabelOfADay, FrameNumbersAndLabelsMatchLibavutil) {
  const DayCase c = GetParam();
  // libavutil's time code starts at frame 0, with drop frame as the case asks and labels wrapping
  // at 24 hours.
  AVTimecode tc{};
  ASSERT_EQ(av_timecode_init(&tc, c.rate, (c.dropFrame ? AV_TIMECODE_FLAG_DROPFRAME : 0) | AV_TIMECODE_FLAG_24HOURSMAX,
                             0, nullptr),
            0);
  // The label's frames per second: 29.97 rounds up to 30, 59.94 to 60.
  const int nominal = static_cast<int>(std::ceil(c.frameRate));
  // Labels skipped per ten minutes under drop frame: 9 × (30 / 15) = 18 at 30, and 36 at 60.
  const int dropPer10 = c.dropFrame ? 9 * (nominal / 15) : 0;
  // A day is 144 ten-minute blocks: at 30 drop frame 144 × (18000 − 18) = 2,589,408 frames, at 30
  // non-drop 2,592,000.
  const int framesPerDay = 24 * 6 * (nominal * 600 - dropPer10);
  char buf[AV_TIMECODE_STR_SIZE];
  int mismatches = 0;
  // The loop stops after five mismatches, so a broken rule does not flood the output with millions
  // of failures.
  for (int n = 0; n < framesPerDay && mismatches < 5; ++n) {
    // The recorder's time-code seconds of label n.
    const double seconds =
        c.dropFrame ? n / c.frameRate : static_cast<double>(n / nominal) + (n % nominal) / c.frameRate;
    const std::int64_t ours = VideoFormat::frameNumberWithDurationInSeconds(seconds, c.frameRate, c.dropFrame);
    const std::string label = VideoFormat::timeCodeStringWithSeconds(seconds, c.frameRate, c.dropFrame);
    const std::string theirs = av_timecode_make_string(&tc, buf, n);
    if (ours != n || label != theirs) {
      ++mismatches;
      ADD_FAILURE() << "frame " << n << ": ours " << ours << " " << label << ", libavutil " << theirs;
    }
    // Only every 9973rd frame is parsed back, keeping the walk fast; the parse must give frame n,
    // and converting n back must give exactly the seconds the loop started from.
    if (n % 9973 == 0) {
      AVTimecode parsed{};
      ASSERT_EQ(av_timecode_init_from_string(&parsed, c.rate, label.c_str(), nullptr), 0) << label;
      EXPECT_EQ(parsed.start, n) << label;
      EXPECT_EQ(VideoFormat::durationInSecondsWithFrameNumber(n, c.frameRate, c.dropFrame), seconds) << label;
    }
  }
  // The day wraps to midnight.
  const double nextDay = c.dropFrame ? framesPerDay / c.frameRate : 86400.0;
  EXPECT_EQ(VideoFormat::timeCodeStringWithSeconds(nextDay, c.frameRate, c.dropFrame),
            c.dropFrame ? "00:00:00;00" : "00:00:00:00");
}

// The decimal-rate cases keep libavutil's exact rational rate but make and read the seconds with
// 29.97 or 59.94.
INSTANTIATE_TEST_SUITE_P(
    Rates, EveryLabelOfADay,
    ::testing::Values(DayCase{"ntsc_df", {30000, 1001}, 30000.0 / 1001.0, true},
                      DayCase{"ntsc_df_decimal_rate", {30000, 1001}, 29.97, true},
                      DayCase{"ntsc_ndf", {30000, 1001}, 30000.0 / 1001.0, false},
                      DayCase{"double_ntsc_df", {60000, 1001}, 60000.0 / 1001.0, true},
                      DayCase{"double_ntsc_df_decimal_rate", {60000, 1001}, 59.94, true},
                      DayCase{"double_ntsc_ndf", {60000, 1001}, 60000.0 / 1001.0, false}),
    [](const ::testing::TestParamInfo<DayCase>& info) { return std::string(info.param.name); });

// ---- rates, codes, frame durations

TEST(VideoFormat, RateCodesOfMeasuredRates) {
  struct Case {
    double rate;
    bool interlaced;
    int code;
    const char* label;
  };
  // Only 30, 29.97, 25 and 23.976 get a code of their own when interlaced; at 59.94, 24 and 50 the
  // flag is ignored, and 12.5 and 25.01 match no rate and get code 1.
  const Case cases[] = {
      {60.0, false, 60, "60p"},        {59.94, true, 5994, "59.94p"},    {60000.0 / 1001, false, 5994, "59.94p"},
      {30.0, true, 301, "30i"},        {30.0, false, 30, "30p"},         {29.97, true, 29971, "29.97i"},
      {29.97, false, 2997, "29.97p"},  {25.0, true, 251, "25i"},         {25.0, false, 25, "25p"},
      {24.0, true, 24, "24p"},         {23.976, false, 2398, "23.98p"},  {23.976, true, 23381, "23.98i"},
      {50.0, false, 50, "50p"},        {50.0, true, 50, "50p"},          {12.5, false, 1, "unsupported frame rate"},
      {25.01, false, 1, "unsupported frame rate"},
  };
  // Each case checks the round trip from rate to code, code to label and label back to code.
  for (const auto& c : cases) {
    EXPECT_EQ(VideoFormat::videoRateTypeWithDouble(c.rate, c.interlaced), c.code) << c.rate;
    EXPECT_EQ(VideoFormat::labelForRateType(c.code), c.label);
    EXPECT_EQ(VideoFormat::frameRateFromString(c.label), c.code == 1 ? 1 : c.code);
  }
}

TEST(VideoFormat, TimeTextsOfEveryRateCode) {
  struct Case {
    int code;
    bool drop;
    double seconds;
    const char* time;
    const char* frame;
  };
  // Times are frames times the frame duration over the time scale: 10 s of 23.98 is 240 × 1001 =
  // 240240/24000s, and 107892 drop frames of 29.97 are 107892 × 1001 = 107999892/30000s.
  const Case cases[] = {
      {25, false, 10.0, "250/25s", "1/25s"},
      {24, false, 1.5, "36/24s", "1/24s"},
      {30, false, 2.0, "60/30s", "1/30s"},
      {50, false, 10.0, "50000/5000s", "100/5000s"},
      {60, false, 1.0, "60/60s", "1/60s"},
      {2398, false, 10.0, "240240/24000s", "1001/24000s"},
      {2997, true, 107892 / 29.97, "107999892/30000s", "1001/30000s"},
      {2997, false, 3600.0, "108108000/30000s", "1001/30000s"},
      {5994, true, 215784 / 59.94, "215999784/60000s", "1001/60000s"},
      {251, false, 10.0, "50000/5000s", "200/5000s"},
      {301, false, 10.0, "600/60s", "2/60s"},
      {23381, false, 10.0, "480480/48000s", "2002/48000s"},
      {29971, true, 1800 / 29.97, "3603600/60000s", "2002/60000s"},
      {1, false, 10.0, "0/1s", "0/1s"},
      {7, false, 10.0, "0/1s", "0/1s"},
  };
  // Non-drop 29.97 counts nominal seconds, 3600 × 30 = 108000 frames; code 251 (25i), 301 (30i),
  // 23381 (23.98i) and 29971 (29.97i) use frames of two units, and codes 1 and 7 give "0/1s".
  for (const auto& c : cases) {
    VideoFormat f;
    f.setDropFrame(c.drop);
    f.setRateType(c.code);
    // The code is streamed into the message to name a failing case.
    EXPECT_EQ(f.fcStringWithTimeInSeconds(c.seconds), c.time) << c.code;
    EXPECT_EQ(f.frameDurationString(), c.frame) << c.code;
  }
}

TEST(VideoFormat, DropFrameOnlyWhereTheRateHasIt) {
  VideoFormat f;
  f.setDropFrame(true);
  f.setRateType(kRate25);
  EXPECT_TRUE(f.dropFrameFlag());
  // The flag keeps what was set, while dropFrame() reports it only for a rate that has drop frame,
  // so 25 with the flag is still non-drop.
  EXPECT_FALSE(f.dropFrame());
  // 00:10:00:00 at 25 is 15000 frames whatever the flag says.
  EXPECT_EQ(f.frameNumberWithDurationInSeconds(600.0), 15000);
  EXPECT_EQ(f.timeCodeStringWithSeconds(600.0), "00:10:00:00");
  // The static form ignores the flag at 50 too: the label keeps the colon separator.
  EXPECT_EQ(VideoFormat::timeCodeStringWithSeconds(61.0, 50.0, true), "00:01:01:00");
  f.setRateType(kRate2997);
  EXPECT_TRUE(f.dropFrame());
  // Frame 1800 is the first label of minute one, and ;00 and ;01 of that minute are skipped, so it
  // reads ;02.
  EXPECT_EQ(f.timeCodeStringWithSeconds(1800 / 29.97), "00:01:00;02");
}

TEST(VideoFormat, DropFrameStartsAreFrameCountsOverTheRealRate) {
  // 00:01:00;02 is frame 1800; the nominal-seconds rule would read 60.06 s as frame 1799.
  EXPECT_EQ(VideoFormat::frameNumberWithDurationInSeconds(60.06006, 29.97, true), 1800);
  // 3600 s × 29.97 = 107892 frames and 3600 × 59.94 = 215784, the real-rate counts rather than
  // 108000 or 216000.
  EXPECT_EQ(VideoFormat::frameNumberWithDurationInSeconds(3600.0, 29.97, true), 107892);
  EXPECT_EQ(VideoFormat::frameNumberWithDurationInSeconds(3600.0, 59.94, true), 215784);
  // Non-drop at 23.976 counts 10 whole seconds of 24 frames, 240, not 10 × 23.976 = 239.76.
  EXPECT_EQ(VideoFormat::frameNumberWithDurationInSeconds(10.0, 24000.0 / 1001, false), 240);
}

TEST(VideoFormat, LabelCounts) {
  // Without drop frame the label count is the frame count.
  EXPECT_EQ(VideoFormat::modifiedFrameNumberWithFrameNumber(1800, 29.97, false), 1800);
  for (const auto& c : testcases::kDropFrameCases) {
    const double rate = c.base == 30 ? 29.97 : 59.94;
    const auto& l = c.label;
    // A case's label counted in base frames per second, (hours, minutes, seconds) plus the frame
    // digits, is what the frame number must turn into.
    EXPECT_EQ(VideoFormat::modifiedFrameNumberWithFrameNumber(c.frameNumber, rate, true),
              ((std::int64_t(l.hours) * 60 + l.minutes) * 60 + l.seconds) * c.base + l.frames)
        << c.text;
    // Dividing the frame number by the decimal rate must print the case's own label.
    EXPECT_EQ(VideoFormat::timeCodeStringWithSeconds(c.frameNumber / rate, rate, true), c.text);
  }
}

TEST(VideoFormat, GapsIgnoreOrderAndDurationsAreSigned) {
  VideoFormat f;
  f.setRateType(kRate25);
  // 2.5 s at 25 is 62.5 frames, written as 62/25s, the same whichever time comes first.
  EXPECT_EQ(f.fcStringForGapTimeInSeconds(10.0, 12.5), "62/25s");
  EXPECT_EQ(f.fcStringForGapTimeInSeconds(12.5, 10.0), "62/25s");
  EXPECT_EQ(VideoFormat::durationTimeCodeStringWithBetween(10.0, 12.5, 25.0, false), "00:00:02:12");
  // The time-code duration keeps the sign: an end before the start gets a leading minus.
  EXPECT_EQ(VideoFormat::durationTimeCodeStringWithBetween(12.5, 10.0, 25.0, false), "-00:00:02:12");
}

TEST(VideoFormat, FieldsOrderAndDescription) {
  VideoFormat f;
  // Field order 0 has no text; 1 is upper first and 7 lower first.
  EXPECT_EQ(f.fieldsOrderString(), "");
  f.setFieldsOrder(1);
  EXPECT_EQ(f.fieldsOrderString(), "upper first");
  f.setFieldsOrder(7);
  EXPECT_EQ(f.fieldsOrderString(), "lower first");
  // A new VideoFormat with field order 7 is expected to describe itself with this text, which
  // includes its 25 fps rate and 1x1 size.
  EXPECT_NE(f.description().find("undefined format NDF low First 25.000000FPS (1x1)"), std::string::npos)
      << f.description();
}

TEST(VideoFormat, TimeCodeDefinitionFollowsRateAndFlag) {
  VideoFormat f;
  f.setFrameRate(30000.0 / 1001);
  f.setDropFrame(true);
  // At 30000/1001 with drop frame the definition carries that rational rate.
  EXPECT_EQ(f.timeCodeDef(), (TimeCodeDef{3, 30000, 1001, 0, 0}));
  f.setFrameRate(50.0);
  f.setDropFrame(true);  // no drop frame at 50
  // The drop-frame request changes nothing at 50; the definition keeps the 5000/100 rate.
  EXPECT_EQ(f.timeCodeDef(), (TimeCodeDef{2, 5000, 100, 0, 0}));
}

TEST(VideoFormat, DictionaryFormRoundTrips) {
  VideoFormat f;
  f.setDisplayName("HD 1080");
  f.setFrameRate(25.0);
  f.setWidth(1920);
  f.setHeight(1080);
  f.setInterlaced(true);
  f.setFieldsOrder(1);
  // Every field set above must survive writing to a dictionary and reading it back.
  const VideoFormat back = VideoFormat::fromDictionary(f.dictionaryRepresentation());
  EXPECT_EQ(back.displayName(), "HD 1080");
  EXPECT_EQ(back.frameRate(), 25.0);
  EXPECT_EQ(back.width(), 1920u);
  EXPECT_EQ(back.fieldsOrder(), 1);
  EXPECT_TRUE(back.interlaced());
  // Wrong types are ignored.
  const VideoFormat odd =
      VideoFormat::fromDictionary(platform::PlistDictionary{{"Width", "wide"}, {"Height", -5}, {"Format", 3}});
  // Mistyped or negative values leave the defaults, 1x1 and "undefined format".
  EXPECT_EQ(odd.width(), 1u);
  EXPECT_EQ(odd.height(), 1u);
  EXPECT_EQ(odd.displayName(), "undefined format");
}

// ---- format table

TEST(FormatTable, LookupsAndOrder) {
  VideoFormat f;
  f.setWidth(1920);
  f.setHeight(1080);
  f.setRateType(kRate2997i);
  // The format name is recomputed only by updateFFVideoFormat, so it is called after each size or
  // rate change.
  f.updateFFVideoFormat();
  EXPECT_EQ(f.ffVideoFormat(), "FFVideoFormat1080i5994");
  f.setRateType(kRate50);
  f.updateFFVideoFormat();
  EXPECT_EQ(f.ffVideoFormat(), "FFVideoFormat1080p50");
  f.setWidth(1000);
  f.updateFFVideoFormat();
  // A width with no row in the table leaves no format name.
  EXPECT_EQ(f.ffVideoFormat(), std::nullopt);

  const auto& rows = FinalCutProXUtility::formatArray();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().resolution, "4096x2160");
  const auto res = FinalCutProXUtility::resolutionsForFormat("DVCPRO HD");
  ASSERT_FALSE(res.empty());
  EXPECT_EQ(res.front(), "960x720");
  EXPECT_EQ(FinalCutProXUtility::formatDisplayNames().back(), "Other");
  // Display names map to render format names; a name missing from the table gives "Unknown
  // Format".
  EXPECT_EQ(FinalCutProXUtility::ffRenderFormatWithFormatDisplayName("Apple ProRes 422 (HQ)"),
            "FFRenderFormatProRes422HQ");
  EXPECT_EQ(FinalCutProXUtility::ffRenderFormatWithFormatDisplayName("H.264"), "Unknown Format");
}

TEST(FormatTable, ResolutionTexts) {
  std::uint32_t w = 0, h = 0;
  // The text must hold a number on both sides of the x; a missing one on either side fails.
  EXPECT_TRUE(FinalCutProXUtility::resolutionWithString("1920x1080", w, h));
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
  EXPECT_FALSE(FinalCutProXUtility::resolutionWithString("1920", w, h));
  EXPECT_FALSE(FinalCutProXUtility::resolutionWithString("x1080", w, h));
  EXPECT_FALSE(FinalCutProXUtility::resolutionWithString("1920x", w, h));
}

}  // namespace
}  // namespace console
