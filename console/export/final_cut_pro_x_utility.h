#pragma once
// The writer of the multicam edit list (FCPXML 1.3) and its format tables: frame durations of the
// rate codes, the coarser rate code of a measured rate, the render formats and the table of the
// editing application's format names (the resource "ffvideoformats.plist"), with its lookups.
#include "console/export/video_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

// One row of the format table.
struct FormatRow {
  std::string format;         // family display name, e.g. "HD 1080"
  std::string resolution;     // "1920x1080"
  std::string rate;           // a rate label, e.g. "29.97i"
  std::string ffVideoFormat;  // e.g. "FFVideoFormat1080i5994"
  std::string pixelRatio;
  bool anamorphic = false;
};

class FinalCutProXUtility {
 public:
  FinalCutProXUtility() = delete;

  // ---- format tables
  // Frame duration of a rate code; the drop-frame column when dropFrame is set.
  static FrameDuration fractionValuesForFrameRate(int rateType, bool dropFrame);
  // Rate code of a measured rate without regard to scan: 60, 5994, 30, 2997, 25, 24, 50, else 1.
  static int videoRateTypeWithDouble(double frameRate);
  // Time scale (denominator) and frame duration (numerator) of the coarser rate code.
  static void fillTimeScale(std::uint32_t& timeScale, std::uint32_t& frameDuration, double frameRate,
                            bool dropFrame);

  static const std::vector<std::pair<std::string, std::string>>& renderFormatsDictionaries();
  static std::string ffRenderFormatWithFormatDisplayName(std::string_view displayName);

  // The format table, largest pixel area first (rows whose resolution does not read last).
  static const std::vector<FormatRow>& formatArray();
  // Replaces the table with the rows of a property-list array (tests, other resources).
  static void setFormatArray(std::vector<FormatRow> rows);
  // "1920x1080": an integer, one separator character and another integer.
  static bool resolutionWithString(std::string_view text, std::uint32_t& width, std::uint32_t& height);

  static std::optional<std::string> ffVideoFormatForResolution(std::string_view resolution, std::string_view rate);
  static std::optional<std::string> ffVideoFormatForFormat(std::string_view format, std::string_view resolution,
                                                           std::string_view rate);
  static std::vector<std::string> resolutionsForFormat(std::string_view format);  // smallest first
  static std::vector<std::string> ratesForFormat(std::string_view format, std::string_view resolution);
  static std::optional<std::string> pixelRatioForFFVideoFormat(std::string_view ffVideoFormat);
  static bool anamorphicForFFVideoFormat(std::string_view ffVideoFormat);
  static const std::vector<std::string>& formatDisplayNames();
};

}  // namespace console
