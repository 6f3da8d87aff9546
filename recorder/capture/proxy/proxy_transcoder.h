#pragma once
// The video feed of a proxy movie: the movie writer's layout and thread write a reduced-size
// re-encoding of the captured frames in the proxy codec ('apco' ProRes 422 Proxy or 'mp4v'
// MPEG-4, intra only). Every frame stored in the process-wide video ring is announced by its
// notification; the announcement queues (slot, unique number) for this transcoder's decoding
// thread, which copies the frame out of the ring. A small pool of threads, each with its own
// scaler and encoder, scales the pictures to half the source's size (sources up to 720 pixels
// wide) or a quarter and encodes them side by side. Frames of a codec whose frames stand alone
// (ProRes, DV, uncompressed) are decoded in the pool too, each thread with its own decoder, so a
// frame's decoding error is that frame's. Frames are decoded at reduced size where the codec
// allows it (ProRes at the proxy's quarter size from the lowest frequencies of each block, MPEG-2
// and DV at half size). Frames that refer to earlier ones (long-GOP MPEG-2) go to the pool in
// runs, each from a key frame on, and a pool thread decodes a run with its own decoder as its
// frames come: runs are decoded side by side (one decoder with slice threads kept the cores idle
// while it waited for its slowest slice). The encoded frames are put back in capture order into
// a private ring of fixed-size slots, the feed's frames. The writer thread builds the file from
// that private ring exactly as a full-quality writer does from the main ring. Audio comes from the
// audio rings unchanged.
//
// The proxy keeps one frame per captured frame: a frame that cannot be decoded or encoded, one
// lost from the main ring before the proxy got to it (the proxy fell behind), an encoded frame
// larger than a slot, and one lost from the private ring before the writer thread got to it are
// each replaced by the previous encoded frame, so the proxy has the take's frame count, keeps its
// sound, and every sample decodes. The repeats are said at the stop ("Proxy repeated N frames");
// frames the proxy lost by falling behind (either ring) are the take's dropped frames too.
//
// A proxy reference movie is a writer in reference-only mode with a transcoder of its own: it
// transcodes nothing and takes the encoded frames' description from the transcoder of the proxy
// movie it refers to (setDescriptionSource).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/media/codec.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/movies/video_feed.h"

struct AVFrame;
struct SwsContext;

namespace platform::media {
class FrameDecoder;
class FrameEncoder;
class ProResQuarterDecoder;
}  // namespace platform::media

namespace capture {

class ProxyTranscoder final : public VideoFeed {
 public:
  static constexpr int kProxyRingFrames = 120;
  static constexpr std::uint32_t kMPEG4SlotSize = 32768;

  // `sourceWidth` × `sourceHeight`: the captured frames' size. The encoder exists from here on;
  // the decoder is made for the source's description when the first frame is announced.
  ProxyTranscoder(std::uint32_t codecType, int sourceWidth, int sourceHeight);
  ~ProxyTranscoder() override;
  ProxyTranscoder(const ProxyTranscoder&) = delete;
  ProxyTranscoder& operator=(const ProxyTranscoder&) = delete;

  // Half the source's width and height when it is at most 720 pixels wide, else a quarter.
  static std::pair<int, int> proxySize(int sourceWidth, int sourceHeight);
  // The bytes of one slot of the private ring (and of every proxy frame in the file): the codec's
  // largest frame of the proxy size, 32,768 bytes for 'mp4v'; 0 for a codec without an encoder.
  static std::uint32_t proxySlotSize(std::uint32_t codecType, int proxyWidth, int proxyHeight);

  int proxyWidth() const { return proxyWidth_; }
  int proxyHeight() const { return proxyHeight_; }
  // False when the proxy codec has no encoder here (the writer then writes nothing).
  bool hasCompressionSession() const { return encoder_ != nullptr; }

  // ---- the feed ----
  Kind kind() const override { return Kind::Proxy; }
  // Its writer: a reference-only writer has nothing transcoded; the writer is woken by the
  // description and hears of frames lost, and of the last frame stored after the stop.
  void attach(NewQuickTimeMovie& writer) override { writer_ = &writer; }
  // The ring whose frames are re-encoded (the process-wide one unless set); the writer reads the
  // private ring. Main thread, before the first frame.
  void setSource(CircularVideoBuffer* ring) override { sourceRing_ = ring; }
  // The description of the frames re-encoded. Main thread, before the first frame.
  void setSourceDescription(const std::vector<std::uint8_t>& description) override { sourceDescription_ = description; }
  // The slot size of the private ring.
  std::uint32_t frameSize() const override { return slotSize_; }
  std::uint32_t codecType() const override { return codecType_; }
  // The first header waits for the encoded frames' description.
  bool hasDescription() const override;
  // The encoded frames' description and size, and what a proxy movie's header differs in.
  void describe(MovieDescription& description, bool forced16By9) const override;
  CircularVideoBuffer* frames() override { return &proxyRing_; }
  bool repeatsLostFrames() const override { return true; }
  // Finishes the frames already announced, then tells the writer.
  bool stop() override;
  // Ends the decoding thread and the pool at once.
  void shutdown() override;
  // Threads of the decoding thread's decoder (0: as many as the machine has), for sources whose
  // frames neither stand alone nor come in long-GOP runs. Before the first frame.
  void setDecoderThreads(int threads) { decoderThreads_ = threads; }

