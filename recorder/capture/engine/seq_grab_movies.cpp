// Writer set-up and the end of a recording's movies.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/unique_id.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/proxy/proxy_transcoder.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/values/checked_folder.h"

namespace capture {

namespace media = platform::media;

namespace {

enum class WriterKind { HighRes, HighResReference, Proxy, ProxyReference };

std::optional<WriterKind> kindOf(const RecordingDestination& d) {
  // A destination of several kinds is taken as the first of: proxy, high resolution,
  // high-resolution reference, proxy reference.
  if (d.isProxy()) return WriterKind::Proxy;
  if (d.isHighRes()) return WriterKind::HighRes;
  if (d.isHighResReference()) return WriterKind::HighResReference;
  if (d.isProxyReference()) return WriterKind::ProxyReference;
  return std::nullopt;
}

// The writer opens only an empty file that was reserved for it. The record road normally reserves
// the name; a path it did not reserve is reserved here, never an existing file taken over. Both
// happen in the folder as checked now (a folder that has become a link into a system folder since
// gets nothing).
bool reserveUnlessReserved(const std::string& path, std::string* error) {
  std::string name;
  const auto folder = CheckedFolder::openContaining(path, &name, error);
  if (!folder) return false;
  struct stat st {};
  if (folder->status(name, &st)) {
    if (S_ISREG(st.st_mode) && st.st_size == 0) return true;
    *error = S_ISLNK(st.st_mode) ? "it is a symbolic link" : S_ISREG(st.st_mode) ? "it is not empty" : "it is not a regular file";
    return false;
  }
  return NewQuickTimeMovie::reserveMovieFile(path, error);
}

}  // namespace

std::optional<NewQuickTimeMovie::Metadata> SeqGrab::currentMetadata() const {
  if (!mController) return std::nullopt;
  const auto dictionary = mController->userMetadata();
  if (!dictionary) return std::nullopt;
  NewQuickTimeMovie::Metadata items;
  for (const auto& [key, value] : *dictionary) items.emplace_back(key, value.toString());
  return items;
}

bool SeqGrab::headerFits(const NewQuickTimeMovie& movie) {
  // A header too large for the planned duration would fail only later, on the writer's thread.
  const auto error = movie.checkHeaderFits();
  if (!error) return true;
  recordingLog(platform::escapeControlCharacters(
                   fmt::format("The movie {} cannot be recorded: {}", movie.movieFilePath(), *error)),
               true);
  alert("Recording failed!", *error);
  return false;
}

bool SeqGrab::initializeMovies() {
  const std::string clipID = platform::GenerateUniqueID::generateUniqueID();
  recordingDetailf("Initializing Movies");
  auto* vc = grabber_->videoChannel();
  SGVideo* video = videoChannel();
  mVideoDesc.clear();
  if (!vc || !video || vc->sampleDescription(mVideoDesc) != 0) {
    recordingLog("SGGetChannelSampleDescription failed.");
    return false;
  }
  if (gVideoBuffer) {
    gVideoBuffer->resetBuffers();
    gVideoBuffer->setDelegate(this);
  }
  for (auto* ring : gAudioBuffers) {
    if (!ring) continue;
    ring->resetBuffers();
    ring->setDelegate(this);
  }

  const bool readOnly = platform::UserDefaults::standard()->boolForKey("Make Read-Only Files");
  const auto metadata = currentMetadata();
  const std::uint32_t codec = imageDescriptionCodecType(mVideoDesc);
  const auto ingestDate = std::chrono::system_clock::now();
  std::optional<std::string> highResSourcePath;
  std::shared_ptr<NewQuickTimeMovie> highResSource;
  std::vector<std::shared_ptr<NewQuickTimeMovie>> highResReferences;
  // Proxies: the codec of the settings ('apco' unless 'mp4v'), made from the picture as shown.
  const std::uint32_t proxyCodec = mProxyCodecType == media::fourCC("mp4v") ? media::fourCC("mp4v") : media::fourCC("apco");
  std::vector<std::uint8_t> shownDescription = mVideoDesc;
  const DisplayResolution sourceDisplay = patchVideoResolution(std::span<std::uint8_t>(shownDescription));
  // The proxy movies' transcoders are owned by their writers, which the take keeps.
  std::shared_ptr<NewQuickTimeMovie> proxySource;
  const ProxyTranscoder* proxySourceTranscoder = nullptr;
  std::optional<std::string> proxySourcePath;
  std::vector<std::pair<std::shared_ptr<NewQuickTimeMovie>, ProxyTranscoder*>> proxyReferences;

  for (const auto& destination : mMovieDestinations) {
    const auto kind = kindOf(destination);
    if (!kind) continue;
    const std::string path = destination.path().value_or("");
    std::string reason;
    if (path.empty() || !NewQuickTimeMovie::isWritableFileAtPath(path) || !reserveUnlessReserved(path, &reason)) {
      recordingLog(platform::escapeControlCharacters(fmt::format("Path to movie is not writable at {}", path)));
      if (!reason.empty())
        recordingLog(platform::escapeControlCharacters(fmt::format("The movie file {} cannot be used: {}", path, reason)),
                     true);
      alert("Recording failed!", "The path to the movie is not writable.");
      return false;
    }
    std::shared_ptr<NewQuickTimeMovie> movie;
    if (*kind == WriterKind::Proxy || *kind == WriterKind::ProxyReference) {
      // A proxy re-encodes the picture at the size it is shown; its frame size is its own.
      auto transcoder = std::make_unique<ProxyTranscoder>(proxyCodec, static_cast<int>(sourceDisplay.width),
                                                          static_cast<int>(sourceDisplay.height));
      if (!transcoder->hasCompressionSession()) {
        recordingLog(platform::escapeControlCharacters(
                         fmt::format("The proxy movie {} cannot be encoded at this picture size", path)),
                     true);
        alert("Recording failed!", "The proxy movie cannot be encoded.");
        return false;
      }
      ProxyTranscoder* proxyTranscoder = transcoder.get();
      auto proxy = std::make_shared<NewQuickTimeMovie>(std::move(transcoder));
      if (*kind == WriterKind::Proxy && !proxySource) {
        proxySource = proxy;
        proxySourceTranscoder = proxyTranscoder;
        proxySourcePath = path;
      }
      if (*kind == WriterKind::ProxyReference) {
        proxy->setIsReferenceOnly(true);
        proxyReferences.emplace_back(proxy, proxyTranscoder);
      }
      movie = std::move(proxy);
    } else {
      movie = std::make_shared<NewQuickTimeMovie>();
      movie->setVideoFrameSizeInBytes(static_cast<std::uint32_t>(std::max(0, video->blockSize())));
    }
    movie->setClipUniqueID(clipID);
    // Each movie names the codec of its own frames: a proxy's are in the proxy codec.
    const bool proxyKind = *kind == WriterKind::Proxy || *kind == WriterKind::ProxyReference;
    movie->setVideoCodecName(nameOfCodecWithType(proxyKind ? proxyCodec : codec));
    movie->setIngestDate(ingestDate);
    movie->setRecordingDeviceName(videoDeviceName());
    if (*kind == WriterKind::HighRes && !highResSourcePath) {
      highResSourcePath = path;
      highResSource = movie;
    }
    if (*kind == WriterKind::HighResReference) {
      movie->setIsReferenceOnly(true);
      highResReferences.push_back(movie);
    }

    movie->setDelegate(this);
    movie->setFrameRate(mVideoFramesPerSecond);
    movie->setLooping(mLooping);
    movie->setUpdateMovieHeaderAfterCapture(mUpdateMovieHeaderAfterCapture && !mLooping);
    movie->setForced16By9(mForce169ForDV);
    movie->setMovieDuration(mMovieDuration);
    movie->setMovieFilePath(path);
    movie->setMakeFileReadOnly(readOnly);
    movie->setAudioTracksCount(static_cast<int>(audioChannelsCount()));
    movie->setMetadataDictionary(metadata);
    for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
      movie->setAudioTimeScale(audioChannelAtIndex(n)->timeScale(), static_cast<int>(n));
      if (const auto* desc = audioSampleDescriptionForTrack(n)) movie->setAudioDescriptionHandle(*desc, static_cast<int>(n));
    }
    movie->setVideoTimeScale(video->timeScale());
    movie->setVideoFrameDuration(mVideoFrameDuration);
    movie->setDropFrame(mDropFrame);

    if (!supportedFormat(mVideoDesc, static_cast<std::uint32_t>(std::max(0, video->blockSize())),
                         platform::detailedLogFlag())) {
      alert("Unsupported format!",
            "The compression format you have selected is not compatible with Lumaphore. Please select another "
            "compression format.");
      return false;
    }
    const DisplayResolution display = patchVideoResolution(std::span<std::uint8_t>(mVideoDesc));
    movie->setVideoDescriptionHandle(mVideoDesc);
    movie->setVideoResolution(display.width, display.height);
    if (!movie->isReferenceOnly()) {
      if (!headerFits(*movie)) return false;
      movie->createMovieHeader();
    }
    mMovies.push_back(std::move(movie));
  }

