/*
 * Holds the export's format tables: frame durations of the rate codes, the mapping of a measured
 * rate to a rate code, the render format names, and the table of format names. That table is read
 * once from an embedded property list, sorted largest pixel area first, and kept in one
 * mutex-guarded store that setFormatArray can replace. Every lookup scans the whole table through
 * formatArray.
 */
#include "console/export/final_cut_pro_x_utility.h"

#include "console/export/ffvideoformats_data.h"
#include "console/export/plist_read.h"
#include "platform/foundation/plist_xml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

namespace console {
namespace {

// The tolerance is 0.01 frames per second, so 59.94 and 60 never both match.
bool near(double x, double rate) { return std::fabs(x - rate) < 0.01; }

// Pixel area of a "Resolution" text, or -1 when it does not read (such rows sort last).
std::int64_t area(std::string_view resolution) {
  std::uint32_t w = 0, h = 0;
  // A row whose resolution does not read gets area -1 and sorts after every row that does.
  if (!FinalCutProXUtility::resolutionWithString(resolution, w, h)) return -1;
  return static_cast<std::int64_t>(w) * h;
}

void sortLargestFirst(std::vector<FormatRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const FormatRow& a, const FormatRow& b) { return area(a.resolution) > area(b.resolution); });
}

struct TableStore {
  std::mutex mutex;
  bool loaded = false;
  std::vector<FormatRow> rows;
};

TableStore& store() {
  static TableStore s;
  return s;
}

}  // namespace

FrameDuration FinalCutProXUtility::fractionValuesForFrameRate(int rateType, bool dropFrame) {
  switch (rateType) {
    case kRate24: return {1, 24};
    case kRate25: return {1, 25};
    case kRate30: return {1, 30};
    case kRate50: return {100, 5000};
    case kRate60: return {1, 60};
    // The drop-frame column uses 1001 and the plain column 1000 over the same time scale.
    case kRate2398: return {dropFrame ? 1001 : 1000, 24000};
    case kRate2997: return {dropFrame ? 1001 : 1000, 30000};
    case kRate5994: return {dropFrame ? 1001 : 1000, 60000};
    case kRate25i: return {200, 5000};
    case kRate30i: return {2, 60};
    case kRate2398i: return {dropFrame ? 2002 : 2000, 48000};
    case kRate2997i: return {dropFrame ? 2002 : 2000, 60000};
    default: return {0, 1};
  }
}

// Only these seven rates are recognised, e.g. 23.976 matches none and falls to the undefined code.
int FinalCutProXUtility::videoRateTypeWithDouble(double x) {
  if (near(x, 60.0)) return kRate60;
  if (near(x, 59.94)) return kRate5994;
  if (near(x, 30.0)) return kRate30;
  if (near(x, 29.97)) return kRate2997;
  if (near(x, 25.0)) return kRate25;
  if (near(x, 24.0)) return kRate24;
  if (near(x, 50.0)) return kRate50;
  return kRateUndefined;
}

void FinalCutProXUtility::fillTimeScale(std::uint32_t& timeScale, std::uint32_t& frameDuration, double frameRate,
                                        bool dropFrame) {
  // 29.97 with dropFrame gives kRate2997, {1001, 30000}: time scale 30000, frame duration 1001. An
  // unrecognised rate gives time scale 1 and frame duration 0.
  const FrameDuration d = fractionValuesForFrameRate(videoRateTypeWithDouble(frameRate), dropFrame);
  timeScale = d.denominator;
  frameDuration = static_cast<std::uint32_t>(d.numerator);
}

const std::vector<std::pair<std::string, std::string>>& FinalCutProXUtility::renderFormatsDictionaries() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Apple ProRes 4444", "FFRenderFormatProRes4444"},
      {"Apple ProRes 422 (HQ)", "FFRenderFormatProRes422HQ"},
      {"Apple ProRes 422", "FFRenderFormatProRes422"},
      {"Uncompressed 10-bit 4:2:2", "FFRenderFormatUncompressed10bit422"},
  };
  return table;
}

std::string FinalCutProXUtility::ffRenderFormatWithFormatDisplayName(std::string_view displayName) {
  // Matching is exact and case-sensitive; an unknown name gives the text "Unknown Format".
  for (const auto& [name, format] : renderFormatsDictionaries())
    if (name == displayName) return format;
  return "Unknown Format";
}

const std::vector<FormatRow>& FinalCutProXUtility::formatArray() {
  TableStore& s = store();
  std::lock_guard lock(s.mutex);
  // The table is loaded only on the first call and only when setFormatArray has not already filled
  // the store; a failed parse is not retried.
  if (!s.loaded) {
    // A missing or unreadable table leaves every format name lookup without an answer.
    if (const auto table = platform::parsePlist(kFFVideoFormatsPlist)) s.rows = formatRowsFromPlist(*table);
    sortLargestFirst(s.rows);
    s.loaded = true;
  }
  return s.rows;
}

