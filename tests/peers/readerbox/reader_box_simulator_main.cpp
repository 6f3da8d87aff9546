// Runs a reader box that sends a running time code until standard input closes:
//   reader_box_simulator --protocol binary|deck|ascii [--start HH:MM:SS:FF] [--fps RATE] [--link FOLDER NAME]
// RATE is the real frame rate (25, 50, 29.97, 59.94 …).
// It prints the pseudo-terminal's path; with --link it also makes FOLDER/NAME point to it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "peers/readerbox/reader_box_simulator.h"

int main(int argc, char** argv) {
  using peers::ReaderBoxSimulator;
  ReaderBoxSimulator::Protocol protocol = ReaderBoxSimulator::Protocol::Binary;
  int h = 1, m = 0, s = 0, f = 0;
  double fps = 25;
  std::string folder, name;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--protocol") && i + 1 < argc) {
      const std::string p = argv[++i];
      protocol = p == "ascii"  ? ReaderBoxSimulator::Protocol::ASCII
                 : p == "deck" ? ReaderBoxSimulator::Protocol::DeckControlPort
                               : ReaderBoxSimulator::Protocol::Binary;
    } else if (!std::strcmp(argv[i], "--start") && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d:%d:%d:%d", &h, &m, &s, &f) != 4) return 2;
    } else if (!std::strcmp(argv[i], "--fps") && i + 1 < argc) {
      fps = std::strtod(argv[++i], nullptr);
    } else if (!std::strcmp(argv[i], "--link") && i + 2 < argc) {
      folder = argv[++i];
      name = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --protocol binary|deck|ascii [--start HH:MM:SS:FF] [--fps RATE] [--link FOLDER NAME]\n",
                   argv[0]);
      return 2;
    }
  }
  if (ReaderBoxSimulator::labelsPerSecond(fps) == 0) return 2;
  ReaderBoxSimulator box;
  if (!folder.empty() && !box.offerAs(folder, name)) {
    std::fprintf(stderr, "cannot make the link %s/%s\n", folder.c_str(), name.c_str());
    return 1;
  }
  box.run(protocol, h, m, s, f, fps);
  std::printf("%s\n", box.devicePath().c_str());
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
