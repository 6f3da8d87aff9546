#pragma once
// Follows the list of audio input devices. A thread of its own enumerates the devices whenever
// something changes in /dev/snd (inotify) and every 2 s in any case (PulseAudio and other
// plug-in devices come and go without a device node), and tells its observers, on the main
// thread, only when the list really changed. One watcher serves every part of the program that
// lists audio devices.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/alsa_device.h"

namespace platform::media {

class AudioDeviceWatcher {
 public:
  using Enumerator = std::function<std::vector<ALSAInputDevice>()>;
  using ObserverId = std::uint64_t;

  // The program's watcher on ALSA's devices, made at the first call and kept while anyone holds it.
  static std::shared_ptr<AudioDeviceWatcher> shared();

  // Enumerates once at once, then on its thread. `folder` is watched with inotify ("" for none).
  explicit AudioDeviceWatcher(Enumerator enumerator, std::chrono::milliseconds interval = std::chrono::seconds(2),
                              std::string folder = "/dev/snd");
  ~AudioDeviceWatcher();
  AudioDeviceWatcher(const AudioDeviceWatcher&) = delete;
  AudioDeviceWatcher& operator=(const AudioDeviceWatcher&) = delete;

  // The latest list, from any thread.
  std::vector<ALSAInputDevice> devices() const;
  // Called on the main thread after each real change of the list.
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);
  // Asks the thread to enumerate now (it still tells only of a real change).
  void refresh();

 private:
  void run();
  void notifyObservers();

  Enumerator enumerator_;
  std::chrono::milliseconds interval_;
  std::string folder_;
  mutable std::mutex mutex_;
  std::vector<ALSAInputDevice> devices_;                            // under mutex_
  std::map<ObserverId, std::function<void()>> observers_;           // main thread
  ObserverId nextId_ = 1;
  // Reached by the notices queued for the main thread; cleared when the watcher goes.
  std::shared_ptr<AudioDeviceWatcher*> self_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace platform::media
