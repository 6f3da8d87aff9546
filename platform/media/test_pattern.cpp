#include "platform/media/test_pattern.h"

#include "platform/foundation/thread_priority.h"
#include "platform/foundation/time_code_count.h"
#include "platform/media/media_log.h"

#include <QPainter>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <thread>

namespace platform::media {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Labels dropped at the start of each minute but every tenth (drop is only set at 30 and 60).
std::int64_t droppedPerMinute(std::int64_t fps, bool drop) {
  return drop ? droppedLabelsPerMinute(static_cast<double>(fps)) : 0;
}

std::int64_t labelToFrames(const TimeCodeValue& tc, std::int64_t fps, bool drop) {
  return frameNumberOfLabel(tc.hours, tc.minutes, tc.seconds, tc.frames, fps, droppedPerMinute(fps, drop));
}

TimeCodeValue framesToLabel(std::int64_t frames, std::int64_t fps, bool drop) {
  const std::int64_t dropped = droppedPerMinute(fps, drop);
  const std::int64_t day = framesPerDay(fps, dropped);
  frames %= day;
  if (frames < 0) frames += day;
  const TimeCodeLabel l = labelOfCount(labelCountOfFrameNumber(frames, LabelCounting::smpte(fps, dropped)), fps);
  TimeCodeValue tc;
  tc.frames = std::uint8_t(l.frames);
  tc.seconds = std::uint8_t(l.seconds);
  tc.minutes = std::uint8_t(l.minutes);
  tc.hours = std::uint8_t(l.hours);
  return tc;
}

std::int64_t roundRate(Rational rate) {
  return rate.den > 0 ? std::max<std::int64_t>(1, std::llround(double(rate.num) / double(rate.den))) : 25;
}

std::int64_t nsForCount(std::int64_t count, std::int64_t num, std::int64_t den) {
  // count × den / num seconds in nanoseconds, without overflow for long runs.
  const long double ns = (long double)count * (long double)den * 1e9L / (long double)num;
  return std::int64_t(ns);
}

std::string tcText(const TimeCodeValue& tc, bool drop) {
  return timeCodeText(tc.hours, tc.minutes, tc.seconds, tc.frames, drop);
}

// A buffer a frame of the loop was written into, and what it still holds: the bytes of `base`
// everywhere but in [dirtyBegin, dirtyEnd). Another frame of the same base is then written by
// restoring that range and copying the new frame's own bytes, not the whole picture.
struct LoopBuffer {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> base;
  std::size_t dirtyBegin = 0, dirtyEnd = 0;
};

// One frame of the pre-encoded loop, kept compact: the bytes in which it differs from an earlier
// frame of the loop (its base), between the prefix and the suffix it shares with it. Successive
// pictures of the pattern differ only where the counters are drawn, so an uncompressed loop of a
// second at 1080 lines takes a tenth of its raw size; a frame unlike its base becomes the base of
// the next ones. Frames come back byte for byte.
class LoopFrame {
 public:
  LoopFrame(std::vector<std::uint8_t> bytes, const std::shared_ptr<const std::vector<std::uint8_t>>& base) {
    size_ = bytes.size();
    if (base) {
      const std::size_t common = std::min(size_, base->size());
      std::size_t prefix = 0;
      while (prefix < common && bytes[prefix] == (*base)[prefix]) ++prefix;
      std::size_t suffix = 0;
      while (suffix < common - prefix && bytes[size_ - 1 - suffix] == (*base)[base->size() - 1 - suffix]) ++suffix;
      if (size_ - prefix - suffix <= size_ / 2) {
        base_ = base;
        prefix_ = prefix;
        suffix_ = suffix;
        middle_.assign(bytes.begin() + std::ptrdiff_t(prefix), bytes.end() - std::ptrdiff_t(suffix));
        return;
      }
    }
    base_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    prefix_ = size_;
  }
  // The base later frames of the loop are compared with.
  const std::shared_ptr<const std::vector<std::uint8_t>>& base() const { return base_; }
  // Writes the frame into the buffer, touching only what differs from what the buffer holds.
  void writeInto(LoopBuffer& out) const {
    const bool sameLayout = base_->size() == size_;
    if (!sameLayout || out.base != base_ || out.bytes.size() != size_) {
      out.bytes.resize(size_);
      out.dirtyBegin = 0;
      out.dirtyEnd = size_;
    }
    const std::size_t middleEnd = size_ - suffix_;
    if (sameLayout) {
      // The base's bytes where the buffer differs from them, outside this frame's own bytes.
      const auto restore = [&](std::size_t from, std::size_t to) {
        if (from < to) std::memcpy(out.bytes.data() + from, base_->data() + from, to - from);
      };
      restore(out.dirtyBegin, std::min(out.dirtyEnd, prefix_));
      restore(std::max(out.dirtyBegin, middleEnd), out.dirtyEnd);
    } else {
      if (prefix_ > 0) std::memcpy(out.bytes.data(), base_->data(), prefix_);
      if (suffix_ > 0) std::memcpy(out.bytes.data() + middleEnd, base_->data() + base_->size() - suffix_, suffix_);
    }
    if (!middle_.empty()) std::memcpy(out.bytes.data() + prefix_, middle_.data(), middle_.size());
    out.base = sameLayout ? base_ : nullptr;
    out.dirtyBegin = prefix_;
    out.dirtyEnd = middleEnd;
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> base_;
  std::size_t size_ = 0, prefix_ = 0, suffix_ = 0;
  std::vector<std::uint8_t> middle_;
};

// The buffers the video lends out with its frames. A buffer comes back when the last holder of
// its frame lets go and is rewritten for a later frame; a few are kept spare, so that a running
// pattern neither allocates nor writes whole pictures for each frame.
class LoopBufferPool : public std::enable_shared_from_this<LoopBufferPool> {
 public:
  // A buffer for the next frame: a spare one that holds a frame of the same base when there is one.
  std::unique_ptr<LoopBuffer> take(const std::shared_ptr<const std::vector<std::uint8_t>>& base) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(spare_.begin(), spare_.end(), [&](const auto& b) { return b->base == base; });
    if (it == spare_.end() && !spare_.empty()) it = spare_.end() - 1;
    if (it == spare_.end()) return std::make_unique<LoopBuffer>();
    auto buffer = std::move(*it);
    spare_.erase(it);
    return buffer;
  }
  // The written buffer as a sample's bytes, back in the pool once nobody holds them.
  SampleBytes lend(std::unique_ptr<LoopBuffer> buffer) {
    LoopBuffer* raw = buffer.release();
    std::weak_ptr<LoopBufferPool> pool = weak_from_this();
    return SampleBytes(SampleBytes::Buffer(&raw->bytes, [pool, raw](const std::vector<std::uint8_t>*) {
      std::unique_ptr<LoopBuffer> returned(raw);
      if (auto p = pool.lock()) p->giveBack(std::move(returned));
    }));
  }

