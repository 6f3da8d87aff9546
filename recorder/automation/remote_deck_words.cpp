// The remote words for the tape deck, tried only for a word that matched no other.
#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/remote_words.h"
#include "recorder/timecode/timing_utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace automation {
namespace {

using DeckTransport = RemoteCommandTarget::DeckTransport;

// The fastest shuttle the deck takes, either way (the HELP text's range).
constexpr double kMaxShuttleSpeed = 64.0;

// True when the text's leading number (as strtod reads it in the C locale) is an infinity, a NaN
// or too large for a double: the number value of such a text is not a speed.
bool leadsWithNonFiniteNumber(const std::string& text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double value = ::strtod_l(text.c_str(), &end, c);
  return end != text.c_str() && !std::isfinite(value);
}

void shuttle(RemoteRequest& r) {
  const std::string word(wordsOf(r.argument())[0]);
  if (!leadsWithNonFiniteNumber(word)) {
    const double speed = std::clamp(platform::doubleValue(word), -kMaxShuttleSpeed, kMaxShuttleSpeed);
    r.target.vtrShuttle(speed);
  }
  r.reply("OK");
}

void transport(RemoteRequest& r, DeckTransport command) {
  r.target.vtrTransport(command);
  r.reply("OK");
}

// A point in its own numbering: ';' before the frames of a drop-frame point, so that the answer
// can be set again unchanged.
void pointQuery(RemoteRequest& r, bool in) {
  const auto point = in ? r.target.captureInPoint() : r.target.captureOutPoint();
  if (!point) return r.reply("NOT_SET");
  r.reply(timeCodeText(point->hours(), point->minutes(), point->seconds(), point->frames(), point->dropFrame()));
}

// Sets the in (out) point from the argument; "ERROR" (its reason logged) and no change for text
// that is not a label of the deck's time code.
void setPoint(RemoteRequest& r, bool in) {
  std::string why;
  const auto value = r.target.capturePointFromDeckText(r.argument(), &why);
  if (!value) {
    platform::writeProblemToLogf("{} refused: \"{}\" {}", in ? "VTRSETINPOINT" : "VTRSETOUTPOINT",
                                 r.argument(), why);
    return r.reply("ERROR");
  }
  r.target.setCapturePoint(in, *value);
  r.reply("OK");
}

}  // namespace

const RemoteWordTable& deckWords() {
  static const RemoteWordTable table = {
      {"VTRSTATUS", [](RemoteRequest& r) { r.reply(r.target.deckStatusText()); }},
      {"VTRSTOP", [](RemoteRequest& r) { transport(r, DeckTransport::Stop); }},
      {"VTRPLAY", [](RemoteRequest& r) { transport(r, DeckTransport::Play); }},
      {"VTRFASTFORWARD", [](RemoteRequest& r) { transport(r, DeckTransport::FastForward); }},
      {"VTRREWIND", [](RemoteRequest& r) { transport(r, DeckTransport::Rewind); }},
      {"VTRSTANDBYOFF", [](RemoteRequest& r) { transport(r, DeckTransport::StandbyOff); }},
      {"VTREJECT", [](RemoteRequest& r) { transport(r, DeckTransport::Eject); }},
      {"VTRSHUTTLE", shuttle},
      {"VTRMARKIN",
       [](RemoteRequest& r) {
         r.target.vtrMarkIn();
         r.reply("OK");
       }},
      {"VTRMARKOUT",
       [](RemoteRequest& r) {
         r.target.vtrMarkOut();
         r.reply("OK");
       }},
      {"VTRINPOINT", [](RemoteRequest& r) { pointQuery(r, true); }},
      {"VTROUTPOINT", [](RemoteRequest& r) { pointQuery(r, false); }},
      {"VTRSETINPOINT", [](RemoteRequest& r) { setPoint(r, true); }},
      {"VTRSETOUTPOINT", [](RemoteRequest& r) { setPoint(r, false); }},
      {"VTRCAPTURE", [](RemoteRequest& r) { r.reply(r.target.vtrCapture() ? "OK" : "ERROR"); }},
      {"VTRSTOPCAPTURE",
       [](RemoteRequest& r) {
         r.target.vtrStopCapture();
         r.reply("OK");
       }},
  };
  return table;
}

}  // namespace automation
