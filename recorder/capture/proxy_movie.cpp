/*
 * Turns the source ring's compressed frames into a smaller intra-only proxy movie. The main
 * thread's notification handler queues each announced slot and unique ID, and a worker thread
 * started at the first frame copies the frame, decodes it, scales it to the proxy size, encodes it
 * and adds it to a private ring that the inherited movie writer reads. Frames lost, overwritten or
 * failing at any step repeat the previous proxy frame, so the proxy keeps one frame per source
 * frame. The first encoded frame fixes the image description, which is shared under a mutex and
 * gates the first header. Stopping sets `finishing_`; the worker drains its queue and the
 * decoder's held pictures, then passes the stop to the writer.
 */
#include "recorder/capture/proxy_movie.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <tuple>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/run_loop.h"
#include "platform/media/codec.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/movie_atoms.h"
#include "recorder/capture/recording_log.h"

namespace capture {

namespace media = platform::media;

namespace {

// The Movie Toolbox's time scale for a new movie; the proxy movie keeps it.
constexpr std::int32_t kDefaultMovieTimeScale = 600;

bool isMPEG4(std::uint32_t codec) { return codec == media::fourCC("mp4v"); }

// An MPEG-4 descriptor: tag, the length in the four-byte form, the content.
void appendDescriptor(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  // The length always takes four bytes of seven bits each, with the high bit set on the first
  // three; 200 content bytes give 0x80 0x80 0x81 0x48. Lengths of 2^28 or more do not fit.
  out.push_back(tag);
  const std::uint32_t n = std::uint32_t(content.size());
  out.push_back(std::uint8_t(0x80 | ((n >> 21) & 0x7F)));
  out.push_back(std::uint8_t(0x80 | ((n >> 14) & 0x7F)));
  out.push_back(std::uint8_t(0x80 | ((n >> 7) & 0x7F)));
  out.push_back(std::uint8_t(n & 0x7F));
  out.insert(out.end(), content.begin(), content.end());
}

// Big-endian: 0x01020304 is written as 01 02 03 04.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

// The 'esds' content of an MPEG-4 visual stream whose frames each begin with their headers
// (visual object sequence, object, object layer): those headers, up to the first picture, are
// the decoder's configuration.
std::vector<std::uint8_t> mpeg4ElementaryStreamDescriptor(const std::vector<std::uint8_t>& frame,
                                                          std::uint32_t slotSize) {
  // When the picture start code 00 00 01 B6 is never found, the whole frame is taken as the
  // configuration.
  std::size_t end = frame.size();
  for (std::size_t i = 0; i + 3 < frame.size(); ++i)
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == 0xB6) {
      end = i;
      break;
    }
  const std::vector<std::uint8_t> config(frame.begin(), frame.begin() + std::ptrdiff_t(end));
  std::vector<std::uint8_t> decoderConfig;
  decoderConfig.push_back(0x20);              // object type: MPEG-4 visual
  decoderConfig.push_back((0x04 << 2) | 1);   // stream type: visual
  // The decoder buffer size field is three bytes, big-endian, and holds the slot size.
  decoderConfig.push_back(std::uint8_t(slotSize >> 16));
  decoderConfig.push_back(std::uint8_t(slotSize >> 8));
  decoderConfig.push_back(std::uint8_t(slotSize));
  appendU32(decoderConfig, 0);                // maximum bit rate: not stated
  appendU32(decoderConfig, 0);                // average bit rate: not stated
  if (!config.empty()) appendDescriptor(decoderConfig, 0x05, config);
  std::vector<std::uint8_t> es = {0, 1, 0};   // ES_ID 1, no flags
  appendDescriptor(es, 0x04, decoderConfig);
  appendDescriptor(es, 0x06, {0x02});         // sync layer: the predefined MP4 form
  std::vector<std::uint8_t> payload = {0, 0, 0, 0};  // version and flags
  // The nesting is the full box payload (version and flags), then the ES descriptor, holding the
  // decoder configuration (with its specific info) and the sync layer descriptor.
  appendDescriptor(payload, 0x03, es);
  return payload;
}

// Codecs without a name here are named by their four-character code as text.
std::string compressorName(std::uint32_t codec) {
  if (codec == media::fourCC("apco")) return "Apple ProRes 422 (Proxy)";
  if (isMPEG4(codec)) return "MPEG-4 Video";
  return media::fourCCString(codec);
}

}  // namespace

