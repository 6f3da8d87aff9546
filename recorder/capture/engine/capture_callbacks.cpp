// The data callback and the add-frame hook of the capture engine: every captured frame and audio
// block passes through them, inside the grabber's idle() on the main thread. The bytes of a video
// frame the callback stores were mostly copied into the ring already, by the device's thread.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/foundation/log_sink.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/engine/audio_sync_marker.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/engine/seq_grab.h"

namespace capture {

namespace media = platform::media;

namespace {
constexpr std::uint32_t kVideoRingSlots = 120;
// At most this much sound of a deck take waits for its first stored frame.
constexpr std::size_t kHeldAudioSeconds = 5;

// a × b / c without overflow for the sizes met here (c > 0).
std::int64_t mulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>(static_cast<__int128>(a) * b / c);
}
}  // namespace

std::int64_t SeqGrab::videoSamplesTarget(std::uint32_t sampleRate) const {
  const SGVideo* video = videoChannel();
  const std::int32_t scale = video ? const_cast<SGVideo*>(video)->timeScale() : 0;
  return scale > 0 ? mulDiv(video->recordedTime(), sampleRate, scale) : 0;
}

std::int64_t SeqGrab::audioSamplesOwed(std::size_t track, std::uint32_t sampleRate) const {
  const SGVideo* video = videoChannel();
  const std::int32_t scale = video ? const_cast<SGVideo*>(video)->timeScale() : 0;
  if (scale <= 0 || track >= mAudioSamplesDropped.size()) return 0;
  return mulDiv(mDroppedVideoTime, sampleRate, scale) - mAudioSamplesDropped[track];
}

std::int64_t SeqGrab::dropOwedAudio(std::size_t track, std::uint32_t sampleRate, std::int64_t available, bool preRoll) {
  const std::int64_t owed = audioSamplesOwed(track, sampleRate);
  if (owed <= 0 || available <= 0) return 0;
  const std::int64_t drop = std::min(owed, available);
  mAudioSamplesDropped[track] += drop;
  if (preRoll)
    mPreRollSamplesLeftOut[track] += drop;
  else
    recordingLogf("Dropping {} audio samples to re-synchronize audio", drop);
  if (track == 0) {
    // Frames whose audio is still owed on the first track.
    const std::int64_t left = audioSamplesOwed(0, sampleRate);
    const std::int64_t perFrame = std::max<std::int64_t>(1, std::llround(sampleRate / mVideoFramesPerSecond));
    mAudioFramesToDrop = static_cast<std::int32_t>((left + perFrame - 1) / perFrame);
  }
  return drop;
}

void SeqGrab::addDroppedFrames(std::int64_t frames, std::int64_t videoUnits) {
  mDroppedVideoTime += videoUnits;
  mAudioFramesToDrop += static_cast<std::int32_t>(frames);
}

std::int16_t SeqGrab::captureDataProc(media::Channel& channel, const std::uint8_t* data, std::size_t size,
                                      std::int64_t time) {
  SGChan* wrapper = wrapperOfChannel(channel);
  if (!wrapper) return 0;
  const std::int32_t scale = wrapper->timeScale();
  auto& previous = mPreviousTimes[wrapper];
  if (previous > time) previous = 0;  // a new capture run started
  if (wrapper->isVideoChannel()) {
    std::uint8_t* patched = nullptr;
    // The DV 16:9 byte is set before the frame is stored and before it is previewed.
    const auto blockSize = static_cast<std::size_t>(wrapper->blockSize());
    if (mForce169ForDV && (blockSize == 144000 || blockSize == 120000 || blockSize == 288000 || blockSize == 240000) &&
        size > 455 && data[455] == 0xC8) {
      mPatchedFrame.assign(data, data + size);
      patched = mPatchedFrame.data();
      patched[455] = 0xCA;
    }
    return videoFrame(static_cast<SGVideo&>(*wrapper), patched ? patched : const_cast<std::uint8_t*>(data), size,
                      time, scale, patched == nullptr);
  }
  if (wrapper->isAudioChannel()) return audioBlock(static_cast<SGAudio&>(*wrapper), data, size, time, scale);
  return 0;
}

