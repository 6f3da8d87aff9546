/*
 * Builds the two remote-control replies from a StatusSource at request time. statusDictionary
 * combines the recording state, audio levels, movie paths and time codes. recordingSettingsReply
 * extends the capture-format dictionary with the start time code, the published service name and
 * the first movie's path and clip ID.
 */
#include "recorder/automation/status_replies.h"

#include "platform/net/bonjour.h"

#include "platform/foundation/time_code_count.h"
#include "platform/foundation/user_defaults.h"

#include <fmt/format.h>

namespace automation {

std::string movieTypeName(const RecordingMovieInfo& movie) {
  if (movie.proxy) return movie.referenceOnly ? "proxyReference" : "proxy";
  return movie.referenceOnly ? "highResReference" : "highRes";
}

std::string recordingStateText(const StatusSource& source) {
  // Pause is checked first, so a paused recording reports PAUSE even though isRecording is true.
  if (source.isPaused()) return "PAUSE";
  return source.isRecording() || source.isStopping() ? "REC" : "IDLE";
}

platform::PlistDictionary statusDictionary(const StatusSource& source) {
  // A take being finished is described until its files are closed.
  const bool recording = source.isRecording() || source.isStopping();
  const double recorded = source.recordedSeconds();
  platform::PlistDictionary d;
  d.set("recordingName", platform::PlistValue(source.recordingName()));
  d.set("autorecording", platform::PlistValue(source.autoNaming()));
  // While idle, elapsed is a fixed zero time code instead of the formatted recorded seconds,
  // though durationInSeconds below still reports them.
  d.set("elapsed", platform::PlistValue(recording ? source.durationText(recorded) : std::string("00:00:00:00")));
  d.set("timeCode", platform::PlistValue(source.currentTimeCodeText()));
  d.set("recordingState", platform::PlistValue(recordingStateText(source)));
  for (int channel = 1; channel <= 4; ++channel)
    d.set(fmt::format("audio{}", channel),
          platform::PlistValue(static_cast<double>(static_cast<float>(source.audioLevel(channel)))));
  platform::PlistArray paths;
  std::string clipUniqueID;
  if (recording) {
    for (const auto& movie : source.movies()) {
      paths.emplace_back(platform::PlistDictionary{{"path", platform::PlistValue(movie.path)},
                                                   {"type", platform::PlistValue(movieTypeName(movie))}});
      // The clip ID is the first non-empty one in the grabber's order; it stays empty when idle or
      // when no movie has one.
      if (clipUniqueID.empty()) clipUniqueID = movie.clipUniqueID;
    }
  }
  d.set("recordingPaths", platform::PlistValue(std::move(paths)));
  std::string start = "00:00:00:00";
  if (recording) {
    const TimeCodeFields t = source.startTimeCode();
    // The start time code is given only while recording, but its seconds form below is reported
    // either way.
    start = platform::timeCodeText(t.hours, t.minutes, t.seconds, t.frames, source.dropFrame());
  }
  d.set("startTimeCode", platform::PlistValue(start));
  d.set("startTimeCodeInSeconds", platform::PlistValue(source.startTimeCodeInSeconds()));
  d.set("durationInSeconds", platform::PlistValue(recorded));
  d.set("clipUniqueID", platform::PlistValue(clipUniqueID));
  d.set("vtrStatus", platform::PlistValue(source.deckStatusText()));
  d.set("vtrIsCapturing", platform::PlistValue(source.isDeckCapturing()));
  return d;
}

platform::PlistDictionary recordingSettingsReply(const StatusSource& source, const platform::UserDefaults& defaults) {
  platform::PlistDictionary d = source.captureFormat();
  d.set("startTimeCodeInSeconds", platform::PlistValue(source.startTimeCodeInSeconds()));
  const auto custom = defaults.objectForKey("BonjourCustomName");
  // The name as published.
  d.set("angleID", platform::PlistValue(platform::publishableServiceName(custom.string() ? *custom.string() : std::string())));
  const auto movies = source.movies();
  // Only the first movie is read, and an empty path or clip ID leaves its key out rather than
  // setting it empty.
  if (!movies.empty()) {
    if (!movies.front().path.empty()) d.set("recordPath", platform::PlistValue(movies.front().path));
    if (!movies.front().clipUniqueID.empty()) d.set("clipUniqueID", platform::PlistValue(movies.front().clipUniqueID));
  }
  return d;
}

}  // namespace automation
