/*
 * Holds the settings of a take and moves them between fields, a property-list dictionary and user
 * defaults. Reading goes through Reader: a missing key yields its default silently, and a key of
 * the wrong type is logged and yields the default. Range checks on duration, time-code source,
 * codec, destinations, still folder and quality then log and fall back key by key.
 * settingsDictionary writes the fields under the same keys, and saveSettings and loadSettings keep
 * that dictionary under one defaults key. copy goes through the setters, so the looping and
 * movie-header exclusion holds in the copy too.
 */
#include "recorder/capture/values/recording_settings.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/values/take_checks.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace capture {

using platform::PlistArray;
using platform::PlistData;
using platform::PlistDictionary;
using platform::PlistValue;

// One of the two codes isValidProxyCodecType accepts, so a refused stored codec falls back to a
// valid one.
const std::uint32_t RecordingSettings::kDefaultProxyCodecType = fourCC("apco");

namespace {

// A short description of a value from outside, for the log.
std::string describe(const PlistValue& v) {
  // Strings are cut to 64 bytes and passed through escapeControlCharacters. Non-finite reals are
  // spelled "nan", "inf" or "-inf", and container types are named rather than printed.
  switch (v.type()) {
    case PlistValue::Type::String: {
      std::string s = *v.string();
      if (s.size() > 64) s = s.substr(0, 64) + "…";
      return "\"" + platform::escapeControlCharacters(s) + "\"";
    }
    case PlistValue::Type::Integer:
    case PlistValue::Type::Boolean:
      return v.toString();
    case PlistValue::Type::Real: {
      const double d = *v.real();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return v.toString();
    }
    case PlistValue::Type::Date: return "a date";
    case PlistValue::Type::Data: return "data";
    case PlistValue::Type::Array: return "an array";
    case PlistValue::Type::Dictionary: return "a dictionary";
    case PlistValue::Type::Null: break;
  }
  return "nothing";
}

void logRefused(std::string_view key, const PlistValue& value, std::string_view fallback) {
  // Gives, for example: Recording settings: invalid "Movie Duration" (-5); using 3600.
  platform::writeToLog(fmt::format("Recording settings: invalid \"{}\" ({}); using {}", key, describe(value), fallback),
                       true);
}

// Numbers, booleans and strings are the types that truth, integer and real convert; dates, data,
// arrays and dictionaries are refused.
bool isScalar(const PlistValue& v) { return v.isNumber() || v.isBoolean() || v.isString(); }

// Applies the dictionary's keys with their defaults, logging values that are present but unusable.
class Reader {
 public:
  explicit Reader(const PlistDictionary& d) : d_(d) {}

  // Missing yields the fallback with no log. A non-scalar is logged and yields the fallback. Any
  // scalar, a string included, is converted by toBool.
  bool truth(std::string_view key, bool fallback) const {
    const PlistValue* v = d_.find(key);
    if (!v) return fallback;
    if (!isScalar(*v)) return refuse(key, *v, fallback ? "YES" : "NO"), fallback;
    return v->toBool();
  }

  // Only a string is accepted: a number under a text key is refused, not converted.
  std::string text(std::string_view key, const std::string& fallback) const {
    const PlistValue* v = d_.find(key);
    if (!v) return fallback;
    if (!v->isString()) return refuse(key, *v, "\"" + platform::escapeControlCharacters(fallback) + "\""), fallback;
    return *v->string();
  }

  // The integer value, or nullopt (logged) when the value cannot be one.
  std::optional<std::int64_t> integer(std::string_view key, std::string_view fallbackText) const {
    const PlistValue* v = d_.find(key);
    if (!v) return std::nullopt;
    if (!isScalar(*v) || (v->isReal() && !std::isfinite(*v->real()))) return refuse(key, *v, fallbackText), std::nullopt;
    return v->toInt64();
  }

  // The finite double value, or nullopt (logged) when the value cannot be one.
  std::optional<double> real(std::string_view key, std::string_view fallbackText) const {
    const PlistValue* v = d_.find(key);
    if (!v) return std::nullopt;
    if (!isScalar(*v) || (v->isReal() && !std::isfinite(*v->real()))) return refuse(key, *v, fallbackText), std::nullopt;
    return v->toDouble();
  }

  // Lets callers log the stored value when it passed the type check but failed a range check.
  const PlistValue* find(std::string_view key) const { return d_.find(key); }

  // Logs only: each caller chooses the value to use afterwards.
  void refuse(std::string_view key, const PlistValue& v, std::string_view fallback) const {
    logRefused(key, v, fallback);
  }

 private:
  const PlistDictionary& d_;
};

}  // namespace

