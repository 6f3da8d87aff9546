#pragma once
// The deck's state as a code and a text, and the codes of queued deck commands.
#include <cstdint>
#include <string>

// The deck's state. The texts of the three states in which the deck cannot be used begin
// with "<"; other parts of the recorder rely on that and on the texts "IDLE" and "PLAYING".
enum DeckStatus : std::int32_t {
  kDeckNotConnected = 0,
  kDeckRewinding = 1,
  kDeckFastForwarding = 2,
  kDeckPlaying = 3,
  kDeckCueing = 4,
  kDeckNoTape = 5,
  kDeckNotInRemote = 6,
  kDeckIdle = 7,
  kDeckShuttle = 8,
  kDeckJog = 9,
};

// "<NOT CONNECTED>", "REWINDING", … for the codes above; an empty text for any other code.
std::string deckStatusText(std::int32_t status);

// What a queued deck command does.
enum DeckCommandCode : std::int32_t {
  kDeckCommandPlay = 1,
  kDeckCommandStop = 2,
  kDeckCommandRewind = 3,
  kDeckCommandFastForward = 4,
  kDeckCommandEject = 5,
  kDeckCommandCue = 6,
  kDeckCommandStandByOff = 7,
  kDeckCommandStepForward = 8,
  kDeckCommandStepReverse = 9,
  kDeckCommandShuttleForward = 10,
  kDeckCommandShuttleReverse = 11,
};

// Where a queued deck command is.
enum DeckCommandStatus : std::int32_t {
  kDeckCommandNew = 0,
  kDeckCommandCueInProgress = 1,
  kDeckCommandFailed = 2,
  kDeckCommandDone = 3,
};
