#pragma once
// A batch list file of real size for the benchmarks: `count` clips of one reel in a hundred, each
// 8 s long at 25 frames a second, with identifiers that stay the same from file to file (so a
// second import of such a file replaces every record in place).
#include <fmt/format.h>

#include <fstream>
#include <string>

namespace bench {

inline std::string batchLabel(long frames) {
  const long seconds = frames / 25;
  return fmt::format("{:02}:{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60, frames % 25);
}

inline void writeBatchListFile(const std::string& path, int count) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<batchcapturelist>\n";
  for (int i = 0; i < count; ++i)
    out << fmt::format("\t<event>\n\t\t<uuid>{:08X}-0000-4000-8000-{:012X}</uuid>\n"
                       "\t\t<updatebehavior>replaceoradd</updatebehavior>\n"
                       "\t\t<recordingname>Clip {}</recordingname>\n\t\t<reelname>Reel {}</reelname>\n"
                       "\t\t<tcin>{}</tcin>\n\t\t<tcout>{}</tcout>\n\t\t<device>0</device>\n\t</event>\n",
                       i, i, i, i % 100, batchLabel(i * 250L % 2000000 + 10), batchLabel(i * 250L % 2000000 + 210));
  out << "</batchcapturelist>\n";
}

}  // namespace bench
