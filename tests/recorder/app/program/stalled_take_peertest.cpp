// A take of a real background recorder (the test pattern at 59.94: a white flash on the first frame
// of every second, a click on the tone at the same moment) that stalls twice: the recorder, pinned
// to one core beside two busy loops, is stopped (SIGSTOP) for 3 s and continued, so that the frames
// due meanwhile arrive at once; then its movie writers alone are held for 3 s (each thread stopped
// by ptrace) while capture goes on, so that more frames come than the rings hold and the writers
// lose some. Read back by ffprobe and ffmpeg: in the full-quality movie, its reference and the
// proxy every flash meets its click to the end of the take; the full-quality movie leaves out the
// frames it lost with their sound, the proxy keeps the take's length, and DROPPEDFRAMES counts
// the losses.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTcpSocket>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/remote/own_network_namespace.h"
#include "take_readback.h"

namespace {

using programtest::ask;
using programtest::waitFor;

constexpr double kFrameSeconds = 1001.0 / 60000.0;

// Busy loops on one core, from construction to destruction.
class BusyLoops {
 public:
  BusyLoops(int count, int cpu) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Every thread of process `pid` on core `cpu` (threads it starts later inherit it).
bool pinProcess(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return false;
  bool all = true;
  while (dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') all = ::sched_setaffinity(pid_t(std::atoi(entry->d_name)), sizeof set, &set) == 0 && all;
  ::closedir(tasks);
  return all;
}

// The threads of process `pid` named `name`.
std::vector<pid_t> threadsNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string line;
    if (entry->d_name[0] != '.' && std::getline(comm, line) && line == name) found.push_back(pid_t(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return found;
}

// Holds the given threads of another process (each stopped by ptrace; the others run on) until
// the end of the object.
class HeldThreads {
 public:
  explicit HeldThreads(const std::vector<pid_t>& threads) {
    for (const pid_t tid : threads) {
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
      held_.push_back(tid);
      int status = 0;
      if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || ::waitpid(tid, &status, __WALL) != tid) ok_ = false;
    }
    ok_ = ok_ && !held_.empty() && held_.size() == threads.size();
  }
  ~HeldThreads() {
    for (const pid_t tid : held_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<pid_t> held_;
  bool ok_ = true;
};

int firstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

// The frames a movie lost while written, as its writer logged them.
long long framesLostWhileWriting(const QString& log, const std::string& path) {
  long long lost = 0;
  const QRegularExpression line("Dropped (\\d+) frames while writing " + QRegularExpression::escape(QString::fromStdString(path)) + "\\b");
  for (auto it = line.globalMatch(log); it.hasNext();) lost += it.next().captured(1).toLongLong();
  return lost;
}

struct Readback {
  std::size_t frames = 0;
  double audioSeconds = 0;
  std::vector<double> flashes;
  std::vector<double> clicks;
};

Readback readBack(const std::string& path, bool drefs) {
  Readback r;
  const auto shown = programtest::pictures(path, drefs);
  r.frames = shown.size();
  r.flashes = programtest::flashTimes(shown);
  const auto info = programtest::probe(programtest::withDrefs(
      drefs, {"-v", "error", "-show_streams", "-select_streams", "a:0", "-of", "json", path}));
  const QJsonObject audio = info["streams"].toArray().first().toObject();
  const int rate = audio["sample_rate"].toString().toInt();
  r.clicks = programtest::clickTimes(path, rate, audio["channels"].toInt(), drefs);
  r.audioSeconds = audio["duration"].toString().toDouble();
  return r;
}

}  // namespace

TEST(StalledTake, EveryFlashMeetsItsClickInEveryMovieAndEveryLostFrameIsCounted) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const platform::PlistData capture = testPatternSettings({60000, 1001});
  ASSERT_FALSE(capture.bytes.empty());
  const std::string work = testsupport::makeTempDir("stalled-take");
  const std::string full = work + "/full", reference = work + "/reference", proxy = work + "/proxy";
  for (const auto& folder : {full, reference, proxy}) ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  RecorderInstance recorder(
      "Lumaphore1",
      programtest::takeSettings(capture, "Stall",
                                PlistArray{PlistValue(PlistDictionary{{"folderPath", full}, {"highRes", true}}),
                                           PlistValue(PlistDictionary{{"folderPath", reference}, {"highResReference", true}}),
                                           PlistValue(PlistDictionary{{"folderPath", proxy}, {"proxy", true}})}));
  QTcpSocket socket;
  ASSERT_TRUE(programtest::startTake(recorder, socket)) << recorder.output();
  auto recordedAtLeast = [&](const QByteArray& stored) { return programtest::recordedAtLeast(socket, stored); };
  ASSERT_TRUE(recordedAtLeast("00:00:02:00")) << recorder.output();
  const pid_t pid = pid_t(recorder.processId());
  {
    // One core for the recorder and two busy loops; the whole recorder stopped and continued.
    const int cpu = firstAllowedCpu();
    ASSERT_TRUE(pinProcess(pid, cpu));
    BusyLoops loops(2, cpu);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    recorder.pause();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    recorder.resume();
    ASSERT_TRUE(recordedAtLeast("00:00:07:00")) << recorder.output();
  }
  {
    // The writers of the full-quality movie, the proxy and the reference held while 180 frames
    // come: each ring holds 120.
    const std::vector<pid_t> writers = threadsNamed(pid, "movie writer");
    ASSERT_EQ(writers.size(), 3u);
    HeldThreads held(writers);
    ASSERT_TRUE(held.ok()) << "the writer threads could not be held";
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  ASSERT_TRUE(recordedAtLeast("00:00:13:00")) << recorder.output();
  ASSERT_EQ(ask(socket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return recorder.logText().count("Closing movie file") >= 3; }, 60000)) << recorder.output();
  // The count of the take just ended, with every writer's report in.
  const QByteArray dropped = ask(socket, "DROPPEDFRAMES 1");

  const std::string movie = full + "/Stall.mov", referenceMovie = reference + "/Stall.ref",
                    proxyMovie = proxy + "/Stall.mov";
  const QString log = recorder.logText();
  const long long movieLost = framesLostWhileWriting(log, movie);
  const long long proxyLost = framesLostWhileWriting(log, proxyMovie);
  // Both writers lost frames from their rings, and the take's count holds the most one lost.
  EXPECT_GT(movieLost, 0) << log.toStdString();
  EXPECT_GT(proxyLost, 0) << log.toStdString();
  const QRegularExpressionMatch count = QRegularExpression("^Dropped Frames: (\\d+)$").match(QString(dropped));
  ASSERT_TRUE(count.hasMatch()) << dropped.toStdString();
  EXPECT_GE(count.captured(1).toLongLong(), std::max(movieLost, proxyLost)) << log.toStdString();

  const Readback fullRead = readBack(movie, false), referenceRead = readBack(referenceMovie, true),
                 proxyRead = readBack(proxyMovie, false);
  // The proxy keeps the take's length: the frames the movie holds and those it lost.
  EXPECT_EQ(referenceRead.frames, fullRead.frames);
  EXPECT_EQ(proxyRead.frames, fullRead.frames + std::size_t(movieLost)) << log.toStdString();
  for (const auto& [name, read] : {std::pair{"movie", &fullRead}, {"reference", &referenceRead}, {"proxy", &proxyRead}}) {
    SCOPED_TRACE(name);
    // Sound as long as the picture, and every flash within a frame of its click to the end.
    EXPECT_NEAR(read->audioSeconds, double(read->frames) * kFrameSeconds, kFrameSeconds);
    ASSERT_GE(read->flashes.size(), 8u);
    ASSERT_FALSE(read->clicks.empty());
    for (const double flash : read->flashes) {
      if (flash + kFrameSeconds >= read->clicks.back() + 0.5) continue;  // the last click may be cut off
      double nearest = 1e9;
      for (const double click : read->clicks) nearest = std::min(nearest, std::fabs(click - flash));
      EXPECT_LE(nearest, kFrameSeconds) << "flash at " << flash << " s";
    }
  }
}
