/*
 * Parses the recorder's arguments and builds its usage text. Options common to every program are
 * taken first. Then --background, --detailed-log and the two forms of --instance are accepted, and
 * any other word is refused. Unless help was asked for, the instance name is resolved from the
 * whole argument list.
 */
#include "recorder/app/command_line.h"

#include <fmt/format.h>

#include "platform/foundation/command_line.h"
#include "platform/foundation/instance_info.h"

namespace app {

std::optional<RecorderCommandLine> parseRecorderCommandLine(const std::vector<std::string>& args,
                                                            std::string* error) {
  RecorderCommandLine line;
  // args[0] is the program name, so parsing starts at 1.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (platform::takeCommonOption(a, line.help, line.version)) {
      continue;
    } else if (a == "--background") {
      line.background = true;
    } else if (a == "--detailed-log") {
      line.detailedLog = true;
    } else if (a == "--instance") {
      // The value is skipped here; selectInstanceName reads it from args. A trailing --instance
      // with no value just ends the loop.
      ++i;  // its value, checked below
    } else if (a.rfind("--instance=", 0) != 0) {
      if (error) *error = platform::refusedCommandLineWord(a);
      return std::nullopt;
    }
  }
  // --help answers even beside an instance that does not exist.
  if (line.help) return line;
  // Fails, with its reason in error, for an unknown instance name.
  const auto instance = platform::selectInstanceName(args, error);
  if (!instance) return std::nullopt;
  line.instance = *instance;
  return line;
}

std::string recorderUsage(const std::string& programName) {
  // {0} is repeated, so every mention of the program uses the name it was started under.
  return fmt::format(
      "Usage: {0} [--instance NAME] [--background] [--detailed-log]\n"
      "       {0} --help | --version\n"
      "\n"
      "Runs one instance of the Lumaphore recorder. The program is installed as Lumaphore1,\n"
      "Lumaphore2, Lumaphore4 ... Lumaphore8; the name it is started under chooses the instance\n"
      "(Lumaphore1 for any other name).\n"
      "\n"
      "  --instance NAME  run as the instance NAME (Lumaphore1, Lumaphore2, Lumaphore4 ... Lumaphore8)\n"
      "  --background     run without windows: remote control, schedules and recording only\n"
      "                   (an instance started without a reachable display runs so too)\n"
      "  --detailed-log   write detailed lines to the log, as holding Alt at start does\n"
      "  -h, --help       print this text and exit\n"
      "  --version        print the instance's name and version and exit\n"
      "\n"
      "LumaphoreN listens for remote control on TCP port 1025 + N (Lumaphore1: 1026).\n"
      "SIGTERM, SIGINT and SIGHUP quit as the Quit command does: a running take is stopped\n"
      "and its files finished first. A signal ignored when the program starts (nohup) stays\n"
      "ignored.\n",
      programName);
}

}  // namespace app
