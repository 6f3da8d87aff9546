#pragma once
// The recorder as the remote command interpreter sees it. The main controller implements this:
// the interpreter reads and changes the recorder only through these calls, all made on the main
// thread, one command at a time. The status queries come from StatusSource, which the status
// dictionary and the recording-settings reply read as well.
#include "platform/foundation/plist.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "recorder/automation/status_replies.h"
#include "recorder/capture/values/recording_settings.h"
#include "recorder/timecode/time_code_record_value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace automation {

// A document of the recorder that remote words import and export as XML (the batch-capture list,
// the user metadata).
class RemoteDocument {
 public:
  virtual ~RemoteDocument() = default;
  // Reads the XML bytes into the document, without alerts; false (document unchanged) when they
  // are refused.
  virtual bool importXML(std::string_view bytes) = 0;
  // The same with the file's bytes from read (none: not readable), read and taken off the main
  // thread where the document can: done is called on the main thread with the outcome.
  virtual void importXMLInBackground(std::function<std::optional<std::string>()> read, std::function<void(bool)> done) {
    const auto bytes = read();
    done(bytes && importXML(*bytes));
  }
  // The largest file an import reads.
  virtual std::size_t maxImportBytes() const { return 16u * 1024u * 1024u; }
  // The document as XML bytes; none when it cannot be written.
  virtual std::optional<std::string> exportXML() const = 0;
  // The bytes made off the main thread where the document can (from copies taken now) and handed
  // to write there, which says whether they were written; done is called on the main thread with
  // that.
  virtual void exportXMLInBackground(std::function<bool(const std::optional<std::string>&)> write,
                                     std::function<void(bool)> done) const {
    done(write(exportXML()));
  }
  // Empties the document.
  virtual void clear() = 0;
};

class RemoteCommandTarget : public StatusSource {
 public:
  // ---- the record, pause and stop roads (each as its button does it)
  // The interpreter calls recordButtonPushed only while not recording, the two others only while
  // recording; the roads report their own failures in the log and in alerts.
  virtual void recordButtonPushed() = 0;
  virtual void pauseButtonPushed() = 0;  // pauses a running recording, resumes a paused one
  virtual void stopButtonPushed() = 0;

  // ---- the grabber
  virtual double framesPerSecond() const = 0;
  virtual int audioTracksCount() const = 0;
  // The description of audio track `track` (1-based) as the grabber gives it; nullopt when it
  // gives none. Called only with 1 <= track <= audioTracksCount().
  virtual std::optional<platform::PlistDictionary> audioTrackInfo(int track) const = 0;
  virtual std::int64_t droppedFrames() const = 0;
  // The JPEG bytes of the latest preview frame; nullopt when there is no video channel or no
  // frame yet.
  virtual std::optional<std::string> lastPreviewImage() const = 0;
  // Saves one JPEG still of the current picture into the settings' still-image folder, named
  // `name` (already checked with validateRecordingName) or automatically when it is empty.
  // 0 when the still was written.
  virtual int captureFrameWithName(const std::string& name) = 0;
  // The same, telling `done` (main thread) whether the still was written once that is known: at
  // once when the still is refused, else when the next picture was written or has failed, or
  // when no picture came within `deadlineSeconds` (the still is then given up: nothing written).
  using StillDone = std::function<void(bool written)>;
  virtual void captureFrame(const std::string& name, double /*deadlineSeconds*/, StillDone done) {
    done(captureFrameWithName(name) == 0);
  }
  // The recording-name rule of the record road.
  virtual bool validateRecordingName(const std::string& name) const = 0;

  // ---- the recording settings
  // The controller's own settings object: the interpreter changes destinations, still-image
  // folder, looping and header update in place, then tells the controller what changed so that
  // the main window follows. Changes are saved when the controller saves its settings.
  virtual capture::RecordingSettings& recordingSettings() = 0;
  // The destination list or a destination's folder or roles changed: reload the destination table.
  virtual void destinationsChanged() = 0;
  // Looping or the header update changed: the two check boxes take the settings' values.
  virtual void loopingOptionsChanged() = 0;
  // Sets the settings' recording name and the main window's name field.
  virtual void setRecordingName(const std::string& name) = 0;
  // The text of the main window's name field: "<<auto>>" while automatic naming is on.
  virtual std::string recordingNameFieldText() const = 0;
  // Turns automatic naming on or off as the main window's check box does (name field, saving).
  virtual void setAutoNameRecordings(bool on) = 0;
  // Sets the planned movie duration in seconds (finite, at least 1).
  virtual void setMovieDuration(double seconds) = 0;

  // ---- the deck (nothing is sent while no deck is connected)
  enum class DeckTransport { Stop, Play, FastForward, Rewind, StandbyOff, Eject };
  virtual void vtrTransport(DeckTransport /*command*/) {}
  // Forward at speed when it is 0 or more, else in reverse at its magnitude (finite, within the
  // deck's range).
  virtual void vtrShuttle(double /*speed*/) {}
  // The single capture record's in and out points; none while there is no record.
  virtual std::optional<TimeCodeRecordValue> captureInPoint() const { return std::nullopt; }
  virtual std::optional<TimeCodeRecordValue> captureOutPoint() const { return std::nullopt; }
  // Sets one point of the single capture record, creating the record (both points 0 at the
  // engine's rate and drop-frame flag) when there is none.
  virtual void setCapturePoint(bool /*inPoint*/, const TimeCodeRecordValue& /*value*/) {}
  // An in or out point typed as text, read at the rate of the deck's labels; none, with why, when
  // the text is no such point.
  virtual std::optional<TimeCodeRecordValue> capturePointFromDeckText(std::string_view text, std::string* why) const {
    return ::capturePointFromText(text, framesPerSecond(), dropFrame(), why);
  }
  // The deck's current time code becomes the in (out) point.
  virtual void vtrMarkIn() {}
  virtual void vtrMarkOut() {}
  // Captures the single record's range from the deck; false when it did not start.
  virtual bool vtrCapture() { return false; }
  virtual void vtrStopCapture() {}

  // ---- what scripts read and run besides
  // The title the next movie gets (kept until changed).
  virtual std::optional<std::string> quickTimeTitle() const { return std::nullopt; }
  virtual void setQuickTimeTitle(std::optional<std::string> /*title*/) {}
  // The grabber's current time code in seconds.
  virtual double currentTimeCodeSeconds() const { return 0.0; }
  // The outcome of the last deck-controlled capture.
  virtual bool captureSucceeded() const { return false; }
  // The record road from idle or preview only; the stop road only while recording.
  virtual void handleStartRecording() {}
  virtual void handleStopRecording() {}

  // ---- the batch-capture list and the user metadata (none: the recorder has no such document,
  // and their words are unknown)
  virtual RemoteDocument* batchListDocument() { return nullptr; }
  virtual RemoteDocument* metadataDocument() { return nullptr; }

  // ---- the schedule and the main window
  // The schedule list; null when the recorder has none.
  virtual ScheduledEvents* scheduledEvents() const { return nullptr; }
  // The text of the main window's remaining disk time field.
  virtual std::string remainingDiskTimeText() const { return {}; }
};

}  // namespace automation
