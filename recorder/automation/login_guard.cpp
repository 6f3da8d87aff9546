/*
 * Spaces out repeated password failures per client address and checks passwords on two worker
 * threads. records_ keeps each failing address's count and earliest next attempt, which
 * reserveAttempt reports and moves on. Addresses that have logged in before go to one worker; the
 * rest go to another that serves fresh addresses before failing ones, and each verdict returns to
 * the main thread.
 */
#include "recorder/automation/login_guard.h"

#include "platform/foundation/run_loop.h"
#include "recorder/automation/telnet_password.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace automation {

LoginGuard::LoginGuard() : LoginGuard(Verifier(verifyTelnetPassword)) {}

LoginGuard::LoginGuard(Verifier verify)
    : verify_(std::move(verify)), operatorWorker_([this] { work(true); }), worker_([this] { work(false); }) {}

LoginGuard::~LoginGuard() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Queued jobs are discarded, so their done callbacks never run.
    operatorJobs_.clear();
    jobs_.clear();
    failingJobs_.clear();
  }
  wake_.notify_all();
  operatorWorker_.join();
  worker_.join();
}

// With a first delay d, one failure waits d and three wait 4d, up to the maximum; the exponent
// stops at 16.
double LoginGuard::delayAfterFailures(int failures) {
  if (failures <= 0) return 0.0;
  return std::min(kMaxDelaySeconds, kFirstDelaySeconds * std::ldexp(1.0, std::min(failures, 16) - 1));
}

double LoginGuard::reserveAttempt(const std::string& address) {
  const auto now = Clock::now();
  auto found = records_.find(address);
  if (found == records_.end()) return 0.0;  // no failure: no wait
  Record& record = found->second;
  // Example: at 10 s with nextTurn 12 s and a delay of 4 s, this returns 2 and moves nextTurn to
  // 16 s, so attempts made at once are spaced one delay apart.
  const auto turn = std::max(now, record.nextTurn);
  // The next attempt of this address comes one delay after this one at the earliest.
  record.nextTurn = turn + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(delayAfterFailures(record.failures)));
  return std::chrono::duration<double>(turn - now).count();
}

void LoginGuard::attemptFailed(const std::string& address) {
  const auto now = Clock::now();
  // Pruning happens only when the table is full and the address is new, so a known address keeps
  // its count.
  if (records_.size() >= kMaxAddresses && !records_.count(address)) prune(now);
  Record& record = records_[address];
  ++record.failures;
  // The later time is kept, so a failure never brings an earlier turn forward.
  record.nextTurn = std::max(record.nextTurn, now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                          delayAfterFailures(record.failures))));
}

void LoginGuard::loginSucceeded(const std::string& address) {
  records_.erase(address);
  if (loggedIn_.size() >= kMaxAddresses && !loggedIn_.count(address)) {
    // The addresses that logged in longest ago are forgotten first.
    std::vector<std::pair<std::uint64_t, std::string>> byAge;
    byAge.reserve(loggedIn_.size());
    for (const auto& [known, when] : loggedIn_) byAge.emplace_back(when, known);
    std::sort(byAge.begin(), byAge.end());
    // logins_ rises with each login, so the smallest values are the oldest; a quarter plus one go,
    // for example 3 of 8.
    for (std::size_t i = 0; i < byAge.size() / 4 + 1; ++i) loggedIn_.erase(byAge[i].second);
  }
  loggedIn_[address] = ++logins_;
}

bool LoginGuard::hasLoggedIn(const std::string& address) const { return loggedIn_.count(address) != 0; }

int LoginGuard::failures(const std::string& address) const {
  const auto found = records_.find(address);
  return found == records_.end() ? 0 : found->second.failures;
}

void LoginGuard::prune(Clock::time_point now) {
  // Records whose wait ended long ago go first, then those whose turn comes soonest.
  const auto stale = now - std::chrono::minutes(15);
  for (auto it = records_.begin(); it != records_.end();)
    it = it->second.nextTurn < stale ? records_.erase(it) : std::next(it);
  if (records_.size() < kMaxAddresses) return;
  std::vector<std::pair<Clock::time_point, std::string>> byTurn;
  byTurn.reserve(records_.size());
  for (const auto& [address, record] : records_) byTurn.emplace_back(record.nextTurn, address);
  std::sort(byTurn.begin(), byTurn.end());
  for (std::size_t i = 0; i < byTurn.size() / 4 + 1; ++i) records_.erase(byTurn[i].second);
}

void LoginGuard::checkPassword(const std::string& address, std::string password, std::string stored,
                               std::function<void(bool)> done, std::weak_ptr<const void> asker) {
  // A check with no asker is always run; one with an asker is skipped once the asker is gone.
  const bool hasAsker = !asker.expired();
  // An address whose earlier check still waits goes behind the others, as one that has failed.
  const bool waiting = pending_->count(address) != 0;
  auto& queue = hasLoggedIn(address) ? operatorJobs_ : failures(address) > 0 || waiting ? failingJobs_ : jobs_;
  // The callback holds its own copy of pending_ and removes the address when its count of
  // unsettled checks reaches zero.
  ++(*pending_)[address];
  // Runs on the main thread once the check is answered or dropped.
  auto settled = [pending = pending_, address, done = std::move(done)](std::optional<bool> accepted) {
    if (auto it = pending->find(address); it != pending->end() && --it->second <= 0) pending->erase(it);
    // A dropped check settles the count but never calls done.
    if (accepted) done(*accepted);
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue.push_back(Job{std::move(password), std::move(stored), std::move(settled), std::move(asker), hasAsker});
  }
  wake_.notify_all();
}

void LoginGuard::work(bool operators) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] {
        return stopping_ || (operators ? !operatorJobs_.empty() : !jobs_.empty() || !failingJobs_.empty());
      });
      if (stopping_) return;
      // The general worker takes fresh addresses before failing ones.
      auto& queue = operators ? operatorJobs_ : jobs_.empty() ? failingJobs_ : jobs_;
      job = std::move(queue.front());
      queue.pop_front();
    }
    const bool wanted = !job.hasAsker || !job.asker.expired();
    std::optional<bool> accepted;
    if (wanted) accepted = verify_(job.password, job.stored);
    // The password copy is overwritten whether or not it was checked.
    std::fill(job.password.begin(), job.password.end(), '\0');
    // The callback holds only weak references: it does nothing once its connection is gone.
    platform::performOnMainThread([done = std::move(job.done), accepted] { done(accepted); });
  }
}

}  // namespace automation
