// Preview-sized decoding: frames of DV, ProRes and MPEG-2 decoded and scaled to 240 × 135 by our
// frame decoder (one thread), beside ffmpeg decoding and scaling the same streams to the same
// size (-threads 1), measured in the same run.
#include "platform/media/codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <regex>

using namespace platform::media;

namespace {

QImage picture(int w, int h, int n) {
  QImage img(w, h, QImage::Format_RGB32);
  const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
  QPainter p(&img);
  for (int i = 0; i < 7; ++i) p.fillRect(i * w / 7, 0, w / 7 + 1, h, bars[i]);
  // Moving detail so that long-GOP frames carry real motion.
  for (int y = 0; y < h; y += 16)
    for (int x = (n * 4 + y) % 32; x < w; x += 32) p.fillRect(x, y, 8, 8, QColor((x * 7 + n) % 255, y % 255, 128));
  return img;
}

bool writeMovie(const std::string& path, FrameEncoder& enc, const std::vector<std::vector<std::uint8_t>>& frames) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mov", path.c_str()) < 0) return false;
  oc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  AVStream* st = avformat_new_stream(oc, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc.context());
  st->codecpar->codec_tag = ffmpegTag(enc.format().codec);
  st->time_base = AVRational{int(enc.format().frameRate.den), int(enc.format().frameRate.num)};
  bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
  for (std::size_t i = 0; ok && i < frames.size(); ++i) {
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, int(frames[i].size()));
    std::memcpy(pkt->data, frames[i].data(), frames[i].size());
    pkt->pts = pkt->dts = av_rescale_q(std::int64_t(i), enc.context()->time_base, st->time_base);
    pkt->duration = av_rescale_q(1, enc.context()->time_base, st->time_base);
    ok = av_write_frame(oc, pkt) >= 0;
    av_packet_free(&pkt);
  }
  if (ok) ok = av_write_trailer(oc) >= 0;
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const int count = 120;
  std::printf("%-6s %10s %14s %10s\n", "codec", "ours fps", "ffmpeg fps", "ours/ffmpeg");
  int status = 0;
  for (const char* name : {"dvh5", "dvcp", "apcn", "hdv3", "xd5c"}) {
    const FourCC code = fourCC(*reinterpret_cast<const char(*)[5]>(name));
    auto format = videoFormatFor(code, {25, 1}, 1920, 1080);
    auto enc = format ? FrameEncoder::create(*format, nullptr, 0) : nullptr;
    if (!enc) {
      std::printf("%-6s cannot be encoded here\n", name);
      continue;
    }
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < count; ++i) enc->encode(picture(format->width, format->height, i), frames);
    enc->flush(frames);
    const std::string path = dir.filePath(QString(name).trimmed() + ".mov").toStdString();
    if (!writeMovie(path, *enc, frames)) {
      std::printf("%-6s could not be written\n", name);
      status = 1;
      continue;
    }

    auto dec = FrameDecoder::create(code, format->width, format->height, 1);
    const auto start = std::chrono::steady_clock::now();
    int pictures = 0;
    for (const auto& f : frames) {
      dec->decode(f.data(), f.size());
      if (dec->hasPicture() && !dec->pictureAsImage(240, 135).isNull()) ++pictures;
    }
    const double ours = double(pictures) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    QProcess ff;
    ff.start("ffmpeg", {"-hide_banner", "-nostats", "-benchmark", "-threads", "1", "-i", QString::fromStdString(path),
                        "-vf", "scale=240:135", "-f", "null", "-"});
    ff.waitForFinished(300000);
    const std::string err = ff.readAllStandardError().toStdString();
    std::smatch m;
    double theirs = 0;
    if (std::regex_search(err, m, std::regex(R"(rtime=([0-9.]+)s)")) && std::stod(m[1]) > 0)
      theirs = double(frames.size()) / std::stod(m[1]);
    std::printf("%-6s %10.1f %14.1f %10.2f\n", name, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }
  return status;
}
