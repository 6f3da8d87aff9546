#include "recorder/capture/proxy/proxy_movie.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <tuple>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/run_loop.h"
#include "platform/foundation/thread_priority.h"
#include "platform/media/codec.h"
#include "platform/media/descriptions.h"
#include "platform/media/mpeg_headers.h"
#include "platform/media/prores_quarter.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/recording_log.h"

namespace capture {

namespace media = platform::media;

namespace {

// The Movie Toolbox's time scale for a new movie; the proxy movie keeps it.
constexpr std::int32_t kDefaultMovieTimeScale = 600;

bool isMPEG4(std::uint32_t codec) { return codec == media::fourCC("mp4v"); }

// A long-GOP run decodes the key frame that ends it once more (the next run starts from it): a
// run takes at least this many frames, so that a source with a key frame every few frames (noisy
// pictures make encoders put in more) does not decode a good part of its frames twice. At 15
// frames, one GOP of most cameras, that second decode of a key frame (often the largest frame of
// its GOP) was a twentieth or more of all the decoding; two GOPs halve it, and a run still takes
// about half a second at 50 and 60 frames a second.
constexpr std::size_t kMinRunFrames = 30;

std::string compressorName(std::uint32_t codec) {
  if (codec == media::fourCC("apco")) return "Apple ProRes 422 (Proxy)";
  if (isMPEG4(codec)) return "MPEG-4 Video";
  return media::fourCCString(codec);
}

}  // namespace

// ---- sizes ----

std::pair<int, int> ProxyMovie::proxySize(int sourceWidth, int sourceHeight) {
  const int divisor = sourceWidth <= 720 ? 2 : 4;
  return {sourceWidth / divisor, sourceHeight / divisor};
}

std::uint32_t ProxyMovie::proxySlotSize(std::uint32_t codecType, int proxyWidth, int proxyHeight) {
  if (isMPEG4(codecType)) return kMPEG4SlotSize;
  const std::size_t largest = media::maxCompressedSize(codecType, proxyWidth, proxyHeight);
  return std::uint32_t(std::min<std::size_t>(largest, CircularVideoBuffer::kMaxBytes / kProxyRingFrames));
}

// ---- life ----

namespace {

// Threads that scale and encode side by side: the cores this process may use, at most four.
int poolThreads() { return std::clamp(av_cpu_count(), 1, 4); }

}  // namespace

ProxyMovie::Encoder::~Encoder() {
  sws_freeContext(scaler);
  av_frame_free(&scaled);
}

std::unique_ptr<ProxyMovie::Encoder> ProxyMovie::makeEncoder(std::uint32_t codecType, int width, int height,
                                                             std::uint32_t slot) {
  auto e = std::make_unique<Encoder>();
  media::VideoFormat format{codecType, width, height, {25, 1}};
  media::EncoderTuning tuning;
  // Every proxy sample stands alone in its fixed-size slot, and fits it.
  tuning.intraOnly = true;
  tuning.maxFrameBytes = slot;
  // One quantiser a frame, chosen from the frames before it: about a tenth of the CPU of the
  // encoder's own search of a quantiser for every slice, which made most of a proxy frame's cost.
  tuning.quantiserFromHistory = true;
  media::Status status = media::status::ok;
  // One thread each: the pool encodes several frames at once.
  e->encoder = media::FrameEncoder::create(format, &status, 1, tuning);
  if (!e->encoder) {
    recordingLogf("ICMCompressionSessionCreate() failed ({})", status);
    return nullptr;
  }
  e->scaled = av_frame_alloc();
  if (!e->scaled) return nullptr;
  e->scaled->format = e->encoder->context()->pix_fmt;
  e->scaled->width = width;
  e->scaled->height = height;
  if (av_frame_get_buffer(e->scaled, 0) < 0) {
    recordingLog("ICMCompressionSessionCreate() failed (-108)");
    return nullptr;
  }
  return e;
}

ProxyMovie::ProxyMovie(std::uint32_t codecType, int sourceWidth, int sourceHeight)
    : codecType_(codecType),
      sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      alive_(std::make_shared<std::atomic<ProxyMovie*>>(this)) {
  std::tie(proxyWidth_, proxyHeight_) = proxySize(sourceWidth, sourceHeight);
  const std::uint32_t slot = proxySlotSize(codecType, proxyWidth_, proxyHeight_);
  setVideoFrameSizeInBytes(slot);
  // The private ring is read by this writer's thread only: it announces nothing.
  proxyRing_.disableNotifications();
  if (slot > 0) proxyRing_.allocateBuffersWithVideoFrameSize(slot, kProxyRingFrames);
  sourceRing_ = gVideoBuffer;
  NewQuickTimeMovie::setRings(&proxyRing_, gAudioBuffers);

  // The first encoder exists from the start, so that no early frame waits for it, and makes the
  // black picture that stands in for frames lost before anything was encoded.
  if (proxyWidth_ > 0 && proxyHeight_ > 0 && slot > 0) {
    firstEncoder_ = makeEncoder(codecType, proxyWidth_, proxyHeight_, slot);
    if (firstEncoder_) {
      Encoder& e = *firstEncoder_;
      std::ptrdiff_t linesizes[4];
      for (int i = 0; i < 4; ++i) linesizes[i] = e.scaled->linesize[i];
      std::vector<std::vector<std::uint8_t>> out;
      if (av_image_fill_black(e.scaled->data, linesizes, AVPixelFormat(e.scaled->format), AVCOL_RANGE_MPEG,
                              proxyWidth_, proxyHeight_) >= 0 &&
          e.encoder->encodeFrame(e.scaled, out) == media::status::ok && !out.empty() && out.front().size() <= slot)
        blackFrame_ = std::move(out.front());
      if (blackFrame_.empty()) {
        recordingLog("Proxy movie: no frame could be encoded", true);
        firstEncoder_.reset();
      }
    }
    if (firstEncoder_) encoder_ = firstEncoder_->encoder.get();
  } else {
    recordingLogf("ICMCompressionSessionCreate() failed ({})", media::status::unsupportedFormat);
  }

  observer_ = platform::NotificationCenter::defaultCenter().addObserver(
      kNewVideoFrameNotification, [this](const platform::Notification& n) { newVideoFrameArrived(n); }, this);
}

ProxyMovie::~ProxyMovie() {
  alive_->store(nullptr);
  if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
  {
    std::lock_guard lock(queueMutex_);
    quit_ = true;
  }
  queueChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
  stopPool();
  // The writer thread calls this object's hooks: it ends before this object does.
  NewQuickTimeMovie::stopBuildingMovie();
  waitUntilDone();
  std::lock_guard lock(poolMutex_);
  for (auto& p : pictures_) av_frame_free(&p.frame);
  pictures_.clear();
}

void ProxyMovie::setRings(CircularVideoBuffer* video,
                          std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> audio) {
  sourceRing_ = video;
  NewQuickTimeMovie::setRings(&proxyRing_, audio);
}

void ProxyMovie::setDescriptionSource(const ProxyMovie& proxy) { description_ = proxy.description_; }

std::optional<std::vector<std::uint8_t>> ProxyMovie::compressedImageDescription() const {
  std::lock_guard lock(description_->mutex);
  return description_->bytes;
}

// ---- the main thread's side ----

void ProxyMovie::newVideoFrameArrived(const platform::Notification& notification) {
  if (isReferenceOnly() || !sourceRing_ || notification.sender != sourceRing_ || !encoder_) return;
  const int slot = notification.object.toInt();
  // Read now, while the slot surely holds the frame just announced.
  const Announced frame{slot, sourceRing_->uniqueIDOfBufferAtIndex(slot)};
  {
    std::lock_guard lock(queueMutex_);
    if (finishing_ || quit_) return;
    if (!workerStarted_) {
      if (auto d = media::ImageDescription::fromBytes(videoDescriptionHandle())) {
        sourceCodec_ = d->codecType;
        sourceDescWidth_ = d->width;
        sourceDescHeight_ = d->height;
      }
      workerStarted_ = true;
      worker_ = std::thread([this] { workerLoop(); });
    }
    queue_.push_back(frame);
  }
  queueChanged_.notify_one();
}

void ProxyMovie::stopBuildingMovie() {
  if (observer_) {
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    observer_ = 0;
  }
  bool worker = false;
  {
    std::lock_guard lock(queueMutex_);
    finishing_ = true;
    worker = workerStarted_;
  }
  queueChanged_.notify_all();
  // With a worker, the worker passes the stop on once every announced frame is in the private ring.
  if (!worker) NewQuickTimeMovie::stopBuildingMovie();
}

// ---- the decoding thread ----

void ProxyMovie::workerLoop() {
  // The proxy gives way to the writers that keep the take: short of CPU, it repeats pictures.
  ::pthread_setname_np(::pthread_self(), "proxy decode");
  platform::lowerCallingThreadBelowTakeKeepers();
  for (;;) {
    Announced frame{};
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [this] { return quit_ || finishing_ || !queue_.empty(); });
      if (quit_) return;
      if (queue_.empty()) break;  // finishing, and everything announced is done
      frame = queue_.front();
      queue_.pop_front();
    }
    takeFrame(frame);
  }
  finishFrames();
  NewQuickTimeMovie::stopBuildingMovie();
}

