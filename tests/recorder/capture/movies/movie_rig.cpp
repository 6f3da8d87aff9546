/*
 * Builds test media and drives movie writers with it. makeFrames yields per-frame video, either
 * raw 2vuy bytes or packets from a libavcodec encoder for dv, prores and mpeg2, and makeAudio
 * yields PCM whose values depend only on absolute sample index, track and channel. A Rig encodes
 * its frames and sizes a video ring and one audio ring per track slot when built; feed() then
 * pushes video frames and the matching audio samples into those rings in lockstep, optionally
 * waiting for the writers listed in writers. makeWriter configures a NewQuickTimeMovie from the
 * same formats and rings, stopWriter ends it, and probe and decodeStream run ffprobe and ffmpeg so
 * tests can compare playback with decodeFrames and makeAudio output.
 */
#include "movie_rig.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>

#include "support/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

using platform::media::fourCC;

namespace movietest {

namespace {

struct CodecSetup {
  AVCodecID id;
  const char* encoder;
  AVPixelFormat pixelFormat;
  std::uint32_t tag;
  const char* rawName;
  const char* compressorName;
};

// Any name other than dv, prores or mpeg2, including 2vuy, gets the uncompressed UYVY setup with
// an empty encoder name.
CodecSetup setupFor(const std::string& codec) {
  if (codec == "dv") return {AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV420P, fourCC("dvcp"), "yuv420p", "DV - PAL"};
  if (codec == "prores")
    return {AV_CODEC_ID_PRORES, "prores_ks", AV_PIX_FMT_YUV422P10LE, fourCC("apcn"), "yuv422p10le", "Apple ProRes 422"};
  if (codec == "mpeg2")
    return {AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, fourCC("m2v1"), "yuv420p", "MPEG-2"};
  return {AV_CODEC_ID_NONE, "", AV_PIX_FMT_UYVY422, fourCC("2vuy"), "uyvy422", "Component Y'CbCr 8-bit 4:2:2"};
}

// A picture that differs from frame to frame in every plane.
void paint(AVFrame* f, int index) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
  // Formats deeper than 8 bits store 16-bit samples; values are scaled by 4, so the largest, 215,
  // becomes 860, within 10 bits.
  const bool tenBit = d->comp[0].depth > 8;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sizes round up, so a 4:2:0 plane of a 45-pixel-wide picture is 23 wide.
    const int w = plane == 0 ? f->width : AV_CEIL_RSHIFT(f->width, d->log2_chroma_w);
    const int h = plane == 0 ? f->height : AV_CEIL_RSHIFT(f->height, d->log2_chroma_h);
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = f->data[plane] + std::ptrdiff_t(y) * f->linesize[plane];
      for (int x = 0; x < w; ++x) {
        // Values stay within 16..215; for x=1, y=0, frame 0, plane 0 it is 19, and each next frame
        // adds 5 before the wrap.
        const int v = 16 + ((x * 3 + y * 2 + index * 5 + plane * 40) % 200);
        if (tenBit)
          reinterpret_cast<std::uint16_t*>(row)[x] = std::uint16_t(v * 4);
        else
          row[x] = std::uint8_t(v);
      }
    }
  }
}

}  // namespace

bool haveFfmpeg() { return testsupport::haveProgram("ffmpeg") && testsupport::haveProgram("ffprobe"); }

