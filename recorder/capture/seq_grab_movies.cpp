// Writer set-up and the end of a recording's movies.
#include "recorder/capture/seq_grab.h"

#include "platform/foundation/log_sink.h"
#include "recorder/capture/recording_log.h"

namespace capture {

bool SeqGrab::initializeMovies() {
  recordingDetailf("Initializing Movies");
  auto* vc = grabber_->videoChannel();
  mVideoDesc.clear();
  if (!vc || vc->sampleDescription(mVideoDesc) != 0) {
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
  for (const auto& destination : mMovieDestinations) {
    if (!destination.isHighRes() && !destination.isHighResReference() && !destination.isProxy() &&
        !destination.isProxyReference())
      continue;
    // Movie writers join here; until then a destination cannot be recorded, and saying so is
    // better than a take that seems to record and leaves no file.
    platform::writeProblemToLogf("No movie writer for the destination {}", destination.path().value_or(""));
    return false;
  }
  return true;
}

void SeqGrab::disposeMovies() {}

void SeqGrab::closeMovies() {}

}  // namespace capture
