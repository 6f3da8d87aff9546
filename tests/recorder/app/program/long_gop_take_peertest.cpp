// Long-GOP takes of a real background recorder (its test pattern: colour bars with a white flash on
// the first frame of every second and a click on the tone at the same moment), read back by
// ffprobe and ffmpeg: pictures from pts 0 one frame apart, none repeated or lost, key frames
// flagged where the bitstream has its I-pictures, every flash within half a frame of its click;
// the reference movie reads the same, the proxy shows the flashes at the same times, and the
// header written ahead during the take already describes the stream's first group of pictures.
// Killed takes keep the true timing of every cycle written before the one being written, and a
// reference follows its source's header (killed past its plan or past its header area, or pointed at
// another movie).
// The NTSC test pattern's flash and click stay in step over a take of 36 s.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/recorders/recorder_instance.h"
#include "platform/foundation/plist_xml.h"
#include "recorder/capture/four_char_code.h"
#include "remote_ask.h"
#include "power_cut_volume.h"
#include "take_readback.h"
#include "peers/remote/own_network_namespace.h"

namespace {

namespace media = platform::media;

using programtest::ask;
using programtest::clickTimes;
using programtest::flashTimes;
using programtest::Picture;
using programtest::pictures;
using programtest::probe;
using programtest::recordedAtLeast;
using programtest::startTake;
using programtest::takeSettings;
using programtest::waitFor;
using programtest::withDrefs;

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
  ASSERT_TRUE(recordedAtLeast(socket, "00:00:02:12")) << recorder.output();
  const std::vector<Packet> ahead = videoPackets(movie, false, 30);
  ASSERT_TRUE(recordedAtLeast(socket, "00:00:04:00")) << recorder.output();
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

// The movie atom a reader finds in a header area: at 0, or after the 'free' atom there.
QByteArray liveMovieAtom(const QByteArray& area) {
  const auto size = [&](qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(area.constData() + at);
    return qsizetype((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]);
  };
  const qsizetype at = area.mid(4, 4) == "free" ? size(0) : 0;
  return at + 8 <= area.size() ? area.mid(at, size(at)) : QByteArray();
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
  if (!recordedAtLeast(socket, "00:00:04:00")) return {};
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
  const QByteArray moov = liveMovieAtom(head);
  ASSERT_EQ(moov.mid(4, 4), "moov");
  const std::uint32_t atom = boxSize(moov, "moov");
  const std::uint32_t timing = boxSize(moov, "ctts") + boxSize(moov, "stss");
  ASSERT_GT(timing, 200u) << "no long-GOP timing tables in the header";

  const std::string cut = twoSecondPlanTake(work + "/cut", {{"LUMAPHORE_MOVIE_ATOM_LIMIT", std::to_string(atom - timing / 2)}}, &log);
  ASSERT_FALSE(cut.empty()) << log;
  EXPECT_NE(log.find("is too long for its header area: it is written after the media"), std::string::npos) << log;
  ASSERT_NO_FATAL_FAILURE(expectTimedAsTheBitstreamSays(videoPackets(cut, false), pictures(cut, false), 0.04));
}

namespace {

// The seconds recorded so far, from the recorder's STATUSDICT reply.
double recordedSeconds(QTcpSocket& socket) {
  static const QRegularExpression pattern("<key>durationInSeconds</key>\\s*<(?:real|integer)>([0-9.eE+-]+)<");
  const auto match = pattern.match(QString::fromUtf8(ask(socket, "STATUSDICT 1")));
  return match.hasMatch() ? match.captured(1).toDouble() : 0;
}

// The process has ended (a zombie not yet reaped by its parent counts as ended).
bool processEnded(qint64 pid) {
  QFile stat(QString("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) == "Z";
}

// The pictures a truncated movie decodes, in the order the decoder gives them.
std::vector<Picture> shownPictures(const std::string& path) {
  const auto r = testsupport::runProgram("ffprobe", {"-v", "quiet", "-select_streams", "v:0", "-show_frames",
                                                     "-show_entries", "frame=pts_time,pict_type", "-of", "json", path},
                                         180000);
  std::vector<Picture> out;
  for (const auto& f : QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["frames"].toArray()) {
    const QJsonObject o = f.toObject();
    out.push_back({o["pts_time"].toString().toDouble(), o["pict_type"].toString(), 0});
  }
  return out;
}

// The MD5 of each picture ffmpeg decodes from `input` (with `before` ahead of it), in output order.
std::vector<std::string> pictureHashes(const std::vector<std::string>& before, const std::string& input) {
  std::vector<std::string> args = {"-v", "quiet"};
  args.insert(args.end(), before.begin(), before.end());
  args.insert(args.end(), {"-i", input, "-map", "0:v:0", "-f", "framemd5", "-"});
  const auto r = testsupport::runProgram("ffmpeg", args, 180000);
  std::vector<std::string> out;
  for (const QByteArray& line : QByteArray::fromStdString(r.out).split('\n'))
    if (!line.isEmpty() && !line.startsWith('#')) out.push_back(line.split(',').last().trimmed().toStdString());
  return out;
}


// The test pattern's capture settings in `code` at 25 fps: PAL DV at its own frame size, any
// other code at the pattern's small default.
platform::PlistData patternIn(const char* code) {
  if (std::string(code) == "dvcp") return testPatternSettings({25, 1}, capture::fourCC(code), 720, 576);
  return testPatternSettings({25, 1}, capture::fourCC(code));
}

// A recorder on the test pattern in `code` at 25 fps recording the take "Take" into `destinations`.
struct TakeRecorder {
  RecorderInstance recorder;
  QTcpSocket socket;
  TakeRecorder(const char* code, platform::PlistArray destinations,
               const std::vector<std::pair<std::string, std::string>>& environment = {})
      : recorder("Lumaphore1",
                 platform::PlistDictionary{
                     {"Recording Settings 1",
                      platform::PlistDictionary{{"Audio/Video Settings", patternIn(code)},
                                                {"Auto Name Recordings", false},
                                                {"Recording Name", "Take"},
                                                {"Destinations", std::move(destinations)}}}},
                 environment) {}
  // Starts the take with `commands` sent first; false (with the reason in `why`) when it does not.
  bool start(const std::vector<QByteArray>& commands, std::string* why) {
    if (!recorder.waitUntilListening()) return *why = recorder.output(), false;
    socket.connectToHost("127.0.0.1", quint16(recorder.port()));
    if (!socket.waitForConnected(10000)) return *why = "no connection", false;
    for (const QByteArray& command : commands)
      if (ask(socket, command) != "OK") return *why = command.toStdString() + " refused", false;
    if (ask(socket, "RECORD 1") != "OK" || !waitFor([&] { return ask(socket, "STATUS 1") == "REC"; }, 30000))
      return *why = recorder.output(), false;
    return true;
  }
  bool recordFor(double seconds) {
    return waitFor([&] { return recordedSeconds(socket) >= seconds; }, int(seconds * 1000) + 60000);
  }
  void kill() {
    ::kill(static_cast<pid_t>(recorder.processId()), SIGKILL);
    waitFor([&] { return processEnded(recorder.processId()); }, 30000);
  }
};

// The packets ffprobe reads from a movie (through its data references for a reference movie), as
// far as they reach; no exit status asked, as a killed take ends inside a cycle.
std::vector<Packet> packetsOnDisk(const std::string& path, bool drefs) {
  const auto r = testsupport::runProgram("ffprobe", withDrefs(drefs, {"-v", "quiet", "-select_streams", "v:0",
                                                                      "-show_packets", "-show_entries",
                                                                      "packet=pts_time,flags", "-of", "json", path}),
                                         180000);
  std::vector<Packet> out;
  for (const auto& p : QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["packets"].toArray()) {
    const QJsonObject o = p.toObject();
    out.push_back({o["pts_time"].toString().toDouble(), o["flags"].toString().startsWith('K')});
  }
  return out;
}

// The pictures ffmpeg decodes from a movie, by their MD5, in output order.
std::vector<std::string> decodedPictures(const std::string& path, bool drefs) {
  return pictureHashes(drefs ? std::vector<std::string>{"-enable_drefs", "1"} : std::vector<std::string>{}, path);
}

// Every packet of `reference` up to `count` has the place and key flag of the same packet of
// `movie`.
void expectSameTiming(const std::vector<Packet>& reference, const std::vector<Packet>& movie, std::size_t count) {
  ASSERT_GE(reference.size(), count);
  ASSERT_GE(movie.size(), count);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < count; ++i)
    differ += std::fabs(reference[i].pts - movie[i].pts) > 1e-6 || reference[i].key != movie[i].key ? 1 : 0;
  EXPECT_EQ(differ, 0u) << "of " << count << " frames";
}

// The first `whole` packets take exactly the first `whole` display places, the pictures are shown
// one frame apart from 0, and only I-pictures are key frames.
void expectInTheirPlaces(const std::vector<Packet>& packets, const std::vector<Picture>& shown, std::size_t whole,
                         double frame) {
  ASSERT_GE(packets.size(), whole);
  std::vector<long long> places;
  for (std::size_t i = 0; i < whole; ++i) places.push_back(std::llround(packets[i].pts / frame));
  std::sort(places.begin(), places.end());
  for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ(places[i], (long long)i) << "display place " << i;
  ASSERT_GE(shown.size(), whole);
  std::map<long long, QString> typeAt;
  for (std::size_t i = 0; i < whole; ++i) {
    EXPECT_NEAR(shown[i].pts, double(i) * frame, 1e-6) << "picture " << i << " is shown out of its place";
    typeAt[std::llround(shown[i].pts / frame)] = shown[i].type;
  }
  for (std::size_t i = 0; i < whole; ++i)
    EXPECT_EQ(packets[i].key, typeAt[std::llround(packets[i].pts / frame)] == "I") << "packet " << i;
}

struct KillCase {
  const char* code;
  double plan;    // seconds; 0 keeps the default plan
  double killAt;  // seconds recorded when the recorder is killed
};

class KilledLongGopTake : public testing::TestWithParam<KillCase> {};

}  // namespace

// SIGKILL inside or past the plan: every frame of the cycles before the one being written has its
// true display place and key flag in the header, and the pictures come in the elementary stream's
// order (the recorder's encoder makes groups of 10, 10 and 5 frames a second, not the first group
// repeated).
TEST_P(KilledLongGopTake, WholeCyclesKeepTheirDisplayOrder) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const KillCase c = GetParam();
  const std::string work = testsupport::makeTempDir(std::string("killed-") + c.code);
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  TakeRecorder take(c.code, PlistArray{PlistValue(PlistDictionary{{"folderPath", work}, {"highRes", true}})});
  std::vector<QByteArray> commands = {"SETUPDATEMOVIEDURATION 1 1"};
  if (c.plan > 0) commands.push_back("SETDURATION 1 " + QByteArray::number(c.plan));
  ASSERT_TRUE(take.start(commands, &why)) << why;
  ASSERT_TRUE(take.recordFor(c.killAt)) << take.recorder.output();
  take.kill();
  const std::string movie = work + "/Take.mov";

