// Takes started as soon as a fresh recorder listens, on its test pattern in 1080p59.94: in ProRes
// 422 HQ the pattern is still encoding its loop (seconds of work for this encoder), so the frames
// of the take's first seconds come late; in uncompressed 2vuy each frame is 4 MB, which the
// pattern's thread copies into the capture ring. Each take keeps every frame: none dropped by the
// recorder's count or in its log, the movie holds as many frames as the take recorded, read back
// by ffprobe, and they are in their order (the pattern's loop of 60 distinct pictures repeats in
// the movie with a period of 60, read back by ffmpeg).
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <filesystem>
#include <sstream>
#include <string>

#include "console/recorders/recorder_instance.h"
#include "peers/remote/own_network_namespace.h"
#include "platform/foundation/plist_xml.h"
#include "recorder/capture/four_char_code.h"
#include "remote_ask.h"

namespace {

using programtest::ask;
using programtest::waitFor;

double recordedSeconds(QTcpSocket& socket) {
  const auto status = platform::parsePlist(ask(socket, "STATUSDICT 1").toStdString());
  const platform::PlistDictionary* d = status ? status->dictionary() : nullptr;
  return d ? (*d)["durationInSeconds"].toDouble() : 0.0;
}

// Decoded frames of the movie's picture, one checksum each, in order.
std::vector<std::string> frameSums(const std::string& movie) {
  const auto r = testsupport::runProgram(
      "ffmpeg", {"-v", "error", "-nostdin", "-i", movie, "-map", "0:v:0", "-f", "framemd5", "-"}, 300000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> sums;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
  return sums;
}

// A take started as soon as the recorder listens, of `seconds` by the recorder's own count, or
// (`movieBytes`) until its movie holds that many bytes.
void freshTakeKeepsEveryFrame(std::uint32_t codec, const char* tmpfsSize, double seconds,
                              std::uintmax_t movieBytes = 0) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own";
  // A tmpfs takes the take (70 MB a second in ProRes HQ, 250 in 2vuy), so that no disk shared
  // with other work sets the pace.
  const std::string work = testsupport::makeTempDir("fresh-take");
  if (::mount("tmpfs", work.c_str(), "tmpfs", 0, (std::string("size=") + tmpfsSize).c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const platform::PlistData capture = testPatternSettings({60000, 1001}, codec, 1920, 1080);
  ASSERT_FALSE(capture.bytes.empty());
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  RecorderInstance recorder(
      "Lumaphore1",
      PlistDictionary{{"Recording Settings 1",
                       PlistDictionary{{"Audio/Video Settings", capture},
                                       {"Auto Name Recordings", false},
                                       {"Recording Name", "Fresh"},
                                       {"Movie Duration", 600.0},
                                       {"Destinations", PlistArray{PlistValue(
                                                            PlistDictionary{{"folderPath", work}, {"highRes", true}})}}}}});
  ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", quint16(recorder.port()));
  ASSERT_TRUE(socket.waitForConnected(10000));
  ASSERT_EQ(ask(socket, "RECORD 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return ask(socket, "STATUS 1") == "REC"; }, 30000)) << recorder.output();
  const std::string movie = work + "/Fresh.mov";
  std::error_code error;
  if (movieBytes > 0)
    ASSERT_TRUE(waitFor([&] { return std::filesystem::file_size(movie, error) >= movieBytes && !error; }, 240000))
        << recorder.output();
  else
    ASSERT_TRUE(waitFor([&] { return recordedSeconds(socket) >= seconds; }, 240000)) << recorder.output();
  const double recorded = movieBytes > 0 ? 0.0 : recordedSeconds(socket);
  const QByteArray dropped = ask(socket, "DROPPEDFRAMES 1");
  ASSERT_EQ(ask(socket, "STOP 1"), "OK") << recorder.output() << recorder.logText().toStdString();
  ASSERT_TRUE(waitFor([&] { return recorder.logText().contains("Closing movie file"); }, 60000)) << recorder.output();

  EXPECT_EQ(dropped.toStdString(), "Dropped Frames: 0");
  EXPECT_FALSE(recorder.logText().contains("Dropped")) << recorder.output();
  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                     "-show_entries", "stream=nb_read_frames", "-of", "json",
                                                     movie},
                                         180000);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const int frames = QJsonDocument::fromJson(QByteArray::fromStdString(r.out))
                         .object()["streams"].toArray().first().toObject()["nb_read_frames"].toString().toInt();
  // Every frame recorded up to the moment asked is in the movie.
  EXPECT_GE(frames, int(std::floor(recorded * 60000.0 / 1001.0)) - 1) << "recorded " << recorded << " s";
  const std::vector<std::string> sums = frameSums(movie);
  EXPECT_EQ(int(sums.size()), frames);
  ASSERT_GE(sums.size(), std::size_t(120));
  EXPECT_EQ(std::set<std::string>(sums.begin(), sums.begin() + 60).size(), 60u) << "pictures repeated within a loop";
  for (std::size_t n = 60; n < sums.size(); ++n) ASSERT_EQ(sums[n], sums[n - 60]) << "frame " << n << " out of place";
  ::umount2(work.c_str(), MNT_DETACH);
}

}  // namespace

TEST(FreshRecorderTake, StartedWhileTheTestPatternEncodesItsLoopKeepsEveryFrame) {
  // Twelve seconds: well past the loop's encoding on this machine.
  freshTakeKeepsEveryFrame(capture::fourCC("apch"), "4g", 12.0);
}

TEST(FreshRecorderTake, UncompressedTakeKeepsEveryFrameInItsOrder) {
  // Ten seconds of 4 MB frames (asking the recorder how long it recorded takes seconds of more).
  freshTakeKeepsEveryFrame(capture::fourCC("2vuy"), "4g", 0.0, std::uintmax_t(600) * 1920 * 1080 * 2);
}
