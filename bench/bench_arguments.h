#pragma once
// The command line of a benchmark program: a few positional arguments, each a number or a word.
// "--help" (or "-h") prints the program's usage and exits 0. Anything else the program does not
// take (an option, a word where a number belongs, one argument too many) is refused with the usage
// on standard error and exit status 2, before the program writes or starts anything: a word that
// begins with '-' is never taken as a folder.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench {

struct Argument {
  enum Kind { Number, Word };
  const char* name;
  Kind kind;
  const char* meaning;
};

namespace detail {

inline bool isNumber(const char* text) {
  double value = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, value);
  return error == std::errc() && last == end && std::isfinite(value);
}

inline void printUsage(std::FILE* out, const char* program, const std::vector<Argument>& arguments, bool lastRepeats,
                       const char* about) {
  const char* slash = std::strrchr(program, '/');
  std::string synopsis;
  for (std::size_t i = 0; i < arguments.size(); ++i) synopsis += std::string(" [") + arguments[i].name;
  if (lastRepeats && !arguments.empty()) synopsis += "...";
  synopsis += std::string(arguments.size(), ']');
  std::fprintf(out, "usage: %s%s\n%s\n", slash ? slash + 1 : program, synopsis.c_str(), about);
  for (const auto& argument : arguments) std::fprintf(out, "  %-16s %s\n", argument.name, argument.meaning);
}

}  // namespace detail

// Checks argv against `arguments` (all optional, in order; with `lastRepeats` the last may be given
// any number of times). Returns when every argument fits; exits otherwise, as above.
inline void checkArguments(int argc, char** argv, const char* about, std::initializer_list<Argument> list,
                           bool lastRepeats = false) {
  const std::vector<Argument> arguments(list);
  const char* program = argc > 0 ? argv[0] : "bench";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      detail::printUsage(stdout, program, arguments, lastRepeats, about);
      std::exit(0);
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::size_t index = std::size_t(i - 1);
    const char* why = nullptr;
    if (index >= arguments.size() && !(lastRepeats && !arguments.empty())) why = "one argument too many";
    else {
      const Argument& argument = arguments[std::min(index, arguments.size() - 1)];
      if (argument.kind == Argument::Number && !detail::isNumber(argv[i])) why = "not a number";
      else if (argument.kind == Argument::Word && argv[i][0] == '-') why = "not an option of this program";
    }
    if (why) {
      std::fprintf(stderr, "%s: \"%s\": %s\n", program, argv[i], why);
      detail::printUsage(stderr, program, arguments, lastRepeats, about);
      std::exit(2);
    }
  }
}

}  // namespace bench
