// The remote words for the tape deck, tried only for a word that matched no other.
#include "recorder/automation/remote_words.h"

namespace automation {

const RemoteWordTable& deckWords() {
  static const RemoteWordTable table;
  return table;
}

}  // namespace automation
