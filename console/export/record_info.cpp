/*
 * Builds the console's record of one recording from a recording-settings property-list dictionary
 * and answers the multicam export's questions about it. fromDictionary reads every key through the
 * plistread checks, so an absent or wrongly typed value leaves the member's default, then derives
 * a VideoFormat from the video track info it gathered. The frame numbers, duration string and
 * format name all go through that VideoFormat and fall back to fixed values when it is null. The
 * audio queries look only at the first audio track that was kept.
 */
#include "console/export/record_info.h"

#include "console/export/export_log.h"
#include "console/export/final_cut_pro_x_utility.h"
#include "console/export/plist_read.h"
#include "platform/foundation/unique_id.h"

#include <QFileInfo>
#include <QString>
#include <QUrl>

#include <fmt/format.h>

#include <cmath>

namespace console {

using namespace plistread;

// Both sides go through QString so that case folding covers non-ASCII letters, not only A to Z.
int compareIgnoringCase(std::string_view a, std::string_view b) {
  const QString qa = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
  const QString qb = QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size()));
  return QString::compare(qa, qb, Qt::CaseInsensitive);
}

std::string generateUniqueID() { return platform::GenerateUniqueID::generateUniqueID(); }

// ---- channels and tracks

MyAudioChannel MyAudioChannel::fromDictionary(const platform::PlistDictionary& dict) {
  // Defaults (source index 0, destination "C") stay when a key is absent or holds another type.
  MyAudioChannel c;
  if (const auto i = unsigned32(dict["index"])) c.sourceIndex_ = *i;
  if (const auto d = text(dict["destination"])) c.destination_ = *d;
  return c;
}

MyAudioTrackInfo MyAudioTrackInfo::fromDictionary(const platform::PlistDictionary& dict, std::uint32_t trackIndex) {
  MyAudioTrackInfo t;
  t.trackIndex_ = trackIndex;
  if (const auto b = unsigned32(dict["bitsPerChannel"])) t.bitsPerChannel_ = *b;
  // The rate is rounded to the nearest integer, e.g. 47999.6 becomes 48000; a negative rate or one
  // above UINT32_MAX is ignored and leaves 0, and LMRecordInfo::fromDictionary then drops the
  // track.
  if (const auto r = number(dict["sampleRate"]))
    if (*r >= 0.0 && *r <= static_cast<double>(UINT32_MAX)) t.audioRate_ = static_cast<std::uint32_t>(std::lround(*r));
  // A present list, even an empty one, replaces the absent state; elements that are not
  // dictionaries are skipped, so channelCount counts only dictionaries.
  if (const platform::PlistArray* channels = dict["channels"].array()) {
    std::vector<MyAudioChannel> list;
    for (const auto& element : *channels)
      if (const auto* d = element.dictionary()) list.push_back(MyAudioChannel::fromDictionary(*d));
    t.audioChannels_ = std::move(list);
  }
  return t;
}

double MyAudioTrackInfo::audioSampleCount() const {
  // E.g. 48000 Hz × 1.00001 s = 48000.48, which rounds up to 48001.
  return std::ceil(static_cast<double>(audioRate_) * durationInSeconds_);
}

void MyVideoTrackInfo::setFramePerSecond(double fps) {
  framePerSecond_ = fps;
  // This rate code ignores interlacing; the VideoFormat built in fromDictionary takes its own code
  // from the rate and the interlace flag.
  videoRateType_ = FinalCutProXUtility::videoRateTypeWithDouble(fps);
}

int Angle::angleIDCompare(const Angle& other) const {
  // Names decide only when the identifiers are equal ignoring case.
  const int byID = compareIgnoringCase(angleID_, other.angleID_);
  if (byID != 0) return byID;
  return compareIgnoringCase(angleName_, other.angleName_);
}

// ---- the record

LMRecordInfo::LMRecordInfo() : uniqueID_(generateUniqueID()) {}

