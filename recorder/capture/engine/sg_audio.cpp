/*
 * Wraps a sound channel of the capture layer. create makes a new channel or adopts one, tags it
 * with the wrapper through setRefCon, adds the wrapper to the engine, and installs a listener on
 * every channel property whose info flags say it notifies. Each listener holds only a weak
 * pointer, so a change reported after the wrapper has gone is dropped. Otherwise
 * notifyOfChangeInPropClass maps the (class, id) pair through a fixed table to a notification name
 * and posts it. The property accessors forward to the channel component, and the settings panel
 * runner is one process-wide slot, guarded by a mutex, that the user interface fills and
 * showSettingsDialog reads.
 */
#include "recorder/capture/engine/sg_audio.h"

#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/types.h"
#include "recorder/capture/four_char_code.h"

namespace capture {
namespace {

// A list of property-info records: class, id, type, size and flags, 32-bit each in host order.
constexpr std::size_t kPropertyInfoRecordSize = 20;
// Bit 8 of a record's flags word, the last 32-bit field at offset 16; only properties with this
// bit set get a listener in create.
constexpr std::uint32_t kPropertyFlagWillNotifyListeners = 1u << 8;
// A larger channel count from a device is not believed (no identity map is made for it).
constexpr std::uint32_t kMaxMappedChannels = 1024;

// memcpy reads the four bytes without needing the list buffer to be aligned for uint32_t, and no
// byte swapping is done.
std::uint32_t hostU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The code's four characters for the log; bytes that are not printable ASCII become '?'.
std::string codeText(std::uint32_t code) {
  // Replacing every non-printable byte keeps a code reported by a device from putting control
  // characters into a log line.
  std::string s = fourCCString(code);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return s;
}

// Function-local statics are built on first use in a thread-safe way, so the mutex and the runner
// slot exist before the first call to setSettingsPanelRunner or showSettingsDialog, whatever the
// static initialisation order.
std::mutex& runnerMutex() {
  static std::mutex m;
  return m;
}
SGAudio::SettingsPanelRunner& runnerSlot() {
  static SGAudio::SettingsPanelRunner runner;
  return runner;
}

}  // namespace

std::optional<std::string_view> audioPropertyNotificationName(std::uint32_t propClass, std::uint32_t propId) {
  struct Entry {
    std::uint32_t propClass, propId;
    std::string_view name;
  };
  // A linear search of sixteen entries. The same id, such as 'frmt', maps to different names under
  // different classes, so both the class and the id must match.
  static constexpr Entry kTable[] = {
      {fourCC("audr"), fourCC("#frm"), "SGAudioRecordDeviceStreamFormatListChangedNotification"},
      {fourCC("audr"), fourCC("#inp"), "SGAudioRecordDeviceInputListChangedNotification"},
      {fourCC("audr"), fourCC("aliv"), "SGAudioRecordDeviceDiedNotification"},
      {fourCC("audr"), fourCC("frmt"), "SGAudioRecordDeviceStreamFormatChangedNotification"},
      {fourCC("audr"), fourCC("hogg"), "SGAudioRecordDeviceHoggedChangedNotification"},
      {fourCC("audr"), fourCC("inpt"), "SGAudioRecordDeviceInputSelectionNotification"},
      {fourCC("audr"), fourCC("used"), "SGAudioRecordDeviceInUseChangedNotification"},
      {fourCC("audp"), fourCC("#frm"), "SGAudioPreviewDeviceStreamFormatListChangedNotification"},
      {fourCC("audp"), fourCC("#otp"), "SGAudioPreviewDeviceOutputListChangedNotification"},
      {fourCC("audp"), fourCC("aliv"), "SGAudioPreviewDeviceDiedNotification"},
      {fourCC("audp"), fourCC("frmt"), "SGAudioPreviewDeviceStreamFormatChangedNotification"},
      {fourCC("audp"), fourCC("hogg"), "SGAudioPreviewDeviceHoggedChangedNotification"},
      {fourCC("audp"), fourCC("otpt"), "SGAudioPreviewDeviceOutputSelectionChangedNotification"},
      {fourCC("audp"), fourCC("used"), "SGAudioPreviewDeviceInUseChangedNotification"},
      {fourCC("audo"), fourCC("frmt"), "SGAudioOutputStreamFormatChangedNotification"},
      {fourCC("audo"), fourCC("#dva"), "SGAudioDeviceListChangedNotification"},
  };
  for (const auto& e : kTable)
    if (e.propClass == propClass && e.propId == propId) return e.name;
  return std::nullopt;
}

SGAudio::SGAudio(SGChanHost* grabber, ChannelComponent* channel) : SGChan(grabber, channel) {}

SGAudio::~SGAudio() {
  if (ChannelComponent* channel = chanComponent()) {
    // Listeners are removed before the tag is cleared. The base SGChan destructor then disposes
    // the channel through the grabber if both are still set.
    channel->removePropertyListeners();
    channel->setRefCon(nullptr);
  }
}

std::shared_ptr<SGAudio> SGAudio::create(SGChanHost* grabber, ChannelComponent* channel) {
  if (!grabber) return nullptr;
  // The limit is checked before any channel is made, so a refused call creates nothing in the
  // grabber.
  if (grabber->audioChannelsCount() >= kMaxAudioTracks) {
    platform::writeToLog(fmt::format("Refused another audio channel: at most {} audio tracks", kMaxAudioTracks), true);
    return nullptr;
  }
  // Only a channel made here gets the identity channel map below; an adopted channel keeps its own
  // map.
  const bool newChannel = channel == nullptr;
  if (newChannel) {
    GrabberComponent* component = grabber->seqGrabComponent();
    if (!component || component->newChannel(fourCC("audi"), &channel) != 0 || !channel) return nullptr;
  }
  std::shared_ptr<SGAudio> self(new SGAudio(grabber, channel));
  // Tagging happens before addChannel, so a failed tag leaves the engine's channel list untouched.
  if (channel->setRefCon(self.get()) != 0) return nullptr;  // releasing the wrapper disposes the channel

  grabber->addChannel(self);
  self->setUsage(3);  // record and preview

  // Follow every property of the channel that tells its listeners about changes.
  std::uint32_t listSize = 0;
  // A first call without a buffer asks only for the size. A list shorter than one 20-byte record
  // is ignored.
  if (channel->getPropertyInfo(fourCC("pnfo"), fourCC("list"), nullptr, &listSize, nullptr) == 0 &&
      listSize >= kPropertyInfoRecordSize) {
    std::vector<std::uint8_t> list(listSize);
    std::size_t used = 0;
    if (channel->getProperty(fourCC("pnfo"), fourCC("list"), list.size(), list.data(), &used) == 0) {
      // The clamp stops a reported size larger than the buffer from making the loop read past it,
      // and the loop condition skips a trailing partial record. Example: used 50 gives records at
      // 0 and 20, and the 10 bytes at 40 are left.
      used = std::min(used, list.size());
      // A strong capture would let the channel's listeners keep alive the wrapper that disposes
      // that channel in its destructor. With a weak one, the wrapper can go, and a later change is
      // ignored.
      std::weak_ptr<SGAudio> weak = self;
      for (std::size_t at = 0; at + kPropertyInfoRecordSize <= used; at += kPropertyInfoRecordSize) {
        const std::uint32_t propClass = hostU32(list.data() + at);
        const std::uint32_t propId = hostU32(list.data() + at + 4);
        const std::uint32_t flags = hostU32(list.data() + at + 16);
        if (!(flags & kPropertyFlagWillNotifyListeners)) continue;
        channel->addPropertyListener(propClass, propId, [weak](std::uint32_t c, std::uint32_t i) {
          if (auto wrapper = weak.lock()) wrapper->notifyOfChangeInPropClass(c, i);
        });
      }
    }
  }

  // A new channel records every channel of its device, in order.
  if (newChannel) {
    // The stream format is parsed only when the channel filled the whole buffer. A short or failed
    // read leaves format empty, and no map is set.
    std::array<std::uint8_t, platform::media::kStreamFormatSize> bytes{};
    std::size_t used = 0;
    std::optional<platform::media::StreamFormat> format;
    if (channel->getProperty(fourCC("audr"), fourCC("frmt"), bytes.size(), bytes.data(), &used) == 0 &&
        used >= bytes.size())
      format = platform::media::streamFormatFromBytes(bytes);
    if (format) {
      const std::uint32_t n = format->channelsPerFrame;
      // A count of zero or above kMaxMappedChannels leaves the channel map and the stored count as
      // they were. Example: a 2-channel device gets the map {0, 1}, written as 8 bytes, and a
      // count of 2.
      if (n > 0 && n <= kMaxMappedChannels) {
        std::vector<std::int32_t> map(n);
        for (std::uint32_t i = 0; i < n; ++i) map[i] = static_cast<std::int32_t>(i);
        channel->setProperty(fourCC("audr"), fourCC("cmap"), map.size() * sizeof(std::int32_t), map.data());
        self->setChannelsCount(static_cast<std::int32_t>(n));
      }
    }
  }

  // Reads the count back from the map size held by the channel, also for an adopted channel, and
  // caches the time scale in SGChan.
  self->getChannelsCount();
  self->timeScale();
  return self;
}

std::int32_t SGAudio::getPropertyInfoWithClass(std::uint32_t propClass, std::uint32_t propId, std::uint32_t* type,
                                               std::uint32_t* size, std::uint32_t* flags) {
  ChannelComponent* channel = chanComponent();
  // Returns -50 once the wrapper has no channel, as after clearGrabber; otherwise it returns the
  // channel's own status unchanged.
  return channel ? channel->getPropertyInfo(propClass, propId, type, size, flags) : -50;
}

std::int32_t SGAudio::getPropertyWithClass(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                           void* address, std::size_t* sizeUsed) {
  ChannelComponent* channel = chanComponent();
  return channel ? channel->getProperty(propClass, propId, size, address, sizeUsed) : -50;
}

std::int32_t SGAudio::setPropertyWithClass(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                           const void* address) {
  ChannelComponent* channel = chanComponent();
  return channel ? channel->setProperty(propClass, propId, size, address) : -50;
}

std::optional<platform::PlistArray> SGAudio::deviceList() {
  ChannelComponent* channel = chanComponent();
  platform::PlistValue value;
  // Returns nothing when the channel is gone, when the read fails, or when the value is not an
  // array.
  if (!channel || channel->getPropertyObject(fourCC("audo"), fourCC("#dva"), &value) != 0) return std::nullopt;
  if (const auto* list = value.array()) return *list;
  return std::nullopt;
}

std::int32_t SGAudio::getChannelsCount() {
  std::uint32_t size = 0;
  // The map holds one 32-bit entry per channel, so 8 bytes mean 2 channels. If the info call
  // fails, the stored count is returned unchanged; on a fresh wrapper that is 1.
  if (getPropertyInfoWithClass(fourCC("audr"), fourCC("cmap"), nullptr, &size, nullptr) == 0)
    setChannelsCount(static_cast<std::int32_t>(size / 4));
  return channelsCount();
}

std::string SGAudio::summaryString() const {
  ChannelComponent* channel = chanComponent();
  platform::PlistValue value;
  // Empty when there is no channel, when the read fails, or when the device dictionary has no
  // string under "name".
  if (!channel || channel->getPropertyObject(fourCC("audr"), fourCC("deva"), &value) != 0) return {};
  if (const auto* name = value["name"].string()) return *name;
  return {};
}

std::int32_t SGAudio::showSettingsDialog() {
  // The runner is copied under the lock and called after the lock is released. A panel that calls
  // setSettingsPanelRunner therefore does not deadlock on the non-recursive mutex, and a
  // long-running panel does not block other callers.
  SettingsPanelRunner runner;
  {
    std::lock_guard lock(runnerMutex());
    runner = runnerSlot();
  }
  // With no runner installed, nothing is shown and the result is still 0. Unlike SGChan's version,
  // the capture layer's own dialog is never used.
  if (runner) runner(*this);
  return 0;
}

void SGAudio::setSettingsPanelRunner(SettingsPanelRunner runner) {
  std::lock_guard lock(runnerMutex());
  runnerSlot() = std::move(runner);
}

void SGAudio::notifyOfChangeInPropClass(std::uint32_t propClass, std::uint32_t propId) {
  const auto name = audioPropertyNotificationName(propClass, propId);
  // A property that is not followed is only logged, worded by its class, and no notification is
  // posted.
  if (!name) {
    if (propClass == fourCC("audr"))
      platform::writeToLog(fmt::format("Unknown SGAudioRecordDevice property ({})", codeText(propId)));
    else if (propClass == fourCC("audp"))
      platform::writeToLog(fmt::format("Unknown SGAudioPreviewDevice property ({})", codeText(propId)));
    else if (propClass == fourCC("audo"))
      platform::writeToLog(fmt::format("Unknown SGAudio property ({})", codeText(propId)));
    else
      platform::writeToLog(
          fmt::format("[SGAudio] Unknown property class ({}), id ({})", codeText(propClass), codeText(propId)));
    return;
  }
  // On an 'audo' 'frmt' change the channel count is refreshed before observers are told, so they
  // read the new count.
  if (propClass == fourCC("audo") && propId == fourCC("frmt")) getChannelsCount();
  // The post happens on whatever thread the channel reported the change on. The notification
  // object is this wrapper's raw pointer, which observers can compare with the wrapper they hold.
  platform::NotificationCenter::defaultCenter().post(std::string(*name), static_cast<const void*>(this));
}

}  // namespace capture
