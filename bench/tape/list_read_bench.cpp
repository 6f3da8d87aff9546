// Reading the stored batch list as a launch reads it: a list of 1,000, 10,000 and 100,000 clips
// stored by the recorder's own list code (an import of a batch list file), then read back into
// records by a fresh list (its file parsed and made into records on the list's worker, waited
// for). Beside it, in the same run and on the same files: Python's plistlib loading the list file
// (timed inside the interpreter, its start left out). The sizes take turns in rounds, the
// one that begins turning from round to round; each figure is the median of the rounds.
//
// Goal: the read grows at most linearly, with a margin for the larger heap: the time a clip
// takes at 100,000 is at most 1.5 times the time a clip takes at 1,000.
//
//   list_read_bench [ROUNDS]   rounds per size (5 by default)
#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "bench/tape/batch_list_file.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/tape/batch_capture_list.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kSizes[] = {1000, 10000, 100000};
constexpr double kGoalRatio = 1.5;
constexpr const char* kBundle = "com.quorvanmedia.ListReadBench";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

tape::BatchListContext context() {
  tape::BatchListContext c;
  c.rate = c.timeCodeRate = {25.0, false};
  return c;
}

std::shared_ptr<platform::UserDefaults> defaultsIn(const std::string& folder) {
  return std::make_shared<platform::UserDefaults>(kBundle, folder + "/" + kBundle + ".plist");
}

// Stores `count` clips in `folder`; the path of the list file, or empty.
std::string storeList(const std::string& folder, int count) {
  std::filesystem::create_directories(folder);
  const std::string source = folder + "/import.xml";
  bench::writeBatchListFile(source, count);
  tape::BatchCaptureList list(defaultsIn(folder), context);
  const bool stored = list.importXMLFile(source, true) && list.size() == std::size_t(count) && list.flush();
  std::filesystem::remove(source);
  return stored ? list.storagePath() : std::string();
}

// Seconds for a fresh list to read the stored one into records; -1 when it read another count.
double readSeconds(const std::string& folder, int count) {
  const auto start = Clock::now();
  tape::BatchCaptureList list(defaultsIn(folder), context);
  list.load();
  const bool whole = list.size() == std::size_t(count);
  const double seconds = secondsSince(start);
  return whole ? seconds : -1;
}

// Seconds plistlib takes to load the file, timed inside the interpreter (its start left out).
double pythonSeconds(const std::string& file) {
  double seconds = -1;
  const int status = bench::runReadingLines(
      {"python3", "-c",
       "import plistlib, sys, time\nstart = time.perf_counter()\nplistlib.load(open(sys.argv[1], 'rb'))\n"
       "print(time.perf_counter() - start)",
       file},
      [&seconds](pid_t, const std::string& line) { seconds = std::atof(line.c_str()); });
  return status == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Reading the stored batch list at 1,000, 10,000 and 100,000 clips.",
                        {{"ROUNDS", bench::Argument::Number, "rounds per size (default 5)"}});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string base =
      (std::filesystem::temp_directory_path() / ("lmbench-listread-" + std::to_string(::getpid()))).string();
  std::map<int, std::string> files;
  for (int size : kSizes) {
    files[size] = storeList(base + "/" + std::to_string(size), size);
    if (files[size].empty()) {
      std::fprintf(stderr, "the list of %d clips could not be stored\n", size);
      std::filesystem::remove_all(base);
      return 1;
    }
  }
  std::printf("Reading the stored batch list into records, beside Python's plistlib loading the same file; %d rounds\n",
              rounds);
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  std::map<int, std::vector<double>> ours, python;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
      const int size = kSizes[(i + std::size_t(round)) % std::size(kSizes)];
      const double s = readSeconds(base + "/" + std::to_string(size), size);
      if (s < 0) {
        std::fprintf(stderr, "the list of %d clips did not read back whole\n", size);
        std::filesystem::remove_all(base);
        return 1;
      }
      ours[size].push_back(s);
      python[size].push_back(pythonSeconds(files[size]));
    }
  }
  std::map<int, double> perClip;
  for (int size : kSizes) {
    const double s = bench::medianOf(ours[size]);
    const double p = bench::medianOf(python[size]);
    perClip[size] = s / size;
    std::printf("  %7d clips (%6.1f MB): recorder %8.4f s (%6.2f us a clip)   plistlib %8.4f s (%6.2f us a clip)\n",
                size, double(std::filesystem::file_size(files[size])) / 1e6, s, s / size * 1e6, p, p / size * 1e6);
  }
  std::filesystem::remove_all(base);
  const double ratio = perClip[100000] / perClip[1000];
  bench::printGoal("stored batch list read, time a clip at 100,000 over at 1,000",
                   bench::figure(perClip[100000] * 1e6, 2, " us"),
                   "at 1,000 " + bench::figure(perClip[1000] * 1e6, 2, " us"), ratio,
                   "at most " + bench::figure(kGoalRatio, 1), ratio <= kGoalRatio);
  return 0;
}
