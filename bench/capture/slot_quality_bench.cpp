// What a user gets for the space a frame's slot takes: every ProRes slot beside its profile's
// published data rate, and the picture quality of the recorder's ProRes frames beside ffmpeg's
// prores_ks given the same bytes.
//
// Published rates: ProRes 422 HQ 220 Mb/s, 422 147, LT 102, Proxy 45 and 4444 330 at 1920 × 1080
// and 29.97 frames a second, scaled by the pixels of a frame and the rate; every slot at every
// size the recorder writes (full quality and its proxies), one GOAL row per profile: the
// largest slot within 1.2 times its rate.
//
// Sources: 1920 × 1080 pictures at 59.94 frames a second made by ffmpeg, the noisy pattern
// (testsrc2 with strong moving noise, as a camera with gain gives) and the clean one (testsrc2),
// as 10-bit 4:2:2.
//   - Full quality (ProRes 422 HQ): our encoder, as a capture source's frames are encoded into
//     their slots, beside `ffmpeg -c:v prores_ks -profile:v 3 -bits_per_mb N` of the same
//     pictures, N the most bits per macroblock whose largest frame still fits our slot (found by
//     bisection: the fair anchor is prores_ks given the bytes of our slot); the PSNR of each
//     side's decoded frames against the source.
//   - Proxy (ProRes 422 Proxy, 480 × 270): the proxy writer re-encoding our full-quality frames
//     (as it does in a recording, with its reduced decoding of ProRes), beside prores_ks
//     `-profile:v 0` given the proxy slot the same way, encoding the same frames decoded whole
//     and scaled bicubic; the PSNR of each side against those scaled pictures. The proxy
//     writer's frames decoded whole and scaled are measured too: its reduced decoding must stay
//     within 1 dB of them.
//   - Every profile (Proxy, LT, 422, HQ, 4444) at every size the recorder writes, noisy and
//     clean: testsrc2 made at that size (4:4:4 for 4444), a few frames a case, our encoder
//     beside prores_ks given our slot the same way. The anchor's bits are chosen knowing every
//     frame of the case, so ours are measured as a recording in progress: the encoder has
//     encoded the same frames, over and over, for half a second (30 frames) before. The CPU
//     each side spends a frame beside it, and how many times ours encodes a picture
//     (ours: this process while encoding; prores_ks: its ffmpeg process whole, reading the raw
//     pictures included).
// PSNR is ffmpeg's psnr filter (the average over Y, Cb and Cr). One GOAL row per case: ours
// within 0.5 dB of prores_ks's; and per pattern: the reduced decoding within 1 dB.
//
//   slot_quality_bench [frames] [frames a case] [cases]   (default 30 and 4; cases: only the
//   profile-and-size rows whose name contains this, e.g. "LT 720x576", and none of the HQ 1080
//   and proxy writer rows)
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "platform/media/codec.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/proxy/proxy_transcoder.h"

namespace media = platform::media;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kRate = 60000.0 / 1001.0;

// Everything a program writes on stdout and stderr, run without a shell.
std::string outputOf(const std::vector<std::string>& args) {
  std::string command;
  for (const auto& a : args) command += "'" + a + "' ";
  command += "2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

// The average PSNR ffmpeg's psnr filter reports between two inputs (each given as its ffmpeg
// input options); -1 when it cannot be read.
double psnr(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner"};
  args.insert(args.end(), a.begin(), a.end());
  args.insert(args.end(), b.begin(), b.end());
  // The filter pairs frames by time: raw inputs are read at the movies' rate, and both start at 0.
  args.insert(args.end(),
              {"-lavfi", "[0:v]setpts=PTS-STARTPTS[a];[1:v]setpts=PTS-STARTPTS[b];[a][b]psnr", "-f", "null", "-"});
  const std::string out = outputOf(args);
  const auto at = out.rfind("average:");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 8);
}

std::vector<std::string> raw(const std::string& path, int w, int h, const char* pixels = "yuv422p10le") {
  return {"-r", "60000/1001", "-f", "rawvideo", "-pix_fmt", pixels, "-s", std::to_string(w) + "x" + std::to_string(h),
          "-i", path};
}

// The CPU time this process has used, all its threads.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The bytes of one line of a plane of a 10-bit picture.
int planeLineBytes(AVPixelFormat pixels, int plane, int width) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(pixels);
  return (plane == 0 ? width : AV_CEIL_RSHIFT(width, int(d->log2_chroma_w))) * 2;
}