// ---- sizes ----

std::pair<int, int> ProxyMovie::proxySize(int sourceWidth, int sourceHeight) {
  // Sources up to 720 wide are halved, wider ones quartered: 720 × 576 gives 360 × 288, 1920 ×
  // 1080 gives 480 × 270.
  const int divisor = sourceWidth <= 720 ? 2 : 4;
  return {sourceWidth / divisor, sourceHeight / divisor};
}

std::uint32_t ProxyMovie::proxySlotSize(std::uint32_t codecType, int proxyWidth, int proxyHeight) {
  // MPEG-4 has a fixed slot; other codecs take their largest compressed frame, capped so that
  // kProxyRingFrames slots fit in the ring's byte limit.
  if (isMPEG4(codecType)) return kMPEG4SlotSize;
  const std::size_t largest = media::maxCompressedSize(codecType, proxyWidth, proxyHeight);
  return std::uint32_t(std::min<std::size_t>(largest, CircularVideoBuffer::kMaxBytes / kProxyRingFrames));
}

// ---- life ----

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
  // A zero slot leaves the ring without buffers, and the check below then makes no encoder, so
  // every frame is ignored.
  if (slot > 0) proxyRing_.allocateBuffersWithVideoFrameSize(slot, kProxyRingFrames);
  // The source ring stays the shared one, while the writer is given the private ring with the
  // shared audio.
  sourceRing_ = gVideoBuffer;
  NewQuickTimeMovie::setRings(&proxyRing_, gAudioBuffers);

  // The encoder exists from the start, so that no early frame waits for it.
  if (proxyWidth_ > 0 && proxyHeight_ > 0 && slot > 0) {
    media::VideoFormat format{codecType, proxyWidth_, proxyHeight_, {25, 1}};
    media::EncoderTuning tuning;
    // Every proxy sample stands alone in its fixed-size slot.
    tuning.intraOnly = true;
    // Only MPEG-4 gets a byte bound; other codecs' slots already come from their largest
    // compressed size unless the ring's cap cut them.
    if (isMPEG4(codecType)) tuning.maxFrameBytes = slot;
    media::Status status = media::status::ok;
    encoder_ = media::FrameEncoder::create(format, &status, 1, tuning);
    if (!encoder_) {
      recordingLogf("ICMCompressionSessionCreate() failed ({})", status);
    } else {
      scaled_ = av_frame_alloc();
      scaled_->format = encoder_->context()->pix_fmt;
      scaled_->width = proxyWidth_;
      scaled_->height = proxyHeight_;
      if (av_frame_get_buffer(scaled_, 0) < 0) {
        recordingLog("ICMCompressionSessionCreate() failed (-108)");
        // Without an encoder, newVideoFrameArrived ignores every frame and no worker starts.
        encoder_.reset();
      }
    }
  } else {
    recordingLogf("ICMCompressionSessionCreate() failed ({})", media::status::unsupportedFormat);
  }

  // The handler captures this object; the observer is removed both in stopBuildingMovie and in the
  // destructor.
  observer_ = platform::NotificationCenter::defaultCenter().addObserver(
      kNewVideoFrameNotification, [this](const platform::Notification& n) { newVideoFrameArrived(n); }, this);
}

ProxyMovie::~ProxyMovie() {
  // Cleared first, so any drop report still queued for the main thread finds no object.
  alive_->store(nullptr);
  if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
  {
    std::lock_guard lock(queueMutex_);
    // `quit_`, unlike `finishing_`, makes the worker return without draining its queue or the
    // decoder.
    quit_ = true;
  }
  queueChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The writer thread calls this object's hooks: it ends before this object does.
  NewQuickTimeMovie::stopBuildingMovie();
  waitUntilDone();
  // The scaler and frame are freed only after the worker has joined, since its encoding uses them.
  sws_freeContext(scaler_);
  av_frame_free(&scaled_);
}

void ProxyMovie::setRings(CircularVideoBuffer* video,
                          std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> audio) {
  // The writer always reads the private ring; the given video ring only becomes the source the
  // worker copies from.
  sourceRing_ = video;
  NewQuickTimeMovie::setRings(&proxyRing_, audio);
}

// The pointer is shared, so both movies read and set one description.
void ProxyMovie::setDescriptionSource(const ProxyMovie& proxy) { description_ = proxy.description_; }

