/*
 * Observers are kept in a map from token to a shared record, all under one mutex. A post copies
 * the matching records out while holding the lock, then calls each callback with the lock
 * released. Before each call it checks the record's removed flag again under the lock, so a
 * removal made during delivery takes effect at once. postOnMainThread hands a copy of the
 * notification to the main thread and posts it from there.
 */
#include "platform/foundation/notification_center.h"

#include "platform/foundation/run_loop.h"

#include <utility>
#include <vector>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Callback callback, const void* owner,
                                                          const void* sender) {
  auto obs = std::make_shared<Observer>();
  obs->name = std::move(name);
  obs->sender = sender;
  obs->owner = owner;
  obs->callback = std::move(callback);
  std::lock_guard lock(mutex_);
  // Tokens start at 1 and only grow, so the map's key order is the order observers were added, and
  // post delivers in that order.
  const Token token = next_++;
  observers_.emplace(token, std::move(obs));
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  auto it = observers_.find(token);
  if (it == observers_.end()) return;
  // The flag is set before the record leaves the map, so a post that already copied this record
  // skips it.
  it->second->removed = true;
  observers_.erase(it);
}

// Owners are compared by pointer only, so a null owner removes every observer that was added
// without an owner.
void NotificationCenter::removeObservers(const void* owner) {
  std::lock_guard lock(mutex_);
  for (auto it = observers_.begin(); it != observers_.end();) {
    if (it->second->owner == owner) {
      it->second->removed = true;
      it = observers_.erase(it);
    } else {
      ++it;
    }
  }
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, obs] : observers_) {
      // An empty observer name matches any name, and a null observer sender matches any sender.
      // For example, ("", null) receives every post.
      if (!obs->name.empty() && obs->name != notification.name) continue;
      if (obs->sender && obs->sender != notification.sender) continue;
      matching.push_back(obs);
    }
  }
  for (const auto& obs : matching) {
    {
      // The lock is held only to read the flag. The callback runs unlocked, so it can add, remove
      // or post without deadlocking on the non-recursive mutex.
      std::lock_guard lock(mutex_);
      if (obs->removed) continue;
    }
    // The shared pointer keeps the callback alive while it runs, even if it removes itself.
    if (obs->callback) obs->callback(notification);
  }
}

void NotificationCenter::post(std::string name, const void* sender, PlistValue object, PlistDictionary userInfo) {
  Notification n;
  n.name = std::move(name);
  n.sender = sender;
  n.object = std::move(object);
  n.userInfo = std::move(userInfo);
  post(n);
}

void NotificationCenter::postOnMainThread(Notification notification) {
  // The lambda captures this, so the centre must outlive the queued call. The static defaultCenter
  // does.
  performOnMainThread([this, n = std::move(notification)] { post(n); });
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

}  // namespace platform
