/*
 * Converts the QuickTime image, sound and time-code sample descriptions between their fields and
 * the bytes of one sample-description entry, and reads and writes the extension atoms that follow
 * the fixed fields. Each bytes() method opens the entry with beginAtom, writes the common start,
 * the kind's own fields and then the extension atoms, and endAtom closes the entry at the offset
 * beginAtom returned. Each fromBytes goes the other way: readEntry checks the entry's size against
 * the buffer, the take helpers copy the common start, and the kind's fields are read in the same
 * order they are written. Reads are not checked one by one; the reader's failed() flag is tested
 * once after a group of reads. The typed accessors on ImageDescription parse an atom out of the
 * ExtensionList, or build its payload and store it there.
 */
#include "platform/media/descriptions.h"

#include <algorithm>
#include <cmath>

namespace platform::media {

std::string fourCCString(std::uint32_t code) {
  std::string s(4, ' ');
  // The most significant byte becomes the first character: i = 0 shifts by 24 and i = 3 by 0.
  for (int i = 0; i < 4; ++i) s[i] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// Always takes exactly `field` bytes: a length byte, then at most field - 1 bytes of text, then
// zero padding. A 40-byte name in a 32-byte field is cut to 31 bytes with no padding. `field` must
// be at least 1.
void ByteWriter::pascalString(const std::string& s, std::size_t field) {
  std::size_t n = std::min(s.size(), field - 1);
  u8(std::uint8_t(n));
  bytes(s.data(), n);
  zeros(field - 1 - n);
}

// Consumes the whole field whatever the length byte says. The length is clamped to field - 1, so a
// corrupt length cannot reach past the field.
std::string ByteReader::pascalString(std::size_t field) {
  auto b = bytes(field);
  if (b.empty()) return {};
  std::size_t n = std::min<std::size_t>(b[0], field - 1);
  return std::string(reinterpret_cast<const char*>(b.data() + 1), n);
}

// ---- extension atoms ----

const ExtensionAtom* ExtensionList::find(std::uint32_t type) const {
  // Returns the first atom of that type. read() can keep duplicates, and any later duplicates are
  // not reached here.
  for (const auto& a : atoms)
    if (a.type == type) return &a;
  return nullptr;
}

// A replaced atom keeps its place in the list, so the written order of the atoms does not change.
void ExtensionList::set(std::uint32_t type, std::vector<std::uint8_t> payload) {
  for (auto& a : atoms)
    if (a.type == type) {
      a.payload = std::move(payload);
      return;
    }
  atoms.push_back({type, std::move(payload)});
}

void ExtensionList::remove(std::uint32_t type) {
  // Erases every atom of that type, including duplicates that read() kept.
  std::erase_if(atoms, [type](const ExtensionAtom& a) { return a.type == type; });
}

void ExtensionList::write(ByteWriter& w) const {
  for (const auto& a : atoms) {
    // The size counts the 8-byte header, so a 'pasp' atom with an 8-byte payload is written with
    // size 16. No terminator follows the last atom.
    w.u32(std::uint32_t(8 + a.payload.size()));
    w.fourcc(a.type);
    w.bytes(a.payload);
  }
}

bool ExtensionList::read(ByteReader& r) {
  atoms.clear();
  while (r.remaining() >= 8) {
    std::uint32_t size = r.u32();
    std::uint32_t type = r.u32();
    if (size == 0 && type == 0) break;  // some writers end the list with a zero terminator
    // size is checked to be at least 8 before size - 8 is taken, so the subtraction cannot wrap.
    // An atom that claims more bytes than are left rejects the whole list.
    if (size < 8 || size - 8 > r.remaining()) return false;
    auto p = r.bytes(size - 8);
    atoms.push_back({type, std::vector<std::uint8_t>(p.begin(), p.end())});
  }
  // A few trailing bytes (fewer than an atom header) are padding some writers leave.
  return true;
}

namespace {

// Writes the common start of a sample-description entry and returns the size field's offset.
std::size_t beginEntry(ByteWriter& w, std::uint32_t format, std::uint32_t reserved1, std::uint16_t reserved2,
                       std::uint16_t dataRefIndex) {
  std::size_t at = w.beginAtom(format);
  w.u32(reserved1);
  w.u16(reserved2);
  w.u16(dataRefIndex);
  return at;
}

// Reads the common start; returns the entry's content after the data-reference index, bounded by the
// entry's own size.
struct EntryStart {
  std::uint32_t format, reserved1;
  std::uint16_t reserved2, dataRefIndex;
  std::span<const std::uint8_t> rest;
};
// The size field must cover at least the 16-byte common start and must fit in the buffer. Bytes
// past the entry's own size are left out of rest: a 100-byte buffer whose entry has size 86 gives
// a rest of 70 bytes.
std::optional<EntryStart> readEntry(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  std::uint32_t size = r.u32();
  EntryStart e{};
  e.format = r.u32();
  e.reserved1 = r.u32();
  e.reserved2 = r.u16();
  e.dataRefIndex = r.u16();
  if (r.failed() || size < 16 || size > bytes.size()) return std::nullopt;
  e.rest = bytes.subspan(16, size - 16);
  return e;
}

// Takes the common start into a description; the reader is left at the content after it.
template <typename Description>
ByteReader takeEntryStart(const EntryStart& e, Description& d) {
  // The data format is not stored here. Each caller copies e.format into its own field or checks
  // it.
  d.reserved1 = e.reserved1;
  d.reserved2 = e.reserved2;
  d.dataRefIndex = e.dataRefIndex;
  return ByteReader(e.rest);
}

// Image and sound descriptions go on with a version, a revision level and a vendor.
template <typename Description>
std::size_t beginVersionedEntry(ByteWriter& w, std::uint32_t format, const Description& d) {
  const std::size_t at = beginEntry(w, format, d.reserved1, d.reserved2, d.dataRefIndex);
  w.i16(d.version);
  w.i16(d.revisionLevel);
  w.u32(d.vendor);
  return at;
}

// Reads version, revision level and vendor in the same order beginVersionedEntry writes them.
template <typename Description>
ByteReader takeVersionedEntryStart(const EntryStart& e, Description& d) {
  ByteReader r = takeEntryStart(e, d);
  d.version = r.i16();
  d.revisionLevel = r.i16();
  d.vendor = r.u32();
  return r;
}

// Each word is written as 32 bits, so the two 'pasp' spacings make an 8-byte payload.
std::vector<std::uint8_t> payloadOf(std::initializer_list<std::uint32_t> words) {
  ByteWriter w;
  for (auto v : words) w.u32(v);
  return w.take();
}

}  // namespace

// ---- image description ----

std::optional<PixelAspectRatio> ImageDescription::pixelAspectRatio() const {
  const auto* a = extensions.find(fourCC("pasp"));
  if (!a) return std::nullopt;
  ByteReader r(a->payload);
  // Braced initialisation evaluates left to right, so hSpacing is read before vSpacing. A payload
  // shorter than 8 bytes makes the reader fail, and nothing is returned.
  PixelAspectRatio v{r.u32(), r.u32()};
  if (r.failed()) return std::nullopt;
  return v;
}

void ImageDescription::setPixelAspectRatio(const PixelAspectRatio& v) {
  extensions.set(fourCC("pasp"), payloadOf({v.hSpacing, v.vSpacing}));
}

std::optional<CleanAperture> ImageDescription::cleanAperture() const {
  const auto* a = extensions.find(fourCC("clap"));
  if (!a) return std::nullopt;
  ByteReader r(a->payload);
  CleanAperture v;
  v.widthN = r.i32(); v.widthD = r.i32();
  v.heightN = r.i32(); v.heightD = r.i32();
  v.horizOffN = r.i32(); v.horizOffD = r.i32();
  v.vertOffN = r.i32(); v.vertOffD = r.i32();
  if (r.failed()) return std::nullopt;
  return v;
}

void ImageDescription::setCleanAperture(const CleanAperture& v) {
  // Converting to uint32_t keeps the bit pattern of negative offsets, and the getter reads them
  // back with i32.
  extensions.set(fourCC("clap"),
                 payloadOf({std::uint32_t(v.widthN), std::uint32_t(v.widthD), std::uint32_t(v.heightN),
                            std::uint32_t(v.heightD), std::uint32_t(v.horizOffN), std::uint32_t(v.horizOffD),
                            std::uint32_t(v.vertOffN), std::uint32_t(v.vertOffD)}));
}

std::optional<FieldInfo> ImageDescription::fieldInfo() const {
  const auto* a = extensions.find(fourCC("fiel"));
  // The atom needs at least two bytes. Any bytes after the first two are ignored.
  if (!a || a->payload.size() < 2) return std::nullopt;
  return FieldInfo{a->payload[0], a->payload[1]};
}

void ImageDescription::setFieldInfo(const FieldInfo& v) { extensions.set(fourCC("fiel"), {v.fields, v.detail}); }

std::optional<ColorParameters> ImageDescription::colorParameters() const {
  const auto* a = extensions.find(fourCC("colr"));
  if (!a) return std::nullopt;
  ByteReader r(a->payload);
  // A 'colr' atom of any other type yields nothing here, but it stays in the list and is written
  // back unchanged.
  if (r.u32() != fourCC("nclc")) return std::nullopt;
  ColorParameters v{r.u16(), r.u16(), r.u16()};
  if (r.failed()) return std::nullopt;
  return v;
}

void ImageDescription::setColorParameters(const ColorParameters& v) {
  ByteWriter w;
  w.fourcc(fourCC("nclc"));
  w.u16(v.primaries);
  w.u16(v.transferFunction);
  w.u16(v.matrix);
  // Replaces any existing 'colr' atom, including one that is not of type 'nclc'.
  extensions.set(fourCC("colr"), w.take());
}

std::vector<std::uint8_t> ImageDescription::bytes() const {
  ByteWriter w(128);
  std::size_t at = beginVersionedEntry(w, codecType, *this);
  w.u32(temporalQuality);
  w.u32(spatialQuality);
  w.i16(width);
  w.i16(height);
  w.fixed32(hRes);
  w.fixed32(vRes);
  w.u32(dataSize);
  w.i16(frameCount);
  // A name longer than 31 bytes is truncated, so it does not survive a write and read unchanged.
  w.pascalString(name, 32);
  w.i16(depth);
  w.i16(clutID);
  // The atoms are written before endAtom, so the entry's size includes them.
  extensions.write(w);
  w.endAtom(at);
  return w.take();
}

std::optional<ImageDescription> ImageDescription::fromBytes(std::span<const std::uint8_t> bytes) {
  auto e = readEntry(bytes);
  if (!e) return std::nullopt;
  ImageDescription d;
  d.codecType = e->format;
  ByteReader r = takeVersionedEntryStart(*e, d);
  d.temporalQuality = r.u32();
  d.spatialQuality = r.u32();
  d.width = r.i16();
  d.height = r.i16();
  d.hRes = r.ufixed32();
  d.vRes = r.ufixed32();
  d.dataSize = r.u32();
  d.frameCount = r.i16();
  d.name = r.pascalString(32);
  d.depth = r.i16();
  d.clutID = r.i16();
  // A malformed extension atom rejects the whole description, not just that atom.
  if (r.failed() || !d.extensions.read(r)) return std::nullopt;
  return d;
}

// ---- sound description ----

SoundDescription SoundDescription::linearPCM(double sampleRate, std::uint32_t channels, std::uint32_t bits,
                                             std::uint32_t flags) {
  SoundDescription d;
  const bool isFloat = flags & kAudioFormatFlagIsFloat;
  const bool bigEndian = flags & kAudioFormatFlagIsBigEndian;
  // For example, 48000 Hz, 16-bit integer stereo gets the version-0 form, 'sowt' for little-endian
  // or 'twos' for big-endian. The same stream with 24 bits, or with six channels, gets the
  // version-2 'lpcm' form.
  if (!isFloat && bits == 16 && channels >= 1 && channels <= 2 && sampleRate < 65536.0) {
    d.dataFormat = bigEndian ? fourCC("twos") : fourCC("sowt");
    d.version = 0;
    d.numChannels = std::uint16_t(channels);
    d.sampleSize = 16;
    d.compressionID = 0;
    d.sampleRate = sampleRate;
    return d;
  }
  d.dataFormat = fourCC("lpcm");
  d.version = 2;
  // The fixed fields of a version-2 description hold constants that older readers skip.
  d.numChannels = 3;
  d.sampleSize = 16;
  d.compressionID = -2;
  d.packetSize = 0;
  d.sampleRate = 1.0;  // written as 0x00010000
  d.audioSampleRate = sampleRate;
  d.numAudioChannels = channels;
  d.constBitsPerChannel = bits;
  // Packed is always set and non-interleaved is always cleared, because this form describes
  // interleaved packed samples. The other caller flags pass through.
  d.formatSpecificFlags = (flags | kAudioFormatFlagIsPacked) & ~kAudioFormatFlagIsNonInterleaved;
  if (!isFloat) d.formatSpecificFlags |= kAudioFormatFlagIsSignedInteger;
  // Bytes per sample are rounded up to whole bytes: 6 channels of 20 bits give 6 × 3 = 18 bytes
  // per packet.
  d.constBytesPerAudioPacket = channels * ((bits + 7) / 8);
  d.constLPCMFramesPerAudioPacket = 1;
  return d;
}

std::optional<StreamFormat> SoundDescription::streamDescription() const {
  StreamFormat a;
  a.formatID = fourCC("lpcm");
  a.framesPerPacket = 1;
  if (version == 2) {
    // Only the version-2 'lpcm' form is understood. Any other version-2 format yields nothing.
    if (dataFormat != fourCC("lpcm")) return std::nullopt;
    a.sampleRate = audioSampleRate;
    a.formatFlags = formatSpecificFlags;
    a.channelsPerFrame = numAudioChannels;
    a.bitsPerChannel = constBitsPerChannel;
    a.bytesPerFrame = constBytesPerAudioPacket;
    a.bytesPerPacket = constBytesPerAudioPacket;
    // A stored value of 0 frames per packet is treated as 1.
    a.framesPerPacket = constLPCMFramesPerAudioPacket ? constLPCMFramesPerAudioPacket : 1;
  } else {
    a.sampleRate = sampleRate;
    a.channelsPerFrame = numChannels;
    std::uint32_t bits = sampleSize;
    std::uint32_t flags = kAudioFormatFlagIsPacked | kAudioFormatFlagIsSignedInteger;
    // 'sowt' keeps the defaults: little-endian signed integers, with sampleSize as the bit depth.
    if (dataFormat == fourCC("sowt")) {
    } else if (dataFormat == fourCC("twos")) {
      flags |= kAudioFormatFlagIsBigEndian;
    } else if (dataFormat == fourCC("in24")) {
      bits = 24;
      flags |= kAudioFormatFlagIsBigEndian;
    } else if (dataFormat == fourCC("in32")) {
      bits = 32;
      flags |= kAudioFormatFlagIsBigEndian;
    } else if (dataFormat == fourCC("fl32")) {
      bits = 32;
      flags = kAudioFormatFlagIsPacked | kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian;
    } else if (dataFormat == fourCC("raw ")) {
      bits = 8;
      flags = kAudioFormatFlagIsPacked;
    } else {
      return std::nullopt;
    }
    a.formatFlags = flags;
    a.bitsPerChannel = bits;
    // A nonzero version-1 bytesPerFrame wins. Otherwise it is computed: stereo 'in24' gives 2 × 3
    // = 6 bytes.
    a.bytesPerFrame = (version == 1 && bytesPerFrame) ? bytesPerFrame : numChannels * ((bits + 7) / 8);
    a.bytesPerPacket = a.bytesPerFrame;
  }
  // A zero rate, zero channels or zero frame size yields nothing, for example a version-2
  // description built with 0 channels.
  if (a.sampleRate <= 0 || a.bytesPerFrame == 0 || a.channelsPerFrame == 0) return std::nullopt;
  return a;
}

std::vector<std::uint8_t> SoundDescription::bytes() const {
  ByteWriter w(96);
  std::size_t at = beginVersionedEntry(w, dataFormat, *this);
  // Version 2 writes fixed constants, not the numChannels, sampleSize and sampleRate fields, so
  // values read into those fields are not written back.
  if (version == 2) {
    w.u16(3);
    w.u16(16);
    w.i16(-2);
    w.u16(0);
    // 65536 is 1.0 in 16.16 fixed point.
    w.u32(65536);
    w.u32(72);  // size of the fixed part of this description
    w.f64(audioSampleRate);
    w.u32(numAudioChannels);
    // fromBytes reads this word and discards it.
    w.u32(0x7F000000);
    w.u32(constBitsPerChannel);
    w.u32(formatSpecificFlags);
    w.u32(constBytesPerAudioPacket);
    w.u32(constLPCMFramesPerAudioPacket);
  } else {
    w.u16(numChannels);
    w.u16(sampleSize);
    w.i16(compressionID);
    w.u16(packetSize);
    // The rate is written as 16.16 fixed point: 44100 Hz becomes 2890137600. Rates of 65536 Hz or
    // more do not fit and are written as 0.
    w.u32(sampleRate >= 65536.0 ? 0 : std::uint32_t(std::llround(sampleRate * 65536.0)));
    // Any version other than 2 gets this layout, and only version 1 adds the four extra words.
    if (version == 1) {
      w.u32(samplesPerPacket);
      w.u32(bytesPerPacket);
      w.u32(bytesPerFrame);
      w.u32(bytesPerSample);
    }
  }
  extensions.write(w);
  w.endAtom(at);
  return w.take();
}

std::optional<SoundDescription> SoundDescription::fromBytes(std::span<const std::uint8_t> bytes) {
  auto e = readEntry(bytes);
  if (!e) return std::nullopt;
  SoundDescription d;
  d.dataFormat = e->format;
  ByteReader r = takeVersionedEntryStart(*e, d);
  if (d.version == 2) {
    d.numChannels = r.u16();
    d.sampleSize = r.u16();
    d.compressionID = r.i16();
    d.packetSize = r.u16();
    d.sampleRate = r.ufixed32();
    std::uint32_t structSize = r.u32();
    d.audioSampleRate = r.f64();
    d.numAudioChannels = r.u32();
    r.u32();
    d.constBitsPerChannel = r.u32();
    d.formatSpecificFlags = r.u32();
    d.constBytesPerAudioPacket = r.u32();
    d.constLPCMFramesPerAudioPacket = r.u32();
    // Skips any fixed part larger than 72 bytes so that the extension atoms are read from the
    // right place.
    if (structSize > 72) r.skip(structSize - 72);
  } else if (d.version == 0 || d.version == 1) {
    d.numChannels = r.u16();
    d.sampleSize = r.u16();
    d.compressionID = r.i16();
    d.packetSize = r.u16();
    d.sampleRate = r.ufixed32();
    if (d.version == 1) {
      d.samplesPerPacket = r.u32();
      d.bytesPerPacket = r.u32();
      d.bytesPerFrame = r.u32();
      d.bytesPerSample = r.u32();
    }
  } else {
    // Versions other than 0, 1 and 2 are rejected, because their layout is unknown.
    return std::nullopt;
  }
  if (r.failed() || !d.extensions.read(r)) return std::nullopt;
  return d;
}

// ---- time-code description ----

std::vector<std::uint8_t> TimeCodeDescription::bytes() const {
  ByteWriter w(64);
  // A time-code entry has no version, revision or vendor. The fixed fields follow the
  // data-reference index directly.
  std::size_t at = beginEntry(w, fourCC("tmcd"), reserved1, reserved2, dataRefIndex);
  w.u32(reserved3);
  w.u32(flags);
  w.i32(timeScale);
  w.i32(frameDuration);
  w.u8(numberOfFrames);
  // A reserved zero byte follows the frame count. fromBytes reads it and drops it.
  w.u8(0);
  if (sourceName) {
    // The source reference: a 'name' user-data text item (length, language, text).
    std::size_t n = w.beginAtom(fourCC("name"));
    w.u16(std::uint16_t(sourceName->size()));
    w.u16(sourceNameLanguage);
    w.bytes(sourceName->data(), sourceName->size());
    w.endAtom(n);
  }
  w.endAtom(at);
  return w.take();
}

std::optional<TimeCodeDescription> TimeCodeDescription::fromBytes(std::span<const std::uint8_t> bytes) {
  auto e = readEntry(bytes);
  if (!e || e->format != fourCC("tmcd")) return std::nullopt;
  TimeCodeDescription d;
  ByteReader r = takeEntryStart(*e, d);
  d.reserved3 = r.u32();
  d.flags = r.u32();
  d.timeScale = r.i32();
  d.frameDuration = r.i32();
  d.numberOfFrames = r.u8();
  r.u8();
  if (r.failed()) return std::nullopt;
  // Only 'name' atoms are kept, and the last one wins. Any other atom is skipped and is not
  // written back by bytes(). Fewer than 8 trailing bytes are ignored.
  while (r.remaining() >= 8) {
    std::uint32_t size = r.u32();
    std::uint32_t type = r.u32();
    if (size < 8 || size - 8 > r.remaining()) return std::nullopt;
    ByteReader item(r.bytes(size - 8));
    if (type == fourCC("name")) {
      std::uint16_t len = item.u16();
      d.sourceNameLanguage = item.u16();
      auto text = item.bytes(len);
      // A text length larger than the atom rejects the whole description.
      if (item.failed()) return std::nullopt;
      d.sourceName = std::string(text.begin(), text.end());
    }
  }
  return d;
}

}  // namespace platform::media
