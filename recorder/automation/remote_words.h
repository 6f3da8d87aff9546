#pragma once
// The interpreter's word handlers as its own files see them: one command with the recorder it acts
// on, and the tables of words kept in other files (documents: schedule, batch list, metadata;
// the deck). Not used outside the interpreter.
#include "recorder/automation/remote_command_target.h"
#include "recorder/automation/telnet_command.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace automation {

class LumaphoreCommandInterpreter;

struct RemoteRequest {
  LumaphoreCommandInterpreter& interpreter;
  RemoteCommandTarget& target;
  platform::UserDefaults& defaults;
  TelnetCommand& command;

  const std::string& argument() const { return command.argument(); }
  void reply(std::string_view text) { command.setResponseString(text); }
};

using RemoteWordHandler = std::function<void(RemoteRequest&)>;
using RemoteWordTable = std::unordered_map<std::string_view, RemoteWordHandler>;

// Text from a client may end inside a UTF-8 character: what the recorder keeps is valid UTF-8,
// the broken bytes replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);
// The argument split at every blank; an empty argument has one empty word.
std::vector<std::string_view> wordsOf(std::string_view argument);

// Adds the schedule, batch-list, metadata and remaining-time words.
void addDocumentWords(RemoteWordTable& table);
// The deck words, tried only for a word that matched no other.
const RemoteWordTable& deckWords();

}  // namespace automation
