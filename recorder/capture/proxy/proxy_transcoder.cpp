#include "recorder/capture/proxy/proxy_transcoder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <tuple>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavcodec/avcodec.h>
}

#include "platform/foundation/run_loop.h"
#include "platform/foundation/thread_priority.h"
#include "platform/media/codec.h"
#include "platform/media/descriptions.h"
#include "platform/media/mpeg_headers.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/recording_log.h"

namespace capture {

namespace media = platform::media;

namespace {

// The Movie Toolbox's time scale for a new movie; the proxy movie keeps it.
constexpr std::int32_t kDefaultMovieTimeScale = 600;

bool isMPEG4(std::uint32_t codec) { return codec == media::fourCC("mp4v"); }

std::string compressorName(std::uint32_t codec) {
  if (codec == media::fourCC("apco")) return "Apple ProRes 422 (Proxy)";
  if (isMPEG4(codec)) return "MPEG-4 Video";
  return media::fourCCString(codec);
}

}  // namespace

// ---- sizes ----

std::pair<int, int> ProxyTranscoder::proxySize(int sourceWidth, int sourceHeight) {
  const int divisor = sourceWidth <= 720 ? 2 : 4;
  return {sourceWidth / divisor, sourceHeight / divisor};
}

std::uint32_t ProxyTranscoder::proxySlotSize(std::uint32_t codecType, int proxyWidth, int proxyHeight) {
  if (isMPEG4(codecType)) return kMPEG4SlotSize;
  const std::size_t largest = media::maxCompressedSize(codecType, proxyWidth, proxyHeight);
  return std::uint32_t(std::min<std::size_t>(largest, CircularVideoBuffer::kMaxBytes / kProxyRingFrames));
}

// ---- life ----

ProxyTranscoder::ProxyTranscoder(std::uint32_t codecType, int sourceWidth, int sourceHeight)
    : codecType_(codecType), sourceWidth_(sourceWidth), sourceHeight_(sourceHeight) {
  std::tie(proxyWidth_, proxyHeight_) = proxySize(sourceWidth, sourceHeight);
  const std::uint32_t slot = proxySlotSize(codecType, proxyWidth_, proxyHeight_);
  slotSize_ = slot;
  // The private ring is read by the writer's thread only: it announces nothing.
  proxyRing_.disableNotifications();
  if (slot > 0) proxyRing_.allocateBuffersWithVideoFrameSize(slot, kProxyRingFrames, keptRing());
  sourceRing_ = gVideoBuffer;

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

// The writer has ended its thread before it lets its feed go: the private ring is no longer read.
ProxyTranscoder::~ProxyTranscoder() {
  shutdown();
  {
    std::lock_guard lock(poolMutex_);
    for (auto& p : pictures_) av_frame_free(&p.frame);
    pictures_.clear();
  }
  keepForNextTake();
}

void ProxyTranscoder::shutdown() {
  if (observer_) {
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    observer_ = 0;
  }
  {
    std::lock_guard lock(queueMutex_);
    quit_ = true;
  }
  queueChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
  stopPool();
  writer_ = nullptr;
}

void ProxyTranscoder::setDescriptionSource(const ProxyTranscoder& proxy) { description_ = proxy.description_; }

std::optional<std::vector<std::uint8_t>> ProxyTranscoder::compressedImageDescription() const {
  std::lock_guard lock(description_->mutex);
  return description_->bytes;
}

// ---- the main thread's side ----

void ProxyTranscoder::newVideoFrameArrived(const platform::Notification& notification) {
  if ((writer_ && writer_->isReferenceOnly()) || !sourceRing_ || notification.sender != sourceRing_ || !encoder_) return;
  const int slot = notification.object.toInt();
  // Read now, while the slot surely holds the frame just announced.
  const Announced frame{slot, sourceRing_->uniqueIDOfBufferAtIndex(slot)};
  {
    std::lock_guard lock(queueMutex_);
    if (finishing_ || quit_) return;
    if (!workerStarted_) {
      if (auto d = media::ImageDescription::fromBytes(sourceDescription_)) {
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

bool ProxyTranscoder::stop() {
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
  return !worker;
}

// ---- the decoding thread ----

void ProxyTranscoder::workerLoop() {
  // The proxy gives way to the writers that keep the take: short of CPU, it repeats pictures.
  platform::lowerCallingThreadBelowTakeKeepers();
  ::pthread_setname_np(::pthread_self(), "proxy decode");  // named once its scheduling is set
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
  if (writer_) writer_->feedEnded();
}

void ProxyTranscoder::takeFrame(const Announced& frame) {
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

void ProxyTranscoder::pushFrameForDecompression(const std::uint8_t* bytes, std::size_t size) {
  pushFrame(bytes, size, nullptr);
}

void ProxyTranscoder::pushFrame(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* copy) {
  if (!encoder_) return;
  startPool();
  std::lock_guard lock(decompressionSessionLock_);
  if (!decoder_ && !decoderFailed_ && !decodeInPool_ && !decodeRuns_) {
    if (sourceCodec_ == 0)
      if (auto d = media::ImageDescription::fromBytes(sourceDescription_)) {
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

void ProxyTranscoder::finishFrames() {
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
  // Frames repeated in place of ones the proxy could not transcode in time (or at all); those it
  // lost by falling behind were reported as they went, for the take's dropped frames.
  if (const std::uint64_t n = repeated_.load(); n > 0) recordingLogf("Proxy repeated {} frames", n);
}

// The proxy's frames take their places in capture order: a repeat waits for the pictures of the
// frames before it that the decoder still holds.
void ProxyTranscoder::frameWillRepeat() {
  awaiting_.push_back(false);
  emitLeadingRepeats();
}

void ProxyTranscoder::emitLeadingRepeats() {
  while (!awaiting_.empty() && !awaiting_.front()) {
    awaiting_.pop_front();
    deliver(nextSequence_++, std::nullopt);
  }
}

void ProxyTranscoder::pictureDecoded(AVFrame* picture) {
  emitLeadingRepeats();
  if (awaiting_.empty()) {  // more pictures than frames fed: nothing to put it in
    av_frame_free(&picture);
    return;
  }
  awaiting_.pop_front();
  queuePicture({nextSequence_++, picture, {}, {}});
  emitLeadingRepeats();
}

void ProxyTranscoder::queuePicture(Picture picture) {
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

// ---- back in order ----

void ProxyTranscoder::deliver(std::uint64_t sequence, std::optional<std::vector<std::uint8_t>> bytes) {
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

void ProxyTranscoder::storeInOrder(std::optional<std::vector<std::uint8_t>>& bytes) {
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

std::vector<std::uint8_t> ProxyTranscoder::proxyFrame(std::uint64_t number) const {
  const int slot = int(number % std::uint64_t(kProxyRingFrames));
  const std::uint32_t size = proxyRing_.videoFrameSize();
  if (size == 0 || number >= proxyRing_.storedFrames() || proxyRing_.uniqueIDOfBufferAtIndex(slot) != number) return {};
  const std::uint8_t* bytes = proxyRing_.bufferPointer() + std::size_t(slot) * size;
  return {bytes, bytes + size};
}

// Each repeat is counted once, in the stop's "Proxy repeated N frames" line, rather than logged
// as it happens: a proxy behind by a frame at every tick would otherwise write a line a frame.
void ProxyTranscoder::reportDropped(std::int64_t count) {
  if (writer_) writer_->feedLostFrames(count);
}

void ProxyTranscoder::setCompressedImageDescription(const std::vector<std::uint8_t>& firstFrame) {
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
  if (auto source = media::ImageDescription::fromBytes(sourceDescription_)) {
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
  {
    std::lock_guard lock(description_->mutex);
    description_->bytes = d.bytes();
    description_->width = proxyWidth_;
    description_->height = proxyHeight_;
  }
  // The writer waits for the description before its first header.
  if (writer_) writer_->feedChanged();
}

// ---- the header ----

bool ProxyTranscoder::hasDescription() const {
  std::lock_guard lock(description_->mutex);
  return description_->bytes.has_value();
}

void ProxyTranscoder::describe(MovieDescription& d, bool forced16By9) const {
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
  if (forced16By9) d.width = double(std::int64_t(d.height) * 16 / 9);
  d.timeCode.flags |= media::kTimeCode24HourMax;
  d.timeCode.sourceName.reset();
  d.timeCodeTrackReference = false;
}

}  // namespace capture
