#pragma once
// What the recorder's and the console's command lines share: the options every program takes and
// the wording of a refusal.
#include <string>

namespace platform {

// Takes --help (-h) and --version, setting the flag; false for any other word.
inline bool takeCommonOption(const std::string& word, bool& help, bool& version) {
  if (word == "--help" || word == "-h") {
    help = true;
    return true;
  }
  if (word == "--version") {
    version = true;
    return true;
  }
  return false;
}

// Why a word is refused: an unknown option when it begins with '-', else an unexpected argument.
inline std::string refusedCommandLineWord(const std::string& word) {
  return (word.rfind('-', 0) == 0 ? "unknown option \"" : "unexpected argument \"") + word + "\"";
}

}  // namespace platform
