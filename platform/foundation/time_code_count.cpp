/*
 * Writes a time-code label as text, placing fields within 0…99 digit by digit and formatting any
 * other value with fmt.
 */
#include "platform/foundation/time_code_count.h"

#include <fmt/format.h>

namespace platform {
namespace {

// Expects v in 0…99. Writes its two digits and returns the position just past them.
char* putTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

std::string timeCodeText(int hours, int minutes, int seconds, int frames, bool dropFrame) {
  const char last = dropFrame ? ';' : ':';
  auto small = [](int v) { return v >= 0 && v <= 99; };
  if (small(hours) && small(minutes) && small(seconds) && small(frames)) {
    // The common case, written without formatting.
    std::string out(11, ':');
    char* p = out.data();
    // The string starts as eleven ':' characters, so adding 1 steps over a separator that is
    // already in place. For example, 1, 2, 3, 4 without drop-frame gives "01:02:03:04".
    p = putTwo(p, hours) + 1;
    p = putTwo(p, minutes) + 1;
    p = putTwo(p, seconds);
    *p++ = last;
    putTwo(p, frames);
    return out;
  }
  // {:02} pads to two digits but never truncates, so 100 hours is written "100".
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", hours, minutes, seconds, last, frames);
}

}  // namespace platform