std::unique_ptr<LMRecordInfo> LMRecordInfo::fromDictionary(const platform::PlistDictionary& dict) {
  auto r = std::make_unique<LMRecordInfo>();
  // Only an absolute path is used; the name is the file name without its last suffix, e.g.
  // "take.01.mov" gives "take.01". A relative path leaves both members unset.
  if (const auto path = text(dict["recordPath"]); path && QFileInfo(QString::fromStdString(*path)).isAbsolute()) {
    const QString qpath = QString::fromStdString(*path);
    r->sourceFile_ = QUrl::fromLocalFile(qpath).toString(QUrl::FullyEncoded).toStdString();
    r->recordingName_ = QFileInfo(qpath).completeBaseName().toStdString();
  }
  if (const auto i = flag(dict["isInterlaced"])) r->isInterlaced_ = *i;
  if (const auto d = flag(dict["dropFrame"])) r->videoTrackInfo_.setDropFrame(*d);
  if (const auto w = unsigned32(dict["hSize"])) r->videoTrackInfo_.setFrameWidth(*w);
  if (const auto h = unsigned32(dict["vSize"])) r->videoTrackInfo_.setFrameHeight(*h);
  // Duration must be read before the start time code, because the end is computed from it: start
  // 3600 and duration 120 give an end of 3720. Without a start time code the end stays 0.
  if (const auto d = number(dict["presetDurationInSeconds"]); d && *d >= 0.0) r->durationInSeconds_ = *d;
  if (const auto s = number(dict["startTimeCodeInSeconds"])) {
    r->startTimeCodeInSeconds_ = *s;
    exportLog(fmt::format("{:f}", *s));
    r->endTimeCodeInSeconds_ = *s + r->durationInSeconds_;
  }
  // A rate of zero or below is ignored, which leaves the rate at 0 and the rate code undefined.
  if (const auto f = number(dict["framesPerSecond"]); f && *f > 0.0) r->videoTrackInfo_.setFramePerSecond(*f);
  if (const platform::PlistArray* tracks = dict["audioTracks"].array()) {
    std::vector<MyAudioTrackInfo> list;
    for (const auto& element : *tracks) {
      const auto* d = element.dictionary();
      if (!d) continue;
      // Every kept track gets index 1, whatever its place in the list.
      MyAudioTrackInfo track = MyAudioTrackInfo::fromDictionary(*d, 1);
      // A track without a sample rate cannot be placed on a time line.
      if (track.audioRate() == 0) continue;
      // The reply gives no track duration: the track lasts as long as the recording.
      track.setDurationInSeconds(r->durationInSeconds_);
      list.push_back(std::move(track));
    }
    r->audioTrackInfoArray_ = std::move(list);
  }
  if (const auto a = text(dict["angleID"])) r->angleID_ = *a;
  if (const auto a = text(dict["angleName"])) r->angleName_ = *a;

  // 720-line formats are progressive only.
  if (r->videoTrackInfo_.frameHeight() == 720) r->isInterlaced_ = false;

  // The format is built even when keys are missing, so videoFormat_ is set for every record this
  // returns.
  auto format = std::make_unique<VideoFormat>();
  format->setWidth(r->videoTrackInfo_.frameWidth());
  format->setHeight(r->videoTrackInfo_.frameHeight());
  format->setFrameRate(r->videoTrackInfo_.framePerSecond());
  format->setDropFrame(r->videoTrackInfo_.dropFrame());
  format->setRateType(VideoFormat::videoRateTypeWithDouble(r->videoTrackInfo_.framePerSecond(), r->isInterlaced_));
  // The scan is the rate code's: rates without an interlaced code (50, 59.94, 60, 24) are progressive.
  format->setInterlaced(VideoFormat::isInterlacedRateType(format->rateType()));
  // Standard-definition NTSC (480 and 486 lines) is lower field first; other interlaced formats upper.
  const std::uint32_t height = r->videoTrackInfo_.frameHeight();
  format->setFieldsOrder(!format->interlaced() ? 0 : (height == 480 || height == 486) ? 2 : 1);
  // The recorder's time-code seconds were made with the rate it measured.
  format->setTimeCodeRate(r->videoTrackInfo_.framePerSecond());
  // Runs after all the setters so that the derived format name reflects them.
  format->updateFFVideoFormat();
  r->videoFormat_ = std::move(format);
  return r;
}

int LMRecordInfo::formatCompare(const LMRecordInfo& other) const {
  const auto a = fcFormat();
  const auto b = other.fcFormat();
  // With one name absent the absent one sorts first (-1 or 1); with both absent they compare
  // equal.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return compareIgnoringCase(*a, *b);
}

const MyAudioTrackInfo* LMRecordInfo::firstAudioTrackInfo() const {
  return audioTrackInfoArray_.empty() ? nullptr : &audioTrackInfoArray_.front();
}

double LMRecordInfo::multicamEndTimeCodeInSeconds() const {
  return multicamEnd_ ? *multicamEnd_ : endTimeCodeInSeconds_;
}

std::uint32_t LMRecordInfo::startFrameNumber() const {
  // The VideoFormat's frame number for the time code, cast to 32 bits; 0 without a format.
  return videoFormat_ ? static_cast<std::uint32_t>(videoFormat_->frameNumberWithDurationInSeconds(startTimeCodeInSeconds_)) : 0;
}

std::uint32_t LMRecordInfo::endFrameNumber() const {
  return videoFormat_ ? static_cast<std::uint32_t>(videoFormat_->frameNumberWithDurationInSeconds(endTimeCodeInSeconds_)) : 0;
}

std::int64_t LMRecordInfo::frameCount() const {
  // The subtraction is done in 32 unsigned bits before widening, so the result lies in 0 to
  // UINT32_MAX; e.g. frames 108000 to 111600 give 3600.
  return static_cast<std::uint32_t>(endFrameNumber() - startFrameNumber());
}

std::uint32_t LMRecordInfo::audioChannelsCount() const {
  const MyAudioTrackInfo* first = firstAudioTrackInfo();
  // A first track without a channel list counts 0 channels.
  return first ? static_cast<std::uint32_t>(first->channelCount()) : 0;
}

std::uint32_t LMRecordInfo::audioRate() const {
  const MyAudioTrackInfo* first = firstAudioTrackInfo();
  return first ? first->audioRate() : 0;
}

std::string LMRecordInfo::fcDurationString() const {
  // Without a format the duration reads as zero.
  return videoFormat_ ? videoFormat_->fcStringForGapTimeInSeconds(startTimeCodeInSeconds_, endTimeCodeInSeconds_)
                      : "0/1s";
}

std::optional<std::string> LMRecordInfo::fcFormat() const {
  return videoFormat_ ? videoFormat_->ffVideoFormat() : std::nullopt;
}

std::string LMRecordInfo::fcAudioStartString() const {
  return FinalCutProXUtility::audioStringWithTimeInSeconds(startTimeCodeInSeconds_, *this);
}

}  // namespace console
