// The network time-code device's status datagrams: any datagram into the packet reader and into
// the controller. Never a fault; the reader takes a datagram exactly when the independent reading
// below does, with the same mode, stop flag and label; the controller takes what the reader takes
// and its clock only ever shows a label of the day at its mode's rate.
//
// The reference reads the layout straight from the device's table: 16 bytes, byte 15 the low
// 8 bits of the sum of bytes 0 to 14; byte 0 the mode (low nibble) and stop flag (high nibble);
// bytes 1 to 4 frames, seconds, minutes, hours as two decimal digits each, within 24 hours,
// 60 minutes, 60 seconds and the frames of one second at the mode's rate (24 for modes 1 and 2,
// 30 for modes 3 to 6, 25 for the rest).
#include "fuzz_support.h"
#include "recorder/timecode/timecode_buddy_controller.h"
#include "recorder/timecode/timecode_buddy_status_packet.h"

#include <optional>
#include <vector>

namespace {

struct Reading {
  int mode, hours, minutes, seconds, frames;
  bool stopped;
};

std::optional<Reading> referenceReading(const std::uint8_t* d, std::size_t size) {
  if (size != 16) return std::nullopt;
  int sum = 0;
  for (int i = 0; i < 15; ++i) sum += d[i];
  if (sum % 256 != d[15]) return std::nullopt;
  int value[5];
  for (int i = 1; i <= 4; ++i) {
    const int high = d[i] / 16, low = d[i] % 16;
    if (high >= 10 || low >= 10) return std::nullopt;
    value[i] = high * 10 + low;
  }
  const int mode = d[0] % 16;
  const int perSecond = mode == 1 || mode == 2 ? 24 : mode >= 3 && mode <= 6 ? 30 : 25;
  if (value[4] >= 24 || value[3] >= 60 || value[2] >= 60 || value[1] >= perSecond) return std::nullopt;
  return Reading{mode, value[4], value[3], value[2], value[1], d[0] / 16 != 0};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Reading> expected = referenceReading(data, size);
  const std::optional<TimecodeBuddyStatusPacket> packet = readTimecodeBuddyStatusPacket(data, size);
  fuzzsupport::check(packet.has_value() == expected.has_value(), "a datagram is taken exactly when it is a packet");
  if (packet) {
    fuzzsupport::check(packet->mode == expected->mode && packet->stopped == expected->stopped,
                       "the mode and stop flag are the packet's");
    fuzzsupport::check(packet->hours == expected->hours && packet->minutes == expected->minutes &&
                           packet->seconds == expected->seconds && packet->frames == expected->frames,
                       "the label is the packet's");
  }

  // The controller, on a clock of its own, given the datagram twice (the second synchronises it).
  auto clock = std::make_shared<platform::ManualClock>();
  clock->set(5'000'000'000'000);
  TimecodeBuddyController controller(clock);
  const std::vector<std::uint8_t> datagram(data, data + size);
  controller.udpSocketReceivedPacket(datagram, "192.0.2.1");
  clock->advanceSeconds(0.04);
  controller.udpSocketReceivedPacket(datagram, "192.0.2.1");
  fuzzsupport::check(controller.frameRateMode() == (expected ? expected->mode : -1), "the controller takes the packet");
  fuzzsupport::check(controller.ipAddress() == (expected ? "192.0.2.1" : ""), "only a packet names the sender");
  for (double step : {0.0, 0.5, 3599.7}) {
    clock->advanceSeconds(step);
    controller.timerAction();
    const int perSecond = expected ? timecodeBuddyLabelsPerSecond(expected->mode) : 25;
    fuzzsupport::check(controller.hours() >= 0 && controller.hours() < 24 && controller.minutes() >= 0 &&
                           controller.minutes() < 60 && controller.seconds() >= 0 && controller.seconds() < 60 &&
                           controller.frames() >= 0 && controller.frames() < perSecond,
                       "the clock shows a label of the day at the mode's rate");
    if (expected && expected->stopped)
      fuzzsupport::check(controller.hours() == expected->hours && controller.minutes() == expected->minutes &&
                             controller.seconds() == expected->seconds && controller.frames() == expected->frames,
                         "a stopped device's label is shown as sent");
  }
  return 0;
}