  // The frames of every cycle but the last one that reached the file.
  const int perCycle = 25;
  const double frame = 0.04;
  const std::vector<Packet> packets = packetsOnDisk(movie, false);
  ASSERT_GT(packets.size(), std::size_t(perCycle) * 2) << take.recorder.output();
  const std::size_t whole = std::size_t(perCycle) * ((packets.size() - 1) / perCycle);
  ASSERT_GE(double(whole), (c.killAt - 2.5) / frame) << "frames lost before the kill";

  ASSERT_NO_FATAL_FAILURE(expectInTheirPlaces(packets, shownPictures(movie), whole, frame));

  // The same pictures in the same order as the elementary stream decodes them.
  const std::string stream = work + "/stream.m2v";
  const auto copied = testsupport::runProgram(
      "ffmpeg", {"-v", "quiet", "-y", "-i", movie, "-map", "0:v:0", "-c", "copy", "-f", "mpeg2video", stream}, 180000);
  const std::vector<std::string> fromStream = pictureHashes({}, stream);
  const std::vector<std::string> fromMovie = pictureHashes({}, movie);
  ASSERT_GE(fromStream.size(), whole);
  ASSERT_GE(fromMovie.size(), whole);
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < whole; ++i) misplaced += fromStream[i] != fromMovie[i] ? 1 : 0;
  EXPECT_EQ(misplaced, 0u) << "of " << whole << " pictures";