std::int16_t SeqGrab::videoFrame(SGVideo& video, std::uint8_t* data, std::size_t size, std::int64_t time,
                                 std::int32_t scale, bool asDelivered) {
  auto& previous = mPreviousTimes[&video];
  const std::int64_t threshold = scale <= 10000 ? 150 : 1500;
  const std::int64_t frameDuration = std::max<std::int32_t>(1, mVideoFrameDuration);
  recordingDetailf("Frame Size = {}", size);

  if (gVideoBuffer && video.blockSize() > 0 &&
      gVideoBuffer->videoFrameSize() != static_cast<std::uint32_t>(video.blockSize()))
    gVideoBuffer->allocateBuffersWithVideoFrameSize(static_cast<std::uint32_t>(video.blockSize()), kVideoRingSlots);

  std::int64_t gap = 0;
  if (time > 0 && time - previous >= 0) {
    gap = time - previous;
    video.setBlockDuration(static_cast<std::int32_t>(gap));
  }

  // A deck take keeps only its frames from the in point up to the out point; the frames before
  // the in point are left out with their audio, those from the out point on are not stored
  // however late the stop comes.
  const DeckFramePlace place = deckFramePlace(time);
  const bool recording =
      mStatus == kSeqGrabRecording && (place == DeckFramePlace::NotDeckTake || place == DeckFramePlace::InRange);
  if (place == DeckFramePlace::BeforeInPoint && !grabber_->isPaused()) addDroppedFrames(1, frameDuration);
  bool stored = false;
  if (recording && !grabber_->isPaused()) {
    stored = gVideoBuffer && gVideoBuffer->addVideoFrame(data, static_cast<std::uint32_t>(size));
    if (stored) {
      deckFrameKept();
      video.incrementRecordedTime(frameDuration, mLooping ? mMovieDuration : 0.0);
      video.setIsDone(true);
    } else {
      // A frame the ring refused is a dropped frame: no recorded time, and its audio is made good.
      // The ring itself reports an oversize frame to its delegate; count every other refusal here.
      const bool ringCounted = gVideoBuffer && gVideoBuffer->bufferPointer() && size > gVideoBuffer->videoFrameSize();
      if (!ringCounted) videoFramesDropped(1);
      addDroppedFrames(1, frameDuration);
    }
  }
  // While frames are stored as their device delivered them, the device's thread copies the next
  // ones into the ring; a frame left out or changed here stops that until frames are stored again.
  if (gVideoBuffer) gVideoBuffer->setStaging(stored && asDelivered);

  if (mStatus == kSeqGrabRecording || mStatus == kSeqGrabStopping) {
    if (gap > threshold && time > scale / 2) {
      const std::int64_t dropped = (gap - frameDuration) / frameDuration;
      if (dropped > 0) {
        video.incrementDroppedFrames(static_cast<std::uint32_t>(dropped));
        auto alive = mAlive;
        platform::performOnMainThread([this, alive] {
          if (alive->load()) signalDroppedFramesChanged();
        });
        addDroppedFrames(dropped, dropped * frameDuration);
        recordingLogf("Dropped {} frame(s) at {}", dropped, time);
      }
    }
  } else {
    mAudioFramesToDrop = 0;
  }
  previous = time;
  // Only a failure to store media stops a recording: a frame the preview cannot show is logged
  // (once for each new error) and capture goes on.
  const std::int32_t previewStatus = video.decompressData(data, size, time);
  if (previewStatus != 0 && previewStatus != mLastPreviewError)
    platform::writeProblemToLogf("The preview could not show a frame. Error = {}", previewStatus);
  mLastPreviewError = previewStatus;
  return 0;
}

