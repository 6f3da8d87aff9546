#pragma once
// A small capture rig for movie-writer tests: its own video ring and sixteen audio rings, a
// producer that feeds them as the capture callback would (pacing itself so the writers keep up),
// frames made with FFmpeg's encoders, and the outside readers (ffprobe, ffmpeg) that check files.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/media/descriptions.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "recorder/capture/movies/new_quicktime_movie.h"

namespace movietest {

struct VideoFormat {
  std::string codec;          // "2vuy", "dv", "prores", "mpeg2"
  int width = 64;
  int height = 36;
  std::int32_t timeScale = 2500;
  std::int32_t frameDuration = 100;
  std::uint32_t slotSize = 0;  // bytes per frame slot (0: the largest frame)
};

struct AudioFormat {
  std::uint32_t sampleRate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bits = 16;
  std::uint32_t bytesPerFrame() const { return channels * bits / 8; }
  platform::media::SoundDescription description() const {
    return platform::media::SoundDescription::linearPCM(sampleRate, channels, bits, 0);
  }
};

// Frames of a codec: the compressed bytes as FFmpeg's encoder makes them, and the image
// description the capture layer would give.
struct EncodedFrames {
  std::vector<std::vector<std::uint8_t>> frames;
  platform::media::ImageDescription description;
  std::uint32_t largest = 0;
  std::string rawPixelFormat;  // what ffmpeg decodes them to
};
EncodedFrames makeFrames(const VideoFormat& format, int count);
// The frames decoded by libavcodec, as raw bytes in `rawPixelFormat`, one after another.
std::string decodeFrames(const VideoFormat& format, const EncodedFrames& frames);

// PCM of one track: a different saw per track and channel, so tracks cannot be mixed up.
std::vector<std::uint8_t> makeAudio(const AudioFormat& format, int track, std::uint64_t firstSample,
                                    std::uint64_t samples);

struct Rig {
  capture::CircularVideoBuffer video;
  std::array<std::unique_ptr<capture::CircularAudioBuffer>, capture::CircularAudioBuffer::kTrackCount> audio;
  VideoFormat videoFormat;
  std::vector<AudioFormat> audioFormats;
  EncodedFrames encoded;
  std::uint64_t framesFed = 0;
  std::vector<std::uint64_t> samplesFed;
  std::vector<capture::NewQuickTimeMovie*> writers;  // for pacing

  Rig(const VideoFormat& v, std::vector<AudioFormat> a, int distinctFrames);
  std::array<capture::CircularAudioBuffer*, capture::CircularAudioBuffer::kTrackCount> audioRings();

  // A writer set up as the engine would for this rig.
  std::unique_ptr<capture::NewQuickTimeMovie> makeWriter(const std::string& path, double durationSeconds,
                                                         TimeCodeRecord start, bool dropFrame, bool setTimeCode = true);
  // Feeds `frames` frames and the audio that goes with them, frame by frame, waiting while any
  // paced writer is more than half a ring behind.
  void feed(std::uint64_t frames, bool pace = true);
  // Frame i of the recording (the encoded frames repeat).
  const std::vector<std::uint8_t>& frame(std::uint64_t i) const { return encoded.frames[i % encoded.frames.size()]; }
  double frameRate() const { return double(videoFormat.timeScale) / videoFormat.frameDuration; }
  std::uint64_t samplesUpTo(std::size_t track, std::uint64_t frames) const;
};

// A writer's delegate that counts the frames it reports dropped.
struct DropCounter : capture::NewQuickTimeMovie_Delegate {
  std::int64_t count = 0;
  void movieDidDropFrames(std::int64_t n, capture::NewQuickTimeMovie*) override { count += n; }
};

// Stops the writer as the engine does: recorded duration, final header when asked, stop, wait.
void stopWriter(capture::NewQuickTimeMovie& writer, double recordedSeconds, bool finalHeader);

// ffprobe's streams and format as JSON.
QJsonObject probe(const std::string& path, bool enableDrefs = false);
// ffmpeg's decoding of one stream to raw bytes ("-f rawvideo -pix_fmt …" or "-f s16le" …).
std::string decodeStream(const std::string& path, const std::string& map, const std::vector<std::string>& output,
                         bool enableDrefs = false);
std::string pcmFormatName(const AudioFormat& a);

std::uint64_t fileSize(const std::string& path);
bool haveFfmpeg();

// Tests that write movies into a private folder and read them back with ffmpeg and ffprobe
// (skipped where those are missing). reserve() makes an empty movie file as the engine does.
class MovieFolderTest : public ::testing::Test {
 protected:
  explicit MovieFolderTest(std::string folderName) : folderName_(std::move(folderName)) {}
  void SetUp() override;
  std::string reserve(const std::string& name);
  std::string dir;

 private:
  std::string folderName_;
};

}  // namespace movietest
