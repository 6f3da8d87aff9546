#pragma once
// A time-code reader box on the slave side of a pseudo-terminal, sending what such a box sends:
// binary packets (a header byte 2B, then frames, seconds, minutes and hours in BCD and seven more
// bytes; on a capture card's deck-control port 00 00 before the header and thirteen bytes after
// it) or ASCII messages (a carriage return, "hh:mm:ss:ff" and one more character). Tests write
// single packets, raw bytes or split packets; run() sends a running time code at a frame rate.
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

  // The bytes of one packet or message of the label; the binary time bytes carry `flags` in the
  // bits above each field's digits (frames 0xC0, seconds 0x80, minutes 0x80, hours 0xC0).
  static std::vector<std::uint8_t> packet(Protocol protocol, int hours, int minutes, int seconds, int frames,
                                          std::uint8_t flags = 0, char separator = ':');
  // Writes bytes as they are.
  void write(const std::vector<std::uint8_t>& bytes);

  // Sends the running time code from the label at the rate (whole labels per second, counted
  // without drop frame) until stop().
  void run(Protocol protocol, int hours, int minutes, int seconds, int frames, int framesPerSecond);
  void stop();

 private:
  int master_ = -1;
  int slaveKeeper_ = -1;
  std::string slavePath_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace peers