  // Reference movies point into the first movie of their kind, and write their headers once that
  // movie has had time to write its own.
  for (auto& reference : highResReferences) {
    if (!highResSourcePath) {
      mMovies.erase(std::remove(mMovies.begin(), mMovies.end(), reference), mMovies.end());
      continue;
    }
    reference->setReferenceSourcePath(*highResSourcePath);
    reference->setFrameOrderSource(*highResSource);
    if (!headerFits(*reference)) return false;
    std::weak_ptr<NewQuickTimeMovie> weak = reference;
    performAfterEngineDelay(3.0, [weak] {
      if (auto movie = weak.lock()) movie->createMovieHeader();
    });
  }
  // A proxy reference describes the proxy's encoded frames with the proxy's own description.
  for (auto& [reference, transcoder] : proxyReferences) {
    if (!proxySource) {
      mMovies.erase(std::remove(mMovies.begin(), mMovies.end(), reference), mMovies.end());
      continue;
    }
    reference->setReferenceSourcePath(*proxySourcePath);
    transcoder->setDescriptionSource(*proxySourceTranscoder);
    reference->setFrameOrderSource(*proxySource);
    if (!headerFits(*reference)) return false;
    std::weak_ptr<NewQuickTimeMovie> weak = reference;
    performAfterEngineDelay(3.0, [weak] {
      if (auto movie = weak.lock()) movie->createMovieHeader();
    });
  }
  return true;
}

