#pragma once
// The property-list replies of the remote-control protocol that describe the recorder: the status
// dictionary (STATUSDICT) and the recording-settings reply (RECORDINGSETTINGS). Both are built at
// the moment of the request from what a StatusSource reports (the main controller and its grabber).
#include "platform/foundation/plist.h"

#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace automation {

// One movie file of the grabber's latest recording, in the grabber's order.
struct RecordingMovieInfo {
  std::string path;          // empty when not set
  bool proxy = false;        // written by the proxy writer
  bool referenceOnly = false;
  std::string clipUniqueID;  // may be empty
};

struct TimeCodeFields {
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
};

// What the replies read.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual std::string recordingName() const = 0;            // the recording settings' name
  virtual bool autoNaming() const = 0;                      // the settings' automatic-naming flag
  virtual bool isRecording() const = 0;                     // paused recordings included
  virtual bool isPaused() const = 0;
  // True from the stop of a recording until every file of it is closed: a record waits for it, and
  // the recording state stays "REC" meanwhile, so that a client that sees "IDLE" finds the files
  // finished.
  virtual bool isStopping() const { return false; }
  virtual double recordedSeconds() const = 0;               // the grabber's video channel
  virtual std::string durationText(double seconds) const = 0;  // the main window's duration formatter
  virtual std::string currentTimeCodeText() const = 0;      // the grabber's current time code
  virtual double audioLevel(int channel) const = 0;         // channels 1 to 4
  virtual std::vector<RecordingMovieInfo> movies() const = 0;  // the latest recording's movies
  virtual TimeCodeFields startTimeCode() const = 0;         // the first frame's time code
  virtual bool dropFrame() const = 0;                       // the grabber's drop-frame flag
  virtual double startTimeCodeInSeconds() const = 0;
  virtual std::string deckStatusText() const = 0;
  virtual bool isDeckCapturing() const = 0;                 // a deck-controlled (batch) capture
  virtual platform::PlistDictionary captureFormat() const = 0;  // the grabber's capture-format dictionary
};

// "highRes", "highResReference", "proxy" or "proxyReference".
std::string movieTypeName(const RecordingMovieInfo& movie);

// The recording state: "PAUSE", "REC" (also while the take's files are being finished) or "IDLE".
std::string recordingStateText(const StatusSource& source);

// The status dictionary: every key always present.
platform::PlistDictionary statusDictionary(const StatusSource& source);

// The recording-settings reply: the capture format with "startTimeCodeInSeconds", "angleID" (the
// default "BonjourCustomName", empty when unset), and "recordPath" and "clipUniqueID" of the first
// movie when set.
platform::PlistDictionary recordingSettingsReply(const StatusSource& source, const platform::UserDefaults& defaults);

}  // namespace automation