  // A proxy reference movie takes the description of the encoded frames from its proxy movie.
  void setDescriptionSource(const ProxyTranscoder& proxy);
  // The image description of the encoded frames, once the first frame is encoded.
  std::optional<std::vector<std::uint8_t>> compressedImageDescription() const;

  // Frames stored in the private ring; of them, frames that repeat an earlier one.
  std::uint64_t proxyFramesStored() const { return proxyRing_.storedFrames(); }
  std::uint64_t repeatedFrames() const override { return repeated_.load(); }
  // A copy of the whole slot of the proxy frame numbered `number` (from 0) while the private ring
  // still holds it; empty once it was replaced. For measuring the proxy's pictures.
  std::vector<std::uint8_t> proxyFrame(std::uint64_t number) const;

  // Feeds one frame of the source's codec to the transcoder as the decoding thread does (that
  // thread calls it; benchmarks call it directly, from one thread, then finishFrames()).
  void pushFrameForDecompression(const std::uint8_t* bytes, std::size_t size);
  // Transcodes what the decoder still holds and waits until every frame fed so far is in the
  // private ring.
  void finishFrames();
  // Whether sources are decoded at a reduced size where that is cheaper (the default): ProRes
  // shown at a quarter of its size at that size, MPEG-2 and DV at half size; otherwise every
  // frame is decoded whole and scaled down. Before the first frame.
  void setReducedDecoding(bool reduced) { reducedDecoding_ = reduced; }
  // Threads that scale and encode side by side (from the first frame on).
  int encodingThreads() const { return int(encoders_.size()); }
  // The quantiser the first encoder would start its next frame from (0 before any); once the
  // frames are finished.
  int encodingQuantiser() const;

 private:
  struct SharedDescription {
    mutable std::mutex mutex;
    std::optional<std::vector<std::uint8_t>> bytes;
    int width = 0;
    int height = 0;
  };
  struct Announced {
    int slot;
    std::uint64_t uniqueID;
  };
  // One scaler and encoder of the pool (and decoder, for sources whose frames stand alone), used
  // by one pool thread at a time.
  struct Encoder {
    std::unique_ptr<platform::media::FrameEncoder> encoder;
    SwsContext* scaler = nullptr;
    AVFrame* scaled = nullptr;
    std::unique_ptr<platform::media::FrameDecoder> decoder;
    // ProRes at a quarter of its size, when that is the proxy's size: the picture, read from the
    // lowest frequencies of each block, takes a fraction of a full decode.
    std::unique_ptr<platform::media::ProResQuarterDecoder> quarter;
    platform::media::FramePtr quarterPicture;
    bool decoderFailed = false;
    ~Encoder();
  };
  // A run of long-GOP frames that one pool thread decodes from its key frame on, frame by frame
  // as they are added (under poolMutex_). Once the run is complete, the places of its first
  // pictures are known.
  struct Run {
    std::deque<std::vector<std::uint8_t>> frames;  // added and not yet decoded
    bool complete = false;
    std::vector<std::uint64_t> sequences;
  };
  // A picture on its way to the pool, with its place among the proxy's frames: decoded, or the
  // compressed frame for the pool to decode, or a run (the frame alone is null and `compressed`
  // empty then).
  struct Picture {
    std::uint64_t sequence;
    AVFrame* frame;  // owned; null when `compressed` holds the frame
    std::vector<std::uint8_t> compressed;
    std::shared_ptr<Run> run;
  };