// largest ends as the biggest frame or packet size, which the Rig uses as the slot size when none
// is given.
EncodedFrames makeFrames(const VideoFormat& format, int count) {
  EncodedFrames out;
  const CodecSetup s = setupFor(format.codec);
  out.rawPixelFormat = s.rawName;
  auto& desc = out.description;
  desc.codecType = s.tag;
  desc.width = std::int16_t(format.width);
  desc.height = std::int16_t(format.height);
  desc.name = s.compressorName;
  desc.depth = 24;
  desc.setFieldInfo({1, 0});
  desc.setPixelAspectRatio({1, 1});
  if (format.codec == "2vuy") {
    // UYVY carries 2 bytes per pixel, so a 32×18 frame is 1,152 bytes.
    const std::size_t size = std::size_t(format.width) * format.height * 2;
    for (int i = 0; i < count; ++i) {
      std::vector<std::uint8_t> f(size);
      for (std::size_t b = 0; b < size; ++b) f[b] = std::uint8_t((b * 7 + std::size_t(i) * 13) & 0xFF);
      out.frames.push_back(std::move(f));
    }
    out.largest = std::uint32_t(size);
    return out;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(s.encoder);
  if (!codec) throw std::runtime_error("no encoder");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = format.width;
  c->height = format.height;
  c->pix_fmt = s.pixelFormat;
  // One time-base tick per frame, so pts = i at the send below is frame i.
  c->time_base = AVRational{format.frameDuration, format.timeScale};
  c->framerate = AVRational{format.timeScale, format.frameDuration};
  c->thread_count = 2;
  if (format.codec == "mpeg2") {
    c->gop_size = 12;
    // Without B-frames, packets leave the encoder in the order frames went in.
    c->max_b_frames = 0;
    c->bit_rate = 2000000;
  }
  if (format.codec == "prores") av_opt_set(c->priv_data, "profile", "standard", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open encoder");
  AVFrame* frame = av_frame_alloc();
  frame->format = c->pix_fmt;
  frame->width = c->width;
  frame->height = c->height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(c, packet) == 0) {
      out.frames.emplace_back(packet->data, packet->data + packet->size);
      out.largest = std::max<std::uint32_t>(out.largest, std::uint32_t(packet->size));
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < count; ++i) {
    // The encoder may still reference the buffer from the last send; this gives a buffer that can
    // be painted again.
    av_frame_make_writable(frame);
    paint(frame, i);
    frame->pts = i;
    avcodec_send_frame(c, frame);
    drain();
  }
  // A null frame flushes the encoder, and the last drain collects the packets it still held.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return out;
}

// Returns every decoded picture packed without row padding and concatenated, the layout ffmpeg
// writes for rawvideo output.
std::string decodeFrames(const VideoFormat& format, const EncodedFrames& frames) {
  if (format.codec == "2vuy") {
    std::string all;
    for (const auto& f : frames.frames) all.append(f.begin(), f.end());
    return all;
  }
  const CodecSetup s = setupFor(format.codec);
  const AVCodec* codec = avcodec_find_decoder(s.id);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  avcodec_open2(c, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::string all;
  auto drain = [&] {
    while (avcodec_receive_frame(c, frame) == 0) {
      const int size = av_image_get_buffer_size(AVPixelFormat(frame->format), frame->width, frame->height, 1);
      std::string bytes(std::size_t(size), '\0');
      av_image_copy_to_buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), size, frame->data, frame->linesize,
                              AVPixelFormat(frame->format), frame->width, frame->height, 1);
      all += bytes;
      av_frame_unref(frame);
    }
  };
  for (const auto& f : frames.frames) {
    std::vector<std::uint8_t> padded(f);
    // libavcodec needs zeroed padding after input data; the packet size stays the real frame size.
    padded.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = int(f.size());
    avcodec_send_packet(c, packet);
    drain();
  }
  avcodec_send_packet(c, nullptr);
  drain();
  av_frame_free(&frame);
  // data pointed into a local vector that no longer exists; it is cleared before the packet is
  // freed.
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  avcodec_free_context(&c);
  return all;
}

