#pragma once
// A time-code reader box on the slave side of a pseudo-terminal, sending what such a box sends:
// binary packets (a header byte 2B, then frames, seconds, minutes and hours, each byte two BCD
// digits and nothing else, and seven more bytes; on a capture card's deck-control port 00 00
// before the header and thirteen bytes after it) or ASCII messages (a carriage return,
// "hh:mm:ss:ff" and one more character). Tests write single packets, raw bytes or split packets;
// run() sends a running time code at a frame rate, 50 and 59.94 included (frames to 49 and 59).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class ReaderBoxSimulator {
 public:
  enum class Protocol { Binary, DeckControlPort, ASCII };

  ReaderBoxSimulator();
  ~ReaderBoxSimulator();
  ReaderBoxSimulator(const ReaderBoxSimulator&) = delete;
  ReaderBoxSimulator& operator=(const ReaderBoxSimulator&) = delete;

  const std::string& devicePath() const { return slavePath_; }
  // Makes folder/name a link to the pseudo-terminal.
  bool offerAs(const std::string& folder, const std::string& name);

  // The bytes of one packet or message of the label (frames 0 to 99 are written as given).
  static std::vector<std::uint8_t> packet(Protocol protocol, int hours, int minutes, int seconds, int frames,
                                          char separator = ':');
  // Writes bytes as they are.
  void write(const std::vector<std::uint8_t>& bytes);

  // Sends the running time code from the label at the real frame rate (23.976 … 60), one packet
  // or message a frame, until stop(). Labels are counted without drop frame, the rate rounded to
  // whole labels a second (60 at 59.94); the packets come at the real rate.
  void run(Protocol protocol, int hours, int minutes, int seconds, int frames, double framesPerSecond);
  // The labels a second at a real rate: 24, 25, 30, 50 or 60 (0 for a rate out of 1 to 60).
  static int labelsPerSecond(double framesPerSecond);
  void stop();

 private:
  int master_ = -1;
  int slaveKeeper_ = -1;
  std::string slavePath_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace peers
