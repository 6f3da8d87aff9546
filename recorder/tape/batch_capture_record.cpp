#include "recorder/tape/batch_capture_record.h"

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/unique_id.h"
#include "recorder/tape/batch_capture_status.h"

namespace tape {

namespace {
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
  if (const auto* form = d[dictKey].dictionary())
    return TimeCodeRecordValue::timeCodeRecordValueWithDictionary(*form);
  if (auto seconds = d[secondsKey].real())
    return TimeCodeRecordValue::timeCodeRecordValueWithDouble(*seconds, rate.framesPerSecond, rate.dropFrame);
  return std::nullopt;
}
// Reads a label waiting at the deck's rate into its point; false (why given the first time) while
// it stays unread.
bool readLabel(std::optional<std::string>& label, std::optional<TimeCodeRecordValue>& point, const char* which,
               const std::optional<TimeCodeRate>& deckRate, std::string* why) {
  if (!label) return true;
  std::string reason;
  if (auto read = deckPointFromText(*label, deckRate, &reason)) {
    point = std::move(read);
    label.reset();
    return true;
  }
  if (why && why->empty()) *why = pointTextRefusal(which, *label, reason);
  return false;
}

std::optional<TimeCodeRecordValue> pointOrLabel(const std::optional<TimeCodeRecordValue>& point,
                                                const std::optional<std::string>& label,
                                                const std::optional<TimeCodeRate>& deckRate) {
  if (point || !label) return point;
  return deckPointFromText(*label, deckRate, nullptr);
}
}  // namespace

std::optional<TimeCodeRecordValue> deckPointFromText(std::string_view text, const std::optional<TimeCodeRate>& deckRate,
                                                     std::string* why) {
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
  TimeCodeRecordValue copy = point;
  return copy.doubleValue();
}

double daySeconds(double framesPerSecond, bool dropFrame) {
  return TimingUtilities::secondsWithTimeCodeTime(TimeCodeTime{24, 0, 0, 0}, framesPerSecond, dropFrame);
}

double outPointSecondsAfter(double inSeconds, double outSeconds, double daySeconds) {
  if (outSeconds < inSeconds && outSeconds + daySeconds - inSeconds < daySeconds / 2) return outSeconds + daySeconds;
  return outSeconds;
}

double rangeSeconds(const TimeCodeRecordValue& in, const TimeCodeRecordValue& out) {
  const double inSeconds = pointSeconds(in);
  return outPointSecondsAfter(inSeconds, pointSeconds(out), daySeconds(in.framesPerSecond(), in.dropFrame())) -
         inSeconds;
}

BatchCaptureRecord::BatchCaptureRecord() : _uuid(generateUniqueID()) {}
BatchCaptureRecord::BatchCaptureRecord(std::string uuid) : _uuid(std::move(uuid)) {}

std::shared_ptr<BatchCaptureRecord> BatchCaptureRecord::initWithDictionary(const platform::PlistDictionary& dictionary,
                                                                          TimeCodeRate rate) {
  const auto* uuid = dictionary[kUUIDKey].string();
  auto record = uuid ? std::make_shared<BatchCaptureRecord>(*uuid) : std::make_shared<BatchCaptureRecord>();
  record->loadSettingsFromDict(dictionary, rate);
  return record;
}

std::string BatchCaptureRecord::generateUniqueID() { return platform::GenerateUniqueID::generateUniqueID(); }

platform::PlistDictionary BatchCaptureRecord::dictionary() const {
  platform::PlistDictionary d;
  d.set(kUUIDKey, _uuid);
  if (_inPoint) d.set(kInPointDictKey, _inPoint->dictionary());
  if (_outPoint) d.set(kOutPointDictKey, _outPoint->dictionary());
  if (_inPoint) d.set(kInPointKey, inPointDouble());
  if (_outPoint) d.set(kOutPointKey, outPointDouble());
  if (_inLabel && !_inPoint) d.set(kInPointLabelKey, *_inLabel);
  if (_outLabel && !_outPoint) d.set(kOutPointLabelKey, *_outLabel);
  d.set(kDurationKey, _inPoint && _outPoint ? duration() : outPointDouble() - inPointDouble());
  d.set(kDeviceGUIDKey, static_cast<unsigned long long>(_deviceGUID));
  d.set(kRecordingNameKey, _recordingName);
  d.set(kReelNameKey, _reelName);
  return d;
}

void BatchCaptureRecord::loadSettingsFromDict(const platform::PlistDictionary& d, TimeCodeRate rate) {
  if (const auto* uuid = d[kUUIDKey].string()) _uuid = *uuid;
  if (auto in = pointFrom(d, kInPointDictKey, kInPointKey, rate)) _inPoint = in;
  if (auto out = pointFrom(d, kOutPointDictKey, kOutPointKey, rate)) _outPoint = out;
  if (const auto* label = d[kInPointLabelKey].string(); label && !_inPoint) _inLabel = *label;
  if (const auto* label = d[kOutPointLabelKey].string(); label && !_outPoint) _outLabel = *label;
  if (auto duration = d[kDurationKey].real()) _duration = *duration;
  if (auto guid = d[kDeviceGUIDKey].unsignedInteger()) _deviceGUID = *guid;
  else if (auto signedGuid = d[kDeviceGUIDKey].integer()) _deviceGUID = static_cast<std::uint64_t>(*signedGuid);
  if (const auto* name = d[kRecordingNameKey].string()) _recordingName = *name;
  if (const auto* reel = d[kReelNameKey].string()) _reelName = *reel;
}

bool BatchCaptureRecord::readLabels(const std::optional<TimeCodeRate>& deckRate, std::string* why) {
  if (why) why->clear();
  const bool in = readLabel(_inLabel, _inPoint, "in point", deckRate, why);
  const bool out = readLabel(_outLabel, _outPoint, "out point", deckRate, why);
  return in && out;
}

std::optional<TimeCodeRecordValue> BatchCaptureRecord::inPointAt(const std::optional<TimeCodeRate>& deckRate) const {
  return pointOrLabel(_inPoint, _inLabel, deckRate);
}

std::optional<TimeCodeRecordValue> BatchCaptureRecord::outPointAt(const std::optional<TimeCodeRate>& deckRate) const {
  return pointOrLabel(_outPoint, _outLabel, deckRate);
}

double BatchCaptureRecord::inPointDouble() const { return _inPoint ? pointSeconds(*_inPoint) : 0.0; }
double BatchCaptureRecord::outPointDouble() const { return _outPoint ? pointSeconds(*_outPoint) : 0.0; }

double BatchCaptureRecord::duration() const {
  if (!_inPoint || !_outPoint) return 0.0;
  return rangeSeconds(*_inPoint, *_outPoint);
}

void BatchCaptureRecord::setBatchRecordStatus(std::int32_t status) {
  _batchRecordStatus = status;
  reloadBatchCaptureRecordTableView();
}

const char* BatchCaptureRecord::statusIcon() const {
  switch (_batchRecordStatus) {
    case kBatchRecordFailed: return "Cross";
    case kBatchRecordCaptured: return "Checkmark";
    case kBatchRecordWaiting: return "waiting";
    case kBatchRecordRecording: return "recording";
    case kBatchRecordCaution: return "Caution";
    default: return "noCaptured";
  }
}

}  // namespace tape
