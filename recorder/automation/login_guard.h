#pragma once
// Paces login attempts per peer address and checks passwords away from the main thread.
//
// Every failed USER or PASS from an address makes the next attempt from that address wait: 0.25 s
// after the first failure, doubling with each further one, at most 5 s. The attempts of one address
// take their turns one after another, whichever connection they come on (all cells of one console
// share an address). A successful login from the address clears its record.
//
// The PBKDF2 derivation of a password check runs on a worker thread of its own; its result comes
// back on the main thread. Checks of addresses with failures behind them wait until every check of
// an address without failures has run, so that an attack from many addresses does not hold up an
// operator's login.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace automation {

class LoginGuard {
 public:
  static constexpr double kFirstDelaySeconds = 0.25;
  static constexpr double kMaxDelaySeconds = 5.0;
  // Addresses remembered at most; beyond it the records that waited longest are forgotten.
  static constexpr std::size_t kMaxAddresses = 4096;

  LoginGuard();
  ~LoginGuard();
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // The wait after `failures` failed attempts in a row.
  static double delayAfterFailures(int failures);

  // Takes the next turn of address and returns how many seconds from now it comes (0: at once).
  // Main thread.
  double reserveAttempt(const std::string& address);
  // The attempt failed: the following attempts of address wait longer.
  void attemptFailed(const std::string& address);
  // A login succeeded: address starts afresh.
  void loginSucceeded(const std::string& address);
  int failures(const std::string& address) const;

  // Checks password (an attempt of address) against the stored hash on the worker thread;
  // done(accepted) runs later on the main thread.
  void checkPassword(const std::string& address, std::string password, std::string stored,
                     std::function<void(bool)> done);

 private:
  using Clock = std::chrono::steady_clock;
  struct Record {
    int failures = 0;
    Clock::time_point nextTurn;
  };
  struct Job {
    std::string password, stored;
    std::function<void(bool)> done;
  };
  void prune(Clock::time_point now);
  void work();

  std::unordered_map<std::string, Record> records_;  // main thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;         // checks of addresses without failures, first come first
  std::deque<Job> failingJobs_;  // checks of addresses that have failed, after those
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace automation
