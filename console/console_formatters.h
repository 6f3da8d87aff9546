#pragma once
// The console's small text helpers: the time-code formatter of its duration fields, the formatter of
// typed recorder addresses, and the cleaning of recording names.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Reads and writes durations as "HH:MM:SS:FF" at a frame rate (25 unless set).
class CTimeCodeFormatter {
 public:
  void setFramesPerSecond(double fps) { mFramesPerSecond = fps; }
  double framesPerSecond() const { return mFramesPerSecond; }

  // Seconds for a text: "" gives 0; "HH:MM:SS:FF" or "HH:MM:SS;FF" give
  // hours*3600 + minutes*60 + seconds + frames/fps; anything else fails with errorDescription
  // "Couldn't convert to time".
  std::optional<double> getObjectValue(std::string_view text, std::string* errorDescription = nullptr) const;
  // The text of a number of seconds; 12 hours and more show as "12:00:00:00".
  std::string stringForObjectValue(double seconds) const;

 private:
  double mFramesPerSecond = 25.0;
};

// The formatter of the typed address fields: every partial text is accepted (and noted in the
// system log).
class IPFormatter {
 public:
  bool isPartialStringValid(std::string_view partial) const;
};

// The text without any ".", ":", "/" or "\" (removed, nothing put in their place). When the text
// held any of them, or is longer than 120 characters, the beep sounds; the length is not limited.
std::string stringByRemovingUnusableFileCharacters(std::string_view text);

// What "the beep sounds" does: the application installs the system beep; tests count calls.
void setConsoleBeepHandler(std::function<void()> handler);

// Number of characters (code points) of a UTF-8 text.
std::size_t utf8Length(std::string_view text);
// The first maxCharacters characters of a UTF-8 text.
std::string utf8Prefix(std::string_view text, std::size_t maxCharacters);
// Text sent as a command argument: control characters (line ends included) removed, so an argument
// can never end the command line or start another one.
std::string stripControlCharacters(std::string_view text);
