// Runs the deck simulator until standard input closes, for trying the recorder by hand:
//   deck_simulator [--ntsc] [--latency-ms N] [--link FOLDER NAME]
// It prints the pseudo-terminal's path; with --link it also makes FOLDER/NAME point to it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "peers/deck/deck_simulator.h"

int main(int argc, char** argv) {
  peers::DeckSimulator::Options options;
  std::string folder, name;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--ntsc")) {
      options.pal = false;
    } else if (!std::strcmp(argv[i], "--latency-ms") && i + 1 < argc) {
      options.replyLatency = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--link") && i + 2 < argc) {
      folder = argv[++i];
      name = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--ntsc] [--latency-ms N] [--link FOLDER NAME]\n", argv[0]);
      return 2;
    }
  }
  peers::DeckSimulator deck(options);
  if (!folder.empty() && !deck.offerAs(folder, name)) {
    std::fprintf(stderr, "cannot make the link %s/%s\n", folder.c_str(), name.c_str());
    return 1;
  }
  std::printf("%s\n", deck.devicePath().c_str());
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
