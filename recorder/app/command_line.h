#pragma once
// The recorder program's command line: the options it accepts and its usage text. Anything else
// is refused before the program opens a file, a port or a window.
#include <optional>
#include <string>
#include <vector>

namespace app {

struct RecorderCommandLine {
  // The instance chosen by --instance, or by the name the program was started under.
  std::string instance;
  bool background = false;
  bool detailedLog = false;
  bool help = false;
  bool version = false;
};

// args[0] is the program as it was started. Nothing (and the reason in error) for an unknown
// option, an argument that is not an option, or an unknown instance.
std::optional<RecorderCommandLine> parseRecorderCommandLine(const std::vector<std::string>& args,
                                                            std::string* error);

// What --help prints, for the program started as programName.
std::string recorderUsage(const std::string& programName);

}  // namespace app