  // ffmpeg copies those frames without a time-stamp warning.
  const auto copy = testsupport::runProgram("ffmpeg", {"-v", "warning", "-y", "-i", movie, "-map", "0:v:0", "-frames:v",
                                                       std::to_string(whole), "-c", "copy", "-f", "mov", work + "/copy.mov"},
                                            180000);
  EXPECT_EQ(copy.err.find("monoton"), std::string::npos) << copy.err;
}

INSTANTIATE_TEST_SUITE_P(Codes, KilledLongGopTake,
                         testing::Values(KillCase{"hdv3", 3, 8.3}, KillCase{"hdv3", 0, 12.3}, KillCase{"xd5c", 3, 8.3},
                                         KillCase{"xd5c", 0, 12.3}),
                         [](const testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.code) + (info.param.plan > 0 ? "PastThePlan" : "InsideThePlan");
                         });

namespace {

class KilledPastTheHeaderArea : public testing::TestWithParam<const char*> {};

// The size of the live movie atom of `movie`, a take that kept its planned header.
std::uint32_t plannedMovieAtom(const std::string& movie) {
  QFile file(QString::fromStdString(movie));
  if (!file.open(QIODevice::ReadOnly)) return 0;
  const QByteArray moov = liveMovieAtom(file.read(0x400000));
  return moov.mid(4, 4) == "moov" ? boxSize(moov, "moov") : 0;
}

}  // namespace

