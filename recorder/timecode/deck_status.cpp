/*
 * Turns a deck state code into the text the recorder shows for it.
 */
#include "recorder/timecode/deck_status.h"

std::string deckStatusText(std::int32_t status) {
  switch (status) {
    case kDeckNotConnected: return "<NOT CONNECTED>";
    case kDeckRewinding: return "REWINDING";
    case kDeckFastForwarding: return "FAST FORWARDING";
    case kDeckPlaying: return "PLAYING";
    case kDeckCueing: return "CUEING";
    case kDeckNoTape: return "<NO TAPE>";
    case kDeckNotInRemote: return "<NOT IN REMOTE>";
    case kDeckIdle: return "IDLE";
    case kDeckShuttle: return "SHUTTLE";
    case kDeckJog: return "JOG";
    // A code outside DeckStatus gives an empty text, which matches none of the ten state texts.
    default: return {};
  }
}