  static std::unique_ptr<Encoder> makeEncoder(std::uint32_t codecType, int width, int height, std::uint32_t slot);
  void newVideoFrameArrived(const platform::Notification& notification);
  void workerLoop();
  void takeFrame(const Announced& frame);
  // pushFrameForDecompression; `copy`, when given, holds the bytes and may be taken over.
  void pushFrame(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* copy);
  void startPool();
  void stopPool();
  // Once the pool and the writer have stopped: what they allocated goes to the process's next take.
  void keepForNextTake();
  // The private ring's memory an earlier take left (empty when none).
  static CircularVideoBuffer::Block keptRing();
  void poolLoop(Encoder& encoder);
  std::optional<std::vector<std::uint8_t>> encodePicture(Encoder& encoder, const AVFrame* picture);
  // Decoding side (under decompressionSessionLock_): the proxy frames in capture order.
  void frameWillRepeat();
  void pictureDecoded(AVFrame* picture);
  // Hands a picture to the pool, waiting while the pool is two pictures a thread behind.
  void queuePicture(Picture picture);
  AVFrame* decodeInPool(Encoder& encoder, const std::vector<std::uint8_t>& compressed);
  platform::media::FrameDecoder* poolDecoder(Encoder& encoder);
  // Buffers of compressed frames, given back by the pool for the frames that follow.
  std::vector<std::uint8_t> spareBuffer();
  void giveBack(std::vector<std::uint8_t>& buffer);
  // The frame's bytes in a buffer for the pool: `copy` taken over when given, else a spare one.
  std::vector<std::uint8_t> bufferFor(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* copy);
  // Long GOP (decoding side): hands the frames of a run to the pool as they come, and completes
  // the run with the places of its pictures.
  void gatherForRun(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* copy);
  void addToRun(std::vector<std::uint8_t> frame);
  void completeRun(std::size_t pictures);
  void completeRunBeforeNext();
  void decodeRun(Encoder& encoder, Run& run);
  int decoderHalvings() const;
  void emitLeadingRepeats();
  // Puts a finished proxy frame (nothing: repeat the previous one) in its place.
  void deliver(std::uint64_t sequence, std::optional<std::vector<std::uint8_t>> bytes);
  void storeInOrder(std::optional<std::vector<std::uint8_t>>& bytes);
  void reportDropped(std::int64_t count);
  void setCompressedImageDescription(const std::vector<std::uint8_t>& firstFrame);

  const std::uint32_t codecType_;
  const int sourceWidth_;
  const int sourceHeight_;
  int proxyWidth_ = 0;
  int proxyHeight_ = 0;
  std::uint32_t slotSize_ = 0;
  CircularVideoBuffer proxyRing_;
  CircularVideoBuffer* sourceRing_ = nullptr;
  std::vector<std::uint8_t> sourceDescription_;
  NewQuickTimeMovie* writer_ = nullptr;
  platform::NotificationCenter::Token observer_ = 0;
  int decoderThreads_ = 0;

  std::shared_ptr<SharedDescription> description_ = std::make_shared<SharedDescription>();

  // The decoding thread's queue and its life.
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Announced> queue_;
  bool finishing_ = false;
  bool quit_ = false;
  bool workerStarted_ = false;
  std::uint32_t sourceCodec_ = 0;  // taken from the video description at the first frame
  int sourceDescWidth_ = 0;
  int sourceDescHeight_ = 0;
  std::thread worker_;

  // Decoding (the decoding thread, under the lock).
  std::mutex decompressionSessionLock_;
  std::unique_ptr<platform::media::FrameDecoder> decoder_;
  bool decoderFailed_ = false;
  bool decodeInPool_ = false;  // the source's frames stand alone: the pool decodes them
  // Long-GOP MPEG-2: the pool decodes runs of frames side by side, each from a key frame that
  // carries (or is given) the sequence header. The run being added to and its frames so far;
  // once the next run's key frame came, that run's start, while the B-frames that follow that
  // key frame (shown before it, from the run's last reference frame) still go to the run being
  // added to.
  bool decodeRuns_ = false;
  std::shared_ptr<Run> run_;
  std::size_t runFrames_ = 0;
  std::vector<std::uint8_t> nextRun_;
  std::vector<std::uint8_t> sequenceHeader_;
  bool reducedDecoding_ = true;
  std::vector<std::uint8_t> sourceCopy_;
  std::uint64_t nextBufferUniqueID_ = 0;
  // Frames fed in capture order and not yet given a place: true for one the decoder still holds,
  // false for one that repeats the frame before it.
  std::deque<bool> awaiting_;
  std::uint64_t nextSequence_ = 0;

  // The pool of scalers and encoders.
  std::unique_ptr<Encoder> firstEncoder_;  // made with the transcoder; the pool's first
  const platform::media::FrameEncoder* encoder_ = nullptr;
  std::vector<std::unique_ptr<Encoder>> encoders_;
  std::vector<std::thread> pool_;
  std::mutex poolMutex_;
  std::condition_variable poolChanged_;
  std::deque<Picture> pictures_;
  bool poolQuit_ = false;
  std::size_t runFramesWaiting_ = 0;  // frames added to runs and not yet decoded
  std::mutex spareMutex_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t largestFrame_ = 0;  // of the frames copied by bufferFor (the decoding thread)

  // Encoded frames back in order (under compressionSessionLock_).
  std::mutex compressionSessionLock_;
  std::condition_variable delivered_;
  std::map<std::uint64_t, std::optional<std::vector<std::uint8_t>>> finished_;
  std::uint64_t nextDelivery_ = 0;
  std::vector<std::uint8_t> previousFrame_;
  std::vector<std::uint8_t> blackFrame_;  // stands in while nothing was encoded yet
  std::atomic<std::uint64_t> repeated_{0};
};

}  // namespace capture
