/*
 * Turns one datagram into a checked status packet: the length and checksum first, then the mode
 * and stop flag from byte 0, then four BCD fields checked against the day and the mode's frame
 * count.
 */
#include "recorder/timecode/timecode_buddy_status_packet.h"

namespace {

// Two BCD digits, or -1 when either nibble is above 9.
int fromBcd(std::uint8_t byte) {
  const int tens = byte >> 4, units = byte & 0x0F;
  // Example: 0x59 gives 59, while 0x5A gives -1 because its units nibble is 10.
  return tens > 9 || units > 9 ? -1 : tens * 10 + units;
}

bool inRange(int value, int end) { return value >= 0 && value < end; }

}  // namespace

int timecodeBuddyLabelsPerSecond(int mode) {
  switch (mode) {
    case 1:
    case 2: return 24;
    case 3:
    case 4:
    case 5:
    case 6: return 30;
    default: return 25;
  }
}

std::optional<TimecodeBuddyStatusPacket> readTimecodeBuddyStatusPacket(const std::uint8_t* bytes, std::size_t size) {
  constexpr std::size_t kSize = TimecodeBuddyStatusPacket::kSize;
  if (size != kSize) return std::nullopt;
  unsigned sum = 0;
  for (std::size_t i = 0; i < kSize - 1; ++i) sum += bytes[i];
  if ((sum & 0xFF) != bytes[kSize - 1]) return std::nullopt;

  TimecodeBuddyStatusPacket packet;
  packet.mode = bytes[0] & 0x0F;
  packet.stopped = (bytes[0] >> 4) != 0;
  packet.frames = fromBcd(bytes[1]);
  packet.seconds = fromBcd(bytes[2]);
  packet.minutes = fromBcd(bytes[3]);
  packet.hours = fromBcd(bytes[4]);
  // A -1 from fromBcd fails inRange, so one test covers both bad digits and out-of-range fields;
  // frames 29 pass in mode 3 (30 labels) but not in mode 0 (25).
  if (!inRange(packet.hours, 24) || !inRange(packet.minutes, 60) || !inRange(packet.seconds, 60) ||
      !inRange(packet.frames, timecodeBuddyLabelsPerSecond(packet.mode)))
    return std::nullopt;
  return packet;
}
