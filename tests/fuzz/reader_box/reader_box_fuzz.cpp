// The serial reader box: its labels and the framing of its line's bytes into packets and messages.
// Never a fault; a label is taken exactly when the independent reading below takes it, and it is
// the same label; the framings give the same labels, in the same order, as the reference scans.
//
// The reference reads the box's formats as documented. Binary: frames, seconds, minutes and hours,
// each byte whole as two BCD digits (no bit left out). ASCII: "hh:mm:ss", a full stop, colon or
// semicolon, "ff" and one more character. Either way a label of the day at any rate up to 60:
// hours below 24, minutes and seconds below 60, frames below 60.
//
// The reference framing scans the whole stream by position. Binary: a header byte (2B, AB, BB) is
// followed by the packet's 11 bytes (13 on a capture card's deck-control port) unless the line
// falls silent first, which drops the packet; on a deck-control port a header counts only when the
// zero bytes just before it are two or more, or reach back to the end of a whole packet. ASCII: a
// carriage return (seven data bits) is followed by twelve characters, unless "?" comes first or
// the line falls silent first.
//
// Input: the first byte picks the way (modulo 5): 0, pieces of 4 bytes each read as one packet's
// time bytes; 1, pieces of 12 bytes each read as one message; 2, 3 and 4, the rest is the line's
// byte stream of an ordinary port, a deck-control port and an ASCII box, in which FF FF is the byte
// FF and FF before any other byte (or at the end) is a read that found the line silent.
#include "fuzz_support.h"
#include "recorder/timecode/adrienne_box_controller.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Label {
  int hours, minutes, seconds, frames;
  bool operator==(const Label&) const = default;
};

bool ofTheDay(const Label& l) {
  return l.hours >= 0 && l.hours < 24 && l.minutes >= 0 && l.minutes < 60 && l.seconds >= 0 && l.seconds < 60 &&
         l.frames >= 0 && l.frames < 60;
}

// Two BCD digits of the whole byte; -1 when a digit is above 9.
int bcd(std::uint8_t byte) { return byte / 16 > 9 || byte % 16 > 9 ? -1 : byte / 16 * 10 + byte % 16; }

std::optional<Label> referenceBinary(const std::uint8_t* b) {
  const Label l{bcd(b[3]), bcd(b[2]), bcd(b[1]), bcd(b[0])};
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

std::optional<Label> labelOf(const std::optional<TimeCodeTime>& t) {
  if (!t) return std::nullopt;
  return Label{t->hours, t->minutes, t->seconds, t->frames};
}

void compare(const std::optional<TimeCodeTime>& ours, const std::optional<Label>& reference) {
  fuzzsupport::check(ours.has_value() == reference.has_value(), "a label is taken exactly when it is one");
  if (!ours) return;
  fuzzsupport::check(labelOf(ours) == reference, "the label is the one sent");
}

// One event of the line: a byte, or kSilent for a read that found nothing.
constexpr int kSilent = -1;

std::vector<int> lineEvents(const std::uint8_t* data, std::size_t size) {
  std::vector<int> events;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0xFF) {
      events.push_back(data[i]);
    } else if (i + 1 < size && data[i + 1] == 0xFF) {
      events.push_back(0xFF);
      ++i;
    } else {
      events.push_back(kSilent);
    }
  }
  return events;
}

bool isHeader(int byte) { return byte == 0x2B || byte == 0xAB || byte == 0xBB; }

std::vector<Label> referenceBinaryStream(const std::vector<int>& line, bool deckControlPort) {
  const std::size_t length = deckControlPort ? 13 : 11;
  std::vector<Label> out;
  std::size_t from = 0;          // where the scan resumed after the last packet (or the start)
  bool afterWholePacket = false;  // that packet arrived whole
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!isHeader(line[i])) continue;
    if (deckControlPort) {
      std::size_t zeros = 0, j = i;
      while (j > from && (line[j - 1] == 0 || line[j - 1] == kSilent)) zeros += line[--j] == 0;
      if (zeros < 2 && !(j == from && afterWholePacket)) continue;
    }
    std::vector<std::uint8_t> packet;
    std::size_t j = i + 1;
    while (j < line.size() && packet.size() < length && line[j] != kSilent) packet.push_back(std::uint8_t(line[j++]));
    if (packet.size() < length && j >= line.size()) break;  // still arriving when the input ends
    if (packet.size() < length) {  // the line fell silent: the packet is dropped
      from = j + 1;
      afterWholePacket = false;
      i = j;
      continue;
    }
    if (auto l = referenceBinary(packet.data())) out.push_back(*l);
    from = j;
    afterWholePacket = true;
    i = j - 1;
  }
  return out;
}

std::vector<Label> referenceASCIIStream(const std::vector<int>& line) {
  std::vector<Label> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == kSilent || (line[i] & 0x7F) != 0x0D) {
      ++i;
      continue;
    }
    std::vector<std::uint8_t> message;
    std::size_t j = i + 1;
    while (j < line.size() && message.size() < 12 && line[j] != kSilent) {
      message.push_back(std::uint8_t(line[j++] & 0x7F));
      if (message.size() == 1 && message[0] == '?') break;
    }
    if (message.size() == 12)
      if (auto l = referenceASCII(message.data())) out.push_back(*l);
    i = j;
  }
  return out;
}

template <typename Framing>
std::vector<Label> framed(Framing& framing, const std::vector<int>& line) {
  std::vector<Label> out;
  for (int event : line) {
    if (event == kSilent) {
      framing.timedOut();
    } else if (auto l = labelOf(framing.take(std::uint8_t(event)))) {
      out.push_back(*l);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto picked = fuzzsupport::pick(data, size, 5);
  if (!picked) return 0;
  switch (picked->mode) {
    case 0:
    case 1: {
      const bool ascii = picked->mode == 1;
      const std::size_t piece = ascii ? 12 : 4;
      for (std::size_t at = 0; at + piece <= picked->size; at += piece) {
        const std::uint8_t* p = picked->data + at;
        if (ascii)
          compare(AdrienneBoxController::decodeASCIIMessage(p), referenceASCII(p));
        else
          compare(AdrienneBoxController::decodeBinaryTime(p), referenceBinary(p));
      }
      break;
    }
    case 2:
    case 3: {
      const bool deck = picked->mode == 3;
      const auto line = lineEvents(picked->data, picked->size);
      ReaderBoxBinaryFraming framing(deck);
      fuzzsupport::check(framed(framing, line) == referenceBinaryStream(line, deck),
                         "the binary framing gives the labels of the stream in order");
      break;
    }
    default: {
      const auto line = lineEvents(picked->data, picked->size);
      ReaderBoxASCIIFraming framing;
      fuzzsupport::check(framed(framing, line) == referenceASCIIStream(line),
                         "the ASCII framing gives the labels of the stream in order");
      break;
    }
  }
  return 0;
}
