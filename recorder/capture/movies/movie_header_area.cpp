#include "recorder/capture/movies/movie_header_area.h"

#include <cstring>
#include <limits>

#include "platform/media/descriptions.h"

namespace capture {

namespace {

constexpr std::uint64_t kAtomHeader = 8;

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

void putType(std::uint8_t* p, const char* type) { std::memcpy(p, type, 4); }

// A run of `size` bytes at the end of the area can be covered by atoms: none, or one of 8 or more.
bool coverable(std::uint64_t size) { return size == 0 || size >= kAtomHeader; }

}  // namespace

std::array<std::uint8_t, 8> freeAtomHeader(std::uint64_t size) {
  std::array<std::uint8_t, 8> h{};
  putU32(h.data(), std::uint32_t(size));
  putType(h.data() + 4, "free");
  return h;
}

std::array<std::uint8_t, 16> mediaDataHeader(std::uint64_t theoreticalFileSize, MediaDataHeaderForm form) {
  std::array<std::uint8_t, 16> h{};
  const std::uint64_t atomSize =
      theoreticalFileSize > kMediaDataHeaderOffset ? theoreticalFileSize - kMediaDataHeaderOffset : 16;
  putType(h.data() + 4, "mdat");
  if (form == MediaDataHeaderForm::OpenEnded) {
    putU32(h.data(), 0);  // the atom runs to the end of the file
    putType(h.data() + 12, "wide");
  } else if (atomSize <= std::numeric_limits<std::uint32_t>::max()) {
    putU32(h.data(), std::uint32_t(atomSize));
    putType(h.data() + 12, "wide");
  } else {
    putU32(h.data(), 1);  // the 64-bit size follows
    putU32(h.data() + 8, std::uint32_t(atomSize >> 32));
    putU32(h.data() + 12, std::uint32_t(atomSize));
  }
  return h;
}

std::optional<std::vector<std::uint8_t>> buildMovieHeaderArea(std::vector<std::uint8_t> movieAtom,
                                                              std::uint64_t theoreticalFileSize,
                                                              MediaDataHeaderForm form, std::uint32_t startFrame) {
  const std::uint64_t e = movieAtom.size();
  if (e > kMediaDataHeaderOffset || !coverable(kMediaDataHeaderOffset - e)) return std::nullopt;
  std::vector<std::uint8_t> area = std::move(movieAtom);
  area.resize(kMovieHeaderAreaSize, 0);
  if (e < kMediaDataHeaderOffset) {
    const auto free = freeAtomHeader(kMediaDataHeaderOffset - e);
    std::memcpy(area.data() + e, free.data(), free.size());
  }
  const auto mdat = mediaDataHeader(theoreticalFileSize, form);
  std::memcpy(area.data() + kMediaDataHeaderOffset, mdat.data(), mdat.size());
  putU32(area.data() + kTimeCodeSampleOffset, startFrame);
  return area;
}

std::optional<MovieAtomReplacement> replaceMovieAtom(MovieAtomPlace live, const std::vector<std::uint8_t>& movieAtom) {
  const std::uint64_t n = movieAtom.size();
  const std::uint64_t end = kMediaDataHeaderOffset;
  if (n < kAtomHeader || live.size < kAtomHeader) return std::nullopt;
  MovieAtomReplacement r;
  r.place.size = n;
  if (live.offset >= n + kAtomHeader) {
    // Before the live atom, inside the 'free' atom that leads to it: all but the new atom's own
    // header, and a 'free' atom after it that covers the live one; its header is the link.
    r.place.offset = 0;
    r.body.push_back({kAtomHeader, std::vector<std::uint8_t>(movieAtom.begin() + kAtomHeader, movieAtom.end())});
    const auto free = freeAtomHeader(end - n);
    r.body.push_back({n, std::vector<std::uint8_t>(free.begin(), free.end())});
    r.link = {0, std::vector<std::uint8_t>(movieAtom.begin(), movieAtom.begin() + kAtomHeader)};
    return r;
  }
  // After the live atom and the header of the 'free' atom that follows it, inside that atom; the
  // link is a 'free' atom from 0 up to the new atom.
  const std::uint64_t at = live.offset + live.size + kAtomHeader;
  if (at + n > end || !coverable(end - at - n)) return std::nullopt;
  r.place.offset = at;
  r.body.push_back({at, movieAtom});
  if (at + n < end) {
    const auto free = freeAtomHeader(end - at - n);
    r.body.push_back({at + n, std::vector<std::uint8_t>(free.begin(), free.end())});
  }
  const auto link = freeAtomHeader(at);
  r.link = {0, std::vector<std::uint8_t>(link.begin(), link.end())};
  return r;
}

}  // namespace capture
