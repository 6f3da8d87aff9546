#pragma once
// The recording-name rule, the one check every door a name comes through calls (the main window's
// name field and Record button, remote SETRECNAME, JPEGCAPTURE and RECORD, batch items, schedules,
// scripting). A name becomes a file name: the name, a blank and a counter when a file of that name
// exists (" 1" … " 1000000"), a dot and the movie extension ("mov", or the reference extension
// of at most kMaxMovieExtensionBytes bytes). The rule keeps room for all of it within the 255 bytes
// of a file name on Linux file systems.
#include <cstddef>
#include <string>
#include <string_view>

namespace capture {

inline constexpr std::size_t kMaxFileNameBytes = 255;
// The numbered names go up to "<name> 1000000".
inline constexpr std::size_t kMaxNameCounterBytes = 8;
inline constexpr std::size_t kMaxMovieExtensionBytes = 7;
// At most 120 characters, and at most 239 bytes in UTF-8.
inline constexpr std::size_t kMaxRecordingNameCharacters = 120;
inline constexpr std::size_t kMaxRecordingNameBytes =
    kMaxFileNameBytes - kMaxNameCounterBytes - 1 - kMaxMovieExtensionBytes;

enum class RecordingNameProblem {
  None,
  Empty,
  TooLong,            // more than 120 characters or 239 bytes
  ForbiddenCharacter  // ":", "/", "\", ".", a control character or NUL
};

// What is wrong with a name, None when it passes the rule.
RecordingNameProblem recordingNameProblem(std::string_view name);
inline bool isValidRecordingName(std::string_view name) {
  return recordingNameProblem(name) == RecordingNameProblem::None;
}
// A sentence for the user saying what is wrong; empty for None.
std::string recordingNameProblemText(RecordingNameProblem problem);

// A typed name without its path extension ("Take.mov" gives "Take"; a name whose only dot leads it
// has none): what the record road checks and records.
std::string withoutPathExtension(std::string_view typed);

// The number of characters of UTF-8 text (bytes that do not continue a character).
std::size_t utf8Length(std::string_view text);

}  // namespace capture
