// Start-up and idle cost of a background recorder that nobody watches.
//
// The recorder is the real program, `Lumaphore1 --background`, on the test pattern at 1080p59.94
// in ProRes 4444 and in uncompressed 2vuy, with a home folder of its own and its preferences
// holding that source. For each launch it measures the time from launch to the first reply of
// STATUS, then, once the test pattern has encoded its loop, the CPU it uses and its resident memory over ten
// seconds of idling (previewing, no window, no client asking for frames), and the time of one
// FRAME request; beside the idle CPU, the CPU of the start-up window, from launch until the test
// pattern has encoded its loop (the first second under half a core, which it includes), and that
// window's length. Beside it, in alternating rounds of the same run, ffmpeg decodes the same
// stream in real time (what decoding every frame for a preview costs), and the goals are
// printed: first reply within 1 s, idle below 15 % of a core, resident memory below 300 MB.
//
// The whole benchmark runs in a network namespace of its own when it can (as root), so the
// recorder's fixed port never meets another program's.
//
//   idle_recorder_bench [FOLDER]   FOLDER holds the instance links (the build's by default)
#include "bench/bench_arguments.h"
#include "bench/automation/poll_clients.h"
#include "bench/bench_process.h"
#include "bench/recorder_launch.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kInstance = "Lumaphore1";
constexpr const char* kBundle = "com.quorvanmedia.Lumaphore1";
constexpr int kPort = 1026;
constexpr int kRounds = 2;
constexpr double kSettleSeconds = 40.0;
constexpr double kIdleSeconds = 10.0;

struct Format {
  const char* codec;
  const char* label;
  std::vector<std::string> ffmpegCodec;  // how ffmpeg encodes the same stream for its anchor
};