std::int16_t SeqGrab::audioBlock(SGAudio& audio, const std::uint8_t* data, std::size_t size, std::int64_t time,
                                 std::int32_t /*scale*/) {
  auto& previous = mPreviousTimes[&audio];
  const std::size_t t = static_cast<std::size_t>(std::clamp(audio.trackIndex(), 0, int(kMaxAudioTracks) - 1));
  const double ratio = std::round(mVideoFramesPerSecond) / mVideoFramesPerSecond;
  audio.setBlockSize(static_cast<std::int32_t>(size));
  if (time > 0 && time >= previous) audio.setBlockDuration(static_cast<std::int32_t>(time - previous));

  std::uint32_t bytesPerFrame = 4;
  double sampleRate = 48000.0;
  std::int32_t result = 0;
  const auto* description = audioSampleDescriptionForTrack(t);
  std::optional<media::SoundDescription> sound;
  if (description) {
    sound = media::SoundDescription::fromBytes(*description);
    const auto format = sound ? sound->streamDescription() : std::nullopt;
    if (!format || format->bytesPerFrame == 0) {
      recordingLog("Unknown sample size (audio)");
      sampleRate = 48000.0 * ratio;
      result = media::status::unsupportedFormat;
    } else {
      bytesPerFrame = format->bytesPerFrame;
      sampleRate = format->sampleRate;
    }
  }
  const auto wholeRate = static_cast<std::uint32_t>(sampleRate);
  CircularAudioBuffer* ring = gAudioBuffers[t];
  if (ring && (ring->sampleRate() != wholeRate || ring->bytesPerSample() != static_cast<int>(bytesPerFrame)))
    ring->allocateBuffers(bytesPerFrame, wholeRate, CircularAudioBuffer::kSeconds, static_cast<int>(t), ratio);

  const std::int64_t blockFrames = static_cast<std::int64_t>(size / bytesPerFrame);
  const auto write = [&](const std::uint8_t* from, std::int64_t frames) {
    if (frames <= 0) return;
    const std::size_t bytes = static_cast<std::size_t>(frames) * bytesPerFrame;
    recordingDetailf("Received {} bytes of audio ({} samples) for track {}", bytes, frames, t);
    if (ring) ring->addAudioSamples(from, static_cast<std::uint32_t>(bytes), static_cast<std::uint32_t>(frames));
    audio.incrementRecordedSamples(static_cast<std::uint64_t>(frames));
    recordingDetailf("Recorded AUDIO: {}", audio.recordedSamples());
  };
  // Held sound loses its head for the frames before the in point counted since it came.
  std::vector<std::uint8_t>& held = mHeldAudio[t];
  if (held.size() % bytesPerFrame != 0) held.clear();  // held at another sample size
  const SGVideo* video = videoChannel();
  const bool beforeFirstFrame = mIsRecordingFromVTR && video && video->recordedTime() == 0;
  // What is trimmed from held sound is the pre-roll's.
  const auto trimHeld = [&] {
    const std::int64_t drop = dropOwedAudio(t, wholeRate, static_cast<std::int64_t>(held.size() / bytesPerFrame), true);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop * bytesPerFrame));
  };
  bool done = false;
  const bool paused = grabber_->isPaused();
  // Past a deck capture's out point the audio only catches up with the video, as after a stop.
  if (mStatus != kSeqGrabRecording || paused || (mIsRecordingFromVTR && mDeckOutPointSeen)) {
    // Catch-up: write until the track holds as much audio as the video recorded, no more; sound
    // still held goes first.
    trimHeld();
    std::int64_t missing = videoSamplesTarget(wholeRate) - static_cast<std::int64_t>(audio.recordedSamples());
    const std::int64_t fromHeld = std::clamp<std::int64_t>(missing, 0, static_cast<std::int64_t>(held.size() / bytesPerFrame));
    write(held.data(), fromHeld);
    held.clear();
    missing -= fromHeld;
    if (blockFrames >= missing) done = !paused && mStatus == kSeqGrabStopping;
    write(data, std::clamp<std::int64_t>(missing, 0, blockFrames));
  } else {
    std::size_t skip = 0;
    if (time == 0 && mHasAVSync) {
      std::uint32_t samples = 0;
      const std::uint32_t count = findSyncMarkerInAudio(std::span<const std::uint8_t>(data, size),
                                                        sound ? &*sound : nullptr, &samples,
                                                        defaultSyncMarkerSearchOptions());
      if (count > 0) {
        std::size_t bytes = count;
        if (bytes > size) {
          bytes = size;
          samples = static_cast<std::uint32_t>(blockFrames);
        }
        recordingLogf("Removing {} samples of audio at the beginning (= {} bytes)", samples, bytes);
        skip = bytes;
      }
    }
    skip = std::min(skip, size);
    // Sound can reach here before the frames captured with it (each device delivers on its own
    // thread). Until a deck take stores its first frame, the sound waits: only then are all the
    // frames before the in point counted, and their sound is left out from its head. A picture
    // that stops coming does not hold more than a few seconds of it.
    if (beforeFirstFrame || !held.empty()) {
      held.insert(held.end(), data + skip, data + skip + (size - skip) / bytesPerFrame * bytesPerFrame);
      trimHeld();
      const std::size_t limit = std::size_t(wholeRate) * bytesPerFrame * kHeldAudioSeconds;
      const std::size_t out = beforeFirstFrame ? (held.size() > limit ? held.size() - limit : 0) : held.size();
      write(held.data(), static_cast<std::int64_t>(out / bytesPerFrame));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(out));
    } else {
      // Audio owed for video frames not stored (dropped, or before a deck take's in point) is
      // left out, in the marker's block too.
      skip += static_cast<std::size_t>(dropOwedAudio(t, wholeRate, static_cast<std::int64_t>((size - skip) / bytesPerFrame))) *
              bytesPerFrame;
      write(data + skip, static_cast<std::int64_t>((size - skip) / bytesPerFrame));
    }
  }

  // The pre-roll's sound is told once, when none of it is held any more.
  if (held.empty() && !beforeFirstFrame && mPreRollSamplesLeftOut[t] > 0) {
    recordingLogf("Left out {} audio samples of track {} before the in point", mPreRollSamplesLeftOut[t], t + 1);
    mPreRollSamplesLeftOut[t] = 0;
  }
  previous = time;
  if (done) setChannelDone(&audio);
  return media::status16(result);
}