// Empty until the first proxy frame has been encoded.
std::optional<std::vector<std::uint8_t>> ProxyMovie::compressedImageDescription() const {
  std::lock_guard lock(description_->mutex);
  return description_->bytes;
}

// ---- the main thread's side ----

void ProxyMovie::newVideoFrameArrived(const platform::Notification& notification) {
  // Only the announcing source ring's frames count, and only when an encoder exists.
  if (isReferenceOnly() || !sourceRing_ || notification.sender != sourceRing_ || !encoder_) return;
  const int slot = notification.object.toInt();
  // Read now, while the slot surely holds the frame just announced.
  const Announced frame{slot, sourceRing_->uniqueIDOfBufferAtIndex(slot)};
  {
    std::lock_guard lock(queueMutex_);
    if (finishing_ || quit_) return;
    // The source description is read and the worker started on the first frame only, so a stop
    // before any frame finds no worker.
    if (!workerStarted_) {
      if (auto d = media::ImageDescription::fromBytes(videoDescriptionHandle())) {
        sourceCodec_ = d->codecType;
        sourceDescWidth_ = d->width;
        sourceDescHeight_ = d->height;
      }
      workerStarted_ = true;
      worker_ = std::thread([this] { workerLoop(); });
    }
    // The main thread only queues the slot and ID; copying and coding happen on the worker.
    queue_.push_back(frame);
  }
  queueChanged_.notify_one();
}

void ProxyMovie::stopBuildingMovie() {
  // Removing the observer first means no frame is queued after `finishing_` is set.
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

// ---- the worker ----

void ProxyMovie::workerLoop() {
  for (;;) {
    Announced frame{};
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [this] { return quit_ || finishing_ || !queue_.empty(); });
      // The destructor stops the writer itself in this case.
      if (quit_) return;
      if (queue_.empty()) break;  // finishing, and everything announced is done
      frame = queue_.front();
      queue_.pop_front();
    }
    takeFrame(frame);
  }
  // Queued frames are all taken before the decoder's held pictures are drained and the writer is
  // told to stop.
  finishFrames();
  NewQuickTimeMovie::stopBuildingMovie();
}

void ProxyMovie::takeFrame(const Announced& frame) {
  // Unique IDs are expected in order: with the next expected 10, a frame of 13 reports and repeats
  // 3 lost frames, is then taken, and 14 is expected next.
  if (frame.uniqueID < nextBufferUniqueID_) return;  // announced twice
  if (frame.uniqueID > nextBufferUniqueID_) {
    const std::uint64_t lost = frame.uniqueID - nextBufferUniqueID_;
    reportDropped(std::int64_t(lost));
    for (std::uint64_t i = 0; i < lost; ++i) repeatPreviousFrame();
  }
  nextBufferUniqueID_ = frame.uniqueID + 1;
  CircularVideoBuffer* ring = sourceRing_;
  const std::uint32_t size = ring->videoFrameSize();
  // The ID is checked before the copy and again after it, so a slot the source ring reused during
  // the copy is caught.
  bool intact = size > 0 && ring->uniqueIDOfBufferAtIndex(frame.slot) == frame.uniqueID;
  if (intact) {
    int run = 1;
    const std::uint8_t* bytes = ring->bufferPointerAtIndex(frame.slot, run);
    intact = bytes && run == 1;
    if (intact) {
      sourceCopy_.resize(size);
      std::memcpy(sourceCopy_.data(), bytes, size);
      // Keeps the copy's reads ahead of the second read of the ID.
      std::atomic_thread_fence(std::memory_order_acquire);
      // A frame replaced while it was copied is not used.
      intact = ring->uniqueIDOfBufferAtIndex(frame.slot) == frame.uniqueID;
    }
  }
  if (!intact) {
    recordingLogf("Proxy movie: frame {} was overwritten before it could be re-encoded", frame.uniqueID);
    reportDropped(1);
    repeatPreviousFrame();
    return;
  }
  pushFrameForDecompression(sourceCopy_.data(), size);
}