 private:
  static constexpr std::size_t kSpare = 3;
  void giveBack(std::unique_ptr<LoopBuffer> buffer) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kSpare) spare_.push_back(std::move(buffer));
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<LoopBuffer>> spare_;
};

// Base of the devices' threads: under a real clock a thread produces what is due, then sleeps
// until its next sample is due (never longer than kLongestSleep, so that faults injected meanwhile
// are seen soon), rather than waking every few milliseconds for nothing.
class Pumper {
 public:
  ~Pumper() { stop(); }
  // `produce(now)` delivers what is due at `now` and answers when the next sample is due.
  template <typename F>
  void start(Clock& clock, F produce) {
    stop();
    if (clock.isManual()) return;
    running_ = true;
    thread_ = std::thread([this, &clock, produce] {
      std::unique_lock lock(mutex_);
      while (running_) {
        lock.unlock();
        const std::int64_t now = clock.nowNanoseconds();
        const std::int64_t due = produce(now);
        lock.lock();
        const std::int64_t sleep = std::clamp<std::int64_t>(due - now, kShortestSleep, kLongestSleep);
        clock.waitFor(lock, wake_, std::chrono::nanoseconds(sleep), [this] { return !running_; });
      }
    });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // When to look again for something not ready yet (a picture still being encoded).
  static constexpr std::int64_t kRetryNs = 2'000'000;

 private:
  static constexpr std::int64_t kShortestSleep = 500'000, kLongestSleep = 50'000'000;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread thread_;
};

// Seven-segment digits drawn with rectangles: no fonts, so it runs without a display server.
void drawDigits(QPainter& p, const std::string& text, int x, int y, int size) {
  static const std::uint8_t segments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
  const int t = std::max(1, size / 4), wd = size, ht = size * 2;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      const std::uint8_t s = segments[c - '0'];
      const QRect r[7] = {{x, y, wd, t},          {x + wd - t, y, t, ht / 2},  {x + wd - t, y + ht / 2, t, ht / 2},
                          {x, y + ht - t, wd, t}, {x, y + ht / 2, t, ht / 2},  {x, y, t, ht / 2},
                          {x, y + ht / 2 - t / 2, wd, t}};
      for (int i = 0; i < 7; ++i)
        if (s & (1 << i)) p.fillRect(r[i], Qt::white);
    } else if (c == ':' || c == ';') {
      p.fillRect(x + wd / 2 - t / 2, y + ht / 3, t, t, Qt::white);
      p.fillRect(x + wd / 2 - t / 2, y + ht * 2 / 3, t, t, Qt::white);
    }
    x += wd + t * 2;
  }
}