void SeqGrab::stopWhenEveryMovieIsLost() {
  if (mStatus != kSeqGrabRecording || mMovies.empty()) return;
  for (const auto& movie : mMovies)
    if (!movie->isReferenceOnly() && !movie->isLost()) return;
  recordingLog("Every movie file of the recording is lost: the recording stops", true);
  if (mController) mController->stopButtonPushed(this);
}

void SeqGrab::movieFileRemoved(NewQuickTimeMovie* sender) { referencesLoseSource(sender, true); }

void SeqGrab::referencesLoseSource(NewQuickTimeMovie* lost, bool removed) {
  if (!lost || lost->isReferenceOnly()) return;
  const std::string source = lost->movieFilePath();
  const VideoFeed::Kind kind = lost->feed().kind();
  // Movies of one kind in one take have the same layout: the same media at the same offsets.
  NewQuickTimeMovie* survivor = nullptr;
  for (const auto& movie : mMovies)
    if (movie.get() != lost && !movie->isReferenceOnly() && !movie->isLost() && movie->recordedFrames() > 0 &&
        movie->feed().kind() == kind) {
      survivor = movie.get();
      break;
    }
  for (const auto& reference : mMovies) {
    if (!reference->isReferenceOnly() || reference->isLost() || reference->referenceSourcePath() != source) continue;
    if (survivor) {
      recordingLog(platform::escapeControlCharacters(
          fmt::format("The reference movie {} now points at {}: its source {} is lost", reference->movieFilePath(),
                      survivor->movieFilePath(), source)));
      reference->setReferenceSourcePath(survivor->movieFilePath());
      // The frames it now points at are described as that movie's writer read them.
      reference->setFrameOrderSource(*survivor);
      reference->createMovieHeader();
      continue;
    }
    reference->markLost();
    if (removed) {
      reference->discardFile();
      continue;
    }
    // The reference is finished for the frames its source keeps, so that it plays what the source
    // plays (an editing system may hold it already); with nothing kept it is removed.
    const std::uint64_t kept = lost->framesKept();
    const std::string message = fmt::format("The reference movie {} is lost with its source {}: {}",
                                            reference->movieFilePath(), source,
                                            kept > 0 ? fmt::format("it ends with the {} frames its source keeps", kept)
                                                     : std::string("it is removed"));
    recordingLog(platform::escapeControlCharacters(message), true);
    if (kept > 0) reference->describeNoMoreThan(kept);
    else reference->discardFile();
    if (mController) mController->signalMovieWriteFailed(reference->movieFilePath(), message);
  }
}

void SeqGrab::disposeMovies() {
  // Releasing a writer stops its thread and closes its file before the next recording's writers
  // attach to the rings.
  std::vector<std::shared_ptr<NewQuickTimeMovie>> movies;
  movies.swap(mMovies);
  for (auto& movie : movies) {
    movie->setDelegate(nullptr);
    movie->stopBuildingMovie();
  }
  movies.clear();
}

void SeqGrab::closeMovies() {
  const auto metadata = currentMetadata();
  for (auto& movie : mMovies) {
    movie->setMetadataDictionary(metadata);
    // A reference movie stopped before its delayed first header gets it now: without the header
    // update it would otherwise be left empty.
    if ((mUpdateMovieHeaderAfterCapture && !mLooping) || (movie->isReferenceOnly() && !movie->hasStarted()))
      movie->createMovieHeader();
    movie->stopBuildingMovie();
  }
}

void SeqGrab::createMovieHeader() {
  const auto metadata = currentMetadata();
  for (auto& movie : mMovies) {
    movie->setMetadataDictionary(metadata);
    movie->createMovieHeader();
  }
}

}  // namespace capture
