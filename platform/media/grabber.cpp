/*
 * Implements the bounded sample queue, the shared parts of every channel, and the grabber that
 * owns the channels and runs the capture. Grabber::create builds the list of device providers with
 * the test pattern last, and every device lookup asks them in order. A run prepares every active
 * channel and then starts each one from a single run start time. idle() then drains the channel
 * queues, merges their samples by capture time, and hands each one to the add-frame hook and the
 * data callback. The running_, recording_ and paused_ flags change only in startRun, stop and
 * pause.
 */
#include "platform/media/grabber.h"

#include "platform/media/alsa_device.h"
#include "platform/media/grabber_internal.h"
#include "platform/media/media_log.h"
#include "platform/media/test_pattern.h"
#include "platform/media/v4l2_device.h"

#include <algorithm>
#include <chrono>

namespace platform::media {

// A push is refused when the count limit is reached, or when the sample would take a non-empty
// queue past maxBytes_. With a 256 MiB limit and 100 MiB queued, a 200 MiB sample is refused, but
// the same sample is accepted into an empty queue.
bool SampleQueue::push(MediaSample sample) {
  std::unique_lock lock(mutex_);
  // One sample always fits an empty queue, however large.
  if (items_.size() >= capacity_ || (!items_.empty() && bytes_ + sample.data.size() > maxBytes_)) {
    refused_.fetch_add(1);
    return false;
  }
  // The hook is copied as a shared_ptr, so a setPushHook call that runs while the hook executes
  // cannot destroy it.
  if (const auto hook = pushHook_) {
    // Outside the lock, so that taking the queue never waits for the hook. Only this thread
    // pushes, and taking only makes room, so the sample still fits afterwards.
    lock.unlock();
    (*hook)(sample);
    lock.lock();
  }
  // bytes_ tracks the total size of the data in items_; takeAll and clear reset both together.
  bytes_ += sample.data.size();
  items_.push_back(std::move(sample));
  return true;
}

std::vector<MediaSample> SampleQueue::takeAll() {
  std::lock_guard lock(mutex_);
  // Moves every queued sample out under one lock, in push order, so nothing pushed meanwhile is
  // lost or taken twice.
  std::vector<MediaSample> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  bytes_ = 0;
  return out;
}

void SampleQueue::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  bytes_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Channel

Channel::~Channel() = default;

namespace {
// The settings dialogs by channel type; main thread only, as the dialogs are.
std::map<FourCC, Channel::SettingsDialogRunner>& settingsDialogRunners() {
  // A function-local static, built on first use.
  static std::map<FourCC, Channel::SettingsDialogRunner> runners;
  return runners;
}
}  // namespace

void Channel::setSettingsDialogRunner(FourCC type, SettingsDialogRunner runner) {
  // An empty runner removes the entry, so settingsDialog then answers userCanceled.
  if (runner) settingsDialogRunners()[type] = std::move(runner);
  else settingsDialogRunners().erase(type);
}

Status Channel::settingsDialog() {
  const auto found = settingsDialogRunners().find(type());
  if (found == settingsDialogRunners().end()) return status::userCanceled;
  const SettingsDialogRunner runner = found->second;  // the dialog may replace the runner
  return runner(*this);
}

Status Channel::setUsage(std::int32_t usage) {
  usage_ = usage;
  return status::ok;
}

Status Channel::setPlayFlags(std::int32_t flags) {
  playFlags_ = flags;
  return status::ok;
}

std::vector<DeviceInfo> Channel::deviceList() const {
  return type() == kVideoChannelType ? grabber_.videoDevices() : grabber_.audioDevices();
}

std::string Channel::inputName() const {
  // A negative or out-of-range input index gives an empty name instead of failing.
  if (input_ >= 0 && std::size_t(input_) < device_.inputs.size()) return device_.inputs[std::size_t(input_)];
  return {};
}

Status Channel::checkIdle() const { return grabber_.isRunning() ? status::deviceBusy : status::ok; }

// Finds a device by identifier, then by name.
std::optional<DeviceInfo> findDevice(const std::vector<DeviceInfo>& list, const std::string& key) {
  // Every identifier is checked before any name, so an identifier match wins even when an earlier
  // device has that text as its name.
  for (const auto& d : list)
    if (d.uid == key) return d;
  for (const auto& d : list)
    if (d.name == key) return d;
  return std::nullopt;
}

void reportMissing(const std::string& kind, const std::string& name) {
  logProblem("The " + kind + " device \"" + name +
             "\" of the saved settings is not present; its channel captures nothing until another device is chosen.");
}

// ---------------------------------------------------------------------------------------------
// Grabber

std::unique_ptr<Grabber> Grabber::create(const GrabberOptions& options, Status* error) {
  routeFFmpegLog();
  std::unique_ptr<Grabber> g(new Grabber);
  // The test pattern and every built-in provider share one clock, so their capture times can be
  // compared.
  g->clock_ = options.clock ? options.clock : systemClock();
  g->testPattern_ = std::make_shared<TestPatternSource>(g->clock_);
  // The order is ALSA, then V4L2, then the test pattern. addProvider inserts at the front, so
  // added providers are asked first.
  if (options.useALSA) g->providers_.push_back(makeALSAProvider(g->clock_));
  if (options.useV4L2) g->providers_.push_back(makeV4L2Provider(g->clock_));
  g->providers_.push_back(std::make_shared<TestPatternProvider>(g->testPattern_));
  if (error) *error = status::ok;
  return g;
}

Grabber::~Grabber() {
  // Channels are stopped before they are destroyed, so no device thread is still running when its
  // channel goes away.
  stop();
  channels_.clear();
}

void Grabber::addProvider(std::shared_ptr<DeviceProvider> provider) {
  if (provider) providers_.insert(providers_.begin(), std::move(provider));
}

std::vector<DeviceInfo> Grabber::videoDevices() const {
  std::vector<DeviceInfo> out;
  for (const auto& p : providers_)
    for (auto& d : p->videoDevices()) out.push_back(std::move(d));
  return out;
}

std::vector<DeviceInfo> Grabber::audioDevices() const {
  std::vector<DeviceInfo> out;
  for (const auto& p : providers_)
    for (auto& d : p->audioDevices()) out.push_back(std::move(d));
  return out;
}

std::unique_ptr<VideoDevice> Grabber::openVideoDevice(const std::string& uid) const {
  for (const auto& p : providers_)
    if (auto d = p->openVideo(uid)) return d;
  return nullptr;
}

std::unique_ptr<AudioDevice> Grabber::openAudioDevice(const std::string& uid) const {
  for (const auto& p : providers_)
    if (auto d = p->openAudio(uid)) return d;
  return nullptr;
}

Status Grabber::newChannel(FourCC type, Channel** channel) {
  if (!channel) return status::paramErr;
  *channel = nullptr;
  // Channels cannot be added while a run is active.
  if (running_) return status::deviceBusy;
  std::unique_ptr<Channel> c;
  if (type == kVideoChannelType) {
    c.reset(new VideoChannel(*this));
  } else if (type == kSoundChannelType) {
    // With 16 audio channels already present, another is refused.
    if (audioChannelCount() >= kMaxAudioChannels) return status::tooManyChannels;
    c.reset(new AudioChannel(*this));
  } else {
    return status::paramErr;
  }
  *channel = c.get();
  channels_.push_back(std::move(c));
  return status::ok;
}

Status Grabber::disposeChannel(Channel* channel) {
  auto it = std::find_if(channels_.begin(), channels_.end(), [&](const auto& c) { return c.get() == channel; });
  if (it == channels_.end()) return status::paramErr;
  (*it)->stop();
  channels_.erase(it);
  return status::ok;
}

Channel* Grabber::channelAt(std::size_t index) const { return index < channels_.size() ? channels_[index].get() : nullptr; }

VideoChannel* Grabber::videoChannel() const {
  for (const auto& c : channels_)
    if (c->type() == kVideoChannelType) return static_cast<VideoChannel*>(c.get());
  return nullptr;
}

std::size_t Grabber::audioChannelCount() const {
  return std::size_t(std::count_if(channels_.begin(), channels_.end(),
                                   [](const auto& c) { return c->type() == kSoundChannelType; }));
}

Status Grabber::startPreview() { return startRun(false); }
Status Grabber::startRecord() { return startRun(true); }

Status Grabber::startRun(bool record) {
  // Starting a run while one is active ends the current run first.
  if (running_) stop();
  // A record run takes only channels with the record bit; a preview run takes channels with either
  // bit.
  const std::int32_t mask = record ? usage::record : (usage::record | usage::preview);
  std::vector<Channel*> active;
  for (const auto& c : channels_)
    if (c->usage() & mask) active.push_back(c.get());
  for (auto* c : active)
    if (const Status s = c->prepare()) return s;
  // One start time is shared by all channels, so their sample times have the same origin.
  runStartNs_ = clock_->nowNanoseconds();
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (const Status s = active[i]->start(runStartNs_)) {
      // Only the channels already started are stopped again before the error is returned.
      for (std::size_t j = 0; j < i; ++j) active[j]->stop();
      return s;
    }
  }
  running_ = true;
  recording_ = record;
  paused_ = false;
  return status::ok;
}

