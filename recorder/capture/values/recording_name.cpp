/*
 * Applies the recording-name rule to typed text. withoutPathExtension strips a trailing extension,
 * and recordingNameProblem reports the first problem found, checking in the order empty, too long,
 * forbidden character. recordingNameProblemText turns that result into a sentence for the user,
 * with the limits taken from the header constants.
 */
#include "recorder/capture/values/recording_name.h"

#include <fmt/format.h>

namespace capture {

// Counts every byte whose top bits are not 10. "é" (two bytes) counts as one character, and
// malformed bytes are counted by the same rule without being checked.
std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string withoutPathExtension(std::string_view typed) {
  const auto dot = typed.rfind('.');
  // A dot that leads (".mov") or ends ("Take.") keeps the whole text; "a.b.mov" gives "a.b".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == typed.size()) return std::string(typed);
  return std::string(typed.substr(0, dot));
}

RecordingNameProblem recordingNameProblem(std::string_view name) {
  if (name.empty()) return RecordingNameProblem::Empty;
  // Both limits apply: 120 "é" letters are 120 characters but 240 bytes, one over the byte limit
  // of 239.
  if (name.size() > kMaxRecordingNameBytes || utf8Length(name) > kMaxRecordingNameCharacters)
    return RecordingNameProblem::TooLong;
  // No control characters either: a file name must not carry terminal escapes.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return RecordingNameProblem::ForbiddenCharacter;
  // The explicit length 5 puts the NUL into the set; the literal alone would end at it.
  if (name.find_first_of(std::string_view(":/\\.\0", 5)) != std::string_view::npos)
    return RecordingNameProblem::ForbiddenCharacter;
  return RecordingNameProblem::None;
}

std::string recordingNameProblemText(RecordingNameProblem problem) {
  switch (problem) {
    case RecordingNameProblem::None: return {};
    case RecordingNameProblem::Empty: return "The recording name is empty.";
    case RecordingNameProblem::TooLong:
      return fmt::format("The recording name is too long: at most {} characters and {} bytes (accented letters "
                         "take two bytes, most other scripts three).",
                         kMaxRecordingNameCharacters, kMaxRecordingNameBytes);
    case RecordingNameProblem::ForbiddenCharacter:
      return "The recording name may not contain \":\", \"/\", \"\\\", \".\" or control characters.";
  }
  // Reached only for a value outside the four enumerators.
  return {};
}

}  // namespace capture