// A take that runs past what its header area can describe (the area's limit lowered for the test
// to a little more than the movie atom of its 2 s plan), killed long past it: every cycle before
// the one being written decodes, in order, with its true timing, and without a warning. The
// header goes on in the media, in slots with room for as many cycles as the area held.
TEST_P(KilledPastTheHeaderArea, KeepsAllButItsLastCycle) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const char* code = GetParam();
  const std::string work = testsupport::makeTempDir(std::string("past-area-") + code);
  const std::string planned = work + "/planned", killed = work + "/killed";
  for (const auto& folder : {planned, killed}) ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  std::uint32_t atom = 0;
  {
    // The movie atom of a 2 s plan, as a take that keeps its planned header has it.
    TakeRecorder take(code, PlistArray{PlistValue(PlistDictionary{{"folderPath", planned}, {"highRes", true}})});
    ASSERT_TRUE(take.start({"SETDURATION 1 2", "SETUPDATEMOVIEDURATION 1 0"}, &why)) << why;
    ASSERT_TRUE(take.recordFor(2.5)) << take.recorder.output();
    ASSERT_EQ(ask(take.socket, "STOP 1"), "OK");
    ASSERT_TRUE(waitFor([&] { return take.recorder.logText().contains("Closing movie file"); }, 60000))
        << take.recorder.output();
    atom = plannedMovieAtom(planned + "/Take.mov");
    ASSERT_GT(atom, 0u);
  }
  const double killAt = 16.3;
  TakeRecorder take(code, PlistArray{PlistValue(PlistDictionary{{"folderPath", killed}, {"highRes", true}})},
                    {{"LUMAPHORE_MOVIE_ATOM_LIMIT", std::to_string(atom + 40)}});
  ASSERT_TRUE(take.start({"SETDURATION 1 2", "SETUPDATEMOVIEDURATION 1 1"}, &why)) << why;
  ASSERT_TRUE(take.recordFor(killAt)) << take.recorder.output();
  take.kill();
  const std::string movie = killed + "/Take.mov";
  EXPECT_TRUE(take.recorder.logText().contains("no longer fits its header area: it is written in the media"))
      << take.recorder.output();

  const int perCycle = 25;
  const double frame = 0.04;
  const std::vector<Packet> packets = packetsOnDisk(movie, false);
  ASSERT_GT(packets.size(), std::size_t(perCycle) * 2) << take.recorder.output();
  // The header describes whole cycles only, every one on disk.
  EXPECT_EQ(packets.size() % perCycle, 0u);
  const std::size_t whole = packets.size();
  ASSERT_GE(double(whole), (killAt - 2.5) / frame) << "frames lost before the kill";
  const std::vector<Picture> shown = shownPictures(movie);
  EXPECT_EQ(shown.size(), whole);
  ASSERT_NO_FATAL_FAILURE(expectInTheirPlaces(packets, shown, whole, frame));
  if (std::string(code) == "hdv3") {
    // The same pictures in the same order as the elementary stream decodes them.
    const std::string stream = work + "/stream.m2v";
    testsupport::runProgram("ffmpeg", {"-v", "quiet", "-y", "-i", movie, "-map", "0:v:0", "-c", "copy", "-f",
                                       "mpeg2video", stream},
                            180000);
    const std::vector<std::string> fromStream = pictureHashes({}, stream);
    const std::vector<std::string> fromMovie = pictureHashes({}, movie);
    ASSERT_EQ(fromMovie.size(), whole);
    ASSERT_GE(fromStream.size(), whole);
    std::size_t misplaced = 0;
    for (std::size_t i = 0; i < whole; ++i) misplaced += fromStream[i] != fromMovie[i] ? 1 : 0;
    EXPECT_EQ(misplaced, 0u) << "of " << whole << " pictures";
  }
  // Video and audio decode without a warning, and the audio of every cycle is there.
  const auto decoded = testsupport::runProgram("ffmpeg", {"-v", "warning", "-i", movie, "-map", "0:v:0", "-map", "0:a:0",
                                                          "-f", "null", "-"},
                                               180000);
  EXPECT_EQ(decoded.exitCode, 0);
  // (ffmpeg names the channel layout it takes for PCM without one: not a fault of the file.)
  QString warnings = QString::fromStdString(decoded.err);
  warnings.remove(QRegularExpression("Guessed Channel Layout[^\\n]*\\n"));
  EXPECT_EQ(warnings.toStdString(), "");
  const auto audio = testsupport::runProgram("ffmpeg", {"-v", "error", "-i", movie, "-map", "0:a:0", "-ac", "1", "-ar",
                                                        "48000", "-f", "s16le", "-"},
                                             180000);
  EXPECT_GE(audio.out.size() / 2, std::size_t(48000) * (whole / perCycle));
}