Status Grabber::stop() {
  if (!running_) return status::ok;
  for (const auto& c : channels_) c->stop();
  running_ = false;
  recording_ = false;
  paused_ = false;
  return status::ok;
}

Status Grabber::pause(bool paused) {
  if (!running_) return status::notOpen;
  paused_ = paused;
  return status::ok;
}

std::int16_t Grabber::idle() {
  if (!running_) return 0;
  struct Item {
    Channel* channel;
    std::size_t order;
    MediaSample sample;
  };
  std::vector<Item> items;
  Status result = status::ok;
  // Under a manual clock no device thread produces anything, so each channel is pumped up to now
  // before its queue is taken.
  const bool pumpHere = clock_->isManual();
  const std::int64_t now = clock_->nowNanoseconds();
  const std::int32_t mask = recording_ ? usage::record : (usage::record | usage::preview);
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    Channel* c = channels_[i].get();
    // Channels outside the run's mask are skipped, and their queues are left as they are.
    if (!(c->usage() & mask)) continue;
    if (pumpHere) c->pump(now);
    for (auto& s : c->take()) items.push_back({c, i, std::move(s)});
    Status deviceStatus = status::ok;
    if (c->type() == kVideoChannelType) {
      auto* v = static_cast<VideoChannel*>(c);
      if (v->open_) deviceStatus = v->open_->takeError();
    } else {
      auto* a = static_cast<AudioChannel*>(c);
      if (a->open_) {
        deviceStatus = a->open_->takeError();
        // A device that went away is told once to the channel's listeners.
        if (!a->open_->alive() && !a->deathReported_) {
          a->deathReported_ = true;
          a->notify(prop::classRecordDevice, prop::isAlive);
        }
      }
    }
    // Only the first non-zero device or callback status is kept; later ones are dropped.
    if (deviceStatus && !result) result = deviceStatus;
  }
  // Samples are ordered by capture time, and ties go by channel order. A video frame on channel 0
  // and an audio block on channel 1, both at 1000 ns, are delivered video first.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.sample.captureNs != b.sample.captureNs ? a.sample.captureNs < b.sample.captureNs : a.order < b.order;
  });
  // Each call rescans channels_, because a callback may have disposed of a channel since the items
  // were collected.
  const auto present = [this](const Channel* channel) {
    return std::any_of(channels_.begin(), channels_.end(), [&](const auto& c) { return c.get() == channel; });
  };
  for (auto& item : items) {
    // A callback may dispose of a channel; skip media of channels that are gone.
    if (!present(item.channel)) continue;
    // A callback that stops the grabber ends delivery, and the remaining items are dropped.
    if (!running_) break;
    std::int16_t s = 0;
    const SampleBytes bytes = std::move(item.sample.data);  // alive until the callbacks return
    VideoChannel* video = nullptr;
    if (item.channel->type() == kVideoChannelType) {
      video = static_cast<VideoChannel*>(item.channel);
      // The digitizer's time code is set or cleared for each frame, so getTimeCode during the
      // callbacks describes this frame only.
      if (item.sample.timeCode)
        video->digitizer_.latest_ = DigitizerTimeCode{*item.sample.timeCode, item.sample.dropFrame, video->format().frameRate};
      else
        video->digitizer_.latest_.reset();
      // Holds a share of the frame's bytes, so frameBeingDelivered can give them out without a
      // copy while the callbacks run.
      video->delivering_ = bytes;
      if (addFrameHook_) s = addFrameHook_(*video, item.sample.time, video->timeScale());
      if (s && !result) result = s;
    }
    if (dataCallback_) s = dataCallback_(*item.channel, bytes.data(), bytes.size(), item.sample.time);
    if (s && !result) result = s;
    // The share is released only if the channel still exists; a disposed channel's object is
    // already gone.
    if (video && present(video)) video->delivering_ = {};
  }
  // The first non-zero status is cut to 16 bits for the caller.
  return status16(result);
}

std::vector<std::string> Grabber::missingDevices() const {
  std::vector<std::string> out;
  // A missing device is reported by the name the channel keeps from the saved settings.
  for (const auto& c : channels_)
    if (c->deviceMissing()) out.push_back(c->device().name);
  return out;
}
}  // namespace platform::media
