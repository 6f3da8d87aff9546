#pragma once
// The writer of the multicam edit list (FCPXML 1.3) and its format tables: frame durations of the
// rate codes, the coarser rate code of a measured rate, the render formats and the table of the
// editing application's format names (the resource "ffvideoformats.plist"), with its lookups.
#include "console/export/video_format.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/xml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

class Angle;
class FCPXMediaInfo;
class SwitchEvent;

// A marker on the sequence: its start on the time-code time line, its name and its type (1 is a
// to-do item, written with completed="0").
struct Marker {
  double startInSeconds = 0.0;
  std::string displayName;
  int type = 0;
};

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
  // Replaces the table (tests, other resources).
  static void setFormatArray(std::vector<FormatRow> rows);
  // The rows of a property-list array of row dictionaries; rows lacking a text key are skipped.
  static std::vector<FormatRow> formatRowsFromPlist(const platform::PlistValue& table);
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

  // ---- document
  // Records are read and written (asset identifiers, their formats' identifiers, shortened
  // multicam ends); the element results are new, unattached elements.
  using Records = std::vector<FCPXMediaInfo*>;

  // The whole document as pretty-printed XML. errorString is left untouched.
  static std::string XMLEventDataWithLMRecordInfos(const Records& records, const std::optional<std::string>& eventName,
                                                   const std::string& uid, const std::string& multiCamDisplayName,
                                                   const std::vector<SwitchEvent>& angleChanges,
                                                   const Angle* audioAngle, const std::vector<Marker>& markers,
                                                   const VideoFormat& videoFormat, const std::string& renderFormat,
                                                   std::string* errorString);
  // The same document as an element tree.
  static platform::XmlDocument XMLEventDocumentWithLMRecordInfos(
      const Records& records, const std::optional<std::string>& eventName, const std::string& uid,
      const std::string& multiCamDisplayName, const std::vector<SwitchEvent>& angleChanges, const Angle* audioAngle,
      const std::vector<Marker>& markers, const VideoFormat& videoFormat, const std::string& renderFormat);

  static platform::XmlElement formatElementWithLMRecordInfo(const FCPXMediaInfo& record, const std::string& refID);
  static platform::XmlElement formatElementForVideoFormat(const VideoFormat& format, const std::string& refID);
  static platform::XmlElement assetElementWithLMRecordInfo(FCPXMediaInfo& record, const std::string& refID);
  static platform::XmlElement assetElementWithResourceRef(const std::string& refID, const std::string& uid,
                                                          const std::optional<std::string>& name,
                                                          const std::optional<std::string>& source,
                                                          const std::string& durationString,
                                                          std::uint32_t audioSourceCount,
                                                          std::uint32_t audioChannelsCount, std::uint32_t audioRate,
                                                          bool hasVideo);
  static platform::XmlElement mediaMultiCamElementWithLMInfos(const Records& records, const VideoFormat& videoFormat,
                                                              const std::string& refID, const std::string& formatID,
                                                              const std::string& multiCamDisplayName,
                                                              const std::vector<SwitchEvent>& angleChanges,
                                                              const Angle* audioAngle);
  static platform::XmlElement clipElementWithLMRecordInfo(const FCPXMediaInfo& record, const VideoFormat& videoFormat,
                                                          double multicamTCStart);
  static platform::XmlElement gapElementWithDurationString(const std::string& duration);
  // None when there is no angle change.
  static std::optional<platform::XmlElement> sequenceElementWithLMRecordInfo(
      const Records& records, const VideoFormat& videoFormat, const std::vector<SwitchEvent>& angleChanges,
      const Angle* audioAngle, const std::string& formatID, const std::vector<Marker>& markers,
      const std::string& renderFormat, const std::string& multicamRefID);
  static platform::XmlElement multicamElementWithRef(const std::string& ref, const std::string& start,
                                                     const std::string& offset, const std::string& name,
                                                     const std::string& duration,
                                                     const std::optional<std::string>& audioAngleID,
                                                     const std::optional<std::string>& videoAngleID,
                                                     const std::vector<Marker>& markers,
                                                     const VideoFormat& videoFormat);
  static platform::XmlElement sequenceGapElementWithMarkers(const std::vector<Marker>& markers,
                                                            const VideoFormat& videoFormat, const std::string& offset,
                                                            const std::string& duration);
  static platform::XmlElement markerElementWithMarker(const Marker& marker, const VideoFormat& videoFormat);

  // The record with the smallest multicam start and the one with the largest multicam end (the
  // earlier record wins ties); both null for an empty list.
  static void getFirstFCPXMediaInfo(FCPXMediaInfo*& first, FCPXMediaInfo*& last, const Records& records);
  // The first angle change's start; with a record, the smaller of that and its multicam start.
  static double multicamStartTimeInSecondsWithAngleChanges(const std::vector<SwitchEvent>& angleChanges,
                                                           const FCPXMediaInfo* firstMediaInfo);
  // ceil(rate × seconds) samples over the record's audio rate: "N/Rs".
  static std::string audioStringWithTimeInSeconds(double seconds, const FCPXMediaInfo& record);
  // Hands the written file to the editing application, without a shell: the desktop entry named
  // by applicationID (a desktop file identifier such as "org.example.Editor.desktop", looked up
  // in the XDG application folders) when given, else xdg-open. False when it could not be
  // started; a failure is written to the system log.
  static bool openXMLDocumentWithFinalCutProX(const std::string& path, const std::optional<std::string>& applicationID);
  // The arguments of a desktop entry's Exec value for one file; none when the value is invalid.
  static std::optional<std::vector<std::string>> desktopExecArguments(std::string_view exec, const std::string& path);

  // The output channel name of a destination label in the edit list's vocabulary ("X" when the
  // label has none).
  static std::string outputChannelName(std::string_view destination);
};

}  // namespace console
