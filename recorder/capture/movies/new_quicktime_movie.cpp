#include "recorder/capture/movies/new_quicktime_movie.h"

// The writer's life and its commands. Its class operations (system facts, file reservation), its
// header and its thread are in the files beside this one.
#include "platform/foundation/run_loop.h"
#include "platform/media/descriptions.h"

namespace capture {

// ---- life ----

NewQuickTimeMovie::NewQuickTimeMovie() : NewQuickTimeMovie(std::make_unique<RingFeed>()) {}

NewQuickTimeMovie::NewQuickTimeMovie(std::unique_ptr<VideoFeed> feed)
    : feed_(std::move(feed)), alive_(std::make_shared<std::atomic<NewQuickTimeMovie*>>(this)) {
  audioTimeScale_.fill(48000);
  audioWaiters_.fill(-1);
  audioRings_ = gAudioBuffers;
  // A feed that makes its own frames gives them its own slot size.
  if (const std::uint32_t size = feed_->frameSize()) videoFrameSizeInBytes_ = size;
  feed_->attach(*this);
}

NewQuickTimeMovie::~NewQuickTimeMovie() {
  alive_->store(nullptr);
  // The feed stops making frames first; the thread reads its ring until it has ended.
  feed_->shutdown();
  stopRequested_.store(true);
  wake_.notify();
  {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
  }
  feed_.reset();
}

void NewQuickTimeMovie::setStartTimeCode(TimeCodeRecord record) {
  {
    std::lock_guard lock(timeCodeMutex_);
    startTimeCode_ = record;
  }
  hasStartTimeCode_.store(true);
  wake_.notify();
}

TimeCodeRecord NewQuickTimeMovie::startTimeCode() const {
  std::lock_guard lock(timeCodeMutex_);
  return startTimeCode_;
}

void NewQuickTimeMovie::setQuickTimeTitle(std::string t) {
  std::lock_guard lock(textMutex_);
  quickTimeTitle_ = std::move(t);
}

std::string NewQuickTimeMovie::quickTimeTitle() const {
  std::lock_guard lock(textMutex_);
  return quickTimeTitle_;
}

void NewQuickTimeMovie::setAudioDescriptionHandle(std::vector<std::uint8_t> d, int track) {
  if (track < 0 || track >= CircularAudioBuffer::kTrackCount) return;
  // The stream format decides the layout: whole-number sample rate and bytes per sample frame.
  if (auto sd = platform::media::SoundDescription::fromBytes(d))
    if (auto asbd = sd->streamDescription()) {
      audioSampleRate_[track] = std::uint32_t(asbd->sampleRate);
      audioBytesPerSample_[track] = std::int32_t(asbd->bytesPerFrame);
    }
  audioDescription_[track] = std::move(d);
}

void NewQuickTimeMovie::setReferenceSourcePath(std::string p) {
  std::lock_guard lock(textMutex_);
  referenceSourcePath_ = std::move(p);
}

std::string NewQuickTimeMovie::referenceSourcePath() const {
  std::lock_guard lock(textMutex_);
  return referenceSourcePath_;
}

void NewQuickTimeMovie::setMetadataDictionary(std::optional<Metadata> m) {
  std::lock_guard lock(metadataMutex_);
  metadata_ = std::move(m);
}

void NewQuickTimeMovie::setRings(CircularVideoBuffer* video,
                                 std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> audio) {
  feed_->setSource(video);
  audioRings_ = audio;
}

void NewQuickTimeMovie::setVideoDescriptionHandle(std::vector<std::uint8_t> d) {
  videoDescription_ = std::move(d);
  feed_->setSourceDescription(videoDescription_);
}

// ---- commands ----

void NewQuickTimeMovie::createMovieHeader() {
  {
    std::lock_guard lock(commandsMutex_);
    ++headerCommands_;
    ++headerRequests_;
  }
  wake_.notify();
  if (threadStatus_.load() == int(WriterThreadState::Ended)) startBuildingMovie();
}

std::uint64_t NewQuickTimeMovie::headerRequests() const {
  std::lock_guard lock(commandsMutex_);
  return headerRequests_;
}

bool NewQuickTimeMovie::headerCommandQueued() const {
  std::lock_guard lock(commandsMutex_);
  return headerCommands_ > 0;
}

void NewQuickTimeMovie::takeHeaderCommand() {
  std::lock_guard lock(commandsMutex_);
  if (headerCommands_ > 0) --headerCommands_;
}

std::shared_ptr<VideoFrameOrderLog> NewQuickTimeMovie::frameOrderLog() {
  std::lock_guard lock(frameOrderMutex_);
  if (!frameOrder_) frameOrder_ = std::make_shared<VideoFrameOrderLog>(videoCodecType());
  return frameOrder_;
}

std::shared_ptr<VideoFrameOrderLog> NewQuickTimeMovie::frameOrder() const {
  std::lock_guard lock(frameOrderMutex_);
  return frameOrder_;
}

void NewQuickTimeMovie::setFrameOrderSource(NewQuickTimeMovie& source) {
  auto log = source.frameOrderLog();
  {
    std::lock_guard lock(frameOrderMutex_);
    frameOrder_ = std::move(log);
    frameOrderFromSource_.store(true);
  }
  wake_.notify();
}

void NewQuickTimeMovie::startBuildingMovie() {
  std::lock_guard lock(threadMutex_);
  // A movie is written by one thread once: a header asked for after its file was closed (a
  // metadata change after the stop) must not reopen it.
  if (started_) return;
  frameOrderLog();
  int expected = int(WriterThreadState::Ended);
  if (!threadStatus_.compare_exchange_strong(expected, int(WriterThreadState::Starting))) return;
  if (thread_.joinable()) thread_.join();
  started_ = true;
  // The plan is the duration set before the start: the stop sets the recorded duration for the
  // closing header, and on a loaded machine it can come before the thread has run at all.
  plannedDuration_ = movieDuration_.load();
  thread_ = std::thread([this] { movieBuildingThread(); });
}

void NewQuickTimeMovie::stopBuildingMovie() {
  if (feed_->stop()) feedEnded();
}

void NewQuickTimeMovie::feedEnded() {
  stopRequested_.store(true);
  int expected = int(WriterThreadState::Running);
  threadStatus_.compare_exchange_strong(expected, int(WriterThreadState::StopRequested));
  wake_.notify();
}

void NewQuickTimeMovie::waitUntilDone() {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) thread_.join();
}

// Not logged as they come: a feed that stands in for lost frames says how many at the stop.
void NewQuickTimeMovie::feedLostFrames(std::int64_t count) {
  postToDelegate([count](NewQuickTimeMovie_Delegate* d, NewQuickTimeMovie* self) { d->movieDidDropFrames(count, self); });
}

void NewQuickTimeMovie::postToDelegate(std::function<void(NewQuickTimeMovie_Delegate*, NewQuickTimeMovie*)> call) {
  auto alive = alive_;
  platform::performOnMainThread([alive, call = std::move(call)] {
    NewQuickTimeMovie* self = alive->load();
    if (!self) return;
    if (auto* d = self->delegate()) call(d, self);
  });
}

}  // namespace capture