void ProxyMovie::pushFrameForDecompression(const std::uint8_t* bytes, std::size_t size) {
  if (!encoder_) return;
  std::lock_guard lock(decompressionSessionLock_);
  // The decoder is made at the first frame; `decoderFailed_` stops retries, so every later frame
  // repeats the previous one.
  if (!decoder_ && !decoderFailed_) {
    if (sourceCodec_ == 0)
      if (auto d = media::ImageDescription::fromBytes(videoDescriptionHandle())) {
        sourceCodec_ = d->codecType;
        sourceDescWidth_ = d->width;
        sourceDescHeight_ = d->height;
      }
    media::Status status = media::status::ok;
    // The description's size is preferred; the constructor's source size stands in when it gave
    // none.
    const int width = sourceDescWidth_ > 0 ? sourceDescWidth_ : sourceWidth_;
    const int height = sourceDescHeight_ > 0 ? sourceDescHeight_ : sourceHeight_;
    decoder_ = media::FrameDecoder::create(sourceCodec_, width, height, decoderThreads_, &status);
    if (!decoder_) {
      recordingLogf("ICMDecompressionSessionCreate failed ({})", status);
      decoderFailed_ = true;
    }
  }
  if (!decoder_) {
    repeatPreviousFrame();
    return;
  }
  const media::Status status = decoder_->decode(bytes, size);
  if (status != media::status::ok) {
    recordingLogf("ICMDecompressionSessionDecodeFrame() error: {}", status);
    repeatPreviousFrame();
    return;
  }
  // Each frame without a picture is counted, so finishFrames knows how many pictures the decoder
  // still owes.
  if (!decoder_->hasPicture()) {
    // A decoder of long-GOP frames gives each picture one frame late.
    ++delayedPictures_;
    return;
  }
  if (!encodePicture(decoder_->picture())) repeatPreviousFrame();
}

bool ProxyMovie::encodePicture(const AVFrame* picture) {
  if (!encoder_ || !picture || picture->width <= 0 || picture->height <= 0) return false;
  // The cached context is reused while the picture's size and format stay the same, and remade
  // when they change.
  scaler_ = sws_getCachedContext(scaler_, picture->width, picture->height, AVPixelFormat(picture->format),
                                 proxyWidth_, proxyHeight_, AVPixelFormat(scaled_->format), SWS_BICUBIC, nullptr,
                                 nullptr, nullptr);
  // `scaled_` is reused for every picture; make_writable gives it its own buffer if the encoder
  // still holds a reference to the last one.
  if (!scaler_ || av_frame_make_writable(scaled_) < 0) {
    recordingLogf("ICMCompressionSessionEncodeFrame() failed ({})", media::status::memFull);
    return false;
  }
  sws_scale(scaler_, picture->data, picture->linesize, 0, picture->height, scaled_->data, scaled_->linesize);
  std::vector<std::vector<std::uint8_t>> out;
  const media::Status status = encoder_->encodeFrame(scaled_, out);
  if (status != media::status::ok) {
    recordingLogf("ICMCompressionSessionEncodeFrame() failed ({})", status);
    return false;
  }
  if (out.empty()) {
    recordingLogf("writeEncodedFrameToMovie received an error ({})", media::status::encoderError);
    return false;
  }
  // Intra-only encoders give one frame per picture at once.
  addVideoFrameToCircularBuffer(out.front().data(), out.front().size());
  return true;
}

void ProxyMovie::addVideoFrameToCircularBuffer(const std::uint8_t* bytes, std::size_t size) {
  {
    std::lock_guard lock(compressionSessionLock_);
    const std::uint32_t slot = proxyRing_.videoFrameSize();
    // Every proxy frame must fit the fixed slot of the private ring.
    if (size <= slot) {
      // `previousFrame_` is empty only before the first frame, so the description is built once,
      // from that frame.
      if (previousFrame_.empty()) setCompressedImageDescription(std::vector<std::uint8_t>(bytes, bytes + size));
      proxyRing_.addVideoFrame(bytes, std::uint32_t(size));
      previousFrame_.assign(bytes, bytes + size);
      return;
    }
    // The private ring would refuse it; the previous frame takes its place so the frame count holds.
    recordingLogf("Received invalid frame size ({}) instead of {}", size, slot);
  }
  repeatPreviousFrame();
}

