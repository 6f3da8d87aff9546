// The time-code hub: one source for each kind of the settings, every reader on the clock it is
// given, and the running and stopping of the time code it keeps.
#include "recorder/capture/engine/time_code_hub.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "platform/foundation/user_defaults.h"

using namespace capture;

namespace {

struct Rig {
  explicit Rig(std::shared_ptr<platform::Clock> clock = platform::systemClock()) {
    TimeCodeHub::Options options;
    options.clock = std::move(clock);
    options.settings = [this] { return &settings; };
    hub = std::make_unique<TimeCodeHub>(std::move(options));
  }
  RecordingSettings settings;
  std::unique_ptr<TimeCodeHub> hub;
};

// A UDP port nobody listens on just now.
int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

TEST(TimeCodeHub, MakesOneSourceForEachKindAndSelectsTheSettingsKind) {
  Rig rig;
  for (const std::int32_t kind :
       {kTimeCodeSourceComputerClock, kTimeCodeSourceSerialDeck, kTimeCodeSourceVideoDigitizer,
        kTimeCodeSourceReaderBoxAscii, kTimeCodeSourceReaderBoxBinary, kTimeCodeSourceAudioLtc,
        kTimeCodeSourceNetworkDevice, kTimeCodeSourceLocalServer}) {
    EXPECT_EQ(rig.hub->source(kind).kind(), kind);
    rig.settings.setTimeCodeSource(kind);
    EXPECT_EQ(rig.hub->kind(), kind);
    EXPECT_EQ(&rig.hub->selected(), &rig.hub->source(kind));
  }
  // A kind outside the list reads 0 s at the picture's rate.
  const LabelRate picture{29.97, true};
  for (const std::int32_t kind : {-1, 8, 99}) {
    TimeCodeSource& source = rig.hub->source(kind);
    EXPECT_EQ(source.currentSeconds(picture), 0.0);
    EXPECT_EQ(source.rate(picture).framesPerSecond, 29.97);
    EXPECT_TRUE(source.rate(picture).dropFrame);
    EXPECT_TRUE(source.start(false));
  }
  // The digitizer's source reads what the engine last gave the hub, at the picture's rate.
  rig.hub->setDigitizerSeconds(3723.16);
  EXPECT_EQ(rig.hub->source(kTimeCodeSourceVideoDigitizer).currentSeconds(picture), 3723.16);
  EXPECT_EQ(rig.hub->source(kTimeCodeSourceVideoDigitizer).rate(picture).framesPerSecond, 29.97);
  // The reader box counts at the rate the hub gives it with the settings' flag; the deck has its own.
  rig.settings.setDropFrame(true);
  rig.hub->updateSettings(29.97);
  for (const std::int32_t kind : {kTimeCodeSourceReaderBoxAscii, kTimeCodeSourceReaderBoxBinary}) {
    EXPECT_EQ(rig.hub->source(kind).rate({25.0, false}).framesPerSecond, 29.97);
    EXPECT_TRUE(rig.hub->source(kind).rate({25.0, false}).dropFrame);
  }
  EXPECT_EQ(rig.hub->audioReader().framesPerSecond(), 29.97);
  EXPECT_EQ(rig.hub->source(kTimeCodeSourceSerialDeck).rate({29.97, true}).framesPerSecond,
            rig.hub->deck().framesPerSecond());
}

TEST(TimeCodeHub, EverySourceReadsTheClockItIsGiven) {
  // 2026-12-17 10:15:30.48 UTC, on a clock that moves only when told.
  const std::time_t second = 1797502530;
  const auto wall = std::chrono::system_clock::from_time_t(second) + std::chrono::milliseconds(480);
  auto clock = std::make_shared<platform::ManualClock>(wall);
  const int port = freeUdpPort();
  ASSERT_GT(port, 0);
  platform::UserDefaults::standard()->setInteger("TimeCodeBuddyUDPPortNumber", port);
  Rig rig(clock);
  EXPECT_EQ(rig.hub->clock(), clock);

  // The computer clock is the clock's time of day.
  std::tm local{};
  localtime_r(&second, &local);
  TimeCodeSource& computer = rig.hub->source(kTimeCodeSourceComputerClock);
  EXPECT_DOUBLE_EQ(computer.currentSeconds({25.0, false}),
                   computerClockSeconds(local.tm_hour, local.tm_min, local.tm_sec, 0.48, 25.0));
  clock->advanceSeconds(3.0);
  EXPECT_DOUBLE_EQ(computer.currentSeconds({25.0, false}),
                   computerClockSeconds(local.tm_hour, local.tm_min, local.tm_sec, 0.48, 25.0) + 3.0);

  // The deck stamps its time code with the clock's wall time.
  EXPECT_EQ(rig.hub->deck().lastTimeCodeChangeTimeStamp(), wall);

  // The network device counts its time code on the clock from its start.
  TimeCodeSource& network = rig.hub->source(kTimeCodeSourceNetworkDevice);
  ASSERT_TRUE(network.start(false));
  const double started = network.currentSeconds({25.0, false});
  clock->advanceSeconds(2.0);
  EXPECT_DOUBLE_EQ(network.currentSeconds({25.0, false}), started + 2.0);
  network.stop();
  platform::UserDefaults::standard()->removeObject("TimeCodeBuddyUDPPortNumber");
}

TEST(TimeCodeHub, KeepsTheReadingAndTellsWhenTheTimeCodeStartsAndStops) {
  Rig rig;
  TimeCodeHub& hub = *rig.hub;
  using Running = TimeCodeHub::Running;
  const LabelRate rate{25.0, false};
  const auto record = [](double seconds) { return TimingUtilities::timeCodeRecordWithSeconds(seconds, 25.0, false); };
  constexpr std::int64_t ms = 1'000'000;
  struct Step {
    double seconds;
    std::int64_t nowNs;
    bool judge;
    Running expected;
  };
  // A reading that moves forward starts it (only while it may be judged); one unchanged for more
  // than 100 ms stops it; a step back neither starts nor stops it.
  const Step steps[] = {
      {3600.0, 0, false, Running::Unchanged},        {3600.04, 40 * ms, true, Running::Started},
      {3600.04, 140 * ms, true, Running::Unchanged}, {3600.04, 141 * ms, false, Running::Unchanged},
      {3600.04, 141 * ms, true, Running::Stopped},   {3600.0, 150 * ms, true, Running::Unchanged},
      {3600.04, 160 * ms, true, Running::Started},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.nowNs);
    const Running running = hub.noteReading(step.seconds, rate, record(step.seconds), step.nowNs, step.judge);
    EXPECT_EQ(running, step.expected);
    if (running != Running::Unchanged) hub.setRunning(running == Running::Started);
    EXPECT_EQ(hub.currentTimeCode(), step.seconds);
  }
  EXPECT_EQ(hub.currentTimeCodeString(), "01:00:00:01");
  EXPECT_EQ(hub.framesPerSecond(), 25.0);
  EXPECT_FALSE(hub.dropFrame());
}
