#pragma once
// Clips made by ffmpeg for the decoder tests: the compressed frames in decoding order (split by
// libavformat), and ffmpeg's own decoded pictures of the same clip to compare against.
extern "C" {
#include <libavformat/avformat.h>
}

#include <QImage>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace cliptest {

struct Clip {
  std::string file;
  std::vector<std::vector<std::uint8_t>> packets;  // decoding order
};

// Encodes `frames` frames of a moving test picture of width × height with the codec arguments
// given, into a QuickTime file in dir, and splits it into compressed frames.
inline std::optional<Clip> makeClip(const std::string& dir, const std::string& name, int width, int height,
                                    int frames, const std::vector<std::string>& codecArgs) {
  Clip clip;
  clip.file = dir + "/" + name + ".mov";
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                       ":rate=25",
                                   "-frames:v", std::to_string(frames)};
  args.insert(args.end(), codecArgs.begin(), codecArgs.end());
  args.push_back(clip.file);
  if (testsupport::runProgram("ffmpeg", args, 120000).exitCode != 0) return std::nullopt;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, clip.file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == 0) clip.packets.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return clip;
}

// ffmpeg's pictures of the clip in display order (the first `frames`, or all), scaled to
// width × height (BGRA). Colours are converted with the matrix the stream states, or with
// `matrix` ("bt709", "bt601") where it states none, as the recorder takes an untagged picture by
// its sample description or its size. `flags`: the scaler's ("bilinear"; ffmpeg's own bicubic
// when empty).
inline std::vector<QImage> ffmpegPictures(const Clip& clip, const std::string& dir, int width, int height,
                                          int frames = 0, const std::string& matrix = {},
                                          const std::string& flags = {}) {
  const std::string raw = dir + "/reference.bgra";
  std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  if (!flags.empty()) scale += ":flags=" + flags;
  if (!matrix.empty()) {
    // The stream's own statement wins, as ffmpeg's "auto" does.
    const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                       "stream=color_space", "-of", "default=nw=1:nk=1", clip.file});
    const std::string stated = r.out.substr(0, r.out.find('\n'));
    if (stated.empty() || stated == "unknown") scale += ":in_color_matrix=" + matrix;
  }
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-i", clip.file, "-vf", scale};
  if (frames > 0) args.insert(args.end(), {"-frames:v", std::to_string(frames)});
  args.insert(args.end(), {"-pix_fmt", "bgra", "-f", "rawvideo", raw});
  const auto r = testsupport::runProgram("ffmpeg", args, 120000);
  std::vector<QImage> pictures;
  if (r.exitCode != 0) return pictures;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t frameBytes = std::size_t(width) * height * 4;
  for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
      std::copy_n(bytes.data() + at + std::size_t(y) * width * 4, width * 4, reinterpret_cast<char*>(image.scanLine(y)));
    pictures.push_back(image);
  }
  return pictures;
}

// Peak signal-to-noise ratio of two pictures of one size over red, green and blue, in dB
// (-1 when the sizes differ, 200 for identical pictures).
inline double psnr(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return -1;
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col) {
      const double dr = qRed(p[col]) - qRed(q[col]);
      const double dg = qGreen(p[col]) - qGreen(q[col]);
      const double db = qBlue(p[col]) - qBlue(q[col]);
      sum += dr * dr + dg * dg + db * db;
    }
  }
  const double mse = sum / (3.0 * x.width() * x.height());
  return mse == 0 ? 200 : 10 * std::log10(255.0 * 255.0 / mse);
}

// An HDV-like long-GOP MPEG-2 stream: 1440 × 1080, GOPs of 12 with two B-frames between
// references, 16:9 shown.
inline std::vector<std::string> hdvArgs() {
  return {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-g", "12", "-bf", "2", "-b:v", "25M", "-maxrate", "25M",
          "-bufsize", "9M", "-aspect", "16:9"};
}

}  // namespace cliptest
