// Deck controller figures:
//  1. CPU used by a controller whose port leads nowhere (no deck): should stay below 1 %. Our
//     figure comes from getrusage; beside it, the run time the kernel's scheduler counts for the
//     process's threads (schedstat, in nanoseconds).
//  2. Freshness of the deck's time code against the simulated deck at 2 ms and 9 ms reply
//     latency: turns per second and how far the controller's time code lags the deck's
//     position. The simulator counts the turns from its side (device-type requests answered).
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "peers/deck/deck_simulator.h"
#include "platform/serial/serial_port.h"
#include "recorder/timecode/serial_vtr_controller.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string makeFolder() {
  char pattern[] = "/tmp/deck-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "/tmp";
}

void idleCpu(double seconds) {
  std::string folder = makeFolder();
  platform::serial::setExtraPortFolder(folder);
  // A deck that was there and went away: the port stays open on a hung-up line.
  peers::DeckSimulator deck;
  deck.offerAs(folder, "deck");
  SerialVTRController controller(nullptr);
  controller.startRunningWithSerialPortName("deck");
  std::this_thread::sleep_for(300ms);
  deck.unplug();
  std::this_thread::sleep_for(1500ms);

  double cpu0 = bench::processCpuSeconds(), ps0 = bench::schedulerRunSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = bench::processCpuSeconds() - cpu0, ps = bench::schedulerRunSeconds() - ps0;
  std::printf("idle controller, no deck, %.1f s: ours %.3f %% CPU (getrusage)   kernel scheduler: %.3f %% CPU (schedstat)   status %s\n",
              wall, 100.0 * cpu / wall, 100.0 * ps / wall, controller.vtrStatus().c_str());

  // A deck that is switched off: the line is there but nothing answers.
  peers::DeckSimulator silentDeck;
  silentDeck.setSilent(true);
  silentDeck.offerAs(folder, "silent");
  SerialVTRController silent(nullptr);
  silent.startRunningWithSerialPortName("silent");
  std::this_thread::sleep_for(1500ms);
  cpu0 = bench::processCpuSeconds();
  t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  wall = std::chrono::duration<double>(Clock::now() - t0).count();
  cpu = bench::processCpuSeconds() - cpu0;
  std::printf("idle controller, deck switched off, %.1f s: ours %.3f %% CPU (getrusage), %d device-type requests\n", wall,
              100.0 * cpu / wall, silentDeck.countReceived(0x00, 0x11));
  silent.stopRunning();
  silent.waitUntilStopped();

  // A port that never opened.
  SerialVTRController absent(nullptr);
  controller.stopRunning();
  controller.waitUntilStopped();
  absent.startRunningWithSerialPortName("no-such-port");
  std::this_thread::sleep_for(500ms);
  cpu0 = bench::processCpuSeconds();
  t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  wall = std::chrono::duration<double>(Clock::now() - t0).count();
  cpu = bench::processCpuSeconds() - cpu0;
  std::printf("idle controller, port missing, %.1f s: ours %.3f %% CPU (getrusage)\n", wall, 100.0 * cpu / wall);
  platform::serial::setExtraPortFolder("");
  std::filesystem::remove_all(folder);
}

void freshness(int latencyMs, double seconds) {
  std::string folder = makeFolder();
  platform::serial::setExtraPortFolder(folder);
  peers::DeckSimulator::Options options;
  options.replyLatency = std::chrono::milliseconds(latencyMs);
  peers::DeckSimulator deck(options);
  deck.offerAs(folder, "deck");
  deck.setPosition(1, 0, 0, 0);
  deck.setTransport(peers::DeckSimulator::Transport::Play, 1.0);
  SerialVTRController controller(nullptr);
  controller.startRunningWithSerialPortName("deck");
  auto ready = Clock::now() + 5s;
  // Measure only once the controller has read the deck's time code.
  while (controller.currentTimeCode() < 3600.0 && Clock::now() < ready) std::this_thread::sleep_for(5ms);

  int turns0 = deck.countReceived(0x00, 0x11);
  long long blocks0 = deck.answered();
  std::vector<double> ages;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    // Age: how far the controller's time code is behind the deck's position (25 frames a second).
    double deckSeconds = deck.frameCount() / 25.0;
    double ours = controller.currentTimeCode();
    ages.push_back(std::max(0.0, deckSeconds - ours));
    std::this_thread::sleep_for(7ms);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  int turns = deck.countReceived(0x00, 0x11) - turns0;
  long long blocks = deck.answered() - blocks0;
  std::sort(ages.begin(), ages.end());
  double mean = 0;
  for (double a : ages) mean += a;
  mean /= std::max<std::size_t>(1, ages.size());
  double p95 = ages.empty() ? 0 : ages[ages.size() * 95 / 100];
  std::printf("reply latency %d ms: %.1f turns/s, %.0f blocks/s answered (simulator's count); time-code age mean %.1f ms, "
              "95th percentile %.1f ms (one frame is 40 ms)\n",
              latencyMs, turns / wall, blocks / wall, mean * 1000, p95 * 1000);
  controller.stopRunning();
  controller.waitUntilStopped();
  platform::serial::setExtraPortFolder("");
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Deck controller figures.",
                        {});
  QCoreApplication app(argc, argv);
  idleCpu(5.0);
  freshness(2, 3.0);
  freshness(9, 3.0);
  return 0;
}
