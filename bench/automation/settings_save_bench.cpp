// A settings word's reply while the disk is busy: the real recorder (`Lumaphore5 --background` on
// the test pattern in ProRes 422 Proxy 1080p59.94, its home on the machine's disk) answers
// SETRECNAME, which changes a setting and saves the settings file, while it records a take to
// that disk with 600 MB of pages written behind it not yet on disk, and at rest (no take, no dirty
// pages). The two sides take turns in rounds, the side that begins turning from round to round;
// each round times 20 SETRECNAMEs sent 50 ms apart, each from its sending until its reply. Beside
// it, right after them in the same dirty window: dd writing 4 KB and syncing it (conv=fsync), what
// a save that waited for the disk would have cost a reply.
//
// Goal: the median over the rounds of the slowest reply during the take with dirty pages is below
// 100 ms (a reply that waited for the disk behind 600 MB of pages takes a second or more).
//
// The whole benchmark runs in a network namespace of its own when it can (as root), so the
// recorder's fixed port never meets another program's.
//
//   settings_save_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/automation/poll_clients.h"
#include "bench/bench_process.h"
#include "bench/recorder_launch.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kInstance = "Lumaphore5";
constexpr const char* kBundle = "com.quorvanmedia.Lumaphore5";
constexpr int kPort = 1030;
constexpr int kRounds = 5;
constexpr int kWordsPerRound = 20;
constexpr auto kWordSpacing = std::chrono::milliseconds(50);
constexpr int kDirtyMegabytes = 600;
constexpr double kGoalMilliseconds = 100.0;

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One round of SETRECNAMEs; the reply times in milliseconds (empty when one failed).
std::vector<double> timeWords(bench::Client& client, int round, const char* side) {
  std::vector<double> ms;
  for (int i = 0; i < kWordsPerRound; ++i) {
    const auto start = Clock::now();
    if (client.ask("SETRECNAME 1 Bench " + std::string(side) + " " + std::to_string(round) + "-" + std::to_string(i)) !=
        "OK")
      return {};
    ms.push_back(millisecondsSince(start));
    std::this_thread::sleep_for(kWordSpacing);
  }
  return ms;
}