INSTANTIATE_TEST_SUITE_P(Codes, KilledPastTheHeaderArea, testing::Values("2vuy", "hdv3"));

namespace {

class KilledReference : public testing::TestWithParam<const char*> {};

}  // namespace

// A reference killed far past its 3 s plan decodes its source's frames, all but at most the cycle
// being written, with the same timing: its header is rewritten each time its source's is.
TEST_P(KilledReference, DecodesItsSourcesFrames) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const std::string work = testsupport::makeTempDir(std::string("killed-reference-") + GetParam());
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  TakeRecorder take(GetParam(), PlistArray{PlistValue(PlistDictionary{{"folderPath", work}, {"highRes", true}}),
                                           PlistValue(PlistDictionary{{"folderPath", work}, {"highResReference", true}})});
  ASSERT_TRUE(take.start({"SETDURATION 1 3", "SETUPDATEMOVIEDURATION 1 1"}, &why)) << why;
  ASSERT_TRUE(take.recordFor(20)) << take.recorder.output();
  take.kill();

  const std::vector<std::string> movie = decodedPictures(work + "/Take.mov", false);
  const std::vector<std::string> reference = decodedPictures(work + "/Take.ref", true);
  ASSERT_GE(movie.size(), 450u);
  EXPECT_GE(reference.size() + 25, movie.size()) << "the reference lost more than a cycle of its source";
  const std::size_t common = std::min(reference.size(), movie.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < common; ++i) differ += reference[i] != movie[i] ? 1 : 0;
  EXPECT_EQ(differ, 0u) << "of " << common << " pictures";
  const std::vector<Packet> moviePackets = packetsOnDisk(work + "/Take.mov", false);
  expectSameTiming(packetsOnDisk(work + "/Take.ref", true), moviePackets, (moviePackets.size() - 1) / 25 * 25 - 25);
}

INSTANTIATE_TEST_SUITE_P(Codes, KilledReference, testing::Values("2vuy", "hdv3"));

namespace {

class KilledReferencePastTheHeaderArea : public testing::TestWithParam<const char*> {};

// A movie and its reference in `folder`.
platform::PlistArray movieAndReference(const std::string& folder) {
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  return PlistArray{PlistValue(PlistDictionary{{"folderPath", folder}, {"highRes", true}}),
                    PlistValue(PlistDictionary{{"folderPath", folder}, {"highResReference", true}})};
}

// The larger movie atom of a movie and its reference on a 2 s plan in `code`, as a take into
// `folder` that keeps its planned headers has them; 0 (with the reason) when the take fails.
std::uint32_t plannedMovieAndReferenceAtom(const char* code, const std::string& folder, std::string* why) {
  TakeRecorder take(code, movieAndReference(folder));
  if (!take.start({"SETDURATION 1 2", "SETUPDATEMOVIEDURATION 1 0"}, why)) return 0;
  if (!take.recordFor(2.5) || ask(take.socket, "STOP 1") != "OK" ||
      !waitFor([&] { return take.recorder.logText().count("Closing movie file") >= 2; }, 60000))
    return *why = take.recorder.output(), 0;
  return std::max(plannedMovieAtom(folder + "/Take.mov"), plannedMovieAtom(folder + "/Take.ref"));
}

// What ffmpeg warns of while it decodes `input` (opened with `before`), its channel-layout notes
// for PCM without a layout left aside (not a fault of the file).
std::string decodingWarnings(const std::vector<std::string>& before, const std::string& input) {
  std::vector<std::string> args = {"-v", "warning"};
  args.insert(args.end(), before.begin(), before.end());
  args.insert(args.end(), {"-i", input, "-map", "0:v:0", "-map", "0:a:0", "-f", "null", "-"});
  const auto r = testsupport::runProgram("ffmpeg", args, 180000);
  QString warnings = QString::fromStdString(r.err);
  warnings.remove(QRegularExpression("Guessed Channel Layout[^\\n]*\\n"));
  return r.exitCode == 0 ? warnings.toStdString() : "exit " + std::to_string(r.exitCode) + ": " + r.err;
}

}  // namespace

