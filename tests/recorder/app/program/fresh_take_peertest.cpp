// A take started as soon as a fresh recorder listens, on its test pattern in 1080p59.94 ProRes
// 422 HQ: the pattern is still encoding its loop (seconds of work for this encoder), so the frames
// of the take's first seconds come late. The take still keeps every frame: none dropped by the
// recorder's count or in its log, and the movie holds as many frames as the take recorded, read
// back by ffprobe.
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

}  // namespace

TEST(FreshRecorderTake, StartedWhileTheTestPatternEncodesItsLoopKeepsEveryFrame) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own";
  // A tmpfs takes the take (about 70 MB a second), so that no disk shared with other work sets the pace.
  const std::string work = testsupport::makeTempDir("fresh-take");
  if (::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=4g") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const platform::PlistData capture =
      testPatternSettings({60000, 1001}, capture::fourCC("apch"), 1920, 1080);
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
  // Twelve seconds by the recorder's own count: well past the loop's encoding on this machine.
  ASSERT_TRUE(waitFor([&] { return recordedSeconds(socket) >= 12.0; }, 240000)) << recorder.output();
  const double recorded = recordedSeconds(socket);
  const QByteArray dropped = ask(socket, "DROPPEDFRAMES 1");
  ASSERT_EQ(ask(socket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return recorder.logText().contains("Closing movie file"); }, 60000)) << recorder.output();

  EXPECT_EQ(dropped.toStdString(), "Dropped Frames: 0");
  EXPECT_FALSE(recorder.logText().contains("Dropped")) << recorder.output();
  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                     "-show_entries", "stream=nb_read_frames", "-of", "json",
                                                     work + "/Fresh.mov"},
                                         180000);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const int frames = QJsonDocument::fromJson(QByteArray::fromStdString(r.out))
                         .object()["streams"].toArray().first().toObject()["nb_read_frames"].toString().toInt();
  // Every frame recorded up to the moment asked is in the movie.
  EXPECT_GE(frames, int(std::floor(recorded * 60000.0 / 1001.0)) - 1) << "recorded " << recorded << " s";
  ::umount2(work.c_str(), MNT_DETACH);
}