bool waitForStatus(bench::Client& client, const std::string& status, double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (client.ask("STATUS 1") == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct DirtyRound {
  std::vector<double> words;
  double ddSyncMs = -1;
};

// A take, 600 MB of dirty pages beside it, the words timed meanwhile; the take and the pages
// removed after.
std::optional<DirtyRound> dirtyRound(bench::Client& client, const std::string& home, int round) {
  const std::string takes = home + "/takes";
  if (client.ask("SETRECNAME 1 Bench Take " + std::to_string(round)) != "OK" || client.ask("RECORD 1") != "OK" ||
      !waitForStatus(client, "REC", 30))
    return std::nullopt;
  const std::string dirty = home + "/dirty";
  const int written = bench::runQuietly(
      {"dd", "if=/dev/zero", "of=" + dirty, "bs=1M", "count=" + std::to_string(kDirtyMegabytes)});
  DirtyRound r;
  // The words first, while the pages are the dirtiest; then the outside tool's sync.
  r.words = timeWords(client, round, "Dirty");
  const auto syncStart = Clock::now();
  if (bench::runQuietly({"dd", "if=/dev/zero", "of=" + home + "/small", "bs=4k", "count=1", "conv=fsync"}) == 0)
    r.ddSyncMs = millisecondsSince(syncStart);
  const bool stopped = client.ask("STOP 1") == "OK" && waitForStatus(client, "IDLE", 60);
  std::filesystem::remove(dirty);
  std::filesystem::remove(home + "/small");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(takes, ec)) std::filesystem::remove(entry.path(), ec);
  if (!stopped || r.words.empty() || written != 0) return std::nullopt;
  return r;
}

double maximumOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "A settings word's reply during a take with dirty pages, and at rest.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::enterOwnNetwork(argc, argv);
  const std::string program = bench::recorderProgram(argc, argv, LUMAPHORE_PROGRAM_DIR, kInstance);
  if (program.empty()) return 1;
  // On the disk, where a sync waits for the pages written before it (say so when it is a tmpfs).
  const std::string home =
      (std::filesystem::temp_directory_path() / ("lmbench-settings-" + std::to_string(::getpid()))).string();
  const std::vector<std::string> environment =
      bench::prepareRecorderHome(home, kBundle, bench::testPatternSettingsBase64("apco"));
  std::filesystem::create_directories(home + "/takes");
  const pid_t recorder = bench::spawnQuietly({program, "--background"}, environment);
  std::optional<bench::Client> client;
  for (int i = 0; i < 600; ++i) {
    client.emplace(kPort);
    if (client->ok()) break;
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string destinations =
      "SETDESTINATIONS 1 <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n<dict>"
      "<key>folderPath</key><string>" + home + "/takes</string><key>highRes</key><true/></dict>\n</array>\n</plist>";
  int status = client ? 0 : 1;
  if (!client) std::fprintf(stderr, "the recorder never listened on its port\n");
  for (const std::string& word : {destinations, std::string("SETAUTO 1 0"), std::string("SETDURATION 1 600")}) {
    if (status != 0) break;
    if (const std::string reply = client->ask(word); reply != "OK") {
      std::fprintf(stderr, "the recorder answered \"%s\" to %.40s\n", reply.c_str(), word.c_str());
      status = 1;
    }
  }
  bench::waitUntilSettled(recorder, 40);

  std::printf("SETRECNAME replies of %s --background (ProRes 422 Proxy 1080p59.94 test pattern, home on the "
              "disk unless told): during a take with %d MB of dirty pages, and at rest; %d rounds of %d words\n",
              kInstance, kDirtyMegabytes, kRounds, kWordsPerRound);
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  if (struct statfs fs {}; ::statfs(home.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC)
    std::printf("note: %s is on a tmpfs; no sync there waits for a disk (set TMPDIR to a folder on a disk)\n",
                home.c_str());
  std::vector<double> restMax, restMedian, dirtyMax, dirtyMedian, ddSync;
  for (int round = 0; round < kRounds && status == 0; ++round) {
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        const std::vector<double> words = timeWords(*client, round, "Rest");
        if (words.empty()) status = 1;
        restMax.push_back(maximumOf(words));
        restMedian.push_back(bench::medianOf(words));
      } else {
        const auto r = dirtyRound(*client, home, round);
        if (!r) {
          std::fprintf(stderr, "round %d: the take with dirty pages failed\n", round);
          status = 1;
          break;
        }
        dirtyMax.push_back(maximumOf(r->words));
        dirtyMedian.push_back(bench::medianOf(r->words));
        if (r->ddSyncMs >= 0) ddSync.push_back(r->ddSyncMs);
      }
    }
    if (status == 0)
      std::printf("  round %d: at rest median %7.3f ms max %7.3f ms; take + dirty median %7.3f ms max %7.3f ms; "
                  "dd 4 KB conv=fsync %8.1f ms\n",
                  round, restMedian.back(), restMax.back(), dirtyMedian.back(), dirtyMax.back(),
                  ddSync.empty() ? -1.0 : ddSync.back());
  }
  client.reset();
  bench::endChild(recorder, 60);
  std::filesystem::remove_all(home);
  if (status != 0) return status;

  std::printf("  %-58s median %8.3f ms  slowest (median of rounds) %8.3f ms\n", "SETRECNAME at rest",
              bench::medianOf(restMedian), bench::medianOf(restMax));
  std::printf("  %-58s median %8.3f ms  slowest (median of rounds) %8.3f ms\n",
              "SETRECNAME during a take, 600 MB dirty", bench::medianOf(dirtyMedian), bench::medianOf(dirtyMax));
  std::printf("  %-58s median %8.1f ms\n", "dd 4 KB conv=fsync in the same dirty window", bench::medianOf(ddSync));
  const double ours = bench::medianOf(dirtyMax);
  const double rest = bench::medianOf(restMax);
  bench::printGoal("SETRECNAME slowest reply, take + 600 MB dirty (median of rounds)", bench::figure(ours, 3, " ms"),
                   "at rest " + bench::figure(rest, 3, " ms") + ", dd fsync " +
                       bench::figure(bench::medianOf(ddSync), 1, " ms"),
                   rest > 0 ? ours / rest : 0, "below 100 ms", ours < kGoalMilliseconds);
  return 0;
}
