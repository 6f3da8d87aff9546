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

#include "common/captured_log.h"
#include "common/wait_for.h"
#include "peers/deck/deck_simulator.h"
#include "platform/foundation/log_sink.h"
#include "platform/serial/serial_port.h"
#include "recorder/timecode/time_code_record_value.h"
#include "support/test_support.h"

namespace decktest {

// A point on the tape: the label as written, at the rate and with the drop-frame flag given.
inline TimeCodeRecordValue tapeLabel(int h, int m, int s, int f, double framesPerSecond = 25, bool dropFrame = false) {
  TimeCodeRecordValue v;
  v.setHours(h);
  v.setMinutes(m);
  v.setSeconds(s);
  v.setFrames(f);
  v.setFramesPerSecond(framesPerSecond);
  v.setDropFrame(dropFrame);
  return v;
}

// The tape tests read the kept lines as one text under the name lines().
class KeptLog : public testsupport::CapturedLog {
 public:
  std::string lines() const { return text(); }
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
  return testsupport::waitFor(condition, static_cast<int>(timeout.count()));
}

}  // namespace decktest