class TestPatternVideo : public VideoDevice {
 public:
  explicit TestPatternVideo(std::shared_ptr<TestPatternSource> source) : source_(std::move(source)) {}
  ~TestPatternVideo() override {
    stop();
    stopEncoding();
  }

  DeviceInfo info() const override { return {kTestPatternUID, kTestPatternName, {"Colour Bars"}, true}; }

  Status open(const VideoFormat& requested, int, VideoFormat& actual) override {
    stop();
    stopEncoding();
    if (!canEncode(requested.codec)) return status::unsupportedFormat;
    const bool background = !source_->clock().isManual();
    std::unique_ptr<FrameEncoder> encoder;
    if (background) {
      // The codec starts its worker threads as it opens: opened on a thread at the background
      // niceness, they take it too.
      std::thread([&] {
        becomeLoopEncodingThread();
        encoder = FrameEncoder::create(requested);
      }).join();
    } else {
      encoder = FrameEncoder::create(requested);
    }
    if (!encoder) return status::encoderError;
    format_ = requested;
    TimeCodeValue startTC;
    bool drop;
    std::int32_t loop;
    {
      std::lock_guard lock(source_->mutex());
      source_->state().videoRate = format_.frameRate;
      startTC = source_->state().startTC;
      drop = source_->state().dropFrame;
      loop = source_->state().loopFrames;
      noisy_ = source_->state().noisy;
    }
    const std::int64_t fps = roundRate(format_.frameRate);
    if (loop <= 0) loop = std::int32_t(fps);
    // A loop of whole seconds keeps the flash on the first frame of every second.
    loop = std::int32_t((loop + fps - 1) / fps * fps);
    bound_ = maxCompressedSize(format_.codec, format_.width, format_.height);
    {
      std::lock_guard lock(framesMutex_);
      frames_.clear();
      loopLength_ = std::size_t(loop);
      encoded_ = false;
      buffers_ = std::make_shared<LoopBufferPool>();  // buffers of an earlier loop are not taken back
    }
    actual = format_;
    cancelEncoding_ = false;
    if (!background) return encodeLoop(*encoder, loop, fps, startTC, drop);
    // Under the real clock the loop is encoded on a thread of its own, so that opening returns at
    // once (a second of 1080-line ProRes takes seconds to encode), at the background niceness with
    // the codec's threads, so that it does not delay the main thread's replies and ticks, nor the
    // take's writers, while a recorder starts. Frames whose picture is not
    // encoded yet are held back and then delivered with their own times, at twice the frame rate
    // until they are on time again: all at once, seconds of them would reach a take faster than
    // its writers store them, and the ring would lose them.
    encoder_ = std::thread([this, enc = std::move(encoder), loop, fps, startTC, drop]() mutable {
      becomeLoopEncodingThread();
      if (const Status s = encodeLoop(*enc, loop, fps, startTC, drop)) error_.store(s);
    });
    return status::ok;
  }

