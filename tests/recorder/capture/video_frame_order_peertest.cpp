// The display order and key frames the writers read from long-GOP frames, against FFmpeg's own
// reading of the same streams: ffmpeg encodes an MPEG-2 elementary stream, ffprobe splits it into
// frames (decoding order, key flags) and decodes it (display order, each picture's place in
// decoding order). A stream cut short is decoded cut short: its pictures must follow without gaps.
#include "recorder/capture/movies/video_frame_order.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

#include "platform/media/types.h"
#include "support/test_support.h"

namespace {

using capture::VideoFrameOrderLog;
using capture::VideoTimingTable;

struct Stream {
  std::vector<std::vector<std::uint8_t>> frames;  // decoding order
  std::vector<bool> keyFrames;
};

QJsonObject probe(const std::vector<std::string>& args) {
  const auto r = testsupport::runProgram("ffprobe", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

Stream encode(const std::string& path, const std::vector<std::string>& codecArgs, int frames) {
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                   "-frames:v", std::to_string(frames), "-c:v", "mpeg2video"};
  args.insert(args.end(), codecArgs.begin(), codecArgs.end());
  args.push_back(path);
  const auto r = testsupport::runProgram("ffmpeg", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  QFile file(QString::fromStdString(path));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  Stream s;
  for (const auto& p : probe({"-v", "error", "-show_packets", "-of", "json", path})["packets"].toArray()) {
    const QJsonObject packet = p.toObject();
    const qsizetype pos = packet["pos"].toString().toLongLong(), size = packet["size"].toString().toLongLong();
    s.frames.emplace_back(bytes.begin() + pos, bytes.begin() + pos + size);
    s.keyFrames.push_back(packet["flags"].toString().startsWith('K'));
  }
  return s;
}

// The place in decoding order of each picture, in display order, as FFmpeg decodes the frames.
std::vector<int> decodedOrder(const std::string& path) {
  std::vector<int> order;
  for (const auto& f : probe({"-v", "error", "-show_frames", "-of", "json", path})["frames"].toArray())
    order.push_back(f.toObject()["coded_picture_number"].toInt());
  return order;
}

void writeFrames(const std::string& path, const Stream& s, std::size_t count) {
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  for (std::size_t i = 0; i < count; ++i) file.write(reinterpret_cast<const char*>(s.frames[i].data()), qint64(s.frames[i].size()));
}

}  // namespace

TEST(VideoFrameOrder, SlotsAndKeyFramesAreFFmpegs) {
  if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "no FFmpeg";
  const std::string dir = testsupport::makeTempDir("frame-order");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int frames;
    std::vector<std::size_t> cuts;  // lengths of the take to check besides the whole stream
  };
  const Case cases[] = {
      {"closed groups, two B", {"-g", "12", "-bf", "2", "-flags", "+cgop", "-sc_threshold", "1000000000"}, 27, {13, 14, 15}},
      {"open groups, two B", {"-g", "12", "-bf", "2", "-sc_threshold", "1000000000"}, 30, {12, 13, 25}},
      {"no B", {"-g", "6", "-bf", "0"}, 14, {5}},
      {"intra only", {"-g", "1", "-bf", "0"}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/whole.m2v";
    const Stream stream = encode(path, c.args, c.frames);
    ASSERT_EQ(stream.frames.size(), std::size_t(c.frames));
    VideoFrameOrderLog log(platform::media::fourCC("hdv3"));
    ASSERT_TRUE(log.readsFrames());
    for (std::size_t i = 0; i < stream.frames.size(); ++i) log.record(i, stream.frames[i].data(), stream.frames[i].size());
    std::vector<std::size_t> lengths = c.cuts;
    lengths.push_back(stream.frames.size());
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(length);
      const std::string cut = dir + "/cut.m2v";
      writeFrames(cut, stream, length);
      const std::vector<int> shown = decodedOrder(cut);
      ASSERT_EQ(shown.size(), length);
      const VideoTimingTable timing = log.timing(length);
      for (std::size_t slot = 0; slot < shown.size(); ++slot) {
        const std::size_t frame = std::size_t(shown[slot]);
        EXPECT_EQ(std::int64_t(frame) + timing.at(frame).offset, std::int64_t(slot)) << "frame " << frame;
        EXPECT_EQ(timing.at(frame).sync, stream.keyFrames[frame]) << "frame " << frame;
      }
    }
  }
}

TEST(VideoFrameOrder, FramesNotWrittenYetTakeTheFreePlacesInOrder) {
  if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "no FFmpeg";
  const std::string dir = testsupport::makeTempDir("frame-order");
  const Stream stream = encode(dir + "/s.m2v", {"-g", "12", "-bf", "2", "-flags", "+cgop", "-sc_threshold", "1000000000"}, 40);
  const VideoTimingTable exact = [&] {
    VideoFrameOrderLog whole(platform::media::fourCC("xd5c"));
    for (std::size_t i = 0; i < stream.frames.size(); ++i) whole.record(i, stream.frames[i].data(), stream.frames[i].size());
    return whole.timing(stream.frames.size());
  }();
  // Frames written so far: inside the first group, a group and a half (the second group goes on
  // past them, its I- and P-pictures shown after B-pictures not written yet), two groups and more.
  for (const std::size_t writtenFrames : {std::size_t(5), std::size_t(15), std::size_t(16), std::size_t(27)}) {
    SCOPED_TRACE(writtenFrames);
    VideoFrameOrderLog log(platform::media::fourCC("xd5c"));
    // The first group (ten frames from FFmpeg's closed groups of twelve) is known once the frame
    // that starts the next one is seen.
    std::size_t seen = 0;
    while (seen < stream.frames.size() && !log.expect(stream.frames[seen].data(), stream.frames[seen].size())) ++seen;
    ASSERT_TRUE(log.knowsExpectedGroup());
    const std::size_t groupLength = seen;
    ASSERT_GT(groupLength, 1u);
    for (std::size_t i = 0; i < writtenFrames; ++i) log.record(i, stream.frames[i].data(), stream.frames[i].size());
    const std::size_t planned = 1000;
    const VideoTimingTable timing = log.timing(planned);
    // The frames written and the first group are described as they are.
    for (std::size_t i = 0; i < std::max(writtenFrames, groupLength); ++i) EXPECT_EQ(timing.at(i), exact.at(i)) << i;
    // Every other frame is shown in a place no described frame takes, after the frames before it
    // in the file, and is not said to decode on its own: every place is taken once.
    std::vector<int> taken(planned, 0);
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < planned; ++i) {
      const std::int64_t place = std::int64_t(i) + timing.at(i).offset;
      ASSERT_GE(place, 0) << i;
      ASSERT_LT(place, std::int64_t(planned)) << i;
      ++taken[std::size_t(place)];
      if (i >= std::max(writtenFrames, groupLength)) {
        EXPECT_FALSE(timing.at(i).sync) << i;
        EXPECT_GT(place, previous) << i;
        previous = place;
      }
    }
    for (std::size_t place = 0; place < planned; ++place) EXPECT_EQ(taken[place], 1) << "place " << place;
  }
  // Intra-only codes are not read: every frame is a sync frame shown where it lies.
  VideoFrameOrderLog intra(platform::media::fourCC("apcn"));
  EXPECT_FALSE(intra.readsFrames());
  EXPECT_TRUE(intra.timing(50).everyFrameSync());
  EXPECT_TRUE(intra.timing(50).inDecodingOrder());
}
