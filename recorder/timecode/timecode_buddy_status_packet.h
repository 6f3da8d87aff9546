#pragma once
// The status datagram a Timecode Buddy device broadcasts, read from the bytes of one datagram.
//
// Exactly 16 bytes: byte 0 holds the rate mode (low nibble) and the stop flag (high nibble, any
// non-zero value); bytes 1 to 4 frames, seconds, minutes and hours in BCD; bytes 5 to 14 are
// unused; byte 15 is the low 8 bits of the sum of bytes 0 to 14.
#include <cstddef>
#include <cstdint>
#include <optional>

struct TimecodeBuddyStatusPacket {
  static constexpr std::size_t kSize = 16;

  int mode = 0;  // 0..15; modes outside the known ones count as 25 frames a second
  bool stopped = false;
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
};

// The labels a rate mode counts per second: 24 for modes 1 and 2, 30 for modes 3 to 6, else 25.
int timecodeBuddyLabelsPerSecond(int mode);

// The packet, or nothing when the datagram is not one: another length, a wrong checksum, a byte
// of the label that is not two BCD digits, or a label outside the day and the mode's frame count
// (hours 0-23, minutes and seconds 0-59, frames below the labels per second of the mode).
std::optional<TimecodeBuddyStatusPacket> readTimecodeBuddyStatusPacket(const std::uint8_t* bytes, std::size_t size);
