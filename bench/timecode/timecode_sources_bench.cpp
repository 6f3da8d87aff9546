// Time-code source figures:
//  1. LTC decoding speed: one hour of 25 fps LTC at 48 kHz made by libltc's encoder, decoded by
//     our decoder and by libltc's own decoder, in blocks of 10 ms, in one run; frames found and
//     time per hour of signal.
//  2. Idle CPU of a silent reader box (an open pseudo-terminal that sends nothing) and of a
//     silent network time-code device (its port bound, its 120 Hz clock ticking, no datagram),
//     each over 10 s: getrusage beside the kernel scheduler's run time (schedstat).
#include <QCoreApplication>
#include <QTimer>

#include <ltc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "peers/ltc/ltc_signal.h"
#include "peers/readerbox/reader_box_simulator.h"
#include "platform/serial/serial_port.h"
#include "recorder/timecode/adrienne_box_controller.h"
#include "recorder/timecode/ltc_decoder.h"
#include "recorder/timecode/timecode_buddy_controller.h"

using Clock = std::chrono::steady_clock;

namespace {

// Returns the fastest of the runs. Each body resets its own frame counter, so the counts printed
// come from the last run.
template <typename Body>
double bestSeconds(int repeats, Body body) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void ltcSpeed() {
  // 25L * 3600 is 90,000 frames, an hour at 25 fps.
  const auto signal = peers::makeLTC(25, {0, 0, 0, 0}, 25L * 3600);
  // 480 samples are 10 ms at 48 kHz. The last block may be shorter, hence the std::min in both
  // loops.
  const std::size_t block = 480;
  std::vector<std::int16_t> samples = signal.samples;

  std::size_t ours = 0;
  const double oursSeconds = bestSeconds(3, [&] {
    // A fresh decoder for each run, so state from an earlier run is not carried over. frames holds
    // at most 4 frames decoded from one block, and decode returns how many it found.
    LTCDecoder decoder;
    LTCDecoder::Frame frames[4];
    ours = 0;
    for (std::size_t at = 0; at < samples.size(); at += block)
      ours += decoder.decode(samples.data() + at, std::min(block, samples.size() - at), 1, frames, 4);
  });

  std::size_t theirs = 0;
  const double theirsSeconds = bestSeconds(3, [&] {
    ::LTCDecoder* decoder = ltc_decoder_create(48000 / 25, 32);
    LTCFrameExt frame;
    theirs = 0;
    for (std::size_t at = 0; at < samples.size(); at += block) {
      const std::size_t n = std::min(block, samples.size() - at);
      // The sample offset of the block is passed as the position of its first sample.
      ltc_decoder_write_s16(decoder, samples.data() + at, n, static_cast<ltc_off_t>(at));
      while (ltc_decoder_read(decoder, &frame)) ++theirs;
    }
    ltc_decoder_free(decoder);
  });
  std::printf("LTC decoding, 1 h of 25 fps at 48 kHz (%zu samples, %zu frames encoded), best of 3:\n",
              samples.size(), signal.labels.size());
  std::printf("  ours:   %.3f s per hour of signal (%.0fx real time), %zu frames\n", oursSeconds, 3600 / oursSeconds,
              ours);
  std::printf("  libltc: %.3f s per hour of signal (%.0fx real time), %zu frames\n", theirsSeconds,
              3600 / theirsSeconds, theirs);
}

// Takes process CPU, scheduler run time and wall time when it is built. print turns each
// difference over the wall time into a percentage of one core. It is built after a settling pause
// so the opening work is not counted.
struct CpuWindow {
  double rusage0 = bench::processCpuSeconds(), stat0 = bench::schedulerRunSeconds();
  Clock::time_point t0 = Clock::now();
  void print(const char* what) const {
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s, %.1f s: ours %.3f %% of a core (getrusage)   kernel scheduler: %.3f %% (schedstat)\n", what,
                wall, 100.0 * (bench::processCpuSeconds() - rusage0) / wall,
                100.0 * (bench::schedulerRunSeconds() - stat0) / wall);
  }
};

// Quits the Qt event loop after the given time. Running it, rather than sleeping, lets the network
// device's timers and socket be serviced while the window is open.
void runEventLoop(double seconds) {
  QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
}

void idleReaderBox(double seconds) {
  // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array.
  char pattern[] = "/tmp/box-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  // The name "box" that the simulator offers in this folder is then the name the controller opens.
  // The folder is cleared again before it is removed.
  platform::serial::setExtraPortFolder(folder);
  peers::ReaderBoxSimulator box;  // open, silent
  box.offerAs(folder, "box");
  AdrienneBoxController controller;
  if (!controller.startRunningWithSerialPortName("box", true)) {
    std::printf("silent reader box: the port did not open\n");
    return;
  }
  // Half a second for the port to settle before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  CpuWindow window;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  window.print("silent reader box (binary protocol)");
  // Times how long stopping takes on a line that never sent anything.
  const auto t0 = Clock::now();
  controller.stopRunning();
  std::printf("  stop of the silent reader: %.2f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  platform::serial::setExtraPortFolder("");
  std::filesystem::remove_all(folder);
}

void idleNetworkDevice(double seconds) {
  TimecodeBuddyController controller;
  // The port is fixed. If it is already taken, start fails and this figure is skipped.
  controller.setUdpPortNumber(47231);
  if (!controller.start()) {
    std::printf("silent network device: UDP port 47231 could not be bound\n");
    return;
  }
  runEventLoop(0.5);
  CpuWindow window;
  runEventLoop(seconds);
  window.print("silent network device (port bound, clock read when asked)");
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Time-code source figures.",
                        {});
  // The application object must exist before runEventLoop and QTimer use its instance. The LTC
  // figure runs first, then the two 10 s idle windows in turn.
  QCoreApplication app(argc, argv);
  ltcSpeed();
  idleReaderBox(10.0);
  idleNetworkDevice(10.0);
  return 0;
}
