#pragma once
// The playout-server switch: at a record start the recorder tells each playout server of the user
// default "Castdeck Addresses" to switch, by sending it two bytes over TCP to port 1025 ("SL" to
// switch, "SB" to switch back) and reading one reply of at most 255 bytes, which is ignored.
//
// The exchanges run one after the other on a worker thread of their own, never on the main thread:
// a server that does not answer, a refused port or a slow name lookup cannot hold the capture or
// the remote protocol. Each address costs at most 2 s to connect and 2 s to wait for the reply
// (name lookup aside); the first IPv4 address of a name is used. A server that takes the command
// but sends no reply counts as switched (logged). A failure is logged per address
// ("Lumaphore: Could not switch Castdeck with address … because of an error -1", then the reason)
// and the next address is tried.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"

namespace automation {

inline constexpr const char* kCastdeckAddressesKey = "Castdeck Addresses";

class CastdeckSwitch {
 public:
  static constexpr int kPort = 1025;
  static constexpr std::chrono::milliseconds kConnectTimeout{2000};
  static constexpr std::chrono::milliseconds kReplyTimeout{2000};

  // port: the servers' port (tests give another). The time-outs run on clock.
  explicit CastdeckSwitch(int port = kPort, std::shared_ptr<platform::Clock> clock = platform::systemClock());
  // Waits for the exchanges under way (each bounded, name lookups aside).
  ~CastdeckSwitch();
  CastdeckSwitch(const CastdeckSwitch&) = delete;
  CastdeckSwitch& operator=(const CastdeckSwitch&) = delete;

  // Queues the exchange with every address, in order, and returns at once.
  void castdeckSwitch(const std::vector<std::string>& addresses, bool flag);
  // Blocks until every queued exchange has been made (tests, quitting).
  void waitUntilIdle();

  // One exchange, on the calling thread: 0 once the command was sent (a missing reply is logged),
  // or -1 with the reason.
  static int switchExchange(const std::string& address, bool flag, int port, std::string* reason = nullptr,
                            const platform::Clock& clock = *platform::systemClock());

 private:
  struct Job {
    std::string address;
    bool flag = true;
  };
  void work();

  int port_;
  std::shared_ptr<platform::Clock> clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace automation