void ProxyMovie::takeFrame(const Announced& frame) {
  if (frame.uniqueID < nextBufferUniqueID_) return;  // announced twice
  if (frame.uniqueID > nextBufferUniqueID_) {
    const std::uint64_t lost = frame.uniqueID - nextBufferUniqueID_;
    reportDropped(std::int64_t(lost));
    std::lock_guard lock(decompressionSessionLock_);
    for (std::uint64_t i = 0; i < lost; ++i) frameWillRepeat();
  }
  nextBufferUniqueID_ = frame.uniqueID + 1;
  CircularVideoBuffer* ring = sourceRing_;
  const std::uint32_t size = ring->videoFrameSize();
  bool intact = size > 0 && ring->uniqueIDOfBufferAtIndex(frame.slot) == frame.uniqueID;
  if (intact) {
    int run = 1;
    const std::uint8_t* bytes = ring->bufferPointerAtIndex(frame.slot, run);
    intact = bytes && run == 1;
    if (intact) {
      sourceCopy_.assign(bytes, bytes + size);
      std::atomic_thread_fence(std::memory_order_acquire);
      // A frame replaced while it was copied is not used.
      intact = ring->uniqueIDOfBufferAtIndex(frame.slot) == frame.uniqueID;
    }
  }
  if (!intact) {
    recordingLogf("Proxy movie: frame {} was overwritten before it could be re-encoded", frame.uniqueID);
    reportDropped(1);
    std::lock_guard lock(decompressionSessionLock_);
    frameWillRepeat();
    return;
  }
  pushFrame(sourceCopy_.data(), size, &sourceCopy_);
  // The copy went on to the pool: the next frame is copied into a buffer the pool gave back.
  if (sourceCopy_.capacity() == 0) sourceCopy_ = spareBuffer();
}