// A reference of a take that runs past what its header area can describe (the area's limit
// lowered for the test to a little more than the movie atoms of a 2 s plan), killed long past it:
// it decodes every frame its source keeps but at most the cycle being written, with its source's
// timing and pictures, without a warning. Its header goes on after its header area.
TEST_P(KilledReferencePastTheHeaderArea, DecodesItsSourcesFrames) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const char* code = GetParam();
  const std::string work = testsupport::makeTempDir(std::string("reference-past-area-") + code);
  const std::string planned = work + "/planned", killed = work + "/killed";
  for (const auto& folder : {planned, killed}) ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  const std::uint32_t atom = plannedMovieAndReferenceAtom(code, planned, &why);
  ASSERT_GT(atom, 0u) << why;
  const double killAt = 16.3;
  TakeRecorder take(code, movieAndReference(killed), {{"LUMAPHORE_MOVIE_ATOM_LIMIT", std::to_string(atom + 40)}});
  ASSERT_TRUE(take.start({"SETDURATION 1 2", "SETUPDATEMOVIEDURATION 1 1"}, &why)) << why;
  ASSERT_TRUE(take.recordFor(killAt)) << take.recorder.output();
  take.kill();
  const std::string movie = killed + "/Take.mov", reference = killed + "/Take.ref";

  const int perCycle = 25;
  const double frame = 0.04;
  const std::vector<Packet> moviePackets = packetsOnDisk(movie, false);
  const std::vector<Packet> packets = packetsOnDisk(reference, true);
  ASSERT_GE(double(moviePackets.size()), (killAt - 2.5) / frame) << take.recorder.output();
  // Whole cycles only, every one in its source, at most one cycle fewer than its source keeps.
  EXPECT_EQ(packets.size() % perCycle, 0u);
  EXPECT_LE(packets.size(), moviePackets.size());
  EXPECT_GE(packets.size() + perCycle, moviePackets.size()) << "the reference lost more than a cycle of its source";
  const std::size_t whole = packets.size();
  ASSERT_NO_FATAL_FAILURE(expectSameTiming(packets, moviePackets, whole));
  const std::vector<std::string> fromReference = decodedPictures(reference, true);
  const std::vector<std::string> fromMovie = decodedPictures(movie, false);
  ASSERT_EQ(fromReference.size(), whole);
  ASSERT_GE(fromMovie.size(), whole);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < whole; ++i) differ += fromReference[i] != fromMovie[i] ? 1 : 0;
  EXPECT_EQ(differ, 0u) << "of " << whole << " pictures";
  EXPECT_EQ(decodingWarnings({"-enable_drefs", "1"}, reference), "");
}

INSTANTIATE_TEST_SUITE_P(Codes, KilledReferencePastTheHeaderArea, testing::Values("2vuy", "hdv3"));

namespace {

// Every packet at its own place on the frame grid: no two frames share a time, none is off it.
void expectOnePlaceEach(const std::vector<Packet>& packets, double frame) {
  std::vector<long long> places;
  for (const auto& p : packets) {
    EXPECT_NEAR(p.pts / frame, std::round(p.pts / frame), 1e-3) << "pts " << p.pts << " is off the frame grid";
    places.push_back(std::llround(p.pts / frame));
  }
  std::sort(places.begin(), places.end());
  const auto twice = std::adjacent_find(places.begin(), places.end());
  EXPECT_EQ(twice, places.end()) << "two frames at " << (twice == places.end() ? 0 : *twice) * frame << " s";
}

// What ffmpeg warns of about time stamps while it copies the video of `input` into a movie.
std::string timeStampWarnings(const std::vector<std::string>& before, const std::string& input, const std::string& output) {
  std::vector<std::string> args = {"-v", "warning", "-y"};
  args.insert(args.end(), before.begin(), before.end());
  args.insert(args.end(), {"-i", input, "-map", "0:v:0", "-c", "copy", "-f", "mov", output});
  const std::string err = testsupport::runProgram("ffmpeg", args, 180000).err;
  std::string warnings;
  // A kill while a frame is being written leaves that one frame short on the disk, which ffmpeg
  // reports as a corrupt packet (naming its dts): one such frame is the kill's own cut, not a
  // time-stamp fault; a second is reported.
  int cutFrames = 0;
  for (const QByteArray& line : QByteArray::fromStdString(err).split('\n')) {
    if (line.contains("Packet corrupt") && ++cutFrames == 1) continue;
    if (line.contains("monoton") || line.contains("DTS") || line.contains("dts")) warnings += line.toStdString() + "\n";
  }
  return warnings;
}

struct MomentCase {
  const char* code;
  double at;       // seconds recorded when the recorder is killed, or when it is sent STOP
  bool afterStop;  // killed 0.02 s after the STOP
  bool everyRun;   // run in every run of the suite; the others with LUMAPHORE_ALL_KILL_MOMENTS=1
};

class KilledAtAnyMoment : public testing::TestWithParam<MomentCase> {};

}  // namespace

