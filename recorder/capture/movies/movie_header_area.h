#pragma once
// The header area's atoms: the movie atom, 'free' atoms around it, the media-data header at a fixed
// place just before the time-code sample, and how a new movie atom replaces the one there.
//
// The atoms of the area run from 0 to the media-data header at kMaxMovieAtomSize: the movie atom
// at 0 followed by a 'free' atom up to the media-data header, or a 'free' atom from 0 followed by
// the movie atom and another 'free' atom. A new movie atom is written where the live one is not,
// made durable, and then made live by one small write at offset 0 (the first atom's header), so a
// write cut at any point leaves one whole movie atom in the area: the previous one or the new one.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "recorder/capture/movies/movie_layout.h"

namespace capture {

// Where the media-data header lies: the 16 bytes before the time-code sample, which is the first
// sample of the media data.
inline constexpr std::uint64_t kMediaDataHeaderOffset = kMaxMovieAtomSize;

enum class MediaDataHeaderForm { OpenEnded, Closed };

// The header of a 'free' atom of `size` bytes (at least 8).
std::array<std::uint8_t, 8> freeAtomHeader(std::uint64_t size);

// The 16-byte media-data header at kMediaDataHeaderOffset: open-ended, or closed with the atom's
// 32-bit or 64-bit size up to the theoretical end of the file.
std::array<std::uint8_t, 16> mediaDataHeader(std::uint64_t theoreticalFileSize, MediaDataHeaderForm form);

// The whole header area: the movie atom at 0, a 'free' atom up to the media-data header, zero
// filler and the big-endian start frame at 0x3FFFFC. Nothing when the movie atom is longer than
// the area allows (or leaves a gap no atom fills).
std::optional<std::vector<std::uint8_t>> buildMovieHeaderArea(std::vector<std::uint8_t> movieAtom,
                                                              std::uint64_t theoreticalFileSize,
                                                              MediaDataHeaderForm form, std::uint32_t startFrame);

struct MovieAtomPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct HeaderAreaWrite {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct MovieAtomReplacement {
  MovieAtomPlace place;               // where the new movie atom lies once live
  std::vector<HeaderAreaWrite> body;  // written first, into atoms no reader looks into, and made durable
  HeaderAreaWrite link;               // then this one write of 8 bytes at offset 0 makes it live
};

// How `movieAtom` replaces the live movie atom at `live` without touching it. Nothing when the
// area cannot hold both.
std::optional<MovieAtomReplacement> replaceMovieAtom(MovieAtomPlace live, const std::vector<std::uint8_t>& movieAtom);

}  // namespace capture
