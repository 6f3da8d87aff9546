#pragma once
// The console program's command line: the options it accepts and its usage text. Anything else is
// refused before the program opens a window, a log or a connection.
#include <optional>
#include <string>
#include <vector>

struct ConsoleCommandLine {
  bool help = false;
  bool version = false;
};

// args[0] is the program as it was started. Nothing (and the reason in error) for an unknown
// option or an argument that is not an option.
std::optional<ConsoleCommandLine> parseConsoleCommandLine(const std::vector<std::string>& args, std::string* error);

// What --help prints, for the program started as programName.
std::string consoleUsage(const std::string& programName);