// SIGKILL at any moment of a long-GOP take (before its first cycle is written, inside a cycle,
// while its tail is written after a STOP) leaves a movie that ffprobe opens, whose frames each have
// their own place on the frame grid, the whole cycles in their true places, and that ffmpeg copies
// without a time-stamp warning: the frames whose timing was not yet known are not given the
// timing of another group of pictures.
TEST_P(KilledAtAnyMoment, EveryFrameHasAPlaceOfItsOwn) {
  const MomentCase c = GetParam();
  if (!c.everyRun && !std::getenv("LUMAPHORE_ALL_KILL_MOMENTS")) GTEST_SKIP() << "run by hand";
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const std::string work = testsupport::makeTempDir(std::string("killed-moment-") + c.code);
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  TakeRecorder take(c.code, PlistArray{PlistValue(PlistDictionary{{"folderPath", work}, {"highRes", true}})});
  ASSERT_TRUE(take.start({"SETUPDATEMOVIEDURATION 1 1"}, &why)) << why;
  ASSERT_TRUE(take.recordFor(c.at)) << take.recorder.output();
  if (c.afterStop) {
    ASSERT_EQ(ask(take.socket, "STOP 1"), "OK");
    QThread::msleep(20);
  }
  take.kill();
  const std::string movie = work + "/Take.mov";
  const double frame = 0.04;
  const int perCycle = 25;
  // No file, or one that a reader opens.
  if (!QFile::exists(QString::fromStdString(movie))) {
    EXPECT_LT(c.at, 1.0) << "a take killed after its first cycle left no file";
    return;
  }
  const auto opened = testsupport::runProgram("ffprobe", {"-v", "error", movie}, 60000);
  ASSERT_EQ(opened.exitCode, 0) << "no reader opens the file: " << opened.err;
  const std::vector<Packet> packets = packetsOnDisk(movie, false);
  ASSERT_GE(double(packets.size()), (c.at - 2.5) / frame) << "frames lost before the kill";
  if (packets.empty()) return;
  ASSERT_NO_FATAL_FAILURE(expectOnePlaceEach(packets, frame));
  const std::size_t whole = std::size_t(perCycle) * ((packets.size() - 1) / perCycle);
  ASSERT_NO_FATAL_FAILURE(expectInTheirPlaces(packets, shownPictures(movie), whole, frame));
  EXPECT_EQ(timeStampWarnings({}, movie, work + "/copy.mov"), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledAtAnyMoment,
                         testing::Values(MomentCase{"hdv3", 0.5, false, false}, MomentCase{"xd5c", 0.5, false, true},
                                         MomentCase{"hdv3", 3.01, false, true}, MomentCase{"xd5c", 3.01, false, false},
                                         MomentCase{"hdv3", 8.3, false, false}, MomentCase{"xd5c", 8.3, false, false},
                                         MomentCase{"hdv3", 12.3, false, false}, MomentCase{"xd5c", 12.3, false, false},
                                         MomentCase{"hdv3", 5.3, true, true}, MomentCase{"xd5c", 5.3, true, false}),
                         [](const testing::TestParamInfo<MomentCase>& info) {
                           const auto& c = info.param;
                           return std::string(c.code) + "_" + std::to_string(int(std::lround(c.at * 100))) +
                                  (c.afterStop ? "_AfterStop" : "");
                         });

namespace {

class PowerCutReference : public testing::TestWithParam<const char*> {};

}  // namespace

// A take on a volume whose power goes (a reflink copy of its device) while the header of the
// movie and of its reference are past their header areas (the limit lowered for the test): in the
// copy the reference is within one cycle of its source, with its source's timing, and neither has
// two frames at one time or a time-stamp warning.
TEST_P(PowerCutReference, StaysWithinACycleOfItsSource) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const char* code = GetParam();
  const std::string work = testsupport::makeTempDir(std::string("power-cut-") + code);
  const std::uint32_t atom = plannedMovieAndReferenceAtom(code, work, &why);
  ASSERT_GT(atom, 0u) << why;
  programtest::PowerCutVolume volume;
  if (!volume.make(work, &why)) GTEST_SKIP() << "no volume whose power can go: " << why;
  {
    TakeRecorder take(code, movieAndReference(volume.folder()),
                      {{"LUMAPHORE_MOVIE_ATOM_LIMIT", std::to_string(atom + 40)}});
    ASSERT_TRUE(take.start({"SETDURATION 1 2", "SETUPDATEMOVIEDURATION 1 1"}, &why)) << why;
    ASSERT_TRUE(take.recordFor(9.3)) << take.recorder.output();
    ASSERT_TRUE(volume.cut(&why)) << why;
    take.kill();
  }
  ASSERT_TRUE(volume.readCopy(&why)) << why;
  const std::string movie = volume.folder() + "/Take.mov", reference = volume.folder() + "/Take.ref";
  const int perCycle = 25;
  const std::vector<Packet> moviePackets = packetsOnDisk(movie, false);
  const std::vector<Packet> packets = packetsOnDisk(reference, true);
  ASSERT_GE(moviePackets.size(), std::size_t(perCycle) * 3);
  // (The reference may be a cycle ahead of its source's header: it describes the cycles whose
  // media are on the disk, which the source's own header takes in with the flush after them.)
  EXPECT_LE(packets.size(), moviePackets.size() + perCycle) << "the reference is more than a cycle ahead of its source";
  EXPECT_GE(packets.size() + perCycle, moviePackets.size()) << "the reference lost more than a cycle of its source";
  ASSERT_NO_FATAL_FAILURE(expectSameTiming(packets, moviePackets, std::min(packets.size(), moviePackets.size())));
  for (const auto* read : {&moviePackets, &packets}) ASSERT_NO_FATAL_FAILURE(expectOnePlaceEach(*read, 0.04));
  EXPECT_EQ(timeStampWarnings({}, movie, work + "/movie-copy.mov"), "");
  EXPECT_EQ(timeStampWarnings({"-enable_drefs", "1"}, reference, work + "/reference-copy.mov"), "");
}