// The largest frame of ffmpeg's prores_ks encoding of raw 10-bit 4:2:2 pictures in a profile at
// that many bits per macroblock (0: its own rate) into a movie; 0 when it fails.
std::size_t proresKsAt(const std::string& rawPath, int w, int h, const char* pixels, const char* profile,
                       int bitsPerMacroblock, const std::string& movie, double* cpuSeconds = nullptr) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  const auto input = raw(rawPath, w, h, pixels);
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-c:v", "prores_ks", "-profile:v", profile});
  if (bitsPerMacroblock > 0) args.insert(args.end(), {"-bits_per_mb", std::to_string(bitsPerMacroblock)});
  args.push_back(movie);
  if (bench::runQuietly(args, cpuSeconds) != 0) return 0;
  // The size of every frame of the movie, one a line.
  const std::string out = outputOf({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "packet=size", "-of", "csv=p=0", movie});
  std::size_t largest = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    largest = std::max<std::size_t>(largest, std::size_t(std::atoll(out.c_str() + at)));
    at = end + 1;
  }
  return largest;
}

// The fair anchor for a slot: prores_ks given the slot's bytes, its bits per macroblock raised
// from its own rate until its largest frame would no longer fit the slot (frames of pictures
// that need fewer bits stay smaller on both sides). The bits used are returned in `bits`.
bool proresKs(const std::string& rawPath, int w, int h, const char* pixels, const char* profile, std::size_t slot,
              const std::string& movie, int& bits, double* cpuSeconds = nullptr) {
  const int macroblocks = ((w + 15) / 16) * ((h + 15) / 16);
  int low = 128, high = 8192;
  bits = 0;
  // Bisection on the largest frame's size, which grows with the bits per macroblock.
  for (int step = 0; step < 8 && low <= high; ++step) {
    const int mid = step == 0 ? std::clamp(int(slot * 8 / std::size_t(macroblocks)), low, high) : (low + high) / 2;
    const std::size_t largest = proresKsAt(rawPath, w, h, pixels, profile, mid, movie);
    if (largest == 0) return false;
    if (largest <= slot) {
      bits = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  if (bits == 0) bits = 128;
  return proresKsAt(rawPath, w, h, pixels, profile, bits, movie, cpuSeconds) > 0;
}

// Appends a decoded picture of the planar format `pixels` (2 bytes a sample) to a raw file.
bool appendPicture(std::ofstream& out, const AVFrame* f, AVPixelFormat pixels) {
  if (!f || f->format != pixels) return false;
  for (int plane = 0; plane < 3; ++plane)
    for (int y = 0; y < f->height; ++y)
      out.write(reinterpret_cast<const char*>(f->data[plane] + std::ptrdiff_t(y) * f->linesize[plane]),
                planeLineBytes(pixels, plane, f->width));
  return bool(out);
}

// Decodes ProRes frames of a size into a raw file.
bool decodeToRaw(const std::vector<std::vector<std::uint8_t>>& frames, media::FourCC code, int w, int h,
                 const std::string& path, AVPixelFormat pixels = AV_PIX_FMT_YUV422P10LE) {
  auto decoder = media::FrameDecoder::create(code, w, h, 0);
  std::ofstream out(path, std::ios::binary);
  if (!decoder) return false;
  for (const auto& f : frames)
    if (decoder->decode(f.data(), f.size()) != media::status::ok || !decoder->hasPicture() ||
        !appendPicture(out, decoder->picture(), pixels))
      return false;
  return true;
}

// Our encoder's frames of `count` raw 10-bit pictures of a format, as a capture source's frames
// are encoded into their slots; `cpuSeconds` receives the CPU this process spent on them and
// `encodesPerFrame` how many times the encoder encoded each picture. With `seenBefore` the encoder
// has encoded the same pictures, over and over, for about half a second of a recording before
// (a recording in progress, its caps settled), whose frames are left out.
bool encodeRaw(const std::string& path, const media::VideoFormat& format, AVPixelFormat pixels, int count,
               std::vector<std::vector<std::uint8_t>>& frames, double& cpuSeconds, bool seenBefore = false,
               double* encodesPerFrame = nullptr) {
  constexpr int kSettlingFrames = 30;
  const int before = seenBefore ? (kSettlingFrames + count - 1) / count * count : 0;
  auto encoder = media::FrameEncoder::create(format);
  media::FramePtr picture = media::allocFrame();
  picture->format = pixels;
  picture->width = format.width;
  picture->height = format.height;
  if (!encoder || av_frame_get_buffer(picture.get(), 0) < 0) return false;
  std::ifstream in(path, std::ios::binary);
  cpuSeconds = 0;
  std::int64_t encodesBefore = 0;
  for (int i = 0; i < before + count; ++i) {
    if (i > 0 && i % count == 0) {
      in.clear();
      in.seekg(0);
    }
    if (i == before) {
      frames.clear();
      cpuSeconds = 0;
      encodesBefore = encoder->encodes();
    }
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < format.height; ++y)
        in.read(reinterpret_cast<char*>(picture->data[plane] + std::ptrdiff_t(y) * picture->linesize[plane]),
                planeLineBytes(pixels, plane, format.width));
    if (!in) return false;
    picture->pts = i;
    const double before = processCpuSeconds();
    const bool encoded = encoder->encodeFrame(picture.get(), frames) == media::status::ok;
    cpuSeconds += processCpuSeconds() - before;
    if (!encoded) return false;
  }
  if (encodesPerFrame) *encodesPerFrame = double(encoder->encodes() - encodesBefore) / count;
  return true;
}

// The proxy writer's frames of our full-quality frames, reduced decoding on or off.
std::vector<std::vector<std::uint8_t>> proxyOf(const std::vector<std::vector<std::uint8_t>>& frames, bool reduced) {
  capture::ProxyTranscoder proxy(media::fourCC("apco"), kWidth, kHeight);
  media::ImageDescription description;
  description.codecType = media::fourCC("apch");
  description.width = kWidth;
  description.height = kHeight;
  proxy.setSourceDescription(description.bytes());
  proxy.setReducedDecoding(reduced);
  for (const auto& f : frames) proxy.pushFrameForDecompression(f.data(), f.size());
  proxy.finishFrames();
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < frames.size(); ++i) out.push_back(proxy.proxyFrame(i));
  return out;
}

