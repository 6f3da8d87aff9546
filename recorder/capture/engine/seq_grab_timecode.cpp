// The time code of every captured frame: read from the selected source of the time-code hub, kept
// as the current time code, fixed as the start time code of a recording, and watched for running
// and stopping.
#include <cmath>

#include "platform/foundation/run_loop.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/engine/seq_grab.h"

namespace capture {

double SeqGrab::getTimeCode(std::int64_t frameTime) {
  const LabelRate picture{mVideoFramesPerSecond, mDropFrame};
  TimeCodeSource& source = mTimeCodes->selected();
  double seconds = source.currentSeconds(picture);
  if (mNeedsStartTimecode) {
    mStartTime = seconds;
    recordingOutcomef("StartTime = {:f} ({})", seconds, frameTime);
  }
  // The sources that know their rate and drop-frame flag give them; the others take the video's.
  LabelRate rate = source.rate(picture);
  if (!(rate.framesPerSecond > 0) || !std::isfinite(rate.framesPerSecond)) rate.framesPerSecond = 25.0;
  rate.dropFrame = sourceDropFlag(rate.dropFrame, rate.framesPerSecond);
  seconds += mTimeCodes->offsetInFrames() / rate.framesPerSecond;
  const TimeCodeRecord record = TimingUtilities::timeCodeRecordWithSeconds(seconds, rate.framesPerSecond, rate.dropFrame);
  if (mNeedsStartTimecode) fixStartTimeCode(record, rate.dropFrame, seconds);
  const bool ringSized = gVideoBuffer && gVideoBuffer->videoFrameCount() > 0;
  switch (mTimeCodes->noteReading(seconds, rate, record, grabber_->clock().nowNanoseconds(), ringSized)) {
    case TimeCodeHub::Running::Started:
      setTimecodeIsRunning(true);
      break;
    case TimeCodeHub::Running::Stopped:
      setTimecodeIsRunning(false);
      break;
    case TimeCodeHub::Running::Unchanged:
      break;
  }
  return seconds;
}

// The recording's start time code is fixed once, with its label logged: a writer may put it into
// its file as soon as it is given.
void SeqGrab::fixStartTimeCode(TimeCodeRecord record, bool dropFrame, double seconds) {
  recordingOutcomef("TC: {} - Time: {:f}",
                    timeCodeText(record.t.hours, record.t.minutes, record.t.seconds, record.t.frames, false), seconds);
  setStartTimeCode(record, dropFrame);
  mStartTimeCodeInSeconds = seconds;
  mNeedsStartTimecode = false;
  setHasStartTimecode(true);
}

void SeqGrab::setStartTimeCode(TimeCodeRecord record, bool dropFrame) {
  mStartTimeCode = record;
  mStartTimeCodeDropFrame = dropFrame;
  // The track counts its labels as the source does, whatever the picture's own time code says.
  for (auto& movie : mMovies) {
    movie->setDropFrame(dropFrame);
    movie->setStartTimeCode(record);
  }
}

void SeqGrab::setTimecodeIsRunning(bool running) {
  if (mStartStopRecordingWithTimecode && mController) {
    recordingLog(running ? "Timecode START detected" : "Timecode STOP detected");
    // Never inside the capture callback: the controller starts or stops after this tick.
    SeqGrab_Controller* controller = mController;
    auto alive = mAlive;
    platform::performOnMainThread([controller, alive, running] {
      if (!alive->load()) return;
      if (running)
        controller->handleStartRecording();
      else
        controller->handleStopRecording();
    });
  }
  mTimeCodes->setRunning(running);
}

void SeqGrab::dropFrameChangedTo(bool dropFrame) {
  dropFrame = sourceDropFlag(dropFrame, mVideoFramesPerSecond);
  mDropFrame = dropFrame;
  if (mController) mController->dropFrameChangedTo(dropFrame);
}

void SeqGrab::updateTimeCodeSettings() { mTimeCodes->updateSettings(framesPerSecond()); }

void SeqGrab::startCurrentTimeCodeSource() { mTimeCodes->startSelected(false); }

void SeqGrab::stopCurrentTimeCodeSource() { mTimeCodes->stopSelected(); }

}  // namespace capture
