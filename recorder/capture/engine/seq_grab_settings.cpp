// The grabber's saved settings (channels, devices, formats) and the channel restore from them.
#include <algorithm>

#include "platform/foundation/notification_center.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/engine/seq_grab.h"

namespace capture {

namespace media = platform::media;

std::optional<std::vector<std::uint8_t>> SeqGrab::settings() const {
  auto bytes = grabber_->settings();
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

void SeqGrab::postChannelNotification(const char* name, std::size_t index) {
  // The wrapper's place in the channel list identifies it: for an added channel the list holds it
  // there, for a removed one it held it there.
  const auto place = platform::PlistValue(static_cast<long long>(index));
  platform::NotificationCenter::defaultCenter().post(name, this, place, {{"SeqGrabChannelKey", place}});
}

void SeqGrab::removeAllChannelWrappers() {
  while (!mChans.empty()) {
    const std::size_t index = mChans.size() - 1;
    std::shared_ptr<SGChan> last = std::move(mChans.back());
    mChans.pop_back();
    mPreviousTimes.erase(last.get());
    postChannelNotification(kSeqGrabChannelRemovedNotification, index);
    if (last.use_count() > 1) {
      // Someone still holds the wrapper: its channel goes now, and the wrapper must not reach it.
      if (ChannelComponent* c = last->chanComponent()) {
        c->removePropertyListeners();
        c->setRefCon(nullptr);
        component_->disposeChannel(c);
      }
      last->clearGrabber();
    }
    // Releasing the last reference disposes of the channel.
  }
}

void SeqGrab::wrapGrabberChannels() {
  for (std::size_t i = 0; i < grabber_->channelCount(); ++i) {
    media::Channel* channel = grabber_->channelAt(i);
    if (!channel || wrapperOfChannel(*channel)) continue;
    ChannelComponent* component = component_->componentFor(channel);
    const std::uint32_t type = channel->type();
    std::shared_ptr<SGChan> wrapper;
    if (type == media::fourCC("audi"))
      wrapper = SGAudio::create(this, component);
    else if (type == media::fourCC("vide"))
      wrapper = SGVideo::create(this, component);
    else {
      const char name[5] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type), 0};
      recordingLog(platform::escapeControlCharacters(
          fmt::format("[SeqGrab setSettings:] encountered an unrecognized chan type - \"{}\"", name)));
      continue;
    }
    if (!wrapper) continue;
    const auto it = std::find(mChans.begin(), mChans.end(), wrapper);
    if (it != mChans.end()) postChannelNotification(kSeqGrabChannelAddedNotification, std::size_t(it - mChans.begin()));
  }
}

std::int32_t SeqGrab::setSettings(const std::vector<std::uint8_t>& bytes) {
  const std::vector<std::uint8_t> kept = grabber_->settings();
  if (bytes.empty()) return media::status::paramErr;
  removeAllChannelWrappers();
  std::int32_t result = grabber_->setSettings(bytes.data(), bytes.size());
  if (result != 0 && result != media::status::noDevice) {
    // Nothing of the new settings was applied: the previous channels come back, with wrappers, so
    // the engine is never left with channels it cannot record.
    const auto restored = grabber_->setSettings(kept.data(), kept.size());
    if (restored != 0 && restored != media::status::noDevice)
      recordingLogf("The previous capture settings could not be restored either. Error = {}", restored);
  }
  // A saved device that is missing keeps its channel (under the missing device's name): the
  // error goes back to the controller, which tells the user.
  wrapGrabberChannels();
  performAfterEngineDelay(1.0, [this] { updateTimeCodeSettings(); });
  return result;
}

}  // namespace capture
