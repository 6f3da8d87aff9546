#include "recorder/capture/proxy/proxy_transcoder.h"

#include <optional>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/codec.h"
#include "platform/media/mpeg_headers.h"
#include "recorder/capture/recording_log.h"

// Long-GOP sources in the proxy's transcoder: the decoding thread gathers the frames into runs, each
// from a key frame on, and a pool thread decodes each run with its own decoder.

namespace capture {

namespace media = platform::media;

namespace {


// A long-GOP run decodes the key frame that ends it once more (the next run starts from it): a
// run takes at least this many frames, so that a source with a key frame every few frames (noisy
// pictures make encoders put in more) does not decode a good part of its frames twice. At 15
// frames, one GOP of most cameras, that second decode of a key frame (often the largest frame of
// its GOP) was a twentieth or more of all the decoding; two GOPs halve it, and a run still takes
// about half a second at 50 and 60 frames a second.
constexpr std::size_t kMinRunFrames = 30;

}  // namespace

// A long-GOP run starts at a key frame with the sequence header (the last one seen is put before
// a key frame without one) and takes every frame up to the next such key frame once it holds
// kMinRunFrames, that key frame too, and the B-frames after it shown before it: they are
// predicted from the run's last reference frame. The run gives the pictures of its frames but
// that last key frame's, which the next run, starting there, gives. A key frame that begins a
// closed group of pictures (our own encoder writes them, as do many cameras) ends the
// run before it: the B-frames after it are predicted from it alone, and the next run, starting
// there, gives their pictures, so that no key frame is decoded twice. Every picture thus comes
// from a decoder that saw the frames it refers to, as one decoder going through the whole take
// would, and in the same order; the pool decodes several runs at once, each on one core.
void ProxyTranscoder::gatherForRun(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* copy) {
  const media::MPEG2FrameHeaders headers = media::mpeg2FrameHeaders(bytes, size);
  const bool hasSequenceHeader = headers.sequenceEnd > headers.sequenceStart;
  if (hasSequenceHeader) sequenceHeader_.assign(bytes + headers.sequenceStart, bytes + headers.sequenceEnd);
  awaiting_.push_back(true);
  if (!nextRun_.empty()) {
    if (headers.pictureType == 3) {
      addToRun(bufferFor(bytes, size, copy));
      return;
    }
    completeRunBeforeNext();
  }
  if (headers.pictureType == 1 && !sequenceHeader_.empty() && runFrames_ >= kMinRunFrames) {
    std::vector<std::uint8_t> start = spareBuffer();
    if (!hasSequenceHeader) start.assign(sequenceHeader_.begin(), sequenceHeader_.end());
    start.insert(start.end(), bytes, bytes + size);
    if (headers.closedGroup) {
      completeRun(runFrames_);
      addToRun(std::move(start));
      return;
    }
    nextRun_ = std::move(start);
  }
  addToRun(bufferFor(bytes, size, copy));
}

// Adds a frame to the run being added to (a new one, handed to the pool, at the first frame),
// for its pool thread to decode as soon as it gets to it. A pool that falls behind holds the
// decoding thread back once the runs hold two runs' worth of frames not yet decoded: the ring
// then shows how far behind, and the frames waiting stay few (memory for more is slow to come
// by: its pages are faulted in as they are first written). That keeps up to four threads busy:
// the run being added to fills as fast as all threads decode together, so a thread that finishes
// its run finds the next one started.
void ProxyTranscoder::addToRun(std::vector<std::uint8_t> frame) {
  {
    std::unique_lock lock(poolMutex_);
    const std::size_t limit = 2 * kMinRunFrames;
    poolChanged_.wait(lock, [&] { return poolQuit_ || runFramesWaiting_ < limit; });
    if (poolQuit_) return;  // the run's places, once known, repeat the frame before them
    if (!run_) {
      run_ = std::make_shared<Run>();
      runFrames_ = 0;
      pictures_.push_back({0, nullptr, {}, run_});
    }
    run_->frames.push_back(std::move(frame));
    ++runFramesWaiting_;
    ++runFrames_;
  }
  poolChanged_.notify_all();
}

// The run being added to is complete: its pool thread gives its first `pictures` pictures the
// places of the frames awaiting a picture, in order, as one decoder's pictures would take them.
void ProxyTranscoder::completeRun(std::size_t pictures) {
  std::vector<std::uint64_t> sequences;
  emitLeadingRepeats();
  for (std::size_t i = 0; i < pictures && !awaiting_.empty(); ++i) {
    awaiting_.pop_front();
    sequences.push_back(nextSequence_++);
    emitLeadingRepeats();
  }
  const std::shared_ptr<Run> run = std::move(run_);
  run_.reset();
  runFrames_ = 0;
  {
    std::lock_guard lock(poolMutex_);
    if (run && !poolQuit_) {
      run->sequences = std::move(sequences);
      run->complete = true;
      sequences.clear();
    }
  }
  poolChanged_.notify_all();
  // Without a pool thread to give them pictures, the places repeat the frame before them.
  for (const std::uint64_t sequence : sequences) deliver(sequence, std::nullopt);
}

// The run is complete: all its pictures but the next run's key frame's are its own, and the
// next run starts from that key frame.
void ProxyTranscoder::completeRunBeforeNext() {
  completeRun(runFrames_ > 0 ? runFrames_ - 1 : 0);
  addToRun(std::move(nextRun_));
  nextRun_.clear();
}

// A long-GOP run from its key frame on, by one decoder, frame by frame as they are added: its
// pictures, in the order shown, are encoded as they come and take the run's places once it is
// complete; the decoder's last picture (the next run's key frame) is not the run's. A place
// without a picture (a frame that could not be decoded) repeats the frame before it.
void ProxyTranscoder::decodeRun(Encoder& e, Run& run) {
  media::FrameDecoder* decoder = poolDecoder(e);
  if (decoder) decoder->restart();
  std::vector<std::optional<std::vector<std::uint8_t>>> encoded;
  for (;;) {
    std::vector<std::uint8_t> frame;
    {
      std::unique_lock lock(poolMutex_);
      poolChanged_.wait(lock, [&] { return poolQuit_ || run.complete || !run.frames.empty(); });
      if (run.frames.empty()) {
        if (!run.complete) return;  // quitting before the run was complete: it has no places
        break;
      }
      frame = std::move(run.frames.front());
      run.frames.pop_front();
      --runFramesWaiting_;
    }
    poolChanged_.notify_all();
    if (!decoder) {
      giveBack(frame);
      continue;
    }
    // The decoder keeps a copy of its own: the frame's buffer serves the frames that follow.
    const media::Status status = decoder->decode(frame.data(), frame.size());
    giveBack(frame);
    if (status != media::status::ok) {
      recordingLogf("ICMDecompressionSessionDecodeFrame() error: {}", status);
      continue;
    }
    for (auto& picture : decoder->takePictures()) encoded.push_back(encodePicture(e, picture.get()));
  }
  // Complete: the places are known (set before `complete`, under the lock).
  const std::vector<std::uint64_t>& places = run.sequences;
  while (decoder && encoded.size() < places.size() && decoder->drain())
    for (auto& picture : decoder->takePictures())
      if (encoded.size() < places.size()) encoded.push_back(encodePicture(e, picture.get()));
  for (std::size_t i = 0; i < places.size(); ++i)
    deliver(places[i], i < encoded.size() ? std::move(encoded[i]) : std::nullopt);
}

}  // namespace capture