INSTANTIATE_TEST_SUITE_P(Codes, PowerCutReference, testing::Values("dvcp", "hdv3"));

// A long-GOP reference whose source fills its volume points at the other full-quality movie, and
// takes that movie's timing: the same display places and key frames, the same pictures.
TEST(RepointedReference, TakesTheTimingOfTheMovieItPointsAt) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no FFmpeg";
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own";
  const std::string work = testsupport::makeTempDir("repointed-reference");
  const std::string small = work + "/small", disk = work + "/disk";
  for (const auto& folder : {small, disk}) ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=24m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  TakeRecorder take("hdv3", PlistArray{PlistValue(PlistDictionary{{"folderPath", small}, {"highRes", true}}),
                                       PlistValue(PlistDictionary{{"folderPath", disk}, {"highRes", true}}),
                                       PlistValue(PlistDictionary{{"folderPath", disk}, {"highResReference", true}})});
  ASSERT_TRUE(take.start({"SETUPDATEMOVIEDURATION 1 1"}, &why)) << why;
  ASSERT_TRUE(take.recordFor(14)) << take.recorder.output();
  ASSERT_EQ(ask(take.socket, "STOP 1"), "OK");
  ASSERT_TRUE(waitFor([&] { return take.recorder.logText().count("Closing movie file") >= 3; }, 60000))
      << take.recorder.output();
  ASSERT_TRUE(take.recorder.logText().contains("now points at " + QString::fromStdString(disk + "/Take.mov")))
      << take.recorder.output();
  ::umount2(small.c_str(), MNT_DETACH);

  const std::vector<Packet> movie = packetsOnDisk(disk + "/Take.mov", false);
  const std::vector<Packet> reference = packetsOnDisk(disk + "/Take.ref", true);
  ASSERT_GE(movie.size(), 300u);
  ASSERT_EQ(reference.size(), movie.size());
  expectSameTiming(reference, movie, movie.size());
  const std::vector<std::string> referencePictures = decodedPictures(disk + "/Take.ref", true);
  const std::vector<std::string> moviePictures = decodedPictures(disk + "/Take.mov", false);
  // ffmpeg's output of the two may end one picture apart (seen once in several runs with equal
  // packets); every picture before is the same, in the same order.
  ASSERT_NEAR(double(referencePictures.size()), double(moviePictures.size()), 1.0);
  const std::size_t common = std::min(referencePictures.size(), moviePictures.size());
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < common; ++i) misplaced += referencePictures[i] != moviePictures[i] ? 1 : 0;
  EXPECT_EQ(misplaced, 0u) << "of " << common << " pictures";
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