double SeqGrab::takeDigitizerFrameRate(media::VideoChannel& channel, std::int32_t timeScale) {
  media::Rational rate;
  if (channel.digitizer().getDataRate(rate) != 0 || rate.num <= 0 || rate.den <= 0 || timeScale <= 0) return 25.0;
  const double fps = rate.toDouble();
  if (fps != mVideoFramesPerSecond) {
    mVideoFramesPerSecond = fps;
    updateTimeCodeSettings();
  }
  mVideoFrameDuration = static_cast<std::int32_t>(std::lround(double(timeScale) / fps));
  return fps;
}

std::int16_t SeqGrab::addFrameBottleneck(media::VideoChannel& channel, std::int64_t time, std::int32_t timeScale) {
  const double fps = takeDigitizerFrameRate(channel, timeScale);
  // The start time code is that of the first frame kept.
  const DeckFramePlace place = deckFramePlace(time);
  const bool kept = place == DeckFramePlace::NotDeckTake || place == DeckFramePlace::InRange;
  const bool takesStart = !mHasStartTimecode && kept;
  // A deck take's first frame is labelled with its own tape frame, given to the writers once: a
  // writer woken by the deck's later reading could put that into its file first.
  const bool deckStart = takesStart && deckLabelsTake(place);
  if (takesStart && !deckStart) setNeedsStartTimecode(true);
  media::DigitizerTimeCode tc;
  if (channel.digitizer().getTimeCode(tc) == 0) {
    const TimeCodeTime t{tc.value.hours, tc.value.minutes, tc.value.seconds, tc.value.frames};
    const bool drop = sourceDropFlag(tc.dropFrame, fps);
    setVdigTimeCodeTime(TimingUtilities::secondsWithTimeCodeTime(t, fps, drop));
    if (drop != mDropFrame) dropFrameChangedTo(drop);
  }
  getTimeCode(time);
  if (deckStart) takeDeckStartTimeCode(time);
  return 0;
}

}  // namespace capture