// Samples are interleaved and little-endian; each is (firstSample+i)×(track×5+ch+1)×97 truncated
// to 32 bits, keeping the low bits/8 bytes. Track 0, channel 1, sample 10 gives 1940, bytes 0x94
// 0x07. Because values depend only on the absolute index, separately made runs join exactly.
std::vector<std::uint8_t> makeAudio(const AudioFormat& format, int track, std::uint64_t firstSample,
                                    std::uint64_t samples) {
  const std::uint32_t bytes = format.bits / 8;
  std::vector<std::uint8_t> out(samples * format.bytesPerFrame());
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < samples; ++i)
    for (std::uint32_t ch = 0; ch < format.channels; ++ch) {
      const std::uint32_t v = std::uint32_t((firstSample + i) * (std::uint64_t(track) * 5 + ch + 1) * 97);
      for (std::uint32_t b = 0; b < bytes; ++b) out[at++] = std::uint8_t(v >> (8 * b));
    }
  return out;
}

Rig::Rig(const VideoFormat& v, std::vector<AudioFormat> a, int distinctFrames)
    : videoFormat(v), audioFormats(std::move(a)) {
  av_log_set_level(AV_LOG_ERROR);
  encoded = makeFrames(videoFormat, distinctFrames);
  // A slot size of 0 means: use the largest encoded frame.
  if (videoFormat.slotSize == 0) videoFormat.slotSize = encoded.largest;
  video.allocateBuffersWithVideoFrameSize(videoFormat.slotSize, 120);
  // Cycle length in seconds; at a frame rate of 29.97 it is 30/29.97 ≈ 1.001.
  const double cycle = std::round(frameRate()) / frameRate();
  // Every ring slot is allocated, and tracks beyond audioFormats get a default AudioFormat.
  for (std::size_t t = 0; t < audio.size(); ++t) {
    audio[t] = std::make_unique<capture::CircularAudioBuffer>();
    const AudioFormat f = t < audioFormats.size() ? audioFormats[t] : AudioFormat{};
    audio[t]->allocateBuffers(f.bytesPerFrame(), f.sampleRate, 30, int(t), cycle);
  }
  samplesFed.assign(audioFormats.size(), 0);
}

std::array<capture::CircularAudioBuffer*, capture::CircularAudioBuffer::kTrackCount> Rig::audioRings() {
  std::array<capture::CircularAudioBuffer*, capture::CircularAudioBuffer::kTrackCount> rings{};
  for (std::size_t t = 0; t < rings.size(); ++t) rings[t] = audio[t].get();
  return rings;
}

// Audio samples spanning the first frames frames, rounded to nearest, with 128-bit arithmetic
// against overflow. At 48 kHz and 1001/30000: 1 frame → 1602, 2 frames → 3203.
std::uint64_t Rig::samplesUpTo(std::size_t track, std::uint64_t frames) const {
  const unsigned __int128 n = (unsigned __int128)audioFormats[track].sampleRate * frames * std::uint64_t(videoFormat.frameDuration);
  const std::uint64_t d = std::uint64_t(videoFormat.timeScale);
  return std::uint64_t((2 * n + d) / (2 * d));
}

std::unique_ptr<capture::NewQuickTimeMovie> Rig::makeWriter(const std::string& path, double durationSeconds,
                                                            TimeCodeRecord start, bool dropFrame, bool setTimeCode) {
  auto w = std::make_unique<capture::NewQuickTimeMovie>();
  w->setRings(&video, audioRings());
  w->setFrameRate(frameRate());
  w->setVideoTimeScale(videoFormat.timeScale);
  w->setVideoFrameDuration(videoFormat.frameDuration);
  w->setDropFrame(dropFrame);
  w->setVideoResolution(float(videoFormat.width), float(videoFormat.height));
  w->setVideoFrameSizeInBytes(videoFormat.slotSize);
  w->setVideoDescriptionHandle(encoded.description.bytes());
  w->setAudioTracksCount(int(audioFormats.size()));
  for (std::size_t t = 0; t < audioFormats.size(); ++t) {
    w->setAudioTimeScale(std::int32_t(audioFormats[t].sampleRate), int(t));
    w->setAudioDescriptionHandle(audioFormats[t].description().bytes(), int(t));
  }
  w->setMovieDuration(durationSeconds);
  w->setMovieFilePath(path);
  w->setMetadataDictionary(capture::NewQuickTimeMovie::Metadata{});
  // With setTimeCode false, no start time code is given to the writer.
  if (setTimeCode) w->setStartTimeCode(start);
  return w;
}

