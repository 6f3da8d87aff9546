/*
 * Checks the search for the sync marker in captured PCM audio and the calls that set the marker on
 * a digitizer. syncMarkerSearchPattern turns a stream format into the bytes to look for, or into
 * nothing for formats it does not handle. findSyncMarkerInAudio scans a block with that pattern
 * and returns a byte count, and writes it as a frame count through its optional out pointer. When
 * no double copy is found, the tests expect a default of 8194 frames in bytes, plus one frame when
 * the parity is odd. SyncMarkerSearchOptions choose the 24-bit conversion and a debug dump of
 * large blocks.
 */
#include "recorder/capture/engine/audio_sync_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "support/test_support.h"

using namespace capture;
using namespace platform::media;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds a packed linear PCM format at 48000 Hz with one frame per packet. A sample takes
// bytesPerSample bytes when that is given, and otherwise its bits rounded up to whole bytes:
// 24-bit stereo gives 2 * 3 = 6 bytes per frame, and 12-bit mono gives (12 + 7) / 8 = 2.
StreamFormat pcm(std::uint32_t flags, std::uint32_t bits, std::uint32_t channels, std::uint32_t bytesPerSample = 0) {
  StreamFormat f;
  f.sampleRate = 48000;
  f.formatID = fourCC("lpcm");
  // The packed flag is always added, so callers pass only the float, signed and big-endian bits; a
  // flags value of 0 means unsigned little-endian integers.
  f.formatFlags = flags | kAudioFormatFlagIsPacked;
  f.bitsPerChannel = bits;
  f.channelsPerFrame = channels;
  f.bytesPerFrame = channels * (bytesPerSample ? bytesPerSample : (bits + 7) / 8);
  f.bytesPerPacket = f.bytesPerFrame;
  f.framesPerPacket = 1;
  return f;
}

// Short names for the flag bits that the tables below combine.
constexpr std::uint32_t kFloat = kAudioFormatFlagIsFloat;
constexpr std::uint32_t kSigned = kAudioFormatFlagIsSignedInteger;
constexpr std::uint32_t kBig = kAudioFormatFlagIsBigEndian;

