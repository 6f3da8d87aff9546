#pragma once
// A notification centre: observers register for a name (and optionally one sender), posters
// deliver synchronously on their own thread, or queue the post to the main thread.
#include "platform/foundation/plist.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

struct Notification {
  std::string name;
  const void* sender = nullptr;  // the posting object, compared by identity; may be null
  PlistValue object;             // a value the poster attaches (a slot number, a track number…)
  PlistDictionary userInfo;
};

class NotificationCenter {
 public:
  using Token = std::uint64_t;
  using Callback = std::function<void(const Notification&)>;

  // The process-wide centre.
  static NotificationCenter& defaultCenter();

  // name empty: every name; sender null: any sender. owner identifies the observer for
  // removeObservers (may be null). Returns a token for removeObserver.
  Token addObserver(std::string name, Callback callback, const void* owner = nullptr, const void* sender = nullptr);
  void removeObserver(Token token);
  void removeObservers(const void* owner);

  // Calls every matching observer now, on this thread, in the order they were added. An observer
  // removed during the delivery (by itself or another observer) is not called afterwards; one added
  // during the delivery gets the next post.
  void post(const Notification& notification);
  void post(std::string name, const void* sender = nullptr, PlistValue object = {}, PlistDictionary userInfo = {});
  // Queues the post to the main thread.
  void postOnMainThread(Notification notification);

  std::size_t observerCount() const;

 private:
  struct Observer {
    std::string name;
    const void* sender = nullptr;
    const void* owner = nullptr;
    Callback callback;
    bool removed = false;  // under mutex_
  };

  mutable std::mutex mutex_;
  std::map<Token, std::shared_ptr<Observer>> observers_;
  Token next_ = 1;
};

}  // namespace platform
