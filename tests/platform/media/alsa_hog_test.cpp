// Which process holds a sound card's capture device, read from a /proc/asound tree made by the
// test in the kernel's layout.
#include "platform/media/alsa_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using platform::media::alsaCaptureDeviceHoggedBy;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string openStatus(long pid) {
  return "state: RUNNING\nowner_pid   : " + std::to_string(pid) +
         "\ntrigger_time: 1.5\ntstamp      : 0.0\ndelay       : 48\navail       : 0\n";
}

}  // namespace

TEST(ALSAHoggedBy, OwnerOfTheOpenCaptureSubstream) {
  const fs::path root = testsupport::makeTempDir("asound");
  write(root / "card0" / "id", "PCH\n");
  write(root / "card0" / "pcm0c" / "sub0" / "status", openStatus(4242));
  write(root / "card0" / "pcm0p" / "sub0" / "status", openStatus(777));  // playback does not count
  write(root / "card0" / "pcm1c" / "sub0" / "status", "closed\n");
  write(root / "card1" / "id", "USB\n");
  write(root / "card1" / "pcm0c" / "sub0" / "status", "closed\n");
  write(root / "card1" / "pcm0c" / "sub1" / "status", openStatus(31337));
  write(root / "card2" / "id", "Self\n");
  write(root / "card2" / "pcm0c" / "sub0" / "status", openStatus(::getpid()));
  write(root / "card3" / "id", "Odd\n");
  write(root / "card3" / "pcm0c" / "sub0" / "status", "owner_pid   : not-a-number\n");

  struct Case {
    const char* name;
    std::int32_t holder;
  } cases[] = {
      {"hw:0,0", 4242},
      {"hw:0", 4242},
      {"hw:CARD=PCH,DEV=0", 4242},
      {"plughw:CARD=PCH,DEV=0", 4242},
      {"sysdefault:CARD=PCH", 4242},
      {"front:CARD=PCH,DEV=0", 4242},
      {"hw:CARD=PCH,DEV=1", -1},       // closed
      {"hw:CARD=USB,DEV=0", 31337},    // the second substream is the open one
      {"hw:CARD=Self,DEV=0", -1},      // this process itself
      {"hw:CARD=Odd,DEV=0", -1},
      {"hw:CARD=Gone,DEV=0", -1},      // no such card
      {"hw:CARD=PCH,DEV=x", -1},
      {"hw:9,0", -1},
      {"pulse", -1},                   // a sound server, not a card
      {"default", -1},
      {"dsnoop:CARD=PCH,DEV=0", -1},   // shared by design
  };
  for (const auto& c : cases) EXPECT_EQ(alsaCaptureDeviceHoggedBy(c.name, root.string()), c.holder) << c.name;
}
