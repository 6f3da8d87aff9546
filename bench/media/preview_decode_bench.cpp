// Preview-sized decoding: frames of every code the recorder records (uncompressed, DV, ProRes,
// MPEG-2; or the codes named on the command line) decoded and scaled to 240 × 135 BGRA
// by the decoder the recorder previews them with (our frame decoder, one thread, bilinear; the
// frame decoder plug-in for the HDV codes, bicubic), beside ffmpeg doing the same work on the
// same frames (-threads 1 on the decoder, one filter thread, scale=240:135 to bgra with the same
// scaling), measured in alternating rounds of the same run. Both sides are timed by their
// process's CPU clock (one thread each), which the machine's other load disturbs far less than
// wall time, and both in their steady state: ours decodes the frames three times over, its
// first frame untimed; ffmpeg plays them three times over in one run and reports its progress
// every few hundredths of a second, and its clock is read at each report, so that its time per
// frame runs from its first picture out to its last report before the end, with neither its
// start-up (a third of a second of loading libraries, which varies by a tenth of a second from
// run to run) nor its ending in it. Prints min and median milliseconds per frame of each side, the
// ratios of the medians and of the mins (ours / ffmpeg: below 1 is faster) and the load average.
// Both sides run on one core, the first the benchmark may use, so that neither is measured on a
// core the other never saw.
#include "bench/bench_arguments.h"
#include "platform/media/codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench/bench_process.h"
#include "bench/capture/bench_figures.h"
#include "platform/media/descriptions.h"
#include "plugin/frame_decoder_interface.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/engine/sg_video.h"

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