  Status start(std::int64_t runStartNs) override {
    stop();
    runStart_ = runStartNs;
    next_ = 0;
    stallUntil_ = 0;
    catchingUp_ = false;
    releaseAt_ = 0;
    pumper_.start(source_->clock(), [this](std::int64_t now) { return produce(now); });
    return status::ok;
  }
  void stop() override { pumper_.stop(); }

  void pump(std::int64_t now) override { produce(now); }

  Rect sourceBounds() const override { return {0, 0, format_.width, format_.height}; }

  Status digitizerCall(std::uint16_t selector, const float* values, std::int32_t count) override {
    if (selector != kSelectorSyncMarker) return status::badComponentSelector;
    std::lock_guard lock(source_->mutex());
    source_->state().marker.assign(values, values + (values ? count : 0));
    return status::ok;
  }

 private:
  // Delivers the frames due at `now`; answers when the next one is due.
  std::int64_t produce(std::int64_t now) {
    std::lock_guard pumpLock(pumpMutex_);
    TimeCodeValue startTC;
    bool drop;
    {
      std::lock_guard lock(source_->mutex());
      auto& st = source_->state();
      if (st.faults.stallSeconds > 0) {
        stallUntil_ = now + std::int64_t(st.faults.stallSeconds * 1e9);
        st.faults.stallSeconds = 0;
      }
      startTC = st.startTC;
      drop = st.dropFrame;
    }
    if (now < stallUntil_) return stallUntil_;
    const auto num = format_.frameRate.num, den = format_.frameRate.den;
    // Frame duration in the channel's time scale (rate × 100, or 1001 units of 24000/30000/60000).
    const std::int64_t scale = den == 1001 ? num : std::llround(double(num) * 100.0 / double(den));
    const std::int64_t duration = den == 1001 ? 1001 : std::llround(double(scale) * double(den) / double(num));
    const std::int64_t frameNs = nsForCount(1, num, den);
    while (runStart_ + nsForCount(next_, num, den) <= now) {
      const std::int64_t n = next_;
      // Frames held back for the loop catch up at twice the frame rate.
      if (catchingUp_) {
        if (now - (runStart_ + nsForCount(n, num, den)) <= frameNs) catchingUp_ = false;
        else if (now < releaseAt_) return releaseAt_;
      }
      SampleBytes picture;
      {
        std::lock_guard lock(framesMutex_);
        const std::size_t length = encoded_ ? frames_.size() : loopLength_;
        if (length == 0) return now + Pumper::kRetryNs;
        const std::size_t index = std::size_t(n % std::int64_t(length));
        // Not encoded yet: held back until it is.
        if (index >= frames_.size()) {
          catchingUp_ = true;
          return now + Pumper::kRetryNs;
        }
        auto buffer = buffers_->take(frames_[index].base());
        frames_[index].writeInto(*buffer);
        picture = buffers_->lend(std::move(buffer));
      }
      ++next_;
      if (catchingUp_) releaseAt_ = now + frameNs / 2;
      bool skip = false, oversize = false;
      {
        std::lock_guard lock(source_->mutex());
        auto& f = source_->state().faults;
        if (f.skipFrames > 0) {
          --f.skipFrames;
          skip = true;
        } else if (f.oversizeFrames > 0) {
          --f.oversizeFrames;
          oversize = true;
        }
      }
      if (skip) continue;
      MediaSample s;
      s.captureNs = runStart_ + nsForCount(n, num, den);
      s.time = n * duration;
      if (oversize) {
        std::vector<std::uint8_t> larger(picture.begin(), picture.end());
        larger.resize(bound_ + 4096, 0);
        picture = std::move(larger);
      }
      s.data = std::move(picture);
      s.timeCode = timeCodeAfterFrames(startTC, n, format_.frameRate, drop);
      s.dropFrame = drop;
      queue_.push(std::move(s));
    }
    return runStart_ + nsForCount(next_, num, den);
  }

