/*
 * Builds the sync-marker pattern in an audio stream's own sample format and scans the first audio
 * block backwards for two back-to-back copies, to decide how many leading bytes to cut. It also
 * hands the digitizer its pattern. findSyncMarkerInAudio builds the pattern through
 * syncMarkerSearchPattern, scans, may dump the raw block through dumpBlock, and converts the byte
 * count to sample frames. The sound-description overload only unwraps its stream format first. No
 * state is kept between calls.
 */
#include "recorder/capture/engine/audio_sync_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"

namespace capture {
namespace {

using platform::media::StreamFormat;

// Writes the block to the debug file; any failure just skips the dump.
void dumpBlock(const std::string& path, std::span<const std::uint8_t> data) {
  // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link. The mode
  // argument applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // write may store fewer bytes than asked. The loop continues from where it stopped, retries
  // after a signal interruption, and stops on any other error, leaving a partial file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Emits the low `bytes` bytes of value. For example, 0xFFFFFFFE with 2 bytes gives FE FF
// little-endian and FF FE big-endian, so negative markers become two's-complement samples of the
// stream's width.
void putValue(std::vector<std::uint8_t>& out, std::uint32_t value, unsigned bytes, bool bigEndian) {
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Both signed and unsigned 8-bit integer formats pass this test.
bool isEightBit(const StreamFormat& f) {
  return (f.formatFlags & platform::media::kAudioFormatFlagIsFloat) == 0 && f.bitsPerChannel == 8;
}

}  // namespace

std::int32_t setDigitizerSyncMarker(SyncMarkerDigitizer* digitizer) {
  if (!digitizer) return kSyncMarkerParamErr;
  return digitizer->syncMarkerCall(kSyncMarkerPattern, kSyncMarkerValueCount);
}

std::int32_t clearDigitizerSyncMarker(SyncMarkerDigitizer* digitizer) {
  if (!digitizer) return kSyncMarkerParamErr;
  return digitizer->syncMarkerCall({}, 0);
}

bool syncMarkerSearchApplies(std::int32_t setStatus) { return setStatus != kBadComponentSelector; }

SyncMarkerSearchOptions defaultSyncMarkerSearchOptions() {
  SyncMarkerSearchOptions options;
  options.detailedLog = platform::detailedLogFlag();
  options.debugDumpPath = platform::userPath("~/Library/Logs/Lumaphore.debug");
  return options;
}

std::optional<std::vector<std::uint8_t>> syncMarkerSearchPattern(const StreamFormat& format,
                                                                  bool roundedTwentyFourBit) {
  using namespace platform::media;
  const bool bigEndian = (format.formatFlags & kAudioFormatFlagIsBigEndian) != 0;
  unsigned bytes = 0;
  std::uint32_t first = 0, second = 0;
  if (format.formatFlags & kAudioFormatFlagIsFloat) {
    bytes = 4;
    first = 0x38866773u;
    second = 0xB8866773u;
  } else if (format.formatFlags & kAudioFormatFlagIsSignedInteger) {
    switch (format.bitsPerChannel) {
      case 8: bytes = 1; first = 0x00; second = 0x00; break;
      case 16: bytes = 2; first = 2; second = static_cast<std::uint32_t>(-2); break;
      case 24:
        bytes = 3;
        first = roundedTwentyFourBit ? 538 : 537;
        second = static_cast<std::uint32_t>(-538);
        break;
      case 32: bytes = 4; first = 137630; second = static_cast<std::uint32_t>(-137630); break;
      default: return std::nullopt;
    }
  } else if (format.bitsPerChannel == 8) {
    bytes = 1;
    first = 0x80;
    second = 0x80;
  } else {
    return std::nullopt;
  }
  const std::uint32_t channels = format.channelsPerFrame;
  // The channel cap bounds the pattern at 2 × 4 × 1024 bytes.
  if (channels == 0 || channels > 1024) return std::nullopt;
  std::vector<std::uint8_t> pattern;
  pattern.reserve(2 * bytes * channels);
  for (std::uint32_t c = 0; c < channels; ++c) putValue(pattern, first, bytes, bigEndian);
  for (std::uint32_t c = 0; c < channels; ++c) putValue(pattern, second, bytes, bigEndian);
  return pattern;
}

std::uint32_t findSyncMarkerInAudio(std::span<const std::uint8_t> data, const StreamFormat& format,
                                    std::uint32_t* outSamples, const SyncMarkerSearchOptions& options) {
  const auto pattern = syncMarkerSearchPattern(format, options.roundedTwentyFourBit);
  if (!pattern) return 0;

  // n covers two sample frames, so step is one frame; 16-bit stereo gives n = 8 and step = 4.
  const std::int64_t n = static_cast<std::int64_t>(pattern->size());
  const std::int64_t step = n / 2;  // one sample frame
  const std::int64_t length = static_cast<std::int64_t>(data.size());
  auto copyAt = [&](std::int64_t at) {
    return std::memcmp(data.data() + at, pattern->data(), static_cast<std::size_t>(n)) == 0;
  };

  // From the end towards the start, one sample frame at a time: the marker counts where two
  // copies stand back to back, the later one at p. The parity of the frames passed over without a
  // match decides whether the last frame of the later copy is removed too.
  bool found = false;
  bool odd = false;
  // Starts at the last whole pattern position. A block shorter than the pattern gives p ≤ 0, so
  // the loop is skipped and copyAt never reads out of range.
  std::int64_t p = length - n;
  if (!isEightBit(format)) {
    while (p > 0) {
      if (copyAt(p)) {
        if (p == n) break;
        if (p > n && copyAt(p - n)) {
          found = true;
          break;
        }
      } else {
        odd = !odd;
      }
      p -= step;
    }
  }
  // With n = 8, step = 4 and a 64-byte block holding copies at 48 and 56, the first test at p = 56
  // matches both and count = 60. With no match, count = 8 + 8192 × 4 = 32776, plus 4 when the
  // number of unmatched frames passed was odd.
  std::int64_t count = found ? p + step : n + kSyncMarkerDefaultFrames * step;
  if (odd) count += step;

  // The dump runs whether or not a marker was found.
  if (options.detailedLog && !options.debugDumpPath.empty() && data.size() >= 4097)
    dumpBlock(options.debugDumpPath, data);

  // outSamples is left untouched when bytesPerFrame is 0.
  const auto result = static_cast<std::uint32_t>(std::min<std::int64_t>(count, UINT32_MAX));
  if (outSamples && format.bytesPerFrame != 0) *outSamples = result / format.bytesPerFrame;
  return result;
}

std::uint32_t findSyncMarkerInAudio(std::span<const std::uint8_t> data,
                                    const platform::media::SoundDescription* description, std::uint32_t* outSamples,
                                    const SyncMarkerSearchOptions& options) {
  // A missing description, or one without a readable stream format, gives 0, so nothing is
  // trimmed.
  if (!description) return 0;
  const auto format = description->streamDescription();
  if (!format) return 0;
  return findSyncMarkerInAudio(data, *format, outSamples, options);
}

}  // namespace capture
