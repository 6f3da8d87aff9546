/*
 * Parses the console's command line and builds its usage text. Every word after the program name
 * must be one of the common options, which set the help or version flag; the first refused word
 * stops parsing and fills the error.
 */
#include "console/command_line.h"

#include <fmt/format.h>

#include "platform/foundation/command_line.h"

std::optional<ConsoleCommandLine> parseConsoleCommandLine(const std::vector<std::string>& args, std::string* error) {
  ConsoleCommandLine line;
  // Index 0 is the program name and is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // takeCommonOption sets help or version in place, so repeating an option just sets it again.
    if (!platform::takeCommonOption(a, line.help, line.version)) {
      if (error) *error = platform::refusedCommandLineWord(a);
      return std::nullopt;
    }
  }
  return line;
}

std::string consoleUsage(const std::string& programName) {
  // {0} is used twice to place the program name on both usage lines.
  return fmt::format(
      "Usage: {0}\n"
      "       {0} --help | --version\n"
      "\n"
      "Runs Lumaphore Control, the console that drives a grid of Lumaphore recorders over their\n"
      "remote-control port (TCP 1025 + N for the instance LumaphoreN). Recorders are found by\n"
      "Bonjour (through avahi-daemon, over IPv4 or, for a recorder without an IPv4 address, IPv6)\n"
      "or typed into the preferences window. The console needs a display (X11 or Wayland).\n"
      "\n"
      "  -h, --help       print this text and exit\n"
      "  --version        print the console's name and version and exit\n"
      "\n"
      "SIGTERM, SIGINT and SIGHUP quit as closing the window does.\n"
      "Exit status: 0 when it quits, 1 when it cannot start (no display, no bundle information),\n"
      "2 for a refused command line.\n",
      programName);
}
