/*
 * Keeps an up-to-date list of ALSA capture devices on its own thread. That thread waits on an
 * eventfd for refresh and stop requests, on an inotify descriptor for device-node changes, and on
 * a timeout for periodic rescans, and it enumerates again after each wakeup. The list is read
 * under mutex_. Observers are called on the main thread only when the list really differs, and
 * self_ lets those queued calls find out that the watcher has been destroyed.
 */
#include "platform/media/audio_device_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/run_loop.h"

namespace platform::media {

std::shared_ptr<AudioDeviceWatcher> AudioDeviceWatcher::shared() {
  // The watcher is held only weakly here, so it lives as long as its users do, and a later call
  // builds a new one.
  static std::mutex mutex;
  static std::weak_ptr<AudioDeviceWatcher> current;
  std::lock_guard lock(mutex);
  auto watcher = current.lock();
  if (!watcher) {
    watcher = std::make_shared<AudioDeviceWatcher>(enumerateALSAInputDevices);
    current = watcher;
  }
  return watcher;
}

AudioDeviceWatcher::AudioDeviceWatcher(Enumerator enumerator, std::chrono::milliseconds interval, std::string folder)
    : enumerator_(std::move(enumerator)),
      interval_(interval),
      folder_(std::move(folder)),
      self_(std::make_shared<AudioDeviceWatcher*>(this)) {
  // The first enumeration runs on the calling thread, so devices() has a list before the thread
  // ever runs.
  devices_ = enumerator_();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!folder_.empty()) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A machine without sound hardware has no /dev/snd: the periodic enumeration still runs.
    if (inotifyFd_ >= 0 &&
        ::inotify_add_watch(inotifyFd_, folder_.c_str(), IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
      ::close(inotifyFd_);
      // A failed watch leaves only the eventfd and the timeout, and run then polls one descriptor.
      inotifyFd_ = -1;
    }
  }
  // The thread is started last, after both descriptors are ready, because run reads them straight
  // away.
  thread_ = std::thread([this] { run(); });
}

AudioDeviceWatcher::~AudioDeviceWatcher() {
  *self_ = nullptr;
  const std::uint64_t stop = 2;  // 2 and more: end; 1: enumerate now
  (void)::write(wakeFd_, &stop, sizeof stop);
  // The thread is joined before its descriptors are closed, so it never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::vector<ALSAInputDevice> AudioDeviceWatcher::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

AudioDeviceWatcher::ObserverId AudioDeviceWatcher::addObserver(std::function<void()> observer) {
  const ObserverId id = nextId_++;
  observers_[id] = std::move(observer);
  return id;
}

void AudioDeviceWatcher::removeObserver(ObserverId id) { observers_.erase(id); }

void AudioDeviceWatcher::refresh() {
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

void AudioDeviceWatcher::notifyObservers() {
  // An observer may remove itself (or others) while it is told.
  std::vector<ObserverId> ids;
  // Ids are copied first, and each id is looked up again, so calling an observer never walks a map
  // that it has changed.
  for (const auto& [id, fn] : observers_) ids.push_back(id);
  for (ObserverId id : ids) {
    auto it = observers_.find(id);
    if (it != observers_.end()) {
      // The function is copied so that it outlives its own removal while it runs.
      auto fn = it->second;
      fn();
    }
  }
}

void AudioDeviceWatcher::run() {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    // A timeout returns 0 and falls through to the enumeration below, which makes the periodic
    // scan.
    const int r = ::poll(fds, inotifyFd_ >= 0 ? 2 : 1, static_cast<int>(interval_.count()));
    // An interrupted poll also goes on to enumerate, but any other error ends the thread.
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t value = 0;
      // A value of 1 (refresh) goes on to enumerate, while 2 or more ends the thread.
      if (::read(wakeFd_, &value, sizeof value) == sizeof value && value >= 2) return;
    }
    if (r > 0 && inotifyFd_ >= 0 && (fds[1].revents & POLLIN)) {
      // Several events come at once when a card appears: wait a moment for its nodes to settle,
      // then read them all and enumerate once.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      char buffer[4096];
      while (::read(inotifyFd_, buffer, sizeof buffer) > 0) {
      }
    }
    auto now = enumerator_();
    {
      std::lock_guard lock(mutex_);
      // An unchanged list queues no notice.
      if (now == devices_) continue;
      devices_ = std::move(now);
    }
    // Only a weak reference to self_ travels to the main thread, so a destroyed watcher is
    // detected instead of being used.
    platform::performOnMainThread([weak = std::weak_ptr<AudioDeviceWatcher*>(self_)] {
      auto self = weak.lock();
      if (self && *self) (*self)->notifyObservers();
    });
  }
}

}  // namespace platform::media
