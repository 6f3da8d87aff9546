#pragma once
// A take of the recorder program on its test pattern: its settings, its start and its progress
// over the remote protocol, and reading it back as an editor would look at it, with ffprobe and
// ffmpeg: the pictures shown with their mean luma, the white flashes of the test pattern (the
// first frame of every second) and the clicks on its tone at the same moments.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "console/recorders/recorder_instance.h"
#include "remote_ask.h"
#include "support/test_support.h"

namespace programtest {

// A recorder's stored settings for one take named `name` on the test pattern's `capture`
// settings, planned for 600 s, into `destinations`.
inline platform::PlistDictionary takeSettings(const platform::PlistData& capture, const char* name,
                                       platform::PlistArray destinations) {
  return platform::PlistDictionary{{"Recording Settings 1",
                                    platform::PlistDictionary{{"Audio/Video Settings", capture},
                                                              {"Auto Name Recordings", false},
                                                              {"Recording Name", name},
                                                              {"Movie Duration", 600.0},
                                                              {"Destinations", std::move(destinations)}}}};
}

// Connects `socket` to the recorder once it listens and starts its take; true once it records.
inline bool startTake(RecorderInstance& recorder, QTcpSocket& socket) {
  if (!recorder.waitUntilListening()) return false;
  socket.connectToHost("127.0.0.1", quint16(recorder.port()));
  return socket.waitForConnected(10000) && ask(socket, "RECORD 1") == "OK" &&
         waitFor([&] { return ask(socket, "STATUS 1") == "REC"; }, 30000);
}

// Waits until the take holds at least `stored` ("HH:MM:SS:FF") by the recorder's own count. A fresh
// recorder's test pattern holds frames back until its long-GOP loop is encoded, which on a loaded
// machine can outlast a take timed by the clock.
inline bool recordedAtLeast(QTcpSocket& socket, const QByteArray& stored) {
  return waitFor([&] {
    const QByteArray elapsed = ask(socket, "ELAPSED 1");
    return elapsed.size() == stored.size() && elapsed >= stored;
  }, 120000);
}

inline QJsonObject probe(const std::vector<std::string>& args) {
  const auto r = testsupport::runProgram("ffprobe", args, 180000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

inline std::vector<std::string> withDrefs(bool drefs, std::vector<std::string> args) {
  if (drefs) args.insert(args.begin(), {"-enable_drefs", "1"});
  return args;
}

struct Picture {
  double pts = 0;
  QString type;
  double luma = 0;
};

// The decoded pictures in display order with their type and mean luma.
inline std::vector<Picture> pictures(const std::string& path, bool drefs) {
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
inline std::vector<double> flashTimes(const std::vector<Picture>& shown) {
  double brightest = 0;
  for (const auto& p : shown) brightest = std::max(brightest, p.luma);
  std::vector<double> out;
  for (const auto& p : shown)
    if (p.luma > 0.8 * brightest) out.push_back(p.pts);
  return out;
}

// Times of the clicks on the first audio track (four samples at ±0.8 on a tone of peak 0.1).
inline std::vector<double> clickTimes(const std::string& path, int sampleRate, int channels, bool drefs = false) {
  const auto r = testsupport::runProgram(
      "ffmpeg", withDrefs(drefs, {"-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-"}), 180000);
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

}  // namespace programtest
