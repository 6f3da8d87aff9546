/*
 * Time-code conversion for duration fields, UTF-8 counting and prefixes, and cleaning of names and
 * command arguments. A process-wide beep handler, guarded by a mutex, is called when a recording
 * name loses characters or is long.
 */
#include "console/console_formatters.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/time_code_count.h"

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>

namespace {
std::mutex gBeepMutex;
std::function<void()> gBeep;

// The handler is copied under the lock and called outside it, so a handler that calls
// setConsoleBeepHandler does not block on the same mutex.
void beep() {
  std::function<void()> fn;
  {
    std::lock_guard lock(gBeepMutex);
    fn = gBeep;
  }
  if (fn) fn();
}
}  // namespace

void setConsoleBeepHandler(std::function<void()> handler) {
  std::lock_guard lock(gBeepMutex);
  gBeep = std::move(handler);
}

std::optional<double> CTimeCodeFormatter::getObjectValue(std::string_view text, std::string* errorDescription) const {
  if (text.empty()) return 0.0;
  const std::string s(text);
  int h = 0, m = 0, sec = 0, f = 0;
  // Frames may follow a colon or a semicolon. At 25 fps, "01:02:03:12" gives 3600 + 120 + 3 +
  // 12/25 = 3723.48.
  if (std::sscanf(s.c_str(), "%02d:%02d:%02d:%02d", &h, &m, &sec, &f) == 4 ||
      std::sscanf(s.c_str(), "%02d:%02d:%02d;%02d", &h, &m, &sec, &f) == 4) {
    double fps = mFramesPerSecond;
    // A frame rate of 0 drops the frames instead of dividing by zero.
    double frames = fps != 0.0 ? f / fps : 0.0;
    return h * 3600.0 + m * 60.0 + sec + frames;
  }
  if (errorDescription) *errorDescription = "Couldn't convert to time";
  return std::nullopt;
}

std::string CTimeCodeFormatter::stringForObjectValue(double value) const {
  // Non-finite, zero and negative values all show as zero.
  if (!std::isfinite(value) || value <= 0.0) return "00:00:00:00";
  if (value >= 12.0 * 3600.0) return "12:00:00:00";
  const long long whole = static_cast<long long>(value);
  const int hours = whole > 359999 ? 0 : static_cast<int>(whole / 3600);
  const int minutes = static_cast<int>((whole / 60) % 60);
  const int seconds = static_cast<int>(whole % 60);
  // Example at 25 fps: 1.5 seconds gives whole 1 and frames 0.5 * 25 = 12.5, truncated to 12.
  double framesValue = (value - static_cast<double>(whole)) * mFramesPerSecond;
  int frames = std::isfinite(framesValue) ? static_cast<int>(framesValue) : 0;
  if (frames > mFramesPerSecond || frames < 0) frames = 0;
  return platform::timeCodeText(hours, minutes, seconds, frames, false);
}

bool IPFormatter::isPartialStringValid(std::string_view partial) const {
  // Each partial text is logged with control characters escaped; nothing is ever refused.
  platform::writeToSystemLog(platform::escapeControlCharacters(partial));
  return true;
}

std::string stringByRemovingUnusableFileCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool removed = false;
  for (char c : text) {
    if (c == '.' || c == ':' || c == '/' || c == '\\') {
      removed = true;
      continue;
    }
    out.push_back(c);
  }
  // The length is counted in code points, so 120 two-byte characters (240 bytes) do not beep.
  if (removed || utf8Length(text) > 120) beep();
  return out;
}

std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string utf8Prefix(std::string_view text, std::size_t maxCharacters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte of the character after the limit, so a multi-byte character is never
      // split; a limit of 0 gives "".
      if (count == maxCharacters) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string stripControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Drops C0 controls and DEL but keeps bytes 0x80 and above, so UTF-8 text survives.
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}