const Format kFormats[] = {
    {"ap4h", "ProRes 4444 1080p59.94", {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuv444p10le"}},
    {"2vuy", "2vuy 1080p59.94", {"-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-tag:v", "2vuy"}},
};

// Sends one command line and reads its reply (text line, or JPEG bytes for FRAME).
std::string ask(int fd, const std::string& line, bool jpeg = false) {
  const std::string data = line + "\r\n";
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return {};
  std::string received;
  char buffer[65536];
  auto complete = [&] {
    if (jpeg && received.size() >= 2 && received.compare(0, 2, "\xff\xd8") == 0)
      return received.compare(received.size() - 2, 2, "\xff\xd9") == 0;
    return bench::replyComplete(received, bench::ReplyKind::Text, 0);
  };
  while (!complete()) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// CPU seconds of each thread of the process, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, double>> threadCpuSeconds(pid_t pid) {
  std::map<std::string, std::pair<std::string, double>> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    out[entry.path().filename().string()] = {text.substr(open + 1, close - open - 1),
                                             ticks / double(::sysconf(_SC_CLK_TCK))};
  }
  return out;
}

double residentMegabytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

struct RecorderRun {
  double startSeconds = -1;  // launch to the first STATUS reply
  double settleSeconds = -1;
  double startUpSeconds = -1;     // launch until settled
  double startUpCpuPercent = -1;  // over that window
  double idleCpuPercent = -1;
  double peakRssMB = -1;
  double frameMilliseconds = -1;
  std::string busiestThreads;
};

std::optional<RecorderRun> runRecorder(const std::string& program, const std::string& settings) {
  const std::string home =
      (std::filesystem::temp_directory_path() / ("lmbench-idle-" + std::to_string(::getpid()))).string();
  const std::vector<std::string> environment = bench::prepareRecorderHome(home, kBundle, settings);

  RecorderRun run;
  const auto launched = bench::Clock::now();
  const pid_t pid = bench::spawnQuietly({program, "--background"}, environment);
  int fd = -1;
  std::string status;
  while (bench::Clock::now() - launched < std::chrono::seconds(30)) {
    if (fd < 0) fd = bench::connectTo(kPort);
    if (fd >= 0) {
      status = ask(fd, "STATUS 1");
      if (!status.empty()) break;
      ::close(fd);
      fd = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (status.empty()) {
    std::fprintf(stderr, "%s gave no STATUS reply within 30 s (is another one on port %d?)\n", kInstance, kPort);
    if (fd >= 0) ::close(fd);
    bench::endChild(pid);
    return std::nullopt;
  }
  run.startSeconds = std::chrono::duration<double>(bench::Clock::now() - launched).count();

  // Settling: the idle window starts once the test pattern has encoded its loop.
  run.settleSeconds = bench::waitUntilSettled(pid, kSettleSeconds);
  const double cpuBefore = bench::cpuSecondsOf(pid);
  // The process was started at launch: all its CPU so far is the start-up window's.
  run.startUpSeconds = std::chrono::duration<double>(bench::Clock::now() - launched).count();
  run.startUpCpuPercent = 100.0 * cpuBefore / run.startUpSeconds;
  const auto threadsBefore = threadCpuSeconds(pid);
  const auto windowStart = bench::Clock::now();
  double peak = 0;
  while (bench::Clock::now() - windowStart < std::chrono::duration<double>(kIdleSeconds)) {
    peak = std::max(peak, residentMegabytes(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double window = std::chrono::duration<double>(bench::Clock::now() - windowStart).count();
  run.idleCpuPercent = 100.0 * (bench::cpuSecondsOf(pid) - cpuBefore) / window;
  // Where the time went: the busiest threads of the window.
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [tid, named] : threadCpuSeconds(pid)) {
    const auto before = threadsBefore.find(tid);
    const double used = named.second - (before == threadsBefore.end() ? 0.0 : before->second.second);
    busiest.emplace_back(100.0 * used / window, named.first + "/" + tid);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (std::size_t i = 0; i < busiest.size() && i < 3; ++i)
    run.busiestThreads += (i ? ", " : "") + busiest[i].second + " " + std::to_string(int(busiest[i].first + 0.5)) + " %";
  run.peakRssMB = peak;

  const auto asked = bench::Clock::now();
  const std::string frame = ask(fd, "FRAME 1", true);
  if (frame.size() > 2 && frame.compare(0, 2, "\xff\xd8") == 0)
    run.frameMilliseconds = std::chrono::duration<double, std::milli>(bench::Clock::now() - asked).count();
  ::close(fd);
  bench::endChild(pid);
  std::filesystem::remove_all(home);
  return run;
}

struct ToolRun {
  double cpuPercent = -1;
  double peakRssMB = -1;
};

// ffmpeg decoding the clip in real time, looped, for as long as the recorder's idle window.
ToolRun runFfmpeg(const std::string& clip) {
  ToolRun r;
  const auto start = bench::Clock::now();
  const pid_t pid = bench::spawnQuietly({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip, "-t",
                           std::to_string(int(kIdleSeconds)), "-f", "null", "-"},
                          {});
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  const double wall = std::chrono::duration<double>(bench::Clock::now() - start).count();
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.cpuPercent = 100.0 * cpu / wall;
  r.peakRssMB = double(usage.ru_maxrss) / 1024.0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Start-up and idle cost of a background recorder.",
                        {{"PROGRAM_FOLDER", bench::Argument::Word, "folder of the recorder's instance links (default: the build's)"}});
  bench::enterOwnNetwork(argc, argv);
  const std::string program = bench::recorderProgram(argc, argv, LUMAPHORE_PROGRAM_DIR, kInstance);
  if (program.empty()) return 1;
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("lmbench-idle-clips-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(scratch);

  std::printf("background recorder on the test pattern, %d rounds; ffmpeg decodes the same stream in real time\n",
              kRounds);
  std::printf("load average before: %s\n", bench::loadAverage().c_str());
  std::printf("%-24s %-22s %12s %12s %12s %8s %12s %10s\n", "source", "figure", "ours min", "ours median",
              "ffmpeg med", "goal", "ours/ffmpeg", "ours/goal");
  int status = 0;
  for (const Format& f : kFormats) {
    const std::string settings = bench::testPatternSettingsBase64(f.codec);
    std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=1920x1080:rate=60000/1001", "-t", "2"};
    make.insert(make.end(), f.ffmpegCodec.begin(), f.ffmpegCodec.end());
    const std::string clip = scratch + "/" + f.codec + ".mov";
    make.push_back(clip);
    if (settings.empty() || bench::runQuietly(make) != 0) {
      std::printf("%-24s could not be set up here\n", f.label);
      status = 1;
      continue;
    }
    std::vector<double> start, cpu, rss, frame, ffCpu, ffRss, startUpCpu, startUpWindow;
    std::vector<std::string> threads;
    for (int round = 0; round < kRounds; ++round) {
      if (auto r = runRecorder(program, settings)) {
        start.push_back(r->startSeconds);
        cpu.push_back(r->idleCpuPercent);
        startUpCpu.push_back(r->startUpCpuPercent);
        startUpWindow.push_back(r->startUpSeconds);
        rss.push_back(r->peakRssMB);
        if (r->frameMilliseconds >= 0) frame.push_back(r->frameMilliseconds);
        threads.push_back("settled after " + std::to_string(int(r->settleSeconds + 0.5)) + " s; busiest threads: " +
                          r->busiestThreads);
      } else {
        status = 1;
      }
      const ToolRun t = runFfmpeg(clip);
      if (t.cpuPercent >= 0) {
        ffCpu.push_back(t.cpuPercent);
        ffRss.push_back(t.peakRssMB);
      }
    }
    // Ratios of the medians: against ffmpeg's figure where it has one, and against the goal (at
    // most 1 meets it).
    auto line = [&](const char* figure, const std::vector<double>& ours, const std::vector<double>* theirs,
                    double goal, int decimals) {
      const double median = bench::medianOf(ours);
      const std::string anchor = theirs ? fmt::format("{:.{}f}", bench::medianOf(*theirs), decimals) : "-";
      const std::string versus =
          theirs && bench::medianOf(*theirs) > 0 ? fmt::format("{:.2f}", median / bench::medianOf(*theirs)) : "-";
      const std::string goalText = goal > 0 ? fmt::format("{:g}", goal) : "-";
      const std::string ofGoal = goal > 0 ? fmt::format("{:.2f}", median / goal) : "-";
      std::printf("%-24s %-22s %12.*f %12.*f %12s %8s %12s %10s\n", f.label, figure, decimals, bench::minimumOf(ours),
                  decimals, median, anchor.c_str(), goalText.c_str(), versus.c_str(), ofGoal.c_str());
    };
    line("first STATUS reply, s", start, nullptr, 1.0, 2);
    line("idle CPU, % of a core", cpu, &ffCpu, 15, 1);
    line("start-up CPU, % a core", startUpCpu, nullptr, 0, 1);
    line("start-up window, s", startUpWindow, nullptr, 0, 1);
    line("peak resident, MB", rss, &ffRss, 300, 0);
    line("FRAME reply, ms", frame, nullptr, 0, 1);
    for (const auto& t : threads) std::printf("%-24s %s\n", f.label, t.c_str());
    // The goals, each on the median of the rounds, its ratio to the bound it must stay below.
    const std::string idle = std::string("idle recorder, ") + f.label + ": ";
    const double startMedian = bench::medianOf(start), cpuMedian = bench::medianOf(cpu), rssMedian = bench::medianOf(rss);
    const bool measured = !start.empty();
    bench::printGoal(idle + "first STATUS reply", bench::figure(startMedian, 2, " s"), "-", startMedian / 1.0,
                     "within 1 s", measured && startMedian <= 1.0);
    bench::printGoal(idle + "idle CPU", bench::figure(cpuMedian, 1, " % of a core"),
                     "ffmpeg " + bench::figure(bench::medianOf(ffCpu), 1, " %"), cpuMedian / 15.0,
                     "below 15 % of a core", measured && cpuMedian < 15.0);
    bench::printGoal(idle + "peak resident memory", bench::figure(rssMedian, 0, " MB"),
                     "ffmpeg " + bench::figure(bench::medianOf(ffRss), 0, " MB"), rssMedian / 300.0, "below 300 MB",
                     measured && rssMedian < 300.0);
  }
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  std::filesystem::remove_all(scratch);
  return status;
}
