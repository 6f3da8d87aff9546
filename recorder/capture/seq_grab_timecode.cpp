// The time code of every captured frame: read from the selected source, kept as the current time
// code, fixed as the start time code of a recording, and watched for running and stopping.
#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/seq_grab.h"
#include "recorder/timecode/serial_vtr_controller.h"

namespace capture {

namespace {
constexpr std::int32_t kSourceComputerClock = 0;
constexpr std::int32_t kSourceDeck = 1;
constexpr std::int32_t kSourceDigitizer = 2;
constexpr std::int64_t kStoppedAfterNs = 100'000'000;  // a time code unchanged this long has stopped
}  // namespace

double SeqGrab::computerClockSeconds(int hours, int minutes, int seconds, double fraction, double rate,
                                     bool dropFrame) {
  const int frames = static_cast<int>(fraction * rate);
  const double value = double(hours % 256) * 3600.0 + double(minutes % 256) * 60.0 + double(seconds % 256) +
                       double(frames % 256) / rate;
  // The clock's hours, minutes and seconds are not whole frames at a drop-frame rate: without this,
  // the label written into the movie and the seconds reported for it could name different frames.
  if (dropFrame && rate > 0 && std::isfinite(rate)) return std::round(value * rate) / rate;
  return value;
}

std::int32_t SeqGrab::timeCodeSource() const {
  const RecordingSettings* settings = mController ? mController->settings() : nullptr;
  return settings ? settings->timeCodeSource() : kSourceComputerClock;
}

double SeqGrab::getTimeCode(std::int64_t frameTime) {
  double rate = mVideoFramesPerSecond;
  bool drop = mDropFrame;
  const std::int32_t source = timeCodeSource();
  double seconds = 0.0;
  switch (source) {
    case kSourceComputerClock: {
      const auto now = std::chrono::system_clock::now();
      const std::time_t t = std::chrono::system_clock::to_time_t(now);
      std::tm local{};
      localtime_r(&t, &local);
      const auto sinceEpoch = now.time_since_epoch();
      const double fraction =
          double(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count() % 1'000'000) / 1e6;
      seconds = computerClockSeconds(local.tm_hour, local.tm_min, local.tm_sec, fraction, rate, drop);
      break;
    }
    case kSourceDeck:
      seconds = mDeck && mDeck->isConnected() ? mDeck->currentTimeCode() : 0.0;
      break;
    case kSourceDigitizer:
      seconds = mVdigTimeCodeTime;
      break;
    default:
      // The reader box, audio, network and server sources have no reader in this build: 0 s at
      // the video's rate.
      break;
  }
  if (mNeedsStartTimecode) {
    mStartTime = seconds;
    recordingLogf("StartTime = {:f} ({})", seconds, frameTime);
  }
  if (source == kSourceDeck && mDeck) {
    rate = mDeck->framesPerSecond();
    drop = mDeck->dropFrame();
  }
  if (!(rate > 0) || !std::isfinite(rate)) rate = 25.0;
  seconds += mTimeCodeOffsetInFrames / rate;
  const TimeCodeRecord record = TimingUtilities::timeCodeRecordWithSeconds(seconds, rate, drop);
  if (mNeedsStartTimecode) {
    recordingLogf("TC: {:02}:{:02}:{:02}:{:02} - Time: {:f}", record.t.hours, record.t.minutes, record.t.seconds,
                  record.t.frames, seconds);
    setStartTimeCode(record);
    mStartTimeCodeInSeconds = seconds;
    mNeedsStartTimecode = false;
    setHasStartTimecode(true);
  }
  const std::int64_t now = grabber_->clock().nowNanoseconds();
  const bool ringSized = gVideoBuffer && gVideoBuffer->videoFrameCount() > 0;
  if (seconds != mLastTime) {
    if (seconds > mLastTime && !mTimecodeIsRunning && ringSized) setTimecodeIsRunning(true);
    mCurrentTimeCodeTimeStampNs = now;
    mLastTime = seconds;
    mCurrentTimeCode = seconds;
    mTimeCodeFramesPerSecond = rate;
    mTimeCodeDropFrame = drop;
    mCurrentTimeCodeString = TimingUtilities::stringWithTimeCodeTime(record.t, drop);
  } else if (now - mCurrentTimeCodeTimeStampNs > kStoppedAfterNs && mTimecodeIsRunning && ringSized) {
    setTimecodeIsRunning(false);
  }
  return seconds;
}

void SeqGrab::setStartTimeCode(TimeCodeRecord record) {
  mStartTimeCode = record;
  for (auto& movie : mMovies) movie->setStartTimeCode(record);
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
  mTimecodeIsRunning = running;
}

void SeqGrab::dropFrameChangedTo(bool dropFrame) {
  mDropFrame = dropFrame;
  if (mController) mController->dropFrameChangedTo(dropFrame);
}

void SeqGrab::updateTimeCodeSettings() {
  // The reader box and the audio time-code reader take the video rate and the settings' drop
  // flag; neither exists in this build, so there is nothing to tell yet.
}

void SeqGrab::startCurrentTimeCodeSource() {
  if (timeCodeSource() == kSourceDeck && mDeck)
    mDeck->startRunningWithSerialPortName(platform::UserDefaults::standard()->stringForKey("Serial Port Name"));
}

void SeqGrab::stopCurrentTimeCodeSource() {
  if (timeCodeSource() == kSourceDeck && mDeck) {
    // The port must be free before any source opens it again.
    mDeck->stopRunning();
    mDeck->waitUntilStopped();
  }
}

}  // namespace capture