// CPU seconds the process `pid` has used (every thread of it), or this process when 0; -1 when
// its clock cannot be read.
double cpuSeconds(pid_t pid = 0) {
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  if (pid > 0 && ::clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// ffmpeg decoding and scaling the movie played `passes` times over: its CPU milliseconds per
// frame between its first progress report (written when its first picture is out) and its last
// one before the end, its process clock read as each report comes. -1 when it failed, did not
// put out `frames` pictures in all, or reported too seldom to span half of them.
double ffmpegMilliseconds(const std::string& path, int passes, const char* scaler, long frames) {
  const std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-nostats", "-threads", "1",
                                         "-stream_loop", std::to_string(passes - 1), "-i", path, "-filter_threads",
                                         "1", "-vf", std::string("scale=240:135:flags=") + scaler + ",format=bgra",
                                         "-progress", "pipe:1", "-stats_period", "0.02", "-f", "null", "-"};
  long frame = 0, firstFrame = -1, lastFrame = -1, total = -1;
  double firstCpu = -1, lastCpu = -1;
  const int rc = bench::runReadingLines(args, [&](pid_t pid, const std::string& line) {
    if (line.rfind("frame=", 0) == 0) {
      frame = std::strtol(line.c_str() + 6, nullptr, 10);
    } else if (line == "progress=continue") {
      const double cpu = cpuSeconds(pid);
      if (firstFrame < 0) {
        firstFrame = frame;
        firstCpu = cpu;
      } else {
        lastFrame = frame;
        lastCpu = cpu;
      }
    } else if (line == "progress=end") {
      total = frame;
    }
  });
  if (rc != 0 || total != frames || firstCpu < 0 || lastCpu < firstCpu || lastFrame - firstFrame < frames / 2) return -1;
  return 1000.0 * (lastCpu - firstCpu) / double(lastFrame - firstFrame);
}

// The preview's decoder of one code, as the recorder picks it: the frame decoder plug-in for
// the HDV codes (scaling bicubic), our frame decoder for the others (bilinear).
class PreviewDecoder {
 public:
  PreviewDecoder(FourCC code, const VideoFormat& format) {
    if (capture::isPlugInCodec(code)) {
      if (auto* plugIn = capture::videoToolboxDecompressorBundle()) {
        ImageDescription d;
        d.codecType = code;
        d.width = std::int16_t(format.width);
        d.height = std::int16_t(format.height);
        std::vector<std::uint8_t> bytes = d.bytes();
        plugIn_ = plugIn->createDecompressor(bytes.data(), bytes.size(), 240, 135);
      }
    } else {
      ours_ = FrameDecoder::create(code, format.width, format.height, 1);
    }
  }
  bool usable() const { return ours_ || (plugIn_ && plugIn_->hasSession()); }
  const char* scaler() const { return plugIn_ ? "bicubic" : "bilinear"; }
  const char* name() const { return plugIn_ ? "plug-in" : "ours"; }
  // Decodes a frame and scales its picture, if one came out; true when a picture was made.
  bool decode(const std::vector<std::uint8_t>& f) {
    if (plugIn_) return plugIn_->decodeBlockBuffer(f.data(), f.size()) && plugIn_->hasPicture() && scaled();
    ours_->decode(f.data(), f.size());
    return ours_->hasPicture() && !ours_->pictureAsImage(240, 135).isNull();
  }
  // The pictures held back at the end of a pass; the decoder then starts a new sequence.
  int finishPass() {
    int pictures = 0;
    if (plugIn_) return plugIn_->finishDelayedFrames() && scaled() ? 1 : 0;
    while (ours_->drain())
      if (!ours_->pictureAsImage(240, 135).isNull()) ++pictures;
    ours_->restart();
    return pictures;
  }

 private:
  bool scaled() { return !plugIn_->pictureOfSize(240, 135).isNull(); }
  std::unique_ptr<FrameDecoder> ours_;
  std::unique_ptr<framedecoder::VideoToolboxDecompressor> plugIn_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Preview-sized decoding of every recorded code beside ffmpeg.",
                        {{"CODE", bench::Argument::Word, "a four-character code to measure (default: every code)"}}, true);
  // Before any thread starts, so that every thread and program of the benchmark stays there.
  const bool oneCore = bench::restrictToCores(1);
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  // The plug-in the recorder loads from the folder of its program.
  if (!capture::loadFrameDecoderPlugin(LUMAPHORE_PROGRAM_DIR))
    std::printf("the frame decoder plug-in is not in %s: its codes are decoded by ours\n", LUMAPHORE_PROGRAM_DIR);
  const int count = 120;
  const int rounds = 5;
  // ffmpeg plays the frames this many times over in one run, so that its steady state spans many
  // reports; ours decodes them as often.
  constexpr int kPasses = 3;
  // Ours may cost at most this much of ffmpeg's CPU per frame (the ratio of the medians).
  constexpr double kGoal = 1.1;
  if (oneCore) std::printf("both sides on core %d\n", ::sched_getcpu());
  else std::printf("could not keep both sides on one core: they run where the system puts them\n");
  std::printf("load average before: %s\n", bench::loadAverage().c_str());
  std::printf("%-6s %12s %12s %12s %12s %12s %12s\n", "codec", "ours min ms", "ours med ms", "ffmpeg min", "ffmpeg med",
              "ratio (med)", "ratio (min)");
  int status = 0;
  // The codes named on the command line, or all of them; a code this build cannot decode is refused.
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strlen(argv[i]) != 4 || !canDecode(fourCC(*reinterpret_cast<const char(*)[5]>(argv[i])))) {
      std::fprintf(stderr, "%s: \"%s\" is not a four-character code this build decodes\n", argv[0], argv[i]);
      return 2;
    }
    names.emplace_back(argv[i]);
  }
  // By default every code the recorder records, and so previews, that can be encoded here.
  if (names.empty())
    for (const FourCC code : encodableCodecs())
      if (capture::supportedFormat(code, 1, /*detailedLog=*/false)) names.push_back(fourCCString(code));
  for (const std::string& given : names) {
    const char* name = given.c_str();
    const FourCC code = fourCC(*reinterpret_cast<const char(*)[5]>(name));
    auto format = videoFormatFor(code, {25, 1}, 1920, 1080);
    auto enc = format ? FrameEncoder::create(*format, nullptr, 0) : nullptr;
    if (!enc) {
      std::printf("%-6s cannot be encoded here\n", name);
      continue;
    }
    std::vector<std::vector<std::uint8_t>> frames;
    bool encoded = true;
    for (int i = 0; encoded && i < count; ++i)
      encoded = enc->encode(picture(format->width, format->height, i), frames) == status::ok;
    // A clip short of frames would leave each side's time per frame to its start-up.
    if (!encoded || enc->flush(frames) != status::ok || frames.size() != std::size_t(count)) {
      std::printf("%-6s could not be encoded: %zu of %d frames\n", name, frames.size(), count);
      status = 1;
      continue;
    }
    const std::string path = dir.filePath(QString(name).trimmed() + ".mov").toStdString();
    if (!writeMovie(path, *enc, frames)) {
      std::printf("%-6s could not be written\n", name);
      status = 1;
      continue;
    }

    std::vector<double> ours, theirs;
    const char* decoderName = "ours";
    const char* scaler = "bilinear";
    for (int round = 0; round < rounds; ++round) {
      // The same frames as many times over as ffmpeg plays them, through one decoder (made
      // outside the timing) that is drained at the end of each pass and restarted for the next,
      // as ffmpeg drains and flushes its one decoder when it loops.
      // Its first frame is left out of the timing, as ffmpeg's is (its timing starts when its
      // first picture is out): on both sides it pays for the decoder's first picture buffers.
      PreviewDecoder dec(code, *format);
      if (!dec.usable()) break;
      decoderName = dec.name();
      scaler = dec.scaler();
      double seconds = 0;
      int pictures = 0;
      for (int pass = 0; pass < kPasses; ++pass) {
        double start = cpuSeconds();
        for (std::size_t i = 0; i < frames.size(); ++i) {
          const bool shown = dec.decode(frames[i]);
          if (pass == 0 && i == 0)
            start = cpuSeconds();
          else if (shown)
            ++pictures;
        }
        pictures += dec.finishPass();
        seconds += cpuSeconds() - start;
      }
      if (pictures > 0) ours.push_back(1000.0 * seconds / pictures);

      const double theirMs = ffmpegMilliseconds(path, kPasses, scaler, long(frames.size()) * kPasses);
      if (theirMs > 0) theirs.push_back(theirMs);
    }
    if (ours.empty() || theirs.empty()) {
      std::printf("%-6s could not be measured\n", name);
      status = 1;
      continue;
    }
    const double ratio = bench::medianOf(ours) / bench::medianOf(theirs);
    std::printf("%-6s %12.3f %12.3f %12.3f %12.3f %12.2f %12.2f\n", name, bench::minimumOf(ours), bench::medianOf(ours),
                bench::minimumOf(theirs), bench::medianOf(theirs), ratio,
                bench::minimumOf(ours) / bench::minimumOf(theirs));
    bench::printGoal(std::string("preview decode CPU per frame (") + name + ", " + decoderName + ", " + scaler + ")",
                     bench::figure(bench::medianOf(ours), 3, " ms"),
                     "ffmpeg " + bench::figure(bench::medianOf(theirs), 3, " ms"), ratio, "at most 1.1× ffmpeg",
                     ratio <= kGoal);
  }
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  return status;
}