std::string defaultJpegDestinationPath() { return platform::userPath("~/Pictures"); }

bool RecordingSettings::isValidProxyCodecType(std::uint32_t codec) {
  return codec == fourCC("apco") || codec == fourCC("mp4v");
}

bool RecordingSettings::isValidJpegQuality(double quality) {
  return std::isfinite(quality) && quality >= 0.0 && quality <= 1.0;
}

bool RecordingSettings::isValidMovieDuration(double seconds) {
  return std::isfinite(seconds) && seconds > 0.0 && seconds <= kMaxMovieDuration;
}

// Starts with one default destination (high res in the movie folder).
RecordingSettings::RecordingSettings()
    : jpegDestinationPath_(defaultJpegDestinationPath()), proxyCodecType_(kDefaultProxyCodecType) {
  destinations_.push_back(std::make_shared<RecordingDestination>());
}

// Delegating first means that keys handled only when present (audio/video, destinations, metadata)
// keep the constructor's values when missing.
RecordingSettings::RecordingSettings(const PlistDictionary& dictionary) : RecordingSettings() {
  setSettingsDictionary(dictionary);
}

RecordingSettings RecordingSettings::copy() const {
  RecordingSettings c;
  c.setAutoNameRecordings(autoNameRecordings_);
  c.setRecordingName(recordingName_);
  c.setMovieDuration(movieDuration_);
  c.setAudioVideoSettings(audioVideoSettings_);
  c.setTimeCodeOffsetInFrames(timeCodeOffsetInFrames_);
  c.setTimeCodeSource(timeCodeSource_);
  c.setDropFrame(dropFrame_);
  c.setVideoDeviceName(videoDeviceName_);
  c.setVtrSerialPortName(vtrSerialPortName_);
  c.setTimeCodeAudioDeviceName(timeCodeAudioDeviceName_);
  c.setTimeCodeAudioChannelIndex(timeCodeAudioChannelIndex_);
  c.setDestinationsArray(destinations_);  // a new list of the same destinations
  c.setProxyCodecType(proxyCodecType_);
  c.setUserMetadata(userMetadata_);
  c.setCustomMetadataKeyset(customMetadataKeyset_);
  c.setSelectedMetadataSetName(metadataSetName_);
  c.setUpdateMovieHeaderAfterCapture(updateMovieHeaderAfterCapture_);
  c.setLooping(looping_);
  c.setUseVITC(useVITC_);
  c.setStartStopRecordingWithTimecode(startStopRecordingWithTimecode_);
  c.setJPEGDestinationPath(jpegDestinationPath_);
  c.setJPEGQuality(jpegQuality_);
  return c;
}

// Movie-header update and looping exclude each other: turning one on turns the other off, and
// turning one off touches only itself.
void RecordingSettings::setUpdateMovieHeaderAfterCapture(bool on) {
  updateMovieHeaderAfterCapture_ = on;
  if (on) looping_ = false;
}

void RecordingSettings::setLooping(bool on) {
  looping_ = on;
  if (on) updateMovieHeaderAfterCapture_ = false;
}

// Null destinations are skipped. The audio/video settings and the time-code audio device name
// appear only when set.
PlistDictionary RecordingSettings::settingsDictionary() const {
  PlistDictionary d;
  d.set("Auto Name Recordings", autoNameRecordings_);
  d.set("Movie Duration", movieDuration_);
  d.set("Recording Name", recordingName_);
  if (audioVideoSettings_) d.set("Audio/Video Settings", *audioVideoSettings_);
  d.set("VTR Serial Port Name", vtrSerialPortName_);
  if (timeCodeAudioDeviceName_) d.set("TimeCode Audio Device Name", *timeCodeAudioDeviceName_);
  d.set("TimeCode Audio Channel Index", timeCodeAudioChannelIndex_);
  d.set("TimeCode Offset", timeCodeOffsetInFrames_);
  d.set("Drop Frame", dropFrame_);
  d.set("TimeCode Source", timeCodeSource_);
  d.set("Update Movie Header After Capture", updateMovieHeaderAfterCapture_);
  d.set("Loop Recording", looping_);
  d.set("Use VITC Instead of LTC", useVITC_);
  d.set("Start/Stop Recording With Timecode", startStopRecordingWithTimecode_);
  d.set("Metadata Set Name", metadataSetName_);
  d.set("User Metadata", userMetadata_);
  d.set("Custom Metadata Keyset", customMetadataKeyset_);
  PlistArray destinations;
  for (const auto& destination : destinations_)
    if (destination) destinations.emplace_back(destination->dictionary());
  d.set("Destinations", std::move(destinations));
  // Stored as an integer; reading it back goes through integer() and the 0 to 0xFFFFFFFF check.
  d.set("Proxy Codec Type", static_cast<long long>(proxyCodecType_));
  d.set("Video Device Name", videoDeviceName_);
  d.set("ImageCaptureDestinationPath", jpegDestinationPath_);
  d.set("ImageCaptureQuality", jpegQuality_);
  return d;
}

