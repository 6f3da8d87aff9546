#pragma once
// Paces login attempts per peer address and checks passwords away from the main thread.
//
// Every failed USER or PASS from an address makes the next attempt from that address wait: 0.25 s
// after the first failure, doubling with each further one, at most 5 s. The attempts of one address
// take their turns one after another, whichever connection they come on (all cells of one console
// share an address). A successful login from the address clears its record.
//
// The PBKDF2 derivation of a password check runs off the main thread and its result comes back on
// the main thread. Checks of addresses that have logged in before (operators) run on a worker of
// their own, so that no number of checks from other addresses can hold them up: those share a
// second worker, on which checks of addresses without failures, and without an earlier check still
// waiting, go before the others. Every check costs the same derivation wherever it runs.
//
// The first login from an address never seen before waits at most TCPServer::kMaxConnections + 1
// derivations for its answer: its own, one for each other place and one already under way for a
// connection that has gone. A connection has one check at a time (its input is held until the
// answer) and keeps its place while it is checked; a check whose connection has gone by its turn is
// dropped without a derivation. That login cannot be told from an attack from fresh addresses, so it
// takes its turn among them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

  // Checks password (an attempt of address) against the stored hash on a worker thread;
  // done(accepted) runs later on the main thread. A check whose `asker` (when given) is gone by its
  // turn is dropped unchecked: a connection closed or pushed out costs no derivation.
  void checkPassword(const std::string& address, std::string password, std::string stored,
                     std::function<void(bool)> done, std::weak_ptr<const void> asker = {});
  // Whether address has logged in since the guard was made (remembered for at most kMaxAddresses).
  bool hasLoggedIn(const std::string& address) const;

  // The check itself (the stored-hash verification unless a test replaces it); called on the
  // workers, so it must be safe on any thread.
  using Verifier = std::function<bool(const std::string& password, const std::string& stored)>;
  explicit LoginGuard(Verifier verify);

 private:
  using Clock = std::chrono::steady_clock;
  struct Record {
    int failures = 0;
    Clock::time_point nextTurn;
  };
  struct Job {
    std::string password, stored;
    std::function<void(std::optional<bool>)> done;  // nothing: dropped unchecked
    std::weak_ptr<const void> asker;
    bool hasAsker = false;
  };
  void prune(Clock::time_point now);
  // The loop of one worker: the operators' one, or the one the other addresses share.
  void work(bool operators);

  Verifier verify_;
  std::unordered_map<std::string, Record> records_;  // main thread only
  // Checks queued or under way per address (main thread only; shared with the answers posted back).
  std::shared_ptr<std::unordered_map<std::string, int>> pending_ =
      std::make_shared<std::unordered_map<std::string, int>>();
  // Addresses that have logged in, with the order they last did (main thread only).
  std::unordered_map<std::string, std::uint64_t> loggedIn_;
  std::uint64_t logins_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> operatorJobs_;  // checks of addresses that have logged in, first come first
  std::deque<Job> jobs_;          // checks of other addresses without failures, first come first
  std::deque<Job> failingJobs_;   // checks of other addresses that have failed, after those
  bool stopping_ = false;
  std::thread operatorWorker_;
  std::thread worker_;
};

}  // namespace automation