  QImage picture(std::int32_t index, std::int64_t fps, const std::string& tc) const {
    QImage img(format_.width, format_.height, QImage::Format_RGB32);
    if (index % fps == 0 && !noisy_) {
      img.fill(Qt::white);  // the flash on the first frame of every second
      return img;
    }
    static const QColor bars[] = {QColor(191, 191, 191), QColor(191, 191, 0), QColor(0, 191, 191), QColor(0, 191, 0),
                                  QColor(191, 0, 191),   QColor(191, 0, 0),   QColor(0, 0, 191)};
    const int w = format_.width, h = format_.height;
    if (noisy_) {
      // A different noise in every picture of the loop (xorshift, seeded by the picture).
      std::uint64_t x = 0x9E3779B97F4A7C15ull * std::uint64_t(index + 1);
      for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
        for (int i = 0; i < w; ++i) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          line[i] = 0xFF000000u | std::uint32_t(x & 0xFFFFFF);
        }
      }
    }
    QPainter p(&img);
    if (!noisy_)
      for (int i = 0; i < 7; ++i) p.fillRect(i * w / 7, 0, (i + 1) * w / 7 - i * w / 7, h, bars[i]);
    if (index % fps == 0) p.fillRect(0, 0, w, h / 8, Qt::white);  // the flash, over the noise
    p.fillRect(0, h * 3 / 4, w, h / 4, Qt::black);
    const int digit = std::max(3, h / 16);
    drawDigits(p, std::to_string(index), w / 16, h * 3 / 4 + h / 16, digit);
    drawDigits(p, tc, w / 2, h * 3 / 4 + h / 16, digit);
    return img;
  }

  // Encodes the loop's pictures, appending each compressed frame as it comes out.
  Status encodeLoop(FrameEncoder& encoder, std::int32_t loop, std::int64_t fps, const TimeCodeValue& startTC,
                    bool drop) {
    std::vector<std::vector<std::uint8_t>> out;
    std::shared_ptr<const std::vector<std::uint8_t>> base;
    auto publish = [&] {
      std::vector<LoopFrame> compact;
      for (auto& f : out) {
        compact.emplace_back(std::move(f), base);
        base = compact.back().base();
      }
      out.clear();
      std::lock_guard lock(framesMutex_);
      for (auto& f : compact) frames_.push_back(std::move(f));
    };
    for (std::int32_t i = 0; i < loop; ++i) {
      if (cancelEncoding_) return status::ok;
      const auto tc = timeCodeAfterFrames(startTC, i, format_.frameRate, drop);
      if (Status s = encoder.encode(picture(i, fps, tcText(tc, drop)), out)) return s;
      publish();
    }
    if (Status s = encoder.flush(out)) return s;
    publish();
    std::lock_guard lock(framesMutex_);
    if (frames_.empty()) return status::encoderError;
    encoded_ = true;
    return status::ok;
  }

  // Names the calling thread (its name is what threads it starts begin with, the codec's too) and
  // lowers it to the background niceness.
  static void becomeLoopEncodingThread() {
    ::pthread_setname_np(::pthread_self(), kLoopEncodingThreadName);
    platform::lowerCallingThreadToBackground();
  }

  void stopEncoding() {
    cancelEncoding_ = true;
    if (encoder_.joinable()) encoder_.join();
  }

  std::shared_ptr<TestPatternSource> source_;
  VideoFormat format_;
  std::mutex framesMutex_;
  std::vector<LoopFrame> frames_;                  // the loop's frames in decoding order
  std::shared_ptr<LoopBufferPool> buffers_ = std::make_shared<LoopBufferPool>();
  std::size_t loopLength_ = 0;                      // frames the loop will hold
  bool encoded_ = false;                            // every frame of the loop is there
  std::thread encoder_;
  std::atomic<bool> cancelEncoding_{false};
  bool noisy_ = false;  // white noise under the counters
  std::size_t bound_ = 0;
  std::int64_t runStart_ = 0, next_ = 0, stallUntil_ = 0;
  bool catchingUp_ = false;     // frames held back for the loop are being delivered late
  std::int64_t releaseAt_ = 0;  // when the next of them may go
  std::mutex pumpMutex_;
  Pumper pumper_;
};

