#pragma once
// Shared by the deck tests: a simulated deck offered as a serial port, a log sink that keeps
// the lines written, and a wait that keeps the main thread's events flowing.
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/deck/deck_simulator.h"
#include "platform/foundation/log_sink.h"
#include "platform/serial/serial_port.h"
#include "support/test_support.h"

namespace decktest {

class KeptLog : public platform::LogSink {
 public:
  void write(std::string_view message, bool) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  // Every line, one a line.
  std::string lines() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  int count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A deck simulator offered under the port name "deck" in a folder of its own.
struct OfferedDeck {
  std::unique_ptr<peers::DeckSimulator> deck;
  std::string folder;
  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();

  explicit OfferedDeck(peers::DeckSimulator::Options options = {}) {
    if (options.replyLatency.count() == 0) options.replyLatency = std::chrono::microseconds(300);
    deck = std::make_unique<peers::DeckSimulator>(options);
    folder = testsupport::makeTempDir("ports");
    deck->offerAs(folder, "deck");
    platform::serial::setExtraPortFolder(folder);
    platform::setLogSink(log);
  }
  ~OfferedDeck() {
    platform::setLogSink(nullptr);
    platform::serial::setExtraPortFolder("");
  }
};

// Runs the main thread's events until the condition holds or the time is up.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  QCoreApplication::processEvents();
  return condition();
}

}  // namespace decktest
