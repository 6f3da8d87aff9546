/*
 * Converts a batch-capture record to and from its dictionary form, keeping each point either as a
 * time-code value or, when only text came in, as a label that readLabels later turns into a point
 * at the deck's rate. The free helpers measure a point in seconds and a range that may cross
 * midnight, wrapping the out point by one day when that gives the shorter span. Changing the
 * status also reloads the record table.
 */
#include "recorder/tape/batch_capture_record.h"

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/unique_id.h"
#include "recorder/tape/batch_capture_status.h"

namespace tape {

namespace {
// Keys of the dictionary form; loadSettingsFromDict reads the same keys that dictionary writes.
constexpr const char* kUUIDKey = "UUID";
constexpr const char* kInPointDictKey = "IN Point Dict";
constexpr const char* kOutPointDictKey = "OUT Point Dict";
constexpr const char* kInPointKey = "IN Point";
constexpr const char* kOutPointKey = "OUT Point";
constexpr const char* kDurationKey = "Duration";
constexpr const char* kDeviceGUIDKey = "Device GUID";
constexpr const char* kRecordingNameKey = "Recording Name";
constexpr const char* kReelNameKey = "Reel Name";
constexpr const char* kInPointLabelKey = "IN Point Label";
constexpr const char* kOutPointLabelKey = "OUT Point Label";

// A point from its dictionary form, else from its seconds at the rate; nothing when neither is
// there.
std::optional<TimeCodeRecordValue> pointFrom(const platform::PlistDictionary& d, const char* dictKey,
                                             const char* secondsKey, TimeCodeRate rate) {
  // The dictionary form wins over the seconds, so a stored point keeps its own rate instead of
  // being rebuilt at the rate passed in.
  if (const auto* form = d[dictKey].dictionary()) return TimeCodeRecordValue::timeCodeRecordValueWithDictionary(*form);
  if (auto seconds = d[secondsKey].real())
    return TimeCodeRecordValue::timeCodeRecordValueWithDouble(*seconds, rate.framesPerSecond, rate.dropFrame);
  return std::nullopt;
}
// Reads a label waiting at the deck's rate into its point; false (why given the first time) while
// it stays unread.
bool readLabel(std::optional<std::string>& label, std::optional<TimeCodeRecordValue>& point, const char* which,
               const std::optional<TimeCodeRate>& deckRate, std::string* why) {
  // No label waiting counts as read, so a record whose points are all values reads as true.
  if (!label) return true;
  std::string reason;
  if (auto read = deckPointFromText(*label, deckRate, &reason)) {
    point = std::move(read);
    label.reset();
    return true;
  }
  // Only the first refusal is kept: readLabels clears why, then tries the in point before the out
  // point.
  if (why && why->empty()) *why = pointTextRefusal(which, *label, reason);
  return false;
}

std::optional<TimeCodeRecordValue> pointOrLabel(const std::optional<TimeCodeRecordValue>& point,
                                                const std::optional<std::string>& label,
                                                const std::optional<TimeCodeRate>& deckRate) {
  // A point already held is returned as it is; the label is read only when there is no point,
  // without changing the record, and its reason is dropped.
  if (point || !label) return point;
  return deckPointFromText(*label, deckRate, nullptr);
}
}  // namespace

std::optional<TimeCodeRecordValue> deckPointFromText(std::string_view text, const std::optional<TimeCodeRate>& deckRate,
                                                     std::string* why) {
  // Without a deck rate every label is refused with this reason, so callers keep it as text.
  if (!deckRate) {
    if (why) *why = "cannot be read yet: the deck's frame rate is not known until a deck answers";
    return std::nullopt;
  }
  return capturePointFromText(text, deckRate->framesPerSecond, deckRate->dropFrame, why);
}

std::string pointTextRefusal(const char* which, std::string_view text, const std::string& why) {
  return fmt::format("its {} \"{}\" {}", which, platform::escapeControlCharacters(text), why);
}

double pointSeconds(const TimeCodeRecordValue& point) {
  // Works on a copy, so the const point passed in is left as it is.
  TimeCodeRecordValue copy = point;
  return copy.doubleValue();
}

double daySeconds(double framesPerSecond, bool dropFrame) {
  return TimingUtilities::secondsWithTimeCodeTime(TimeCodeTime{24, 0, 0, 0}, framesPerSecond, dropFrame);
}

double outPointSecondsAfter(double inSeconds, double outSeconds, double daySeconds) {
  // Example at 30 fps without drop frame, day 86400 s: in 86390 (23:59:50), out 10 (00:00:10). 10
  // + 86400 − 86390 = 20 < 43200, so out becomes 86410 and the range is 20 s. With in 100 and out
  // 50, 86350 is not under half a day, so out stays 50 and the range is −50.
  if (outSeconds < inSeconds && outSeconds + daySeconds - inSeconds < daySeconds / 2) return outSeconds + daySeconds;
  return outSeconds;
}

double rangeSeconds(const TimeCodeRecordValue& in, const TimeCodeRecordValue& out) {
  const double inSeconds = pointSeconds(in);
  return outPointSecondsAfter(inSeconds, pointSeconds(out), daySeconds(in.framesPerSecond(), in.dropFrame())) -
         inSeconds;
}

BatchCaptureRecord::BatchCaptureRecord() : uuid_(generateUniqueID()) {}
BatchCaptureRecord::BatchCaptureRecord(std::string uuid) : uuid_(std::move(uuid)) {}

std::shared_ptr<BatchCaptureRecord> BatchCaptureRecord::initWithDictionary(const platform::PlistDictionary& dictionary,
                                                                           TimeCodeRate rate) {
  const auto* uuid = dictionary[kUUIDKey].string();
  // A dictionary without a string UUID gets a newly generated identifier.
  auto record = uuid ? std::make_shared<BatchCaptureRecord>(*uuid) : std::make_shared<BatchCaptureRecord>();
  record->loadSettingsFromDict(dictionary, rate);
  return record;
}

std::string BatchCaptureRecord::generateUniqueID() { return platform::GenerateUniqueID::generateUniqueID(); }

platform::PlistDictionary BatchCaptureRecord::dictionary() const {
  platform::PlistDictionary d;
  d.set(kUUIDKey, uuid_);
  if (inPoint_) d.set(kInPointDictKey, inPoint_->dictionary());
  if (outPoint_) d.set(kOutPointDictKey, outPoint_->dictionary());
  // Seconds are written beside the dictionary form; on load pointFrom uses them only when the
  // dictionary form is absent.
  if (inPoint_) d.set(kInPointKey, inPointDouble());
  if (outPoint_) d.set(kOutPointKey, outPointDouble());
  // A label is written only while its point is unread, matching the load, which takes a label only
  // when no point was found.
  if (inLabel_ && !inPoint_) d.set(kInPointLabelKey, *inLabel_);
  if (outLabel_ && !outPoint_) d.set(kOutPointLabelKey, *outLabel_);
  // With a point missing, the duration is the difference of the seconds, the missing point
  // counting as 0.
  d.set(kDurationKey, inPoint_ && outPoint_ ? duration() : outPointDouble() - inPointDouble());
  // Written as unsigned; the load accepts an unsigned or a signed integer and casts a signed one
  // back to 64 bits.
  d.set(kDeviceGUIDKey, static_cast<unsigned long long>(deviceGUID_));
  d.set(kRecordingNameKey, recordingName_);
  d.set(kReelNameKey, reelName_);
  return d;
}

void BatchCaptureRecord::loadSettingsFromDict(const platform::PlistDictionary& d, TimeCodeRate rate) {
  if (const auto* uuid = d[kUUIDKey].string()) uuid_ = *uuid;
  if (auto in = pointFrom(d, kInPointDictKey, kInPointKey, rate)) inPoint_ = in;
  if (auto out = pointFrom(d, kOutPointDictKey, kOutPointKey, rate)) outPoint_ = out;
  if (const auto* label = d[kInPointLabelKey].string(); label && !inPoint_) inLabel_ = *label;
  if (const auto* label = d[kOutPointLabelKey].string(); label && !outPoint_) outLabel_ = *label;
  // The stored duration goes into duration_, while duration() works it out again from the points.
  if (auto duration = d[kDurationKey].real()) duration_ = *duration;
  if (auto guid = d[kDeviceGUIDKey].unsignedInteger()) deviceGUID_ = *guid;
  else if (auto signedGuid = d[kDeviceGUIDKey].integer()) deviceGUID_ = static_cast<std::uint64_t>(*signedGuid);
  if (const auto* name = d[kRecordingNameKey].string()) recordingName_ = *name;
  if (const auto* reel = d[kReelNameKey].string()) reelName_ = *reel;
}

bool BatchCaptureRecord::readLabels(const std::optional<TimeCodeRate>& deckRate, std::string* why) {
  if (why) why->clear();
  const bool in = readLabel(inLabel_, inPoint_, "in point", deckRate, why);
  const bool out = readLabel(outLabel_, outPoint_, "out point", deckRate, why);
  // Both labels are tried even when the first stays unread, so the out label is still read when
  // the in label cannot be.
  return in && out;
}

std::optional<TimeCodeRecordValue> BatchCaptureRecord::inPointAt(const std::optional<TimeCodeRate>& deckRate) const {
  return pointOrLabel(inPoint_, inLabel_, deckRate);
}

std::optional<TimeCodeRecordValue> BatchCaptureRecord::outPointAt(const std::optional<TimeCodeRate>& deckRate) const {
  return pointOrLabel(outPoint_, outLabel_, deckRate);
}

double BatchCaptureRecord::inPointDouble() const { return inPoint_ ? pointSeconds(*inPoint_) : 0.0; }
double BatchCaptureRecord::outPointDouble() const { return outPoint_ ? pointSeconds(*outPoint_) : 0.0; }

double BatchCaptureRecord::duration() const {
  if (!inPoint_ || !outPoint_) return 0.0;
  return rangeSeconds(*inPoint_, *outPoint_);
}

void BatchCaptureRecord::setBatchRecordStatus(std::int32_t status) {
  batchRecordStatus_ = status;
  // Every status change reloads the record table, even when the status is unchanged.
  reloadBatchCaptureRecordTableView();
}

// Any status not listed here shows the not-captured icon.
const char* BatchCaptureRecord::statusIcon() const {
  switch (batchRecordStatus_) {
    case kBatchRecordFailed: return "Cross";
    case kBatchRecordCaptured: return "Checkmark";
    case kBatchRecordWaiting: return "waiting";
    case kBatchRecordRecording: return "recording";
    case kBatchRecordCaution: return "Caution";
    default: return "noCaptured";
  }
}

}  // namespace tape