double meanSize(const std::vector<std::vector<std::uint8_t>>& frames) {
  double total = 0;
  for (const auto& f : frames) total += double(f.size());
  return frames.empty() ? 0 : total / double(frames.size());
}

// A ProRes frame's own length (its first four bytes), which is less than its slot.
std::size_t proResLength(const std::vector<std::uint8_t>& f) {
  return f.size() < 4 ? 0 : std::size_t(f[0]) << 24 | std::size_t(f[1]) << 16 | std::size_t(f[2]) << 8 | f[3];
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "ProRes slots beside their published rates, and quality beside prores_ks.",
                        {{"COUNT", bench::Argument::Number, "frames a case (default 30, at least 5)"},
                         {"CASES", bench::Argument::Number, "cases (default 4, at least 2)"},
                         {"ONLY", bench::Argument::Word, "measure only the case of this name"}});
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int count = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  const int caseCount = argc > 2 ? std::max(2, std::atoi(argv[2])) : 4;
  const std::string only = argc > 3 ? argv[3] : "";
  const auto folder = std::filesystem::path("/dev/shm") / ("slot-quality-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = [&](const std::string& name) { return (folder / name).string(); };
  std::printf("load average before: %s\n", bench::loadAverage().c_str());
  const std::size_t hqSlot = media::maxCompressedSize(media::fourCC("apch"), kWidth, kHeight);
  const std::uint32_t proxySlot = capture::ProxyTranscoder::proxySlotSize(media::fourCC("apco"), 480, 270);
  const double hqNominal = double(media::proresNominalFrameBytes(media::fourCC("apch"), kWidth, kHeight));
  const double proxyNominal = double(media::proresNominalFrameBytes(media::fourCC("apco"), 480, 270));
  std::printf("slots: ProRes 422 HQ 1920x1080 %zu bytes (published rate %.0f bytes a frame, %.1f Mb/s at 59.94); "
              "ProRes 422 Proxy 480x270 %u bytes (published rate %.0f bytes a frame, %.1f Mb/s)\n",
              hqSlot, hqNominal, hqNominal * 8 * kRate / 1e6, proxySlot, proxyNominal, proxyNominal * 8 * kRate / 1e6);
  // Every slot against its profile's published data rate (1920 x 1080 at 29.97 frames a second,
  // scaled by the pixels of a frame and the rate, so the bytes of a frame are the same at any
  // rate), at every size the recorder writes: full quality and the proxies of it.
  struct Published {
    const char* name;
    media::FourCC code;
    double megabits;
    const char* ffmpegProfile;  // prores_ks's -profile:v
    AVPixelFormat pixels;
    const char* pixelName;
    // What FFmpeg's decoder gives (12-bit samples for 4:4:4); ffmpeg's psnr filter converts both
    // sides' decoded pictures alike.
    AVPixelFormat decodedPixels;
    const char* decodedName;
  };
  const Published published[] = {
      {"ProRes 422 Proxy", media::fourCC("apco"), 45, "0", AV_PIX_FMT_YUV422P10LE, "yuv422p10le",
       AV_PIX_FMT_YUV422P10LE, "yuv422p10le"},
      {"ProRes 422 LT", media::fourCC("apcs"), 102, "1", AV_PIX_FMT_YUV422P10LE, "yuv422p10le",
       AV_PIX_FMT_YUV422P10LE, "yuv422p10le"},
      {"ProRes 422", media::fourCC("apcn"), 147, "2", AV_PIX_FMT_YUV422P10LE, "yuv422p10le",
       AV_PIX_FMT_YUV422P10LE, "yuv422p10le"},
      {"ProRes 422 HQ", media::fourCC("apch"), 220, "3", AV_PIX_FMT_YUV422P10LE, "yuv422p10le",
       AV_PIX_FMT_YUV422P10LE, "yuv422p10le"},
      {"ProRes 4444", media::fourCC("ap4h"), 330, "4", AV_PIX_FMT_YUV444P10LE, "yuv444p10le",
       AV_PIX_FMT_YUV444P12LE, "yuv444p12le"}};
  const std::pair<int, int> sizes[] = {{1920, 1080}, {1280, 720}, {720, 486}, {720, 576},
                                       {480, 270},   {320, 180},  {360, 243}, {360, 288}};
  for (const Published& p : published) {
    double worst = 0;
    std::string worstSize;
    for (const auto& [w, h] : sizes) {
      const double rate = p.megabits * 1e6 / 8 * 1001 / 30000 * w * h / (1920.0 * 1080.0);
      const std::size_t slot = media::maxCompressedSize(p.code, w, h);
      std::printf("%s %dx%d: slot %zu bytes, published rate %.0f bytes a frame: %.2fx\n", p.name, w, h, slot, rate,
                  double(slot) / rate);
      if (double(slot) / rate > worst) {
        worst = double(slot) / rate;
        worstSize = std::to_string(w) + "x" + std::to_string(h);
      }
    }
    bench::printGoal(std::string(p.name) + " slots against the published rate (largest, " + worstSize + ")",
                     bench::figure(worst, 2, "x"), "published rate", worst, "within 1.2x", worst <= 1.2);
  }
  int status = 0;
  struct Pattern {
    const char* name;
    const char* source;
  };
  const Pattern patterns[] = {{"noisy", "testsrc2=s=1920x1080:r=60000/1001,noise=alls=60:allf=t"},
                              {"clean", "testsrc2=s=1920x1080:r=60000/1001"}};
  for (const Pattern& pattern : patterns) {
    if (!only.empty()) break;
    const std::string source = file(std::string(pattern.name) + "-source.yuv");
    if (bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", pattern.source, "-frames:v",
                           std::to_string(count), "-pix_fmt", "yuv422p10le", "-f", "rawvideo", source}) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the %s source\n", pattern.name);
      return 1;
    }
    // Ours: the full-quality encoder, as a source's frames go into their slots.
    auto format = media::videoFormatFor(media::fourCC("apch"), {60000, 1001}, kWidth, kHeight);
    std::vector<std::vector<std::uint8_t>> ours;
    double oursCpu = 0;
    if (!format || !encodeRaw(source, *format, AV_PIX_FMT_YUV422P10LE, count, ours, oursCpu)) return 1;
    const std::string oursDecoded = file(std::string(pattern.name) + "-ours.yuv");
    int hqBits = 0, proxyBits = 0;
    const std::string theirs = file(std::string(pattern.name) + "-prores_ks.mov");
    if (!decodeToRaw(ours, media::fourCC("apch"), kWidth, kHeight, oursDecoded) ||
        !proresKs(source, kWidth, kHeight, "yuv422p10le", "3", hqSlot, theirs, hqBits)) {
      std::fprintf(stderr, "the %s full-quality frames could not be made\n", pattern.name);
      status = 1;
      continue;
    }
    const double oursHQ = psnr(raw(oursDecoded, kWidth, kHeight), raw(source, kWidth, kHeight));
    const double theirsHQ = psnr({"-i", theirs}, raw(source, kWidth, kHeight));
    double oursBytes = 0;
    for (const auto& f : ours) oursBytes += double(f.size());
    oursBytes /= double(ours.size());
    const double theirBytes = double(std::filesystem::file_size(theirs)) / double(count);
    std::printf("%s ProRes 422 HQ 1920x1080: ours %.2f dB, %.0f bytes a frame (%.2f of the published rate, slot %zu), "
                "%.1f ms of CPU a frame; prores_ks given the slot (%d bits a macroblock) %.2f dB, about %.0f bytes a "
                "frame (its file)\n",
                pattern.name, oursHQ, oursBytes, oursBytes / hqNominal, hqSlot, oursCpu * 1000 / count, hqBits, theirsHQ,
                theirBytes);
    bench::printGoal(std::string("ProRes 422 HQ 1920x1080 slot picture quality (") + pattern.name + ")",
                     bench::figure(oursHQ, 2, " dB"), "prores_ks given the slot " + bench::figure(theirsHQ, 2, " dB"),
                     theirsHQ > 0 ? oursHQ / theirsHQ : 0.0, "PSNR within 0.5 dB of prores_ks's",
                     oursHQ > 0 && theirsHQ > 0 && oursHQ >= theirsHQ - 0.5);

    // The proxy: the pictures it is made from are our full-quality frames decoded whole and
    // scaled bicubic to 480 × 270; prores_ks encodes those.
    const std::string scaled = file(std::string(pattern.name) + "-scaled.yuv");
    const std::string theirProxy = file(std::string(pattern.name) + "-proxy-prores_ks.mov");
    if (bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "yuv422p10le", "-s",
                           "1920x1080", "-i", oursDecoded, "-vf", "scale=480:270:flags=bicubic", "-pix_fmt",
                           "yuv422p10le", "-f", "rawvideo", scaled}) != 0 ||
        !proresKs(scaled, 480, 270, "yuv422p10le", "0", proxySlot, theirProxy, proxyBits)) {
      std::fprintf(stderr, "the %s proxy pictures could not be made\n", pattern.name);
      status = 1;
      continue;
    }
    const double theirsProxy = psnr({"-i", theirProxy}, raw(scaled, 480, 270));
    double proxyPsnr[2] = {-1, -1};
    double proxyBytes[2] = {0, 0};
    for (const bool reduced : {true, false}) {
      const auto frames = proxyOf(ours, reduced);
      const std::string decoded = file(std::string(pattern.name) + (reduced ? "-proxy-reduced.yuv" : "-proxy-full.yuv"));
      std::vector<std::vector<std::uint8_t>> trimmed;
      for (const auto& f : frames) {
        const std::size_t length = proResLength(f);
        if (length == 0 || length > f.size()) break;
        trimmed.emplace_back(f.begin(), f.begin() + std::ptrdiff_t(length));
      }
      if (trimmed.size() != ours.size() || !decodeToRaw(trimmed, media::fourCC("apco"), 480, 270, decoded)) {
        std::fprintf(stderr, "the proxy writer gave %zu of %zu frames\n", trimmed.size(), ours.size());
        status = 1;
        continue;
      }
      proxyPsnr[reduced ? 0 : 1] = psnr(raw(decoded, 480, 270), raw(scaled, 480, 270));
      proxyBytes[reduced ? 0 : 1] = meanSize(trimmed);
    }
    const double theirProxyBytes = double(std::filesystem::file_size(theirProxy)) / double(count);
    std::printf("%s ProRes 422 Proxy 480x270: ours %.2f dB (%.0f bytes a frame, %.2f of the published rate, slot %u), "
                "ours decoding whole %.2f dB (%.0f bytes); prores_ks given the slot (%d bits a macroblock) %.2f dB, "
                "about %.0f bytes a frame\n",
                pattern.name, proxyPsnr[0], proxyBytes[0], proxyBytes[0] / proxyNominal, proxySlot, proxyPsnr[1],
                proxyBytes[1], proxyBits, theirsProxy, theirProxyBytes);
    bench::printGoal(std::string("ProRes 422 Proxy 480x270 slot picture quality (") + pattern.name + ")",
                     bench::figure(proxyPsnr[0], 2, " dB"), "prores_ks given the slot " + bench::figure(theirsProxy, 2, " dB"),
                     theirsProxy > 0 ? proxyPsnr[0] / theirsProxy : 0.0, "PSNR within 0.5 dB of prores_ks's",
                     proxyPsnr[0] > 0 && theirsProxy > 0 && proxyPsnr[0] >= theirsProxy - 0.5);
    bench::printGoal(std::string("proxy reduced decoding beside decoding whole (") + pattern.name + ")",
                     bench::figure(proxyPsnr[0], 2, " dB"), "decoding whole " + bench::figure(proxyPsnr[1], 2, " dB"),
                     proxyPsnr[1] > 0 ? proxyPsnr[0] / proxyPsnr[1] : 0.0, "within 1 dB",
                     proxyPsnr[0] > 0 && proxyPsnr[1] > 0 && proxyPsnr[0] >= proxyPsnr[1] - 1.0);
  }

  // Every profile at every size, noisy and clean: a few frames a case.
  double oursCpuTotal = 0, theirCpuTotal = 0, encodesTotal = 0;
  int met = 0, cases = 0;
  for (const auto& [w, h] : sizes)
    for (const Pattern& pattern : patterns) {
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      // testsrc2 makes pictures of even heights: an odd one is cut from the next even one.
      std::string lavfi = "testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h + h % 2) + ":r=60000/1001";
      if (std::string(pattern.name) == "noisy") lavfi += ",noise=alls=60:allf=t";
      for (const Published& p : published) {
        const std::string row = std::string(p.name) + " " + size + " slot picture quality (" + pattern.name + ")";
        if (row.find(only) == std::string::npos) continue;
        const std::string cut = lavfi + ",format=" + p.pixelName + ",crop=" + std::to_string(w) + ":" + std::to_string(h) + ":0:0";
        const std::string stem = file(std::string(pattern.name) + "-" + size + "-" + media::fourCCString(p.code));
        const std::string source = stem + "-source.yuv", decoded = stem + "-ours.yuv", theirs = stem + "-prores_ks.mov";
        const auto format = media::videoFormatFor(p.code, {60000, 1001}, w, h);
        const std::size_t slot = media::maxCompressedSize(p.code, w, h);
        std::vector<std::vector<std::uint8_t>> ours;
        double oursCpu = 0, theirCpu = 0, encodes = 0;
        int bits = 0;
        if (bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", cut, "-frames:v",
                               std::to_string(caseCount), "-pix_fmt", p.pixelName, "-f", "rawvideo", source}) != 0 ||
            !format || !encodeRaw(source, *format, p.pixels, caseCount, ours, oursCpu, true, &encodes) ||
            !decodeToRaw(ours, p.code, w, h, decoded, p.decodedPixels) ||
            !proresKs(source, w, h, p.pixelName, p.ffmpegProfile, slot, theirs, bits, &theirCpu)) {
          std::fprintf(stderr, "the %s %s %s frames could not be made\n", pattern.name, p.name, size.c_str());
          status = 1;
          continue;
        }
        const double oursDb = psnr(raw(decoded, w, h, p.decodedName), raw(source, w, h, p.pixelName));
        const double theirsDb = psnr({"-i", theirs}, raw(source, w, h, p.pixelName));
        std::printf("%s %s %s: ours %.2f dB, %.0f bytes a frame (slot %zu), %.2f ms of CPU and %.2f encodes a frame; "
                    "prores_ks given the slot (%d bits a macroblock) %.2f dB, %.2f ms of CPU a frame\n",
                    pattern.name, p.name, size.c_str(), oursDb, meanSize(ours), slot, oursCpu * 1000 / caseCount, encodes,
                    bits, theirsDb, theirCpu * 1000 / caseCount);
        encodesTotal += encodes * caseCount;
        const bool ok = oursDb > 0 && theirsDb > 0 && oursDb >= theirsDb - 0.5;
        bench::printGoal(row, bench::figure(oursDb, 2, " dB"), "prores_ks given the slot " + bench::figure(theirsDb, 2, " dB"),
                         theirsDb > 0 ? oursDb / theirsDb : 0.0, "PSNR within 0.5 dB of prores_ks's", ok);
        oursCpuTotal += oursCpu;
        theirCpuTotal += theirCpu;
        met += ok ? 1 : 0;
        ++cases;
        for (const auto& f : {source, decoded, theirs}) std::filesystem::remove(f);
      }
    }
  std::printf("profiles and sizes: %d of %d cases within 0.5 dB; CPU of every case's frames: ours %.2f s "
              "(%.2f encodes a frame), prores_ks's processes %.2f s\n",
              met, cases, oursCpuTotal, cases > 0 ? encodesTotal / (cases * caseCount) : 0.0, theirCpuTotal);
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  std::filesystem::remove_all(folder);
  return status;
}