void ProxyMovie::repeatPreviousFrame() {
  {
    std::lock_guard lock(compressionSessionLock_);
    // Repeats hold the same lock as new frames, so the ring gets them in order.
    if (!previousFrame_.empty()) {
      proxyRing_.addVideoFrame(previousFrame_.data(), std::uint32_t(previousFrame_.size()));
      repeated_.fetch_add(1);
      return;
    }
  }
  // Nothing encoded yet: a black picture stands in.
  if (!encoder_ || !scaled_ || av_frame_make_writable(scaled_) < 0) return;
  // av_image_fill_black takes ptrdiff_t line sizes, while the frame stores ints.
  std::ptrdiff_t linesizes[4];
  for (int i = 0; i < 4; ++i) linesizes[i] = scaled_->linesize[i];
  // Black in limited (MPEG) range, at the proxy size.
  if (av_image_fill_black(scaled_->data, linesizes, AVPixelFormat(scaled_->format), AVCOL_RANGE_MPEG, proxyWidth_,
                          proxyHeight_) < 0)
    return;
  std::vector<std::vector<std::uint8_t>> out;
  if (encoder_->encodeFrame(scaled_, out) != media::status::ok || out.empty() ||
      out.front().size() > proxyRing_.videoFrameSize()) {
    recordingLog("Proxy movie: no frame could be encoded", true);
    return;
  }
  std::lock_guard lock(compressionSessionLock_);
  // The black frame then serves as the first frame: it sets the description and is repeated from
  // then on.
  if (previousFrame_.empty()) setCompressedImageDescription(out.front());
  proxyRing_.addVideoFrame(out.front().data(), std::uint32_t(out.front().size()));
  previousFrame_ = std::move(out.front());
  repeated_.fetch_add(1);
}

void ProxyMovie::finishFrames() {
  std::lock_guard lock(decompressionSessionLock_);
  // The pictures a long-GOP decoder still holds are the last frames of the take: they are
  // encoded like the others. Only what the decoder cannot give repeats the previous frame.
  for (; delayedPictures_ > 0 && decoder_ && decoder_->drain(); --delayedPictures_)
    if (!encodePicture(decoder_->picture())) repeatPreviousFrame();
  for (; delayedPictures_ > 0; --delayedPictures_) repeatPreviousFrame();
}

void ProxyMovie::reportDropped(std::int64_t count) {
  recordingLogf("Proxy movie: {} frames lost before they could be re-encoded", count);
  // The shared flag outlives this object, so the main-thread call checks it instead of a raw
  // pointer.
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
  // Sizes are stored as 16-bit fields.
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
      // Cross-multiplied, then reduced: a 1440 × 1080 source of 4:3 pixels and a 360 × 270 proxy
      // give 1,555,200 over 1,166,400, which reduces to 4:3.
      std::uint64_t h = std::uint64_t(source->width) * sourceAspect.hSpacing * std::uint64_t(proxyHeight_);
      std::uint64_t v = std::uint64_t(source->height) * sourceAspect.vSpacing * std::uint64_t(proxyWidth_);
      const std::uint64_t g = std::gcd(h, v);
      // A ratio that does not fit 32 bits leaves the default aspect.
      if (g > 0 && h / g <= 0xFFFFFFFFu && v / g <= 0xFFFFFFFFu) aspect = {std::uint32_t(h / g), std::uint32_t(v / g)};
    }
    colours = source->colorParameters();
  }
  d.setPixelAspectRatio(aspect);
  if (colours) d.setColorParameters(*colours);
  if (isMPEG4(codecType_))
    d.extensions.set(media::fourCC("esds"), mpeg4ElementaryStreamDescriptor(firstFrame, proxyRing_.videoFrameSize()));
  std::lock_guard lock(description_->mutex);
  description_->bytes = d.bytes();
  description_->width = proxyWidth_;
  description_->height = proxyHeight_;
}

// ---- the header ----

bool ProxyMovie::readyForFirstHeader() const {
  // The writer's first header waits until a frame has set the description.
  std::lock_guard lock(description_->mutex);
  return description_->bytes.has_value();
}

void ProxyMovie::adjustMovieDescription(MovieDescription& d) const {
  d.movieTimeScale = kDefaultMovieTimeScale;
  {
    std::lock_guard lock(description_->mutex);
    // Before any frame, the header shows the proxy's own size.
    if (description_->bytes) {
      d.videoDescription = *description_->bytes;
      d.width = description_->width;
      d.height = description_->height;
    } else {
      d.width = proxyWidth_;
      d.height = proxyHeight_;
    }
  }
  // Width follows the height: 270 gives 480.
  if (forced16By9()) d.width = double(std::int64_t(d.height) * 16 / 9);
  d.timeCode.flags |= media::kTimeCode24HourMax;
  d.timeCode.sourceName.reset();
  d.timeCodeTrackReference = false;
}

}  // namespace capture