// Writes bytes as uppercase two-digit hex separated by single spaces, which is the form the
// expected patterns use; an empty vector gives an empty string.
std::string hex(const Bytes& b) {
  std::string s;
  for (auto c : b) {
    static const char* d = "0123456789ABCDEF";
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Audio that never looks like the marker: a ramp of 0x11 steps.
Bytes noise(std::size_t bytes) {
  Bytes b(bytes);
  // The values repeat every 13 bytes; the last step, 0x40 + 12 * 0x11 = 0x10C, wraps to 0x0C in
  // the cast.
  for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(0x11 * (i % 13) + 0x40);
  return b;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Checks the layout of the stored marker: a 4-byte float, then its negation, with the first 8
// bytes repeated at offset 8.
TEST(SyncMarker, PatternConstant) {
  float v, minusV;
  std::memcpy(&v, kSyncMarkerPattern.data(), 4);
  std::memcpy(&minusV, kSyncMarkerPattern.data() + 4, 4);
  EXPECT_FLOAT_EQ(v, 6.408886838471517e-05f);
  EXPECT_EQ(minusV, -v);
  EXPECT_EQ(std::memcmp(kSyncMarkerPattern.data(), kSyncMarkerPattern.data() + 8, 8), 0);
}

TEST(SyncMarker, SearchPatternForEveryFormatAndByteOrder) {
  struct Row {
    const char* what;
    StreamFormat format;
    // Chooses between the two 24-bit conversions; only the 24-bit rows give different bytes for
    // the two choices.
    bool rounded;
    const char* pattern;  // empty: not supported
  };
  // A 64-bit float format still gives 4-byte float values, and the 8-bit patterns consist of the
  // format's silence value. The 12-bit and 20-bit formats, unsigned 16 and 24 bits, and zero
  // channels give no pattern.
  const Row rows[] = {
      {"float LE mono", pcm(kFloat, 32, 1), true, "73 67 86 38 73 67 86 B8"},
      {"float BE mono", pcm(kFloat | kBig, 32, 1), true, "38 86 67 73 B8 86 67 73"},
      {"float 64-bit is still 4-byte values", pcm(kFloat, 64, 1), true, "73 67 86 38 73 67 86 B8"},
      {"s8 mono", pcm(kSigned, 8, 1), true, "00 00"},
      {"s8 stereo BE", pcm(kSigned | kBig, 8, 2), true, "00 00 00 00"},
      {"s16 LE stereo", pcm(kSigned, 16, 2), true, "02 00 02 00 FE FF FE FF"},
      {"s16 BE stereo", pcm(kSigned | kBig, 16, 2), true, "00 02 00 02 FF FE FF FE"},
      {"s24 LE mono", pcm(kSigned, 24, 1), true, "1A 02 00 E6 FD FF"},
      {"s24 BE mono", pcm(kSigned | kBig, 24, 1), true, "00 02 1A FF FD E6"},
      {"s24 LE mono, older conversion", pcm(kSigned, 24, 1), false, "19 02 00 E6 FD FF"},
      {"s24 BE mono, older conversion", pcm(kSigned | kBig, 24, 1), false, "00 02 19 FF FD E6"},
      {"s32 LE mono", pcm(kSigned, 32, 1), true, "9E 19 02 00 62 E6 FD FF"},
      {"s32 BE mono", pcm(kSigned | kBig, 32, 1), true, "00 02 19 9E FF FD E6 62"},
      {"u8 mono", pcm(0, 8, 1), true, "80 80"},
      {"u8 BE stereo", pcm(kBig, 8, 2), true, "80 80 80 80"},
      {"s20", pcm(kSigned, 20, 2), true, ""},
      {"s12", pcm(kSigned, 12, 1), true, ""},
      {"u16", pcm(0, 16, 2), true, ""},
      {"u24 BE", pcm(kBig, 24, 2), true, ""},
      {"no channels", pcm(kSigned, 16, 0), true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The rounding choice is passed explicitly here; the later tests rely on the default.
    const auto p = syncMarkerSearchPattern(r.format, r.rounded);
    // An empty expected string stands for nullopt, so the pattern must be absent, not merely
    // empty.
    if (std::string(r.pattern).empty()) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(hex(*p), r.pattern);
    }
  }
}

TEST(SyncMarker, MarkerAtTheEndOfA16BitStereoBlock) {
  const auto format = pcm(kSigned, 16, 2);
  const Bytes copy = {0x02, 0x00, 0x02, 0x00, 0xFE, 0xFF, 0xFE, 0xFF};
  Bytes block = noise(400);
  block.insert(block.end(), copy.begin(), copy.end());
  block.insert(block.end(), copy.begin(), copy.end());
  // The sentinel 999 shows that the count is overwritten.
  std::uint32_t samples = 999;
  // The first compare at the end matches and so does the copy before it: parity even.
  EXPECT_EQ(findSyncMarkerInAudio(block, format, &samples), block.size() - 4);
  // noise(400) plus two 8-byte copies is 416 bytes, so the result is 412 bytes, which is 412 / 4 =
  // 103 frames.
  EXPECT_EQ(samples, (block.size() - 4) / 4);

  // One more stereo frame after the copies: the first compare fails (parity odd), the copies are
  // found one frame earlier and the count covers both frames of the later copy.
  block.insert(block.end(), {0x10, 0x20, 0x30, 0x40});
  // With the extra frame the block is 420 bytes, giving a result of 416 bytes and 104 frames.
  EXPECT_EQ(findSyncMarkerInAudio(block, format, &samples), block.size() - 4);
  EXPECT_EQ(samples, (block.size() - 4) / 4);
}

// Each block holds an earlier double copy, a gap, a later double copy and a tail of noise; the
// result must land inside the later copy, never the earlier one.
TEST(SyncMarker, LatestDoubleCopyWinsInEveryFormat) {
  struct Row {
    const char* what;
    StreamFormat format;
  };
  const Row rows[] = {
      {"float LE stereo", pcm(kFloat, 32, 2)},   {"float BE mono", pcm(kFloat | kBig, 32, 1)},
      {"s16 LE mono", pcm(kSigned, 16, 1)},      {"s16 BE 6ch", pcm(kSigned | kBig, 16, 6)},
      {"s24 LE stereo", pcm(kSigned, 24, 2)},    {"s24 BE stereo", pcm(kSigned | kBig, 24, 2)},
      {"s32 LE 4ch", pcm(kSigned, 32, 4)},       {"s32 BE mono", pcm(kSigned | kBig, 32, 1)},
  };
  for (const auto& r : rows) {
    const auto pattern = *syncMarkerSearchPattern(r.format);
    // n is the pattern length and step is half of it. The noise lengths are whole multiples of
    // step, so every copy starts on a step boundary.
    const std::size_t n = pattern.size(), step = n / 2;
    for (std::size_t after : {0u, 1u, 2u, 5u}) {  // frames of other audio after the marker
      SCOPED_TRACE(std::string(r.what) + ", frames after: " + std::to_string(after));
      Bytes block = noise(step * 37);
      // An earlier double copy that must lose to the later one.
      block.insert(block.end(), pattern.begin(), pattern.end());
      block.insert(block.end(), pattern.begin(), pattern.end());
      const Bytes gap = noise(step * 9);
      block.insert(block.end(), gap.begin(), gap.end());
      // block.size() is where the later pair begins, so adding n gives the start of that pair's
      // second copy.
      const std::size_t later = block.size() + n;  // where the later copy starts
      block.insert(block.end(), pattern.begin(), pattern.end());
      block.insert(block.end(), pattern.begin(), pattern.end());
      const Bytes tail = noise(step * after);
      block.insert(block.end(), tail.begin(), tail.end());

      std::uint32_t samples = 0;
      // The result is one step into that second copy, plus one more step when an odd number of
      // frames follows. Take float BE mono (n = 8, step = 4): 148 + 8 + 8 + 36 = 200 bytes, so
      // later is 208 and the expected result is 212, or 53 frames; with after = 1 it is 216, or 54
      // frames.
      const std::size_t expected = later + step + (after % 2 ? step : 0);
      EXPECT_EQ(findSyncMarkerInAudio(block, r.format, &samples), expected);
      EXPECT_EQ(samples, expected / r.format.bytesPerFrame);
    }
  }
}

TEST(SyncMarker, NoMarkerGivesTheDefaultCount) {
  const auto mono = pcm(kFloat, 32, 1);
  std::uint32_t samples = 0;
  // 100 frames of silence: 98 frames passed over without a match, parity even.
  EXPECT_EQ(findSyncMarkerInAudio(Bytes(400, 0), mono, &samples), 8u + 8192u * 4u);
  EXPECT_EQ(samples, (8u + 8192u * 4u) / 4u);
  // 101 frames: 99 passed over, parity odd.
  EXPECT_EQ(findSyncMarkerInAudio(Bytes(404, 0), mono, &samples), 8u + 8192u * 4u + 4u);

  // Float mono and s16 stereo both have 4-byte frames, so they share the default of 8 + 8192 * 4 =
  // 32776 bytes, which is 8194 frames.
  const auto stereo = pcm(kSigned, 16, 2);
  const auto pattern = *syncMarkerSearchPattern(stereo);
  // Exactly n bytes holding the pattern once: not searched.
  EXPECT_EQ(findSyncMarkerInAudio(pattern, stereo, &samples), 8u + 8192u * 4u);
  // Exactly 2n bytes holding it twice: the first compare matches at p = n, which ends the search.
  Bytes twice = pattern;
  twice.insert(twice.end(), pattern.begin(), pattern.end());
  EXPECT_EQ(findSyncMarkerInAudio(twice, stereo, &samples), 8u + 8192u * 4u);
  // Shorter than one pattern, and empty.
  EXPECT_EQ(findSyncMarkerInAudio(Bytes(4, 0), stereo, &samples), 8u + 8192u * 4u);
  // Input that is empty, or too short to search, still returns the default and never 0.
  EXPECT_EQ(findSyncMarkerInAudio(Bytes{}, stereo, &samples), 8u + 8192u * 4u);
  // A single copy with audio before it is not the marker: the match at p = 64 leaves the parity
  // alone, the 15 frames before it flip it to odd.
  Bytes single = noise(64);
  single.insert(single.end(), pattern.begin(), pattern.end());
  // 32776 + 4 = 32780 is the default plus one frame for odd parity, even though the pattern occurs
  // once.
  EXPECT_EQ(findSyncMarkerInAudio(single, stereo, &samples), 8u + 8192u * 4u + 4u);
}

// The 8-bit patterns are two frames of silence, so a block of pure silence matches everywhere. It
// must still give the default of 2 + 8192 frames of channelsPerFrame bytes, for example 16388
// bytes for stereo.
TEST(SyncMarker, EightBitSilenceIsNotTakenForTheMarker) {
  std::uint32_t samples = 0;
  for (const auto& [format, silence] : {std::pair{pcm(kSigned, 8, 2), std::uint8_t{0x00}},
                                        std::pair{pcm(0, 8, 2), std::uint8_t{0x80}},
                                        std::pair{pcm(kSigned, 8, 1), std::uint8_t{0x00}}}) {
    // An 8-bit frame holds one byte per channel, so one frame is channelsPerFrame bytes.
    const std::uint32_t step = format.channelsPerFrame;
    const std::uint32_t expected = 2 * step + 8192 * step;
    EXPECT_EQ(findSyncMarkerInAudio(Bytes(4800, silence), format, &samples), expected);
    EXPECT_EQ(samples, expected / format.bytesPerFrame);
  }
}

// Formats with no pattern, and a null description, return 0 bytes and leave the out count at its
// sentinel.
TEST(SyncMarker, UnsupportedFormatsRemoveNothing) {
  std::uint32_t samples = 1234;
  // 20-bit samples stored in 3 bytes make 6-byte frames, but there is still no pattern.
  EXPECT_EQ(findSyncMarkerInAudio(noise(4000), pcm(kSigned, 20, 2, 3), &samples), 0u);
  EXPECT_EQ(findSyncMarkerInAudio(noise(4000), pcm(0, 16, 2), &samples), 0u);
  EXPECT_EQ(samples, 1234u);
  EXPECT_EQ(findSyncMarkerInAudio(noise(4000), static_cast<const SoundDescription*>(nullptr), &samples), 0u);
  EXPECT_EQ(samples, 1234u);
}

// A zero bytesPerFrame still gives the default byte count, but the out count is not written; a
// null out pointer is accepted.
TEST(SyncMarker, OutSamplesNeedBytesPerFrame) {
  auto format = pcm(kSigned, 16, 2);
  format.bytesPerFrame = 0;
  std::uint32_t samples = 77;
  EXPECT_EQ(findSyncMarkerInAudio(Bytes(400, 0x33), format, &samples), 8u + 8192u * 4u);
  EXPECT_EQ(samples, 77u);
  EXPECT_EQ(findSyncMarkerInAudio(Bytes(400, 0x33), pcm(kSigned, 16, 2), nullptr), 8u + 8192u * 4u);
}

// A marker written by one 24-bit conversion is found only when the options name that same
// conversion. Here 300 + 2 * 6 = 312 bytes gives 309. The other choice misses the marker and falls
// back to the default, which is larger than 8192 * 3.
TEST(SyncMarker, TwentyFourBitValueFollowsTheConversion) {
  const auto format = pcm(kSigned, 24, 1);
  const Bytes rounded = {0x1A, 0x02, 0x00, 0xE6, 0xFD, 0xFF};
  const Bytes truncated = {0x19, 0x02, 0x00, 0xE6, 0xFD, 0xFF};
  for (const auto& [marker, roundedConversion] : {std::pair{rounded, true}, std::pair{truncated, false}}) {
    Bytes block = noise(300);
    for (int i = 0; i < 2; ++i) block.insert(block.end(), marker.begin(), marker.end());
    SyncMarkerSearchOptions options;
    options.roundedTwentyFourBit = roundedConversion;
    EXPECT_EQ(findSyncMarkerInAudio(block, format, nullptr, options), block.size() - 3);
    options.roundedTwentyFourBit = !roundedConversion;
    EXPECT_GT(findSyncMarkerInAudio(block, format, nullptr, options), 8192u * 3u);
  }
}

TEST(SyncMarker, FromASoundDescription) {
  // SoundDescription::linearPCM builds big-endian s16 stereo, so the BE bytes are searched; 800 +
  // 16 = 816 bytes gives 812 bytes and 203 frames.
  const auto description = SoundDescription::linearPCM(48000, 2, 16, kSigned | kBig);
  const Bytes copy = {0x00, 0x02, 0x00, 0x02, 0xFF, 0xFE, 0xFF, 0xFE};
  Bytes block = noise(800);
  block.insert(block.end(), copy.begin(), copy.end());
  block.insert(block.end(), copy.begin(), copy.end());
  std::uint32_t samples = 0;
  EXPECT_EQ(findSyncMarkerInAudio(block, &description, &samples), block.size() - 4);
  EXPECT_EQ(samples, (block.size() - 4) / 4);
}

// A dump happens only for blocks over 4096 bytes and only with detailedLog set. It writes the raw
// block to debugDumpPath with mode 0600, replaces any earlier contents and does not write through
// a symlink.
TEST(SyncMarker, DebugDumpOfLargeBlocks) {
  const std::string dir = testsupport::makeTempDir("marker");
  const std::string path = dir + "/Lumaphore.debug";
  SyncMarkerSearchOptions options;
  options.detailedLog = true;
  options.debugDumpPath = path;
  const auto format = pcm(kSigned, 16, 2);

  findSyncMarkerInAudio(noise(4096), format, nullptr, options);
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "4096 bytes are not dumped";

  const Bytes big = noise(4097);
  findSyncMarkerInAudio(big, format, nullptr, options);
  EXPECT_EQ(readFile(path), std::string(big.begin(), big.end()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A later, shorter block replaces the file's contents.
  const Bytes second = noise(5000);
  findSyncMarkerInAudio(Bytes(second.begin(), second.begin() + 4100), format, nullptr, options);
  EXPECT_EQ(readFile(path).size(), 4100u);

  // Without the detailed log nothing is written.
  ::unlink(path.c_str());
  options.detailedLog = false;
  findSyncMarkerInAudio(big, format, nullptr, options);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // A link in the dump's place is not followed.
  const std::string target = dir + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  options.detailedLog = true;
  findSyncMarkerInAudio(big, format, nullptr, options);
  EXPECT_EQ(readFile(target), "keep");
}

TEST(SyncMarker, EngineOptionsDumpIntoTheUserLogFolder) {
  // The detailed-log flag is read when the options are built, and it is cleared right away so
  // later tests see it off; a second call then reports it off.
  platform::setDetailedLogFlag(true);
  const auto options = defaultSyncMarkerSearchOptions();
  platform::setDetailedLogFlag(false);
  EXPECT_TRUE(options.detailedLog);
  EXPECT_TRUE(options.roundedTwentyFourBit);
  EXPECT_EQ(options.debugDumpPath, platform::userPath("~/Library/Logs") + "/Lumaphore.debug");
  EXPECT_FALSE(defaultSyncMarkerSearchOptions().detailedLog);

  const Bytes big = noise(5000);
  // 5000 bytes is over the 4096-byte threshold, so the dump lands at the default path.
  findSyncMarkerInAudio(big, pcm(kSigned, 16, 2), nullptr, options);
  EXPECT_EQ(readFile(options.debugDumpPath), std::string(big.begin(), big.end()));
}

TEST(SyncMarker, DigitizerCalls) {
  // A fake digitizer that records each pattern and count it receives and returns a chosen status.
  struct Digitizer : SyncMarkerDigitizer {
    std::int32_t answer = 0;
    std::vector<std::pair<Bytes, std::uint32_t>> calls;
    std::int32_t syncMarkerCall(std::span<const std::uint8_t> pattern, std::uint32_t count) override {
      calls.emplace_back(Bytes(pattern.begin(), pattern.end()), count);
      return answer;
    }
  } digitizer;

  // Record start: clear, then set.
  EXPECT_EQ(clearDigitizerSyncMarker(&digitizer), 0);
  EXPECT_EQ(setDigitizerSyncMarker(&digitizer), 0);
  ASSERT_EQ(digitizer.calls.size(), 2u);
  // Clearing sends an empty pattern with count 0, and setting sends the 16-byte marker with count
  // 4.
  EXPECT_TRUE(digitizer.calls[0].first.empty());
  EXPECT_EQ(digitizer.calls[0].second, 0u);
  EXPECT_EQ(hex(digitizer.calls[1].first), "73 67 86 38 73 67 86 B8 73 67 86 38 73 67 86 B8");
  EXPECT_EQ(digitizer.calls[1].second, 4u);
  EXPECT_TRUE(syncMarkerSearchApplies(0));

  EXPECT_EQ(setDigitizerSyncMarker(nullptr), -50);
  EXPECT_EQ(clearDigitizerSyncMarker(nullptr), -50);
  EXPECT_TRUE(syncMarkerSearchApplies(-50)) << "another failure still searches and trims the default";

  // kBadComponentSelector is the one status shown to turn the trim off; both 0 and -50 keep it.
  digitizer.answer = kBadComponentSelector;
  const std::int32_t status = setDigitizerSyncMarker(&digitizer);
  EXPECT_EQ(status, kBadComponentSelector);
  EXPECT_FALSE(syncMarkerSearchApplies(status)) << "a digitizer without the call gets no trim";
  // The low 16 bits of the status are nonzero, so it still reads as a failure when narrowed to a
  // 16-bit result.
  EXPECT_NE(static_cast<std::int16_t>(status), 0);
}