void ProxyMovie::pushFrameForDecompression(const std::uint8_t* bytes, std::size_t size) {
  pushFrame(bytes, size, nullptr);
}

void ProxyMovie::pushFrame(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* copy) {
  if (!encoder_) return;
  startPool();
  std::lock_guard lock(decompressionSessionLock_);
  if (!decoder_ && !decoderFailed_ && !decodeInPool_ && !decodeRuns_) {
    if (sourceCodec_ == 0)
      if (auto d = media::ImageDescription::fromBytes(videoDescriptionHandle())) {
        sourceCodec_ = d->codecType;
        sourceDescWidth_ = d->width;
        sourceDescHeight_ = d->height;
      }
    if (sourceDescWidth_ <= 0 || sourceDescHeight_ <= 0) {
      sourceDescWidth_ = sourceWidth_;
      sourceDescHeight_ = sourceHeight_;
    }
    media::Status status = media::status::ok;
    // Slice threads: every core decodes each frame, and a frame's error is that frame's. Sources
    // whose frames stand alone, and long-GOP runs, are decoded by the pool instead, once a
    // decoder opens for them.
    decoder_ = media::FrameDecoder::create(sourceCodec_, sourceDescWidth_, sourceDescHeight_, decoderThreads_, &status,
                                           decoderHalvings());
    if (!decoder_) {
      recordingLogf("ICMDecompressionSessionCreate failed ({})", status);
      decoderFailed_ = true;
    } else if (media::isIntraOnly(sourceCodec_)) {
      decoder_.reset();
      decodeInPool_ = true;
    } else if (media::isLongGop(sourceCodec_)) {
      decoder_.reset();
      decodeRuns_ = true;
    }
  }
  if (decodeRuns_) {
    gatherForRun(bytes, size, copy);
    return;
  }
  if (decodeInPool_) {
    emitLeadingRepeats();
    // The pool decodes its own copy: the one already made is handed over rather than copied again.
    queuePicture({nextSequence_++, nullptr, bufferFor(bytes, size, copy), {}});
    return;
  }
  if (!decoder_) {
    frameWillRepeat();
    return;
  }
  const media::Status status = decoder_->decode(bytes, size);
  if (status != media::status::ok) {
    recordingLogf("ICMDecompressionSessionDecodeFrame() error: {}", status);
    frameWillRepeat();
    return;
  }
  awaiting_.push_back(true);
  for (auto& picture : decoder_->takePictures()) pictureDecoded(picture.release());
}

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
void ProxyMovie::gatherForRun(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* copy) {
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
void ProxyMovie::addToRun(std::vector<std::uint8_t> frame) {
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
void ProxyMovie::completeRun(std::size_t pictures) {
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
void ProxyMovie::completeRunBeforeNext() {
  completeRun(runFrames_ > 0 ? runFrames_ - 1 : 0);
  addToRun(std::move(nextRun_));
  nextRun_.clear();
}

void ProxyMovie::finishFrames() {
  {
    std::lock_guard lock(decompressionSessionLock_);
    if (!nextRun_.empty()) completeRunBeforeNext();
    if (run_) completeRun(std::size_t(std::count(awaiting_.begin(), awaiting_.end(), true)));
    // The pictures the decoder still holds are the last frames of the take: they are encoded
    // like the others. Only what the decoder cannot give repeats the previous frame.
    while (decoder_ && std::count(awaiting_.begin(), awaiting_.end(), true) > 0 && decoder_->drain())
      for (auto& picture : decoder_->takePictures()) pictureDecoded(picture.release());
    for (auto& waiting : awaiting_) waiting = false;
    emitLeadingRepeats();
  }
  {
    std::unique_lock lock(compressionSessionLock_);
    delivered_.wait(lock, [this] { return nextDelivery_ >= nextSequence_; });
  }
  stopPool();
  // The proxy's own lag: frames it repeated in place of ones it could not transcode in time
  // (or at all). The take itself lost none of them.
  if (const std::uint64_t n = repeated_.load(); n > 0) recordingLogf("Proxy repeated {} frames", n);
}

// The proxy's frames take their places in capture order: a repeat waits for the pictures of the
// frames before it that the decoder still holds.
void ProxyMovie::frameWillRepeat() {
  awaiting_.push_back(false);
  emitLeadingRepeats();
}

void ProxyMovie::emitLeadingRepeats() {
  while (!awaiting_.empty() && !awaiting_.front()) {
    awaiting_.pop_front();
    deliver(nextSequence_++, std::nullopt);
  }
}

void ProxyMovie::pictureDecoded(AVFrame* picture) {
  emitLeadingRepeats();
  if (awaiting_.empty()) {  // more pictures than frames fed: nothing to put it in
    av_frame_free(&picture);
    return;
  }
  awaiting_.pop_front();
  queuePicture({nextSequence_++, picture, {}, {}});
  emitLeadingRepeats();
}

void ProxyMovie::queuePicture(Picture picture) {
  {
    std::unique_lock lock(poolMutex_);
    // A pool that falls behind holds the decoding thread back: the ring then shows how far behind.
    poolChanged_.wait(lock, [&] { return poolQuit_ || pictures_.size() < 2 * encoders_.size(); });
    if (poolQuit_) {
      av_frame_free(&picture.frame);
      lock.unlock();
      deliver(picture.sequence, std::nullopt);
      return;
    }
    pictures_.push_back(std::move(picture));
  }
  poolChanged_.notify_all();
}

// ---- the pool ----

// Compressed frames go to the pool in buffers it gives back once it has decoded them: the next
// frames are copied into that memory, already mapped, where fresh buffers had their pages
// faulted in again for every frame (as costly as the copy, several times over). There are
// never more spare buffers than frames were once on their way to the pool at the same time.
std::vector<std::uint8_t> ProxyMovie::spareBuffer() {
  std::lock_guard lock(spareMutex_);
  if (spare_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void ProxyMovie::giveBack(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard lock(spareMutex_);
  spare_.push_back(std::move(buffer));
}

std::vector<std::uint8_t> ProxyMovie::bufferFor(const std::uint8_t* bytes, std::size_t size,
                                                std::vector<std::uint8_t>* copy) {
  if (copy) return std::move(*copy);
  std::vector<std::uint8_t> buffer = spareBuffer();
  // Every buffer made has room for the largest frame so far and some more, so that any spare
  // one takes the frames that follow (key frames may be the smallest of a long GOP or the largest).
  largestFrame_ = std::max(largestFrame_, size);
  if (buffer.capacity() < size) buffer.reserve(largestFrame_ + largestFrame_ / 4);
  buffer.assign(bytes, bytes + size);
  return buffer;
}

void ProxyMovie::startPool() {
  std::lock_guard lock(poolMutex_);
  if (!pool_.empty() || !firstEncoder_) return;
  encoders_.push_back(std::move(firstEncoder_));
  for (int i = 1; i < poolThreads(); ++i)
    if (auto e = makeEncoder(codecType_, proxyWidth_, proxyHeight_, proxyRing_.videoFrameSize()))
      encoders_.push_back(std::move(e));
  for (auto& e : encoders_) pool_.emplace_back([this, encoder = e.get()] { poolLoop(*encoder); });
}

int ProxyMovie::encodingQuantiser() const {
  return encoders_.empty() || !encoders_.front()->encoder ? 0 : encoders_.front()->encoder->quantiser();
}

void ProxyMovie::stopPool() {
  {
    std::lock_guard lock(poolMutex_);
    poolQuit_ = true;
  }
  poolChanged_.notify_all();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
}

void ProxyMovie::poolLoop(Encoder& encoder) {
  ::pthread_setname_np(::pthread_self(), "proxy encode");
  platform::lowerCallingThreadBelowTakeKeepers();
  for (;;) {
    Picture picture{};
    {
      std::unique_lock lock(poolMutex_);
      poolChanged_.wait(lock, [this] { return poolQuit_ || !pictures_.empty(); });
      if (pictures_.empty()) return;  // quitting with nothing left
      picture = std::move(pictures_.front());
      pictures_.pop_front();
    }
    poolChanged_.notify_all();
    if (picture.run) {
      decodeRun(encoder, *picture.run);
      continue;
    }
    if (!picture.frame) {
      picture.frame = decodeInPool(encoder, picture.compressed);
      giveBack(picture.compressed);
    }
    if (!picture.frame) {
      deliver(picture.sequence, std::nullopt);
      continue;
    }
    auto bytes = encodePicture(encoder, picture.frame);
    av_frame_free(&picture.frame);
    deliver(picture.sequence, std::move(bytes));
  }
}

namespace {

bool isProRes(std::uint32_t codec) {
  return codec == media::fourCC("apco") || codec == media::fourCC("apcs") || codec == media::fourCC("apcn") ||
         codec == media::fourCC("apch") || codec == media::fourCC("ap4h");
}

}  // namespace

// The proxy is at most half the source's size: codecs that can decode at half size (MPEG-2, DV)
// do, and the scaler makes the rest; that keeps the detail a full decode scaled down would give
// (long-GOP MPEG-2 predicted at half size drifts little; at a quarter it drifts visibly).
int ProxyMovie::decoderHalvings() const { return reducedDecoding_ ? 1 : 0; }

AVFrame* ProxyMovie::decodeInPool(Encoder& e, const std::vector<std::uint8_t>& compressed) {
  // A ProRes source shown at a quarter of its size is decoded at that size when its frame is
  // costly to decode whole: at least half the profile's published data rate (detailed or noisy
  // pictures, where the quarter-size picture stays within a few tenths of a dB of a whole
  // decode scaled down). Smaller frames decode whole quickly, and keep the sharper picture the
  // scaler makes of them.
  if (reducedDecoding_ && isProRes(sourceCodec_) && proxyWidth_ == sourceDescWidth_ / 4 &&
      proxyHeight_ == sourceDescHeight_ / 4 &&
      compressed.size() >= media::proresNominalFrameBytes(sourceCodec_, sourceDescWidth_, sourceDescHeight_) / 2) {
    if (!e.quarter) e.quarter = std::make_unique<media::ProResQuarterDecoder>();
    const media::Status status = e.quarter->decode(compressed.data(), compressed.size(), e.quarterPicture);
    if (status != media::status::ok) {
      recordingLogf("ICMDecompressionSessionDecodeFrame() error: {}", status);
      return nullptr;
    }
    // A reference: the picture is filled again by the next frame once the pool has let it go.
    return av_frame_clone(e.quarterPicture.get());
  }
  if (!poolDecoder(e)) return nullptr;
  const media::Status status = e.decoder->decode(compressed.data(), compressed.size());
  if (status != media::status::ok) {
    recordingLogf("ICMDecompressionSessionDecodeFrame() error: {}", status);
    return nullptr;
  }
  auto pictures = e.decoder->takePictures();
  // A decoder of frames that stand alone gives each frame's picture at once.
  return pictures.empty() ? nullptr : pictures.back().release();
}

media::FrameDecoder* ProxyMovie::poolDecoder(Encoder& e) {
  if (!e.decoder && !e.decoderFailed) {
    // One thread each: the pool decodes several frames at once. The source's codec and size
    // were set before the first frame reached the pool.
    media::Status status = media::status::ok;
    e.decoder = media::FrameDecoder::create(sourceCodec_, sourceDescWidth_, sourceDescHeight_, 1, &status,
                                            decoderHalvings());
    if (!e.decoder) {
      recordingLogf("ICMDecompressionSessionCreate failed ({})", status);
      e.decoderFailed = true;
    }
  }
  return e.decoder.get();
}

// A long-GOP run from its key frame on, by one decoder, frame by frame as they are added: its
// pictures, in the order shown, are encoded as they come and take the run's places once it is
// complete; the decoder's last picture (the next run's key frame) is not the run's. A place
// without a picture (a frame that could not be decoded) repeats the frame before it.
void ProxyMovie::decodeRun(Encoder& e, Run& run) {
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

std::optional<std::vector<std::uint8_t>> ProxyMovie::encodePicture(Encoder& e, const AVFrame* picture) {
  if (!picture || picture->width <= 0 || picture->height <= 0) return std::nullopt;
  e.scaler = sws_getCachedContext(e.scaler, picture->width, picture->height, AVPixelFormat(picture->format),
                                  proxyWidth_, proxyHeight_, AVPixelFormat(e.scaled->format), SWS_BICUBIC, nullptr,
                                  nullptr, nullptr);
  if (!e.scaler || av_frame_make_writable(e.scaled) < 0) {
    recordingLogf("ICMCompressionSessionEncodeFrame() failed ({})", media::status::memFull);
    return std::nullopt;
  }
  sws_scale(e.scaler, picture->data, picture->linesize, 0, picture->height, e.scaled->data, e.scaled->linesize);
  std::vector<std::vector<std::uint8_t>> out;
  const media::Status status = e.encoder->encodeFrame(e.scaled, out);
  if (status != media::status::ok) {
    recordingLogf("ICMCompressionSessionEncodeFrame() failed ({})", status);
    return std::nullopt;
  }
  if (out.empty()) {
    recordingLogf("writeEncodedFrameToMovie received an error ({})", media::status::encoderError);
    return std::nullopt;
  }
  // Intra-only encoders give one frame per picture at once.
  return std::move(out.front());
}

// ---- back in order ----

void ProxyMovie::deliver(std::uint64_t sequence, std::optional<std::vector<std::uint8_t>> bytes) {
  {
    std::lock_guard lock(compressionSessionLock_);
    finished_.emplace(sequence, std::move(bytes));
    for (auto it = finished_.find(nextDelivery_); it != finished_.end(); it = finished_.find(nextDelivery_)) {
      storeInOrder(it->second);
      finished_.erase(it);
      ++nextDelivery_;
    }
  }
  delivered_.notify_all();
}

void ProxyMovie::storeInOrder(std::optional<std::vector<std::uint8_t>>& bytes) {
  const std::uint32_t slot = proxyRing_.videoFrameSize();
  if (bytes && bytes->size() > slot) {
    // The private ring would refuse it; the previous frame takes its place so the frame count holds.
    recordingLogf("Received invalid frame size ({}) instead of {}", bytes->size(), slot);
    bytes.reset();
  }
  if (bytes) {
    if (previousFrame_.empty()) setCompressedImageDescription(*bytes);
    proxyRing_.addVideoFrame(bytes->data(), std::uint32_t(bytes->size()));
    previousFrame_ = std::move(*bytes);
    return;
  }
  const std::vector<std::uint8_t>& stand = previousFrame_.empty() ? blackFrame_ : previousFrame_;
  if (stand.empty()) return;
  if (previousFrame_.empty()) setCompressedImageDescription(stand);
  proxyRing_.addVideoFrame(stand.data(), std::uint32_t(stand.size()));
  repeated_.fetch_add(1);
}

std::vector<std::uint8_t> ProxyMovie::proxyFrame(std::uint64_t number) const {
  const int slot = int(number % std::uint64_t(kProxyRingFrames));
  const std::uint32_t size = proxyRing_.videoFrameSize();
  if (size == 0 || number >= proxyRing_.storedFrames() || proxyRing_.uniqueIDOfBufferAtIndex(slot) != number) return {};
  const std::uint8_t* bytes = proxyRing_.bufferPointer() + std::size_t(slot) * size;
  return {bytes, bytes + size};
}

// Each repeat is counted once, in the stop's "Proxy repeated N frames" line, rather than logged
// as it happens: a proxy behind by a frame at every tick would otherwise write a line a frame.
void ProxyMovie::reportDropped(std::int64_t count) {
  auto alive = alive_;
  platform::performOnMainThread([alive, count] {
    ProxyMovie* self = alive->load();
    if (!self) return;
    if (auto* d = self->delegate()) d->movieDidDropFrames(count, self);
  });
}

void ProxyMovie::setCompressedImageDescription(const std::vector<std::uint8_t>& firstFrame) {
  media::ImageDescription d;
  d.codecType = codecType_;
  d.width = std::int16_t(proxyWidth_);
  d.height = std::int16_t(proxyHeight_);
  d.name = compressorName(codecType_);
  d.depth = 24;
  d.clutID = -1;
  d.setFieldInfo({1, 0});
  // The proxy shows the source's picture shape: its pixel aspect makes up for any difference
  // between the proxy's proportions and the source's coded size and pixel aspect (a 1440 × 1080
  // source of 4:3 pixels makes a 480 × 270 proxy of square pixels). The colours stay the source's.
  media::PixelAspectRatio aspect;
  std::optional<media::ColorParameters> colours;
  if (auto source = media::ImageDescription::fromBytes(videoDescriptionHandle())) {
    const media::PixelAspectRatio sourceAspect = source->pixelAspectRatio().value_or(media::PixelAspectRatio{});
    if (source->width > 0 && source->height > 0 && sourceAspect.hSpacing > 0 && sourceAspect.vSpacing > 0) {
      std::uint64_t h = std::uint64_t(source->width) * sourceAspect.hSpacing * std::uint64_t(proxyHeight_);
      std::uint64_t v = std::uint64_t(source->height) * sourceAspect.vSpacing * std::uint64_t(proxyWidth_);
      const std::uint64_t g = std::gcd(h, v);
      if (g > 0 && h / g <= 0xFFFFFFFFu && v / g <= 0xFFFFFFFFu) aspect = {std::uint32_t(h / g), std::uint32_t(v / g)};
    }
    colours = source->colorParameters();
  }
  d.setPixelAspectRatio(aspect);
  if (colours) d.setColorParameters(*colours);
  if (isMPEG4(codecType_))
    d.extensions.set(media::fourCC("esds"), media::mpeg4ElementaryStreamDescriptor(firstFrame, proxyRing_.videoFrameSize()));
  std::lock_guard lock(description_->mutex);
  description_->bytes = d.bytes();
  description_->width = proxyWidth_;
  description_->height = proxyHeight_;
}

// ---- the header ----

bool ProxyMovie::readyForFirstHeader() const {
  std::lock_guard lock(description_->mutex);
  return description_->bytes.has_value();
}

void ProxyMovie::adjustMovieDescription(MovieDescription& d) const {
  d.movieTimeScale = kDefaultMovieTimeScale;
  {
    std::lock_guard lock(description_->mutex);
    if (description_->bytes) {
      d.videoDescription = *description_->bytes;
      d.width = description_->width;
      d.height = description_->height;
    } else {
      d.width = proxyWidth_;
      d.height = proxyHeight_;
    }
  }
  if (forced16By9()) d.width = double(std::int64_t(d.height) * 16 / 9);
  d.timeCode.flags |= media::kTimeCode24HourMax;
  d.timeCode.sourceName.reset();
  d.timeCodeTrackReference = false;
}

}  // namespace capture
