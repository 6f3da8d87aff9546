#pragma once
// One clip of a batch-capture list: a range of tape between an in point and an out point on a
// named reel, with the name its recording gets and its capture state. Records are held through
// shared pointers by the list and by a running capture, so removing a record from the list while
// it is being captured frees nothing in use. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/plist.h"
#include "recorder/timecode/time_code_record_value.h"

namespace tape {

// A record's capture state.
enum BatchRecordStatus : std::int32_t {
  kBatchRecordFailed = 0,       // stopped or aborted
  kBatchRecordCaptured = 1,     // its out point was reached; Capture skips it
  kBatchRecordWaiting = 2,      // queued by Capture
  kBatchRecordNotCaptured = 3,  // new, reset, or left over from an aborted batch
  kBatchRecordRecording = 4,    // being captured
  kBatchRecordCaution = 5,
};

// A rate and drop-frame flag of points: the one with which seconds become in and out points (the
// main controller's video frame rate and the recording settings' drop-frame flag), or the one of
// the deck's labels.
struct TimeCodeRate {
  double framesPerSecond = 25.0;
  bool dropFrame = false;
};

// An in or out point given as text, read as a label of the deck's time code: checked and counted at
// the rate of the deck's labels and in its numbering, whether written with ':' or ';' (';' is
// refused by a deck that has none). deckRate is none until a deck has answered: the text is then
// refused as not readable yet. None, with why (to follow the text in a message), when it is not a
// label there. Every door a point comes through as text reads it with this.
std::optional<TimeCodeRecordValue> deckPointFromText(std::string_view text, const std::optional<TimeCodeRate>& deckRate,
                                                     std::string* why);

class BatchCaptureRecord {
 public:
  // "Untitled" on "Untitled Reel Name", no points, status 3, a fresh UUID.
  BatchCaptureRecord();
  // The same with the UUID given (a list read or imported names its records; making a fresh one
  // to replace at once costs a read of the system's random source per record).
  explicit BatchCaptureRecord(std::string uuid);
  // A record with the values of a record dictionary; points given as seconds are converted at
  // the rate.
  static std::shared_ptr<BatchCaptureRecord> initWithDictionary(const platform::PlistDictionary& dictionary,
                                                                TimeCodeRate rate);
  static std::string generateUniqueID();

  // "UUID", "IN Point Dict", "OUT Point Dict", "IN Point", "OUT Point" (seconds), "Duration",
  // "Device GUID", "Recording Name", "Reel Name". A missing point leaves out its two keys; a label
  // waiting to be read is kept under "IN Point Label" ("OUT Point Label") instead.
  platform::PlistDictionary dictionary() const;
  // Takes every key present; a point from its dictionary form, else from its seconds at the rate.
  void loadSettingsFromDict(const platform::PlistDictionary& dictionary, TimeCodeRate rate);

  // Out − in seconds (across midnight, see rangeSeconds); 0 while a point is missing.
  double duration() const;
  double inPointDouble() const;
  double outPointDouble() const;
  // The stored duration (kept and written; duration() computes its own).
  double storedDuration() const { return duration_; }
  void setDuration(double seconds) { duration_ = seconds; }

  // Stores the state and asks the batch-capture window to reload its table.
  void setBatchRecordStatus(std::int32_t status);
  std::int32_t batchRecordStatus() const { return batchRecordStatus_; }
  // The name of the image shown for the state.
  const char* statusIcon() const;

  const std::string& uuid() const { return uuid_; }
  void setUuid(std::string uuid) { uuid_ = std::move(uuid); }
  const std::string& recordingName() const { return recordingName_; }
  void setRecordingName(std::string name) { recordingName_ = std::move(name); }
  const std::string& reelName() const { return reelName_; }
  void setReelName(std::string name) { reelName_ = std::move(name); }
  // Setting a point replaces a label waiting to be read.
  const std::optional<TimeCodeRecordValue>& inPoint() const { return inPoint_; }
  void setInPoint(std::optional<TimeCodeRecordValue> point) {
    inPoint_ = std::move(point);
    inLabel_.reset();
  }
  const std::optional<TimeCodeRecordValue>& outPoint() const { return outPoint_; }
  void setOutPoint(std::optional<TimeCodeRecordValue> point) {
    outPoint_ = std::move(point);
    outLabel_.reset();
  }

  // A point that came as text (a list file's label) before any deck had answered is kept as that
  // text, in place of the point, and read at the deck's rate when it is needed (capture, display,
  // export). Setting a label replaces the point.
  const std::optional<std::string>& inLabel() const { return inLabel_; }
  void setInLabel(std::string text) {
    inLabel_ = std::move(text);
    inPoint_.reset();
  }
  const std::optional<std::string>& outLabel() const { return outLabel_; }
  void setOutLabel(std::string text) {
    outLabel_ = std::move(text);
    outPoint_.reset();
  }
  // Reads the labels waiting at the deck's rate (none: no deck has answered): each one that is a
  // label there becomes its point. False, with why naming the first point that stays unread, while
  // a label waits.
  bool readLabels(const std::optional<TimeCodeRate>& deckRate, std::string* why = nullptr);
  // The in (out) point, or its label as read at the deck's rate, without changing the record; none
  // when neither gives one.
  std::optional<TimeCodeRecordValue> inPointAt(const std::optional<TimeCodeRate>& deckRate) const;
  std::optional<TimeCodeRecordValue> outPointAt(const std::optional<TimeCodeRate>& deckRate) const;
  const std::optional<std::string>& device() const { return device_; }
  void setDevice(std::optional<std::string> device) { device_ = std::move(device); }
  const std::optional<std::string>& durationString() const { return durationString_; }
  void setDurationString(std::optional<std::string> text) { durationString_ = std::move(text); }
  std::uint64_t deviceGUID() const { return deviceGUID_; }
  void setDeviceGUID(std::uint64_t guid) { deviceGUID_ = guid; }

 private:
  std::string recordingName_ = "Untitled";
  std::optional<TimeCodeRecordValue> inPoint_;
  std::optional<TimeCodeRecordValue> outPoint_;
  std::optional<std::string> inLabel_;
  std::optional<std::string> outLabel_;
  double duration_ = 0.0;
  std::string reelName_ = "Untitled Reel Name";
  std::optional<std::string> device_;
  std::optional<std::string> durationString_;
  std::int32_t batchRecordStatus_ = kBatchRecordNotCaptured;
  std::string uuid_;
  std::uint64_t deviceGUID_ = 0;
};

using BatchCaptureRecordPtr = std::shared_ptr<BatchCaptureRecord>;

// Why a point given as text was not taken, for a message naming the record: `its in point "…" is
// not a time code at 25 frames per second` (which: "in point" or "out point"; why: what
// deckPointFromText or capturePointFromText said).
std::string pointTextRefusal(const char* which, std::string_view text, const std::string& why);

// The seconds of a point (TimeCodeSeconds, drop-frame labels corrected).
double pointSeconds(const TimeCodeRecordValue& point);

// The seconds of a whole day (24:00:00:00) in a numbering.
double daySeconds(double framesPerSecond, bool dropFrame);

// A range's out point (seconds) on the in point's count: a day later when it is earlier on the
// clock than the in point and less than half a day after it across midnight, as on a tape
// recorded with time-of-day code.
double outPointSecondsAfter(double inSeconds, double outSeconds, double daySeconds);

// Out − in of a range, across midnight as above, in the in point's numbering.
double rangeSeconds(const TimeCodeRecordValue& in, const TimeCodeRecordValue& out);

}  // namespace tape