class TestPatternAudio : public AudioDevice {
 public:
  explicit TestPatternAudio(std::shared_ptr<TestPatternSource> source) : source_(std::move(source)) {}
  ~TestPatternAudio() override { stop(); }

  DeviceInfo info() const override { return {kTestPatternUID, kTestPatternName, {"Tone"}, true}; }

  std::vector<StreamFormat> formats() const override {
    std::vector<StreamFormat> out{linearPCM(48000, 2, 32, true)};
    for (std::uint32_t c = 1; c <= 16; ++c)
      if (c != 2) out.push_back(linearPCM(48000, c, 32, true));
    return out;
  }

  Status open(const StreamFormat& format, int) override {
    const auto list = formats();
    if (std::find(list.begin(), list.end(), format) == list.end()) return status::unsupportedFormat;
    format_ = format;
    return status::ok;
  }

  Status start(std::int64_t runStartNs) override {
    stop();
    runStart_ = runStartNs;
    aligned_ = 0;
    delivered_ = 0;
    {
      std::lock_guard lock(source_->mutex());
      marker_ = source_->state().marker;
      rate_ = source_->state().videoRate;
    }
    pumper_.start(source_->clock(), [this](std::int64_t now) { return produce(now); });
    return status::ok;
  }
  void stop() override { pumper_.stop(); }

  void pump(std::int64_t now) override { produce(now); }

 private:
  // Delivers the blocks due at `now`; answers when the next one is due.
  std::int64_t produce(std::int64_t now) {
    std::lock_guard pumpLock(pumpMutex_);
    const auto rate = std::int64_t(format_.sampleRate);
    const std::int64_t block = rate / 100;
    const std::uint32_t ch = format_.channelsPerFrame;
    while (runStart_ + nsForCount(aligned_ + block, rate, 1) <= now) {
      MediaSample s;
      s.captureNs = runStart_ + nsForCount(aligned_, rate, 1);
      s.time = delivered_;
      std::vector<float> samples;
      samples.reserve(std::size_t(block + TestPatternSource::kMarkerPreroll + marker_.size()) * ch);
      std::int64_t alignedFrames = block;
      if (delivered_ == 0 && !marker_.empty()) {
        // The first block of a run: some tone, then the marker, each value on every channel,
        // then the audio that lines up with the first video frame. An odd number of frames
        // after the marker lets a backward search land exactly on its end.
        for (std::uint32_t i = 0; i < TestPatternSource::kMarkerPreroll; ++i)
          appendTone(samples, -std::int64_t(TestPatternSource::kMarkerPreroll + marker_.size()) + i, ch);
        for (float v : marker_) samples.insert(samples.end(), ch, v);
        alignedFrames = block - 1;
      }
      for (std::int64_t i = 0; i < alignedFrames; ++i) appendTone(samples, aligned_ + i, ch);
      aligned_ += alignedFrames;
      const std::size_t frames = samples.size() / ch;
      delivered_ += std::int64_t(frames);
      s.frames = std::uint32_t(frames);
      std::vector<std::uint8_t> bytes(samples.size() * 4);
      std::memcpy(bytes.data(), samples.data(), bytes.size());
      s.data = std::move(bytes);
      queue_.push(std::move(s));
    }
    return runStart_ + nsForCount(aligned_ + block, rate, 1);
  }

  void appendTone(std::vector<float>& out, std::int64_t index, std::uint32_t channels) const {
    const double sr = format_.sampleRate;
    static const double amplitude = std::pow(10.0, TestPatternSource::kToneLevelDb / 20.0);
    double v = amplitude * std::sin(2 * kPi * 1000.0 * double(index) / sr);
    if (index >= 0 && index - flashStartSample(index) < 4) v = (index % 2) ? -0.8 : 0.8;
    out.insert(out.end(), channels, float(v));
  }

