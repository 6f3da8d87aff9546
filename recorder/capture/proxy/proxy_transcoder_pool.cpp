#include "recorder/capture/proxy/proxy_transcoder.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/cpu.h>
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/thread_priority.h"
#include "platform/media/codec.h"
#include "platform/media/prores_quarter.h"
#include "recorder/capture/recording_log.h"

// The pool of the proxy's transcoder: its threads, each with its own scaler, encoder and decoder, and
// the buffers of compressed frames it gives back.

namespace capture {

namespace media = platform::media;

namespace {

// Threads that scale and encode side by side: the cores this process may use, at most four.
int poolThreads() { return std::clamp(av_cpu_count(), 1, 4); }

// What one take's pool leaves for the next take of the process: the buffers of compressed frames,
// the pool threads' decoders and the private ring's memory, all already mapped (on some virtual
// machines a page's first touch costs as much as copying it dozens of times over, and a take's
// pool touches tens of megabytes). Bounded: the buffers of about one take's frames in flight, a
// decoder for each pool thread, one ring.
struct KeptDecoder {
  std::uint32_t codec;
  int width;
  int height;
  int halvings;
  std::unique_ptr<media::FrameDecoder> decoder;
};
struct Kept {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::size_t bufferBytes = 0;
  std::vector<KeptDecoder> decoders;  // oldest first
  CircularVideoBuffer::Block ring;
};
constexpr std::size_t kKeptBuffers = 80;
constexpr std::size_t kKeptBufferBytes = std::size_t(64) << 20;
constexpr std::size_t kKeptDecoders = 4;

// Never destroyed: a proxy transcoder may end after the process's statics are gone.
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace


ProxyTranscoder::Encoder::~Encoder() {
  sws_freeContext(scaler);
  av_frame_free(&scaled);
}

std::unique_ptr<ProxyTranscoder::Encoder> ProxyTranscoder::makeEncoder(std::uint32_t codecType, int width, int height,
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

// ---- the pool ----

// Compressed frames go to the pool in buffers it gives back once it has decoded them: the next
// frames are copied into that memory, already mapped, where fresh buffers had their pages
// faulted in again for every frame (as costly as the copy, several times over). There are
// never more spare buffers than frames were once on their way to the pool at the same time.
std::vector<std::uint8_t> ProxyTranscoder::spareBuffer() {
  {
    std::lock_guard lock(spareMutex_);
    if (!spare_.empty()) {
      std::vector<std::uint8_t> buffer = std::move(spare_.back());
      spare_.pop_back();
      return buffer;
    }
  }
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.buffers.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(k.buffers.back());
  k.buffers.pop_back();
  k.bufferBytes -= buffer.capacity();
  return buffer;
}

void ProxyTranscoder::giveBack(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard lock(spareMutex_);
  spare_.push_back(std::move(buffer));
}

std::vector<std::uint8_t> ProxyTranscoder::bufferFor(const std::uint8_t* bytes, std::size_t size,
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

CircularVideoBuffer::Block ProxyTranscoder::keptRing() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return std::move(k.ring);
}

// The pool and the writer have stopped: the buffers, decoders and private ring are left for the
// next take, as far as the bounds allow (the oldest decoders go first, the newest ring stays).
void ProxyTranscoder::keepForNextTake() {
  std::vector<std::vector<std::uint8_t>> buffers;
  {
    std::lock_guard lock(spareMutex_);
    buffers = std::move(spare_);
    spare_.clear();
  }
  if (sourceCopy_.capacity() > 0) buffers.push_back(std::move(sourceCopy_));
  CircularVideoBuffer::Block ring = proxyRing_.releaseMemory();
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (ring) k.ring = std::move(ring);
  for (auto& buffer : buffers) {
    if (k.buffers.size() >= kKeptBuffers || k.bufferBytes + buffer.capacity() > kKeptBufferBytes) break;
    buffer.clear();
    k.bufferBytes += buffer.capacity();
    k.buffers.push_back(std::move(buffer));
  }
  for (auto& e : encoders_) {
    if (!e->decoder) continue;
    k.decoders.push_back({sourceCodec_, sourceDescWidth_, sourceDescHeight_, decoderHalvings(), std::move(e->decoder)});
    if (k.decoders.size() > kKeptDecoders) k.decoders.erase(k.decoders.begin());
  }
}

void ProxyTranscoder::startPool() {
  std::lock_guard lock(poolMutex_);
  if (!pool_.empty() || !firstEncoder_) return;
  encoders_.push_back(std::move(firstEncoder_));
  for (int i = 1; i < poolThreads(); ++i)
    if (auto e = makeEncoder(codecType_, proxyWidth_, proxyHeight_, proxyRing_.videoFrameSize()))
      encoders_.push_back(std::move(e));
  for (auto& e : encoders_) pool_.emplace_back([this, encoder = e.get()] { poolLoop(*encoder); });
}

int ProxyTranscoder::encodingQuantiser() const {
  return encoders_.empty() || !encoders_.front()->encoder ? 0 : encoders_.front()->encoder->quantiser();
}

void ProxyTranscoder::stopPool() {
  {
    std::lock_guard lock(poolMutex_);
    poolQuit_ = true;
  }
  poolChanged_.notify_all();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
}

void ProxyTranscoder::poolLoop(Encoder& encoder) {
  platform::lowerCallingThreadBelowTakeKeepers();
  ::pthread_setname_np(::pthread_self(), "proxy encode");  // named once its scheduling is set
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
int ProxyTranscoder::decoderHalvings() const { return reducedDecoding_ ? 1 : 0; }

AVFrame* ProxyTranscoder::decodeInPool(Encoder& e, const std::vector<std::uint8_t>& compressed) {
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

media::FrameDecoder* ProxyTranscoder::poolDecoder(Encoder& e) {
  if (!e.decoder && !e.decoderFailed) {
    // A decoder an earlier take left, for the same source, starts afresh.
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    const auto same = std::find_if(k.decoders.rbegin(), k.decoders.rend(), [&](const KeptDecoder& d) {
      return d.codec == sourceCodec_ && d.width == sourceDescWidth_ && d.height == sourceDescHeight_ &&
             d.halvings == decoderHalvings();
    });
    if (same != k.decoders.rend()) {
      e.decoder = std::move(same->decoder);
      k.decoders.erase(std::next(same).base());
      e.decoder->restart();
      return e.decoder.get();
    }
  }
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

std::optional<std::vector<std::uint8_t>> ProxyTranscoder::encodePicture(Encoder& e, const AVFrame* picture) {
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

}  // namespace capture
