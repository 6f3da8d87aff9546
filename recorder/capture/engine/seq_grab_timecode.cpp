// The time code of every captured frame: read from the selected source, kept as the current time
// code, fixed as the start time code of a recording, and watched for running and stopping.
#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/values/recording_settings.h"

namespace capture {

namespace {
constexpr std::int32_t kSourceComputerClock = kTimeCodeSourceComputerClock;
constexpr std::int32_t kSourceDeck = kTimeCodeSourceSerialDeck;
constexpr std::int32_t kSourceDigitizer = kTimeCodeSourceVideoDigitizer;
constexpr std::int32_t kSourceReaderBoxASCII = kTimeCodeSourceReaderBoxAscii;
constexpr std::int32_t kSourceReaderBoxBinary = kTimeCodeSourceReaderBoxBinary;
constexpr std::int32_t kSourceAudio = kTimeCodeSourceAudioLtc;
constexpr std::int32_t kSourceNetwork = kTimeCodeSourceNetworkDevice;
constexpr std::int32_t kSourceServer = kTimeCodeSourceLocalServer;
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
    case kSourceReaderBoxASCII:
    case kSourceReaderBoxBinary:
      seconds = mReaderBox->currentTimeCodeSeconds();
      break;
    case kSourceAudio:
      seconds = mLTCReader->currentTimeCodeSeconds();
      break;
    case kSourceNetwork:
      seconds = mTimecodeBuddy->currentTimeCodeSeconds();
      break;
    case kSourceServer:
      seconds = mTimecodeServer->currentTimeCodeSeconds();
      break;
    default:
      break;  // 0 s at the video's rate
  }
  if (mNeedsStartTimecode) {
    mStartTime = seconds;
    recordingOutcomef("StartTime = {:f} ({})", seconds, frameTime);
  }
  // The sources that know their rate and drop-frame flag give them; the others take the video's.
  switch (source) {
    case kSourceDeck:
      rate = mDeck->framesPerSecond();
      drop = mDeck->dropFrame();
      break;
    case kSourceReaderBoxASCII:
    case kSourceReaderBoxBinary:
      rate = mReaderBox->framesPerSecond();
      drop = mReaderBox->dropFrame();
      break;
    case kSourceNetwork:
      rate = mTimecodeBuddy->framesPerSecond();
      drop = mTimecodeBuddy->dropFrame();
      break;
    case kSourceServer:
      rate = mTimecodeServer->framesPerSecond();
      drop = mTimecodeServer->dropFrame();
      break;
    default:
      break;
  }
  if (!(rate > 0) || !std::isfinite(rate)) rate = 25.0;
  drop = sourceDropFlag(drop, rate);
  seconds += mTimeCodeOffsetInFrames / rate;
  const TimeCodeRecord record = TimingUtilities::timeCodeRecordWithSeconds(seconds, rate, drop);
  if (mNeedsStartTimecode) fixStartTimeCode(record, drop, seconds);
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
  mTimecodeIsRunning = running;
}

bool SeqGrab::sourceDropFlag(bool dropFrame, double framesPerSecond) {
  // A rate not known yet (no frame captured) judges nothing.
  if (!dropFrame || !(framesPerSecond > 0) || TimingUtilities::isDropFrameRate(framesPerSecond)) return dropFrame;
  if (!mIgnoredDropFlagLogged) {
    mIgnoredDropFlagLogged = true;
    recordingLogf("The time-code source reports drop frame at {:.3f} frames per second, where there is no drop-frame "
                  "counting: the flag is ignored.",
                  framesPerSecond);
  }
  return false;
}

void SeqGrab::dropFrameChangedTo(bool dropFrame) {
  dropFrame = sourceDropFlag(dropFrame, mVideoFramesPerSecond);
  mDropFrame = dropFrame;
  if (mController) mController->dropFrameChangedTo(dropFrame);
}

void SeqGrab::deviceListChanged() {
  // Only the audio source depends on the audio devices; a deck or reader box keeps running.
  if (timeCodeSource() != kSourceAudio) return;
  stopCurrentTimeCodeSource();
  startCurrentTimeCodeSource();
}

void SeqGrab::updateTimeCodeSettings() {
  const RecordingSettings* settings = mController ? mController->settings() : nullptr;
  const bool drop = settings ? settings->dropFrame() : false;
  mReaderBox->setFramesPerSecond(framesPerSecond());
  mReaderBox->setDropFrame(drop);
  mLTCReader->setFramesPerSecond(framesPerSecond());
  mLTCReader->setDropFrame(drop);
}

void SeqGrab::startCurrentTimeCodeSource() { startTimeCodeSource(false); }

void SeqGrab::startTimeCodeSource(bool atCreation) {
  const auto serialPortName = [] { return platform::UserDefaults::standard()->stringForKey("Serial Port Name"); };
  bool started = true;
  switch (timeCodeSource()) {
    case kSourceDeck:
      started = mDeck->startRunningWithSerialPortName(serialPortName());
      break;
    case kSourceReaderBoxASCII:
    case kSourceReaderBoxBinary:
      started = mReaderBox->startRunningWithSerialPortName(serialPortName(), timeCodeSource() == kSourceReaderBoxBinary);
      break;
    case kSourceAudio: {
      const RecordingSettings* settings = mController ? mController->settings() : nullptr;
      const std::string name = settings && settings->timeCodeAudioDeviceName() ? *settings->timeCodeAudioDeviceName() : "";
      int device = mLTCReader->deviceIndexWithName(name);
      int channel = settings ? settings->timeCodeAudioChannelIndex() : 0;
      if (atCreation) {
        // At creation a missing device means the first one, when there is any.
        if (device < 0 && !mLTCReader->deviceNamesArray().empty()) device = channel = 0;
        if (channel == -1) channel = 0;
      } else if (device < 0 || channel < 0) {
        device = channel = 0;
      }
      started = mLTCReader->startWithDeviceAtIndex(device, channel);
      break;
    }
    case kSourceNetwork:
      started = mTimecodeBuddy->start();
      break;
    case kSourceServer:
      started = mTimecodeServer->start();
      break;
    default:
      break;
  }
  if (!started) recordingLogf("Time-code source {} could not be started", timeCodeSource());
}

void SeqGrab::stopCurrentTimeCodeSource() {
  switch (timeCodeSource()) {
    case kSourceDeck:
      // The port must be free before any source opens it again.
      mDeck->stopRunning();
      mDeck->waitUntilStopped();
      break;
    case kSourceReaderBoxASCII:
    case kSourceReaderBoxBinary:
      mReaderBox->stopRunning();
      break;
    case kSourceAudio:
      mLTCReader->stop();
      break;
    case kSourceNetwork:
      mTimecodeBuddy->stop();
      break;
    case kSourceServer:
      mTimecodeServer->stop();
      break;
    default:
      break;
  }
}

void SeqGrab::stopAllTimeCodeSources() {
  if (mDeck && mDeck->isRunning()) {
    mDeck->stopRunning();
    mDeck->waitUntilStopped();
  }
  if (mReaderBox) mReaderBox->stopRunning();
  if (mLTCReader) mLTCReader->stop();
  if (mTimecodeBuddy) mTimecodeBuddy->stop();
  if (mTimecodeServer) mTimecodeServer->stop();
}

}  // namespace capture