  // A click on every flash: the first samples of the audio of the flash's frame. The flash comes
  // every round(rate) frames, which at 29.97 frames a second is every 1.001 s (48,048 samples at
  // 48 kHz), so the click is placed from the frame, not from the second. The first sample of the
  // flash before (or at) `index`.
  std::int64_t flashStartSample(std::int64_t index) const {
    const Rational rate = rate_.num > 0 && rate_.den > 0 ? rate_ : Rational{25, 1};
    // Flash k starts at frame k × fps, that is at sample k × fps × den × sr / num.
    const std::int64_t period = roundRate(rate) * rate.den * std::int64_t(format_.sampleRate);
    const std::int64_t flash = index * rate.num / period;
    return flash * period / rate.num;
  }

  std::shared_ptr<TestPatternSource> source_;
  StreamFormat format_ = linearPCM(48000, 2, 32, true);
  std::vector<float> marker_;
  Rational rate_{25, 1};
  std::int64_t runStart_ = 0, aligned_ = 0, delivered_ = 0;
  std::mutex pumpMutex_;
  Pumper pumper_;
};

}  // namespace

TimeCodeValue timeCodeAfterFrames(const TimeCodeValue& start, std::int64_t frames, Rational rate, bool dropFrame) {
  const std::int64_t fps = roundRate(rate);
  const bool drop = dropFrame && rate.den == 1001 && (fps == 30 || fps == 60);
  return framesToLabel(labelToFrames(start, fps, drop) + frames, fps, drop);
}

TestPatternSource::TestPatternSource(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void TestPatternSource::injectFaults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  state_.faults.skipFrames += faults.skipFrames;
  state_.faults.oversizeFrames += faults.oversizeFrames;
  state_.faults.stallSeconds += faults.stallSeconds;
}

void TestPatternSource::setStartTimeCode(const TimeCodeValue& tc, bool dropFrame) {
  std::lock_guard lock(mutex_);
  state_.startTC = tc;
  state_.dropFrame = dropFrame;
}

TimeCodeValue TestPatternSource::startTimeCode() const {
  std::lock_guard lock(mutex_);
  return state_.startTC;
}

bool TestPatternSource::dropFrame() const {
  std::lock_guard lock(mutex_);
  return state_.dropFrame;
}

void TestPatternSource::setLoopFrames(std::int32_t frames) {
  std::lock_guard lock(mutex_);
  state_.loopFrames = std::max(0, frames);
}

std::int32_t TestPatternSource::loopFrames() const {
  std::lock_guard lock(mutex_);
  return state_.loopFrames;
}

void TestPatternSource::setNoisy(bool noisy) {
  std::lock_guard lock(mutex_);
  state_.noisy = noisy;
}

std::unique_ptr<VideoDevice> TestPatternSource::makeVideoDevice() {
  return std::make_unique<TestPatternVideo>(std::shared_ptr<TestPatternSource>(shared_from_this()));
}
std::unique_ptr<AudioDevice> TestPatternSource::makeAudioDevice() {
  return std::make_unique<TestPatternAudio>(std::shared_ptr<TestPatternSource>(shared_from_this()));
}

std::vector<DeviceInfo> TestPatternProvider::videoDevices() { return {{kTestPatternUID, kTestPatternName, {"Colour Bars"}, true}}; }
std::vector<DeviceInfo> TestPatternProvider::audioDevices() { return {{kTestPatternUID, kTestPatternName, {"Tone"}, true}}; }

std::unique_ptr<VideoDevice> TestPatternProvider::openVideo(const std::string& uid) {
  return uid == kTestPatternUID ? source_->makeVideoDevice() : nullptr;
}
std::unique_ptr<AudioDevice> TestPatternProvider::openAudio(const std::string& uid) {
  return uid == kTestPatternUID ? source_->makeAudioDevice() : nullptr;
}

}  // namespace platform::media