void Rig::feed(std::uint64_t frames, bool pace) {
  // Feeding may run at most 10 frames short of the video ring's slot count ahead of a writer's
  // recorded frames; with 120 slots, 110.
  const std::uint64_t limit = std::uint64_t(video.videoFrameCount()) - 10;
  for (std::uint64_t n = 0; n < frames; ++n) {
    if (pace) {
      // One 20-second deadline per fed frame, shared by all writers; writers that have ended are
      // not waited on.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (auto* w : writers) {
        while (w->threadStatus() != capture::WriterThreadState::Ended &&
               framesFed - w->recordedFrames() > limit && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const auto& f = frame(framesFed);
    video.addVideoFrame(f.data(), std::uint32_t(f.size()));
    for (std::size_t t = 0; t < audioFormats.size(); ++t) {
      // Counts come from the cumulative total, so per-frame counts alternate, for example 1602
      // then 1601, and never drift from samplesUpTo.
      const std::uint64_t upTo = samplesUpTo(t, framesFed + 1);
      const std::uint64_t count = upTo - samplesFed[t];
      auto pcm = makeAudio(audioFormats[t], int(t), samplesFed[t], count);
      audio[t]->addAudioSamples(pcm.data(), std::uint32_t(pcm.size()), std::uint32_t(count));
      samplesFed[t] = upTo;
    }
    ++framesFed;
  }
}

// Sets the final duration, optionally writes the final header, stops and waits for the writer
// thread, then delivers queued Qt events before the test checks results.
void stopWriter(capture::NewQuickTimeMovie& writer, double recordedSeconds, bool finalHeader) {
  writer.setMovieDuration(recordedSeconds);
  if (finalHeader) writer.createMovieHeader();
  writer.stopBuildingMovie();
  writer.waitUntilDone();
  QCoreApplication::processEvents();
}

QJsonObject probe(const std::string& path, bool enableDrefs) {
  std::vector<std::string> args = {"-v", "error", "-show_streams", "-show_format", "-of", "json"};
  // enable_drefs lets the mov demuxer follow data references into other files, which reference
  // movies need.
  if (enableDrefs) {
    args.push_back("-enable_drefs");
    args.push_back("1");
  }
  args.push_back(path);
  auto r = testsupport::runProgram("ffprobe", args, 60000);
  // Output that is not valid JSON yields an empty object.
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

std::string decodeStream(const std::string& path, const std::string& map, const std::vector<std::string>& output,
                         bool enableDrefs) {
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  if (enableDrefs) {
    args.push_back("-enable_drefs");
    args.push_back("1");
  }
  // passthrough keeps every stored frame, neither duplicating nor dropping any.
  args.insert(args.end(), {"-i", path, "-map", map, "-fps_mode", "passthrough"});
  args.insert(args.end(), output.begin(), output.end());
  args.push_back("-");
  auto r = testsupport::runProgram("ffmpeg", args, 120000);
  return r.out;
}

// 24 bits gives "s24le".
std::string pcmFormatName(const AudioFormat& a) { return "s" + std::to_string(a.bits) + "le"; }

std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  // A failed stat returns 0, the same as an empty file.
  return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

void MovieFolderTest::SetUp() {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  dir = testsupport::makeTempDir(folderName_);
}

// The path is returned even when the reservation fails; the failure is recorded as a non-fatal
// expectation with the error text.
std::string MovieFolderTest::reserve(const std::string& name) {
  std::string path = dir + "/" + name;
  std::string error;
  EXPECT_TRUE(capture::NewQuickTimeMovie::reserveMovieFile(path, &error)) << error;
  return path;
}

}  // namespace movietest
