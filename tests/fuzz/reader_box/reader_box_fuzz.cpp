// The serial reader box's labels: any four time bytes of a binary packet and any twelve
// characters of an ASCII message. Never a fault; a label is taken exactly when the independent
// reading below takes it, and it is the same label.
//
// The reference reads the box's formats as documented: binary, frames, seconds, minutes and hours
// in BCD, with the flag bits above each field (frames and hours: the top two bits; seconds and
// minutes: the top bit) left out; ASCII, "hh:mm:ss", a full stop, colon or semicolon, "ff" and
// one more character. Either way a label of the day: hours below 24, minutes and seconds below
// 60, frames below 30.
//
// Input: the first byte picks the reader (even: binary, odd: ASCII); the rest is cut into pieces
// of 4 (binary) or 12 (ASCII) bytes, each read as one packet's time bytes or one message.
#include "fuzz_support.h"
#include "recorder/timecode/adrienne_box_controller.h"

#include <cstring>
#include <optional>
#include <string>

namespace {

struct Label {
  int hours, minutes, seconds, frames;
};

bool ofTheDay(const Label& l) {
  return l.hours >= 0 && l.hours < 24 && l.minutes >= 0 && l.minutes < 60 && l.seconds >= 0 && l.seconds < 60 &&
         l.frames >= 0 && l.frames < 30;
}

// Two BCD digits in the low `bits` bits of the byte; -1 when a digit is above 9.
int bcd(std::uint8_t byte, int bits) {
  const int v = byte % (1 << bits);
  return v / 16 > 9 || v % 16 > 9 ? -1 : v / 16 * 10 + v % 16;
}

std::optional<Label> referenceBinary(const std::uint8_t* b) {
  const Label l{bcd(b[3], 6), bcd(b[2], 7), bcd(b[1], 7), bcd(b[0], 6)};
  if (!ofTheDay(l)) return std::nullopt;
  return l;
}

std::optional<Label> referenceASCII(const std::uint8_t* c) {
  const std::string text(reinterpret_cast<const char*>(c), 11);
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  if (text[2] != ':' || text[5] != ':' || std::strchr(".:;", text[8]) == nullptr || text[8] == '\0')
    return std::nullopt;
  const Label l{std::stoi(text.substr(0, 2)), std::stoi(text.substr(3, 2)), std::stoi(text.substr(6, 2)),
                std::stoi(text.substr(9, 2))};
  if (!ofTheDay(l)) return std::nullopt;
  return l;
}

void compare(const std::optional<TimeCodeTime>& ours, const std::optional<Label>& reference) {
  fuzzsupport::check(ours.has_value() == reference.has_value(), "a label is taken exactly when it is one");
  if (!ours) return;
  fuzzsupport::check(ours->hours == reference->hours && ours->minutes == reference->minutes &&
                         ours->seconds == reference->seconds && ours->frames == reference->frames,
                     "the label is the one sent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool ascii = data[0] % 2 == 1;
  const std::size_t piece = ascii ? 12 : 4;
  for (std::size_t at = 1; at + piece <= size; at += piece) {
    if (ascii)
      compare(AdrienneBoxController::decodeASCIIMessage(data + at), referenceASCII(data + at));
    else
      compare(AdrienneBoxController::decodeBinaryTime(data + at), referenceBinary(data + at));
  }
  return 0;
}
