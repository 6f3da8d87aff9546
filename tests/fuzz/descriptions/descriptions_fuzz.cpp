// The QuickTime sample descriptions and the channel layout read back from bytes (a movie's 'stsd'
// entries, a device's stored formats), on any bytes. Never a fault; a description read is the
// one the entry's fixed fields hold, read again independently big-endian at their places in the
// QuickTime layout, and it writes bytes that read back as the same description. A channel layout
// is read exactly when the bytes hold the descriptions it announces.
//
// The first byte picks the kind: an image, sound or time-code description, or a channel layout.
#include "fuzz_support.h"
#include "platform/media/descriptions.h"
#include "platform/media/types.h"

#include <cmath>
#include <cstring>
#include <span>

namespace {

using namespace platform::media;

std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + std::size_t(i)];
  return v;
}

// The common start: size, data format, six reserved bytes, data-reference index (16 bytes).
void checkStart(std::span<const std::uint8_t> b, std::uint16_t dataRefIndex) {
  fuzzsupport::check(b.size() >= 16 && be(b, 0, 4) >= 16 && be(b, 0, 4) <= b.size(), "read within its size field");
  fuzzsupport::check(dataRefIndex == be(b, 14, 2), "the data-reference index");
}

// What is read writes bytes that read as the same description (`asWritten`: the description as
// the writer puts it, for fields it always writes one way), and those bytes again as themselves.
// A field that is not a number (a NaN sample rate) is compared by the bytes it writes.
template <typename Description>
void checkRoundTrip(const Description& d, Description asWritten, bool holdsNaN = false) {
  const auto again = Description::fromBytes(d.bytes());
  fuzzsupport::check(again.has_value(), "what is read writes bytes that read");
  fuzzsupport::check(again->bytes() == d.bytes(), "what is read writes bytes that read and write the same");
  if (!holdsNaN) fuzzsupport::check(*again == asWritten, "what is read writes bytes that read as the same");
  const auto third = Description::fromBytes(again->bytes());
  fuzzsupport::check(third.has_value() && third->bytes() == again->bytes(), "what is written reads back as itself");
}

template <typename Description>
void checkRoundTrip(const Description& d) {
  checkRoundTrip(d, d);
}

void image(std::span<const std::uint8_t> b) {
  const auto d = ImageDescription::fromBytes(b);
  if (!d) return;
  checkStart(b, d->dataRefIndex);
  // Version, revision, vendor, qualities, then width and height at 32 and 34 … depth at 82.
  fuzzsupport::check(be(b, 0, 4) >= 86, "an image description holds its fixed fields");
  fuzzsupport::check(d->codecType == be(b, 4, 4), "the codec type");
  fuzzsupport::check(std::uint16_t(d->width) == be(b, 32, 2) && std::uint16_t(d->height) == be(b, 34, 2), "the size");
  fuzzsupport::check(std::uint16_t(d->depth) == be(b, 82, 2), "the depth");
  fuzzsupport::check(d->name.size() <= 31 && d->name.size() <= b[50], "the compressor name within its field");
  fuzzsupport::check(std::memcmp(d->name.data(), b.data() + 51, d->name.size()) == 0, "the compressor name");
  checkRoundTrip(*d);
}

void sound(std::span<const std::uint8_t> b) {
  const auto d = SoundDescription::fromBytes(b);
  if (!d) return;
  checkStart(b, d->dataRefIndex);
  fuzzsupport::check(d->dataFormat == be(b, 4, 4), "the data format");
  fuzzsupport::check(std::uint16_t(d->version) == be(b, 16, 2), "the version");
  if (d->version == 0 || d->version == 1 || d->version == 2) {
    fuzzsupport::check(d->numChannels == be(b, 24, 2) && d->sampleSize == be(b, 26, 2), "channels and sample size");
    fuzzsupport::check(d->sampleRate == be(b, 32, 4) / 65536.0, "the 16.16 sample rate");
  }
  if (d->version == 2) {
    std::uint64_t bits = std::uint64_t(be(b, 40, 4)) << 32 | be(b, 44, 4);
    double rate;
    std::memcpy(&rate, &bits, sizeof rate);
    fuzzsupport::check(std::memcmp(&rate, &d->audioSampleRate, sizeof rate) == 0, "the version-2 sample rate");
    fuzzsupport::check(d->numAudioChannels == be(b, 48, 4), "the version-2 channels");
  }
  SoundDescription asWritten = *d;
  if (d->version == 2) {
    // A version-2 description's version-0 fields are placeholders the format fixes: "always 3, 16,
    // -2, 0 and 65536"; the writer writes those whatever a file held.
    asWritten.numChannels = 3;
    asWritten.sampleSize = 16;
    asWritten.compressionID = -2;
    asWritten.packetSize = 0;
    asWritten.sampleRate = 1.0;
  }
  checkRoundTrip(*d, asWritten, std::isnan(d->audioSampleRate));
  (void)d->streamDescription();
}

void timeCode(std::span<const std::uint8_t> b) {
  const auto d = TimeCodeDescription::fromBytes(b);
  if (!d) return;
  checkStart(b, d->dataRefIndex);
  fuzzsupport::check(be(b, 4, 4) == fourCC("tmcd"), "only a 'tmcd' entry");
  fuzzsupport::check(d->flags == be(b, 20, 4) && std::uint32_t(d->timeScale) == be(b, 24, 4) &&
                         std::uint32_t(d->frameDuration) == be(b, 28, 4) && d->numberOfFrames == b[32],
                     "flags, time scale, frame duration and frames");
  checkRoundTrip(*d);
}

void channelLayout(std::span<const std::uint8_t> b) {
  ChannelLayout layout;
  const bool read = ChannelLayout::fromBytes(b.data(), b.size(), layout);
  std::uint32_t count = 0;
  if (b.size() >= 12) std::memcpy(&count, b.data() + 8, 4);
  fuzzsupport::check(read == (b.size() >= 12 && std::uint64_t(count) * 20 <= b.size() - 12),
                     "a layout is read exactly when its descriptions are there");
  if (!read) return;
  const auto written = layout.toBytes();
  fuzzsupport::check(written.size() == 12 + std::size_t(count) * 20 &&
                         std::memcmp(written.data(), b.data(), written.size()) == 0,
                     "a layout writes the bytes it was read from");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzzsupport::pick(data, size, 4);
  if (!input) return 0;
  const std::span<const std::uint8_t> bytes(input->data, input->size);
  switch (input->mode) {
    case 0: image(bytes); break;
    case 1: sound(bytes); break;
    case 2: timeCode(bytes); break;
    default: channelLayout(bytes); break;
  }
  return 0;
}
