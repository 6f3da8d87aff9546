#pragma once
// What a movie writer writes as its video. The writer asks its feed for the description of the
// pictures, the ring it takes them from, how it stands in for frames lost on the way, and tells it
// when the take stops. Two feeds: the captured frames as they are (the full-quality movies) and
// the proxy's transcoder, which re-encodes them into a ring of its own.
#include <cstdint>
#include <vector>

#include "recorder/capture/buffers/circular_video_buffer.h"

namespace capture {

class NewQuickTimeMovie;
struct MovieDescription;

class VideoFeed {
 public:
  enum class Kind { FullQuality, Proxy };

  virtual ~VideoFeed() = default;
  virtual Kind kind() const = 0;

  // The writer that reads this feed, from the writer's construction to its end.
  virtual void attach(NewQuickTimeMovie& /*writer*/) {}
  // The captured frames: their ring, and their description. Main thread, before the first frame.
  virtual void setSource(CircularVideoBuffer* ring) = 0;
  virtual void setSourceDescription(const std::vector<std::uint8_t>& /*description*/) {}

  // The bytes each frame takes in the file; 0 when the writer is told them.
  virtual std::uint32_t frameSize() const { return 0; }
  // The code of the frames; 0 when it is the captured frames' own.
  virtual std::uint32_t codecType() const { return 0; }
  // Whether the description of the frames is known: the first header waits for it.
  virtual bool hasDescription() const { return true; }
  // Puts the frames' description, and what a movie of them differs in, into a header's description.
  virtual void describe(MovieDescription& /*description*/, bool /*forced16By9*/) const {}

  // The ring the writer takes the frames from.
  virtual CircularVideoBuffer* frames() = 0;
  // Whether frames lost from that ring are repeated in the file (the previous frame in their
  // places, the sound kept) rather than left out with the sound captured with them.
  virtual bool repeatsLostFrames() const = 0;
  // Frames the feed put in its ring as repeats of the frame before them.
  virtual std::uint64_t repeatedFrames() const { return 0; }

  // The take stops. True when every picture given to the feed is among its frames already; else
  // the feed tells its writer (NewQuickTimeMovie::feedEnded) once they are.
  virtual bool stop() { return true; }
  // The writer is going away: whatever the feed runs ends at once, and it tells the writer nothing more.
  virtual void shutdown() {}
};

// The captured frames as they are, read from the ring the capture fills (the process-wide one
// unless set).
class RingFeed final : public VideoFeed {
 public:
  RingFeed() : ring_(gVideoBuffer) {}
  Kind kind() const override { return Kind::FullQuality; }
  void setSource(CircularVideoBuffer* ring) override { ring_ = ring; }
  CircularVideoBuffer* frames() override { return ring_; }
  bool repeatsLostFrames() const override { return false; }

 private:
  CircularVideoBuffer* ring_;
};

}  // namespace capture