void RecordingSettings::setSettingsDictionary(const PlistDictionary& dictionary) {
  // Keys are applied in a fixed order through the setters, and that order decides how the
  // exclusive pairs end up.
  const Reader in(dictionary);

  setAutoNameRecordings(in.truth("Auto Name Recordings", false));

  {
    double duration = kDefaultMovieDuration;
    // A missing, wrongly typed or non-finite value arrives as nullopt and yields the default. A
    // finite value out of range, such as 0 or -5, is logged here.
    if (auto v = in.real("Movie Duration", "3600")) {
      if (isValidMovieDuration(*v)) duration = *v;
      else logRefused("Movie Duration", *in.find("Movie Duration"), "3600");
    }
    setMovieDuration(duration);
  }

  setVtrSerialPortName(in.text("VTR Serial Port Name", "RS422 Deck Control"));
  setTimeCodeAudioDeviceName(in.text("TimeCode Audio Device Name", ""));
  {
    // Clamped rather than refused: 5000000000 becomes 2147483647, and -1 passes unchanged.
    const auto index = in.integer("TimeCode Audio Channel Index", "0").value_or(0);
    setTimeCodeAudioChannelIndex(static_cast<std::int32_t>(
        std::clamp<std::int64_t>(index, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
  }
  setRecordingName(in.text("Recording Name", "Untitled"));

  // Replaced only when stored as data; a missing key keeps the current settings.
  if (const PlistValue* v = in.find("Audio/Video Settings")) {
    if (const PlistData* data = v->data()) setAudioVideoSettings(*data);
    else in.refuse("Audio/Video Settings", *v, "the current settings");
  }

  // Any finite number is taken as is, with no range check.
  setTimeCodeOffsetInFrames(in.real("TimeCode Offset", "0").value_or(0.0));
  setDropFrame(in.truth("Drop Frame", false));
  // Looping is applied after this, so when both keys say YES looping wins and the movie-header
  // update ends off.
  setUpdateMovieHeaderAfterCapture(in.truth("Update Movie Header After Capture", true));
  setLooping(in.truth("Loop Recording", false));
  setUseVITC(in.truth("Use VITC Instead of LTC", false));
  setStartStopRecordingWithTimecode(in.truth("Start/Stop Recording With Timecode", false));

  {
    std::int32_t source = kTimeCodeSourceComputerClock;
    if (auto v = in.integer("TimeCode Source", "0")) {
      // Checked on the 64-bit value before narrowing, so a large value cannot wrap into a valid
      // source.
      if (isValidTimeCodeSource(*v)) source = static_cast<std::int32_t>(*v);
      else logRefused("TimeCode Source", *in.find("TimeCode Source"), "0");
    }
    setTimeCodeSource(source);
  }

  {
    std::uint32_t codec = kDefaultProxyCodecType;
    if (auto v = in.integer("Proxy Codec Type", "'apco'")) {
      // The range is checked before the cast, so a value above 32 bits cannot wrap onto one of the
      // two valid codes.
      if (*v >= 0 && *v <= 0xFFFFFFFF && isValidProxyCodecType(static_cast<std::uint32_t>(*v)))
        codec = static_cast<std::uint32_t>(*v);
      else
        logRefused("Proxy Codec Type", *in.find("Proxy Codec Type"), "'apco'");
    }
    setProxyCodecType(codec);
  }

  if (const PlistValue* v = in.find("Destinations")) {
    // The list is cleared before any element is checked, so an array whose elements are all
    // refused leaves no destinations at all. A non-array keeps the current list.
    if (const PlistArray* list = v->array()) {
      destinations_.clear();
      for (const PlistValue& element : *list) {
        const PlistDictionary* d = element.dictionary();
        if (!d) {
          in.refuse("Destinations", element, "no destination for it");
          continue;
        }
        auto destination = std::make_shared<RecordingDestination>(*d);
        // The checks of every other door: at most kMaxDestinations, no system folder, one kind. A
        // folder that is only missing for now (a volume not mounted) stays; the take leaves it out.
        std::optional<std::string> refusal;
        // Only accepted destinations are counted, so refused elements use no place. The first
        // kMaxDestinations good ones are kept and later ones are refused.
        if (destinations_.size() >= kMaxDestinations)
          refusal = fmt::format("a take has at most {} destinations", kMaxDestinations);
        else
          refusal = destinationFolderRefusal(destination->folderPath(), FolderPresence::MayBeMissing);
        // The kind is checked only once the count and the folder have passed, so the log gives the
        // first reason found.
        if (!refusal) refusal = destinationKindRefusal(*destination);
        if (refusal) {
          in.refuse("Destinations", element, "no destination for it (" + *refusal + ")");
          continue;
        }
        destinations_.push_back(std::move(destination));
      }
    } else {
      in.refuse("Destinations", *v, "the current destinations");
    }
  }

  if (const PlistValue* v = in.find("User Metadata")) {
    // Each metadata dictionary is replaced whole, and only when the value is a dictionary.
    if (const PlistDictionary* d = v->dictionary()) setUserMetadata(*d);
    else in.refuse("User Metadata", *v, "the current metadata");
  }
  if (const PlistValue* v = in.find("Custom Metadata Keyset")) {
    if (const PlistDictionary* d = v->dictionary()) setCustomMetadataKeyset(*d);
    else in.refuse("Custom Metadata Keyset", *v, "the current keyset");
  }

  setSelectedMetadataSetName(in.text("Metadata Set Name", ""));
  setVideoDeviceName(in.text("Video Device Name", ""));
  {
    // The still folder passes the rule of the take folders: never a system folder or a relative
    // path. One only missing for now (a volume not mounted) stays; no still is written there then.
    std::string stills = in.text("ImageCaptureDestinationPath", defaultJpegDestinationPath());
    // Null when the key is missing; then the default folder is used without the folder check or a
    // log.
    const PlistValue* stored = in.find("ImageCaptureDestinationPath");
    // A stored folder that the rule refuses is logged and replaced by the default picture folder.
    if (stored && destinationFolderRefusal(stills, FolderPresence::MayBeMissing)) {
      in.refuse("ImageCaptureDestinationPath", *stored, "\"" + defaultJpegDestinationPath() + "\"");
      stills = defaultJpegDestinationPath();
    }
    setJPEGDestinationPath(stills);
  }

  {
    double quality = kDefaultJpegQuality;
    // Quality follows the duration pattern: nullopt yields the default, and a finite value outside
    // 0…1 is logged here.
    if (auto v = in.real("ImageCaptureQuality", "0.5")) {
      if (isValidJpegQuality(*v)) quality = *v;
      else logRefused("ImageCaptureQuality", *in.find("ImageCaptureQuality"), "0.5");
    }
    setJPEGQuality(quality);
  }
}

void RecordingSettings::saveSettings(platform::UserDefaults& defaults) const {
  // The whole dictionary goes under one key, followed by synchronize.
  defaults.setObject(kRecordingSettingsDefaultsKey, settingsDictionary());
  defaults.synchronize();
}

void RecordingSettings::saveSettings() const { saveSettings(*platform::UserDefaults::standard()); }

void RecordingSettings::loadSettings(const platform::UserDefaults& defaults) {
  const PlistValue stored = defaults.objectForKey(kRecordingSettingsDefaultsKey);
  // A missing key leaves every field as it is, with no log. A stored dictionary is applied with
  // defaults for the keys it lacks.
  if (stored.isNull()) return;
  if (const PlistDictionary* d = stored.dictionary()) setSettingsDictionary(*d);
  else logRefused(kRecordingSettingsDefaultsKey, stored, "the current settings");
}

void RecordingSettings::loadSettings() { loadSettings(*platform::UserDefaults::standard()); }

bool RecordingSettings::checkForDuplicateDestinations(const platform::UserDefaults& defaults) const {
  // Only the exact text "ref" counts; a missing key or any other text does not.
  const bool refExtension = defaults.stringForKey("ReferenceFilesExtension") == "ref";
  // Each unordered pair is compared once (i < j), and null entries are skipped.
  for (std::size_t i = 0; i < destinations_.size(); ++i) {
    for (std::size_t j = i + 1; j < destinations_.size(); ++j) {
      const auto& a = destinations_[i];
      const auto& b = destinations_[j];
      // A shared folder is a duplicate unless the extension is "ref" and exactly one of the two is
      // a reference kind. A high-res and a high-res reference destination in one folder are a
      // duplicate only without "ref"; a high-res and a proxy destination always are.
      if (!a || !b || !sameFolder(a->folderPath(), b->folderPath())) continue;
      // With the "ref" extension, a reference movie and a full movie get different names.
      if (!refExtension || a->isReferenceKind() == b->isReferenceKind()) return true;
    }
  }
  return false;
}

bool RecordingSettings::checkForDuplicateDestinations() const {
  return checkForDuplicateDestinations(*platform::UserDefaults::standard());
}

}  // namespace capture
