// Long-GOP takes of a real background recorder (its test pattern: colour bars with a white flash on
// the first frame of every second and a click on the tone at the same moment), read back by
// ffprobe and ffmpeg: pictures from pts 0 one frame apart, none repeated or lost, key frames
// flagged where the bitstream has its I-pictures, every flash within half a frame of its click;
// the reference movie reads the same, the proxy shows the flashes at the same times, and the
// header written ahead during the take already describes the stream's first group of pictures.
// The NTSC test pattern's flash and click stay in step over a take of 36 s.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/recorders/recorder_instance.h"
#include "platform/foundation/plist_xml.h"
#include "recorder/capture/four_char_code.h"
#include "peers/remote/own_network_namespace.h"

namespace {

namespace media = platform::media;

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    QThread::msleep(50);
  }
  return condition();
}

QByteArray ask(QTcpSocket& socket, const QByteArray& command) {
  socket.write(command + "\r\n");
  QByteArray reply;
  while (!reply.endsWith("\n\r") && socket.waitForReadyRead(10000)) reply += socket.readAll();
  return reply.chopped(reply.endsWith("\n\r") ? 2 : 0);
}

QJsonObject probe(const std::vector<std::string>& args) {
  const auto r = testsupport::runProgram("ffprobe", args, 180000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

std::vector<std::string> withDrefs(bool drefs, std::vector<std::string> args) {
  if (drefs) args.insert(args.begin(), {"-enable_drefs", "1"});
  return args;
}

struct Packet {
  double pts = 0;
  bool key = false;
};

// The video packets as the demuxer gives them (decoding order), `count` of them at most (0: all).
std::vector<Packet> videoPackets(const std::string& path, bool drefs, int count = 0) {
  std::vector<std::string> args = {"-v", "error", "-select_streams", "v:0", "-show_packets",
                                   "-show_entries", "packet=pts_time,flags", "-of", "json"};
  if (count > 0) args.insert(args.end(), {"-read_intervals", "%+#" + std::to_string(count)});
  args.push_back(path);
  std::vector<Packet> out;
  for (const auto& p : probe(withDrefs(drefs, args))["packets"].toArray()) {
    const QJsonObject o = p.toObject();
    out.push_back({o["pts_time"].toString().toDouble(), o["flags"].toString().startsWith('K')});
  }
  return out;
}

struct Picture {
  double pts = 0;
  QString type;
  double luma = 0;
};

// The decoded pictures in display order with their type and mean luma.
std::vector<Picture> pictures(const std::string& path, bool drefs) {
  std::vector<Picture> out;
  const auto info = probe(withDrefs(drefs, {"-v", "error", "-select_streams", "v:0", "-show_frames", "-show_entries",
                                            "frame=pts_time,pict_type", "-of", "json", path}));
  for (const auto& f : info["frames"].toArray()) {
    const QJsonObject o = f.toObject();
    out.push_back({o["pts_time"].toString().toDouble(), o["pict_type"].toString(), 0});
  }
  const std::string source = std::string("movie=") + path + (drefs ? ":format_opts=enable_drefs=1" : "") + ",signalstats";
  const auto stats = probe({"-v", "error", "-f", "lavfi", "-i", source, "-show_entries",
                            "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "json"});
  const QJsonArray lumas = stats["frames"].toArray();
  EXPECT_EQ(std::size_t(lumas.size()), out.size());
  for (qsizetype i = 0; i < lumas.size() && std::size_t(i) < out.size(); ++i) {
    const QJsonObject o = lumas[i].toObject();
    EXPECT_NEAR(o["pts_time"].toString().toDouble(), out[std::size_t(i)].pts, 1e-6);
    out[std::size_t(i)].luma = o["tags"].toObject()["lavfi.signalstats.YAVG"].toString().toDouble();
  }
  return out;
}

// The white flashes: pictures far brighter than the bars (luma in the stream's own bit depth).
std::vector<double> flashTimes(const std::vector<Picture>& shown) {
  double brightest = 0;
  for (const auto& p : shown) brightest = std::max(brightest, p.luma);
  std::vector<double> out;
  for (const auto& p : shown)
    if (p.luma > 0.8 * brightest) out.push_back(p.pts);
  return out;
}

// Times of the clicks on the first audio track (four samples at ±0.8 on a tone of peak 0.1).
std::vector<double> clickTimes(const std::string& path, int sampleRate, int channels) {
  const auto r = testsupport::runProgram("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-"}, 180000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<float> samples(r.out.size() / sizeof(float));
  std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
  std::vector<double> out;
  double last = -1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 0.5) continue;
    const double t = double(i / std::size_t(channels)) / sampleRate;
    if (last < 0 || t - last > 0.1) out.push_back(t);
    last = t;
  }
  return out;
}

// Every frame shown once, from 0, one frame apart, and the key frames are the I-pictures only.
void expectTimedAsTheBitstreamSays(const std::vector<Packet>& read, const std::vector<Picture>& shown,
                                   double frameSeconds) {
  ASSERT_EQ(shown.size(), read.size());
  for (std::size_t i = 0; i < shown.size(); ++i) ASSERT_NEAR(shown[i].pts, double(i) * frameSeconds, 1e-6) << "picture " << i;
  std::map<long long, QString> typeAt;
  for (const auto& p : shown) typeAt[std::llround(p.pts / frameSeconds)] = p.type;
  std::size_t keys = 0;
  for (const auto& p : read) {
    EXPECT_EQ(p.key, typeAt[std::llround(p.pts / frameSeconds)] == "I") << "packet at " << p.pts;
    keys += p.key ? 1 : 0;
  }
  EXPECT_LT(keys, read.size() / 4) << "every frame is flagged a key frame";
}

// A recorder's stored settings for one take named `name` on the test pattern's `capture`
// settings, planned for 600 s, into `destinations`.
platform::PlistDictionary takeSettings(const platform::PlistData& capture, const char* name,
                                       platform::PlistArray destinations) {
  return platform::PlistDictionary{{"Recording Settings 1",
                                    platform::PlistDictionary{{"Audio/Video Settings", capture},
                                                              {"Auto Name Recordings", false},
                                                              {"Recording Name", name},
                                                              {"Movie Duration", 600.0},
                                                              {"Destinations", std::move(destinations)}}}};
}

// Connects `socket` to the recorder once it listens and starts its take; true once it records.
bool startTake(RecorderInstance& recorder, QTcpSocket& socket) {
  if (!recorder.waitUntilListening()) return false;
  socket.connectToHost("127.0.0.1", quint16(recorder.port()));
  return socket.waitForConnected(10000) && ask(socket, "RECORD 1") == "OK" &&
         waitFor([&] { return ask(socket, "STATUS 1") == "REC"; }, 30000);
}

struct Case {
  const char* code;
  double frameSeconds;
};

class LongGopTake : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(LongGopTake, PicturesAreTimedAsTheBitstreamSays) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const Case c = GetParam();
  const platform::PlistData capture = testPatternSettings({25, 1}, capture::fourCC(c.code));
  ASSERT_FALSE(capture.bytes.empty());
  const std::string work = testsupport::makeTempDir(std::string("long-gop-") + c.code);
  const std::string full = work + "/full", reference = work + "/reference", proxy = work + "/proxy";
  for (const auto& folder : {full, reference, proxy}) ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  RecorderInstance recorder(
      "Lumaphore1",
      takeSettings(capture, "Flash",
                   PlistArray{PlistValue(PlistDictionary{{"folderPath", full}, {"highRes", true}}),
                              PlistValue(PlistDictionary{{"folderPath", reference}, {"highResReference", true}}),
                              PlistValue(PlistDictionary{{"folderPath", proxy}, {"proxy", true}})}));
  QTcpSocket socket;
  ASSERT_TRUE(startTake(recorder, socket)) << recorder.output();
  const std::string movie = full + "/Flash.mov";
  const std::string referenceMovie = reference + "/Flash.ref";

  // During the take: the header written ahead describes its first group as the stream has it.
  QThread::msleep(2500);
  const std::vector<Packet> ahead = videoPackets(movie, false, 30);
  QThread::msleep(1500);
  ASSERT_EQ(ask(socket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return recorder.logText().count("Closing movie file") >= 3; }, 60000)) << recorder.output();

  const std::vector<Packet> packets = videoPackets(movie, false);
  ASSERT_GE(packets.size(), 75u);
  // The first group (from the first key frame to the next) as the final header has it.
  std::size_t firstGroup = 1;
  while (firstGroup < packets.size() && !packets[firstGroup].key) ++firstGroup;
  ASSERT_LT(firstGroup, packets.size()) << "a single key frame in the whole take";
  ASSERT_GE(ahead.size(), firstGroup);
  for (std::size_t i = 0; i < firstGroup; ++i) {
    EXPECT_EQ(ahead[i].key, packets[i].key) << "frame " << i << " of the header written ahead";
    EXPECT_NEAR(ahead[i].pts, packets[i].pts, 1e-6) << "frame " << i << " of the header written ahead";
  }
  EXPECT_TRUE(ahead[firstGroup].key);

  for (const bool isReference : {false, true}) {
    SCOPED_TRACE(isReference ? "reference movie" : "movie");
    const std::string path = isReference ? referenceMovie : movie;
    const std::vector<Packet> read = isReference ? videoPackets(path, true) : packets;
    ASSERT_NO_FATAL_FAILURE(expectTimedAsTheBitstreamSays(read, pictures(path, isReference), c.frameSeconds));
    if (isReference) {
      ASSERT_EQ(read.size(), packets.size());
      for (std::size_t i = 0; i < read.size(); ++i) EXPECT_NEAR(read[i].pts, packets[i].pts, 1e-6) << i;
    }
  }

  // Every flash within half a frame of its click; the proxy shows the flashes at the same times.
  const auto info = probe({"-v", "error", "-show_streams", "-select_streams", "a:0", "-of", "json", movie});
  const QJsonObject audio = info["streams"].toArray().first().toObject();
  const std::vector<double> clicks = clickTimes(movie, audio["sample_rate"].toString().toInt(), audio["channels"].toInt());
  const std::vector<double> flashes = flashTimes(pictures(movie, false));
  ASSERT_GE(flashes.size(), 3u);
  ASSERT_GE(clicks.size(), flashes.size() - 1);
  for (const double flash : flashes) {
    double nearest = 1e9;
    for (const double click : clicks) nearest = std::min(nearest, std::fabs(click - flash));
    if (flash + c.frameSeconds < clicks.back() + 0.5) {
      EXPECT_LT(nearest, c.frameSeconds / 2) << "flash at " << flash;
    }
  }
  const std::vector<double> proxyFlashes = flashTimes(pictures(proxy + "/Flash.mov", false));
  ASSERT_GE(proxyFlashes.size(), flashes.size() - 1);
  for (std::size_t i = 0; i + 1 < flashes.size(); ++i) EXPECT_NEAR(proxyFlashes[i], flashes[i], 1e-6) << "flash " << i;

  // ffmpeg copies and decodes it without an error, and finds its time stamps in order.
  for (const auto& output : {std::vector<std::string>{"-c", "copy", "-f", "mov", work + "/copy.mov"},
                             std::vector<std::string>{"-f", "null", "-"}}) {
    std::vector<std::string> args = {"-v", "warning", "-y", "-i", movie, "-map", "0:v:0"};
    args.insert(args.end(), output.begin(), output.end());
    const auto r = testsupport::runProgram("ffmpeg", args, 180000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("monoton"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, LongGopTake,
                         testing::Values(Case{"hdv3", 0.04}, Case{"xd5c", 0.04}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.code); });

namespace {

// The size of the first box of type `type` inside `bytes` (a movie atom), 0 when there is none.
std::uint32_t boxSize(const QByteArray& bytes, const char* type) {
  const qsizetype at = bytes.indexOf(type);
  if (at < 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at - 4);
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A 4 s HDV take on a 2 s plan, the header kept ahead, by a recorder with `environment`; the
// movie's path (empty when the take failed).
std::string twoSecondPlanTake(const std::string& work, const std::vector<std::pair<std::string, std::string>>& environment,
                              std::string* log) {
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  const platform::PlistData capture = testPatternSettings({25, 1}, capture::fourCC("hdv3"));
  QDir().mkpath(QString::fromStdString(work));
  RecorderInstance recorder(
      "Lumaphore1",
      PlistDictionary{{"Recording Settings 1",
                       PlistDictionary{{"Audio/Video Settings", capture},
                                       {"Auto Name Recordings", false},
                                       {"Recording Name", "Plan"},
                                       {"Destinations",
                                        PlistArray{PlistValue(PlistDictionary{{"folderPath", work}, {"highRes", true}})}}}}},
      environment);
  if (!recorder.waitUntilListening()) return {};
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", quint16(recorder.port()));
  if (!socket.waitForConnected(10000)) return {};
  for (const QByteArray& command : {QByteArray("SETDURATION 1 2"), QByteArray("SETUPDATEMOVIEDURATION 1 1"),
                                    QByteArray("RECORD 1")})
    if (ask(socket, command) != "OK") return {};
  if (!waitFor([&] { return ask(socket, "STATUS 1") == "REC"; }, 30000)) return {};
  QThread::msleep(4000);
  if (ask(socket, "STOP 1") != "OK") return {};
  if (!waitFor([&] { return recorder.logText().contains("Closing movie file"); }, 60000)) return {};
  *log = recorder.logText().toStdString();
  return work + "/Plan.mov";
}

}  // namespace

// A take whose long-GOP timing tables do not fit the header area (its limit lowered for the test
// to just under what they need) is closed with the whole tables after the media, not mistimed.
TEST(LongGopTakeTooLong, TimingTablesGoAfterTheMediaWithTheHeader) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const std::string work = testsupport::makeTempDir("long-gop-limit");
  std::string log;
  const std::string whole = twoSecondPlanTake(work + "/whole", {}, &log);
  ASSERT_FALSE(whole.empty()) << log;
  QFile file(QString::fromStdString(whole));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray head = file.read(0x400000);
  ASSERT_EQ(head.mid(4, 4), "moov");
  const std::uint32_t atom = boxSize(head, "moov");
  const std::uint32_t timing = boxSize(head, "ctts") + boxSize(head, "stss");
  ASSERT_GT(timing, 200u) << "no long-GOP timing tables in the header";

  const std::string cut = twoSecondPlanTake(work + "/cut", {{"LUMAPHORE_MOVIE_ATOM_LIMIT", std::to_string(atom - timing / 2)}}, &log);
  ASSERT_FALSE(cut.empty()) << log;
  EXPECT_NE(log.find("is too long for its header area: it is written after the media"), std::string::npos) << log;
  ASSERT_NO_FATAL_FAILURE(expectTimedAsTheBitstreamSays(videoPackets(cut, false), pictures(cut, false), 0.04));
}

// The test pattern at 29.97 frames a second flashes every 30 frames (every 1.001 s): its click
// comes with each flash for the whole take, not every second, which would leave it a frame
// early by 35 s. An uncompressed take of 36 s, every flash with its click at the same distance.
TEST(TestPatternTake, NtscFlashAndClickStayInStep) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const platform::PlistData capture = testPatternSettings({30000, 1001});
  ASSERT_FALSE(capture.bytes.empty());
  const std::string work = testsupport::makeTempDir("ntsc-sync");
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  RecorderInstance recorder(
      "Lumaphore1",
      takeSettings(capture, "Sync", PlistArray{PlistValue(PlistDictionary{{"folderPath", work}, {"highRes", true}})}));
  QTcpSocket socket;
  ASSERT_TRUE(startTake(recorder, socket)) << recorder.output();
  const auto recorded = [&] {
    const auto status = platform::parsePlist(ask(socket, "STATUSDICT 1").toStdString());
    const platform::PlistDictionary* d = status ? status->dictionary() : nullptr;
    return d ? (*d)["durationInSeconds"].toDouble() : 0.0;
  };
  ASSERT_TRUE(waitFor([&] { return recorded() >= 36.5; }, 180000));
  ASSERT_EQ(ask(socket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return recorder.logText().contains("Closing movie file"); }, 60000)) << recorder.output();

  const std::string movie = work + "/Sync.mov";
  const auto info = probe({"-v", "error", "-show_streams", "-select_streams", "a:0", "-of", "json", movie});
  const QJsonObject audio = info["streams"].toArray().first().toObject();
  const std::vector<double> clicks = clickTimes(movie, audio["sample_rate"].toString().toInt(), audio["channels"].toInt());
  const std::vector<double> flashes = flashTimes(pictures(movie, false));
  ASSERT_GE(flashes.size(), 36u);
  EXPECT_GE(flashes.back(), 35.0);
  const double frame = 1001.0 / 30000.0;
  double earliest = 1e9, latest = -1e9;
  for (const double flash : flashes) {
    double nearest = 1e9;
    for (const double click : clicks)
      if (std::fabs(click - flash) < std::fabs(nearest)) nearest = click - flash;
    EXPECT_LT(std::fabs(nearest), frame / 2) << "flash at " << flash;
    earliest = std::min(earliest, nearest);
    latest = std::max(latest, nearest);
  }
  // Flash and click keep one distance across the take (well within a quarter of a frame).
  EXPECT_LT(latest - earliest, frame / 4) << "from " << earliest << " s to " << latest << " s";
}