std::vector<FormatRow> FinalCutProXUtility::formatRowsFromPlist(const platform::PlistValue& table) {
  std::vector<FormatRow> rows;
  const platform::PlistArray* list = table.array();
  if (!list) return rows;
  for (const auto& element : *list) {
    const platform::PlistDictionary* d = element.dictionary();
    if (!d) continue;
    FormatRow row;
    const auto format = plistread::text((*d)["Format"]);
    const auto resolution = plistread::text((*d)["Resolution"]);
    const auto rate = plistread::text((*d)["Rate"]);
    const auto name = plistread::text((*d)["FFVideoFormat"]);
    // A row missing any of the four text keys is skipped; the pixel ratio and anamorphic flag
    // default to empty and false.
    if (!format || !resolution || !rate || !name) continue;
    row.format = *format;
    row.resolution = *resolution;
    row.rate = *rate;
    row.ffVideoFormat = *name;
    row.pixelRatio = plistread::text((*d)["PixelRatio"]).value_or(std::string());
    row.anamorphic = (*d)["Anamorphic"].boolean().value_or(false);
    rows.push_back(std::move(row));
  }
  return rows;
}

void FinalCutProXUtility::setFormatArray(std::vector<FormatRow> rows) {
  TableStore& s = store();
  std::lock_guard lock(s.mutex);
  sortLargestFirst(rows);
  s.rows = std::move(rows);
  s.loaded = true;
}

bool FinalCutProXUtility::resolutionWithString(std::string_view text, std::uint32_t& width, std::uint32_t& height) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  std::uint32_t w = 0, h = 0;
  auto r1 = std::from_chars(p, end, w);
  // A text holding only digits, or starting with something that is not a digit, fails; a number
  // too large for 32 bits also fails.
  if (r1.ec != std::errc() || r1.ptr == end) return false;
  const char* q = r1.ptr + 1;  // one separator character
  // Any single character after the width counts as the separator, and text after the height is
  // ignored, e.g. "1920x1080p" reads as 1920 by 1080.
  auto r2 = std::from_chars(q, end, h);
  if (r2.ec != std::errc()) return false;
  width = w;
  height = h;
  return true;
}

std::optional<std::string> FinalCutProXUtility::ffVideoFormatForResolution(std::string_view resolution,
                                                                           std::string_view rate) {
  std::optional<std::string> found;
  for (const auto& row : formatArray())
    if (row.resolution == resolution && row.rate == rate) found = row.ffVideoFormat;
  return found;
}

std::optional<std::string> FinalCutProXUtility::ffVideoFormatForFormat(std::string_view format,
                                                                       std::string_view resolution,
                                                                       std::string_view rate) {
  std::optional<std::string> found;
  for (const auto& row : formatArray())
    if (row.format == format && row.resolution == resolution && row.rate == rate) found = row.ffVideoFormat;
  return found;
}

std::vector<std::string> FinalCutProXUtility::resolutionsForFormat(std::string_view format) {
  std::vector<std::string> out;
  for (const auto& row : formatArray())
    if (row.format == format) out.push_back(row.resolution);
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // Smallest area first; resolutions that do not read go last.
    const auto ka = area(a), kb = area(b);
    // Readable resolutions sort before unreadable ones, then by ascending area; duplicate
    // resolutions are kept.
    if ((ka < 0) != (kb < 0)) return kb < 0;
    return ka < kb;
  });
  return out;
}

std::vector<std::string> FinalCutProXUtility::ratesForFormat(std::string_view format, std::string_view resolution) {
  std::vector<std::string> out;
  for (const auto& row : formatArray())
    if (row.format == format && row.resolution == resolution) out.push_back(row.rate);
  return out;
}

std::optional<std::string> FinalCutProXUtility::pixelRatioForFFVideoFormat(std::string_view ffVideoFormat) {
  std::optional<std::string> found;
  for (const auto& row : formatArray())
    if (row.ffVideoFormat == ffVideoFormat) found = row.pixelRatio;
  return found;
}

bool FinalCutProXUtility::anamorphicForFFVideoFormat(std::string_view ffVideoFormat) {
  bool found = false;
  for (const auto& row : formatArray())
    if (row.ffVideoFormat == ffVideoFormat) found = row.anamorphic;
  return found;
}

const std::vector<std::string>& FinalCutProXUtility::formatDisplayNames() {
  // The list is built on the first call and then kept, so a later setFormatArray does not change
  // it.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    bool haveOther = false;
    for (const auto& row : formatArray()) {
      if (row.format == "Other") {
        haveOther = true;
        continue;
      }
      if (std::find(out.begin(), out.end(), row.format) == out.end()) out.push_back(row.format);
    }
    // "Other" is moved to the end, once, however many rows carry it.
    if (haveOther) out.push_back("Other");
    return out;
  }();
  return names;
}

}  // namespace console
