/*
 * Implements the base channel wrapper's calls onto its capture-layer channel. Usage, preview flags
 * and the settings dialog forward to the channel, the time scale is cached, and the destructor
 * hands the channel back to the engine's grabber. Once mChan is null, each setter returns -50 and
 * each getter returns 0.
 */
#include "recorder/capture/engine/sg_chan.h"

#include <cmath>

namespace capture {

SGChan::SGChan(SGChanHost* grabber, ChannelComponent* channel) : mSG(grabber), mChan(channel) {}

SGChan::~SGChan() {
  if (mChan && mSG) {
    if (GrabberComponent* component = mSG->seqGrabComponent()) component->disposeChannel(mChan);
  }
}

std::int32_t SGChan::usage() {
  std::int32_t value = 0;
  if (mChan) mChan->getUsage(&value);
  return value;
}

std::int32_t SGChan::setUsage(std::int32_t usage) {
  return mChan ? mChan->setUsage(usage) : -50;
}

std::int32_t SGChan::previewFlags() {
  std::int32_t value = 0;
  if (mChan) mChan->getPlayFlags(&value);
  return value;
}

std::int32_t SGChan::setPreviewFlags(std::int32_t flags) {
  return mChan ? mChan->setPlayFlags(flags) : -50;
}

std::int32_t SGChan::showSettingsDialog() {
  return mChan ? mChan->settingsDialog() : -50;
}

std::int32_t SGChan::timeScale() {
  std::int32_t value = 0;
  // A failed read keeps the previously stored scale.
  if (mChan && mChan->getTimeScale(&value) == 0) mTimeScale = value;
  return mTimeScale;
}

std::int64_t SGChan::bytesPerSecond() const {
  // Example: a 4000-byte block lasting 600 units at a scale of 600 gives 4000 bytes per second.
  if (mBlockDuration == 0) return 0;
  return std::llround(static_cast<double>(mBlockSize) * static_cast<double>(mTimeScale) /
                      static_cast<double>(mBlockDuration));
}

}  // namespace capture
