#pragma once
// The movie atom ('moov') of a recorded movie and the 4 MiB header area around it, built from a
// plain description: one function per atom, the file readable top-down like the code.
//
// Tracks: video (ID 1), one sound track per audio track (IDs 2…), time code (last ID). Media data
// references: in a full movie each media has a handle reference that points nowhere (entry 1) and
// a reference to the movie's own file (entry 2), which the sample descriptions name; in a
// reference movie the video and sound media have one alias to the source movie (entry 1), while
// the time-code media still points at the reference movie's own file, whose header area carries
// the time-code sample too.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/descriptions.h"
#include "recorder/capture/movies/movie_header_area.h"
#include "recorder/capture/movies/movie_layout.h"

namespace capture {

struct MovieAudioTrack {
  std::int32_t timeScale = 48000;
  std::vector<std::uint8_t> description;  // sound description entry bytes
  std::uint32_t bytesPerSample = 4;
};

struct MovieDescription {
  MovieLayoutFormat format;
  double width = 0;
  double height = 0;
  std::vector<std::uint8_t> videoDescription;  // image description entry bytes
  std::vector<MovieAudioTrack> audio;
  platform::media::TimeCodeDescription timeCode;
  std::int64_t timeCodeDuration = 0;  // in the video time scale
  bool timeCodeTrackReference = true;
  // Reference movie: the alias record of the source movie.
  bool referenceMovie = false;
  std::vector<std::uint8_t> sourceAlias;
  // QuickTime metadata ('mdta' keys, UTF-8 values), in order.
  std::vector<std::pair<std::string, std::string>> metadata;
  bool writeMetadata = true;
  std::uint64_t creationTime = 0;  // seconds since 1904-01-01
  std::optional<std::int32_t> movieTimeScale;  // the video time scale when not set
};

// A field of a movie atom that says how much media a track has (a duration, an entry count), or
// where the sync-sample or composition-offset entries begin (width 0; for the offsets, `value`
// is what they are raised by). Listed in the order of the atom.
enum class AtomFieldKind : std::uint8_t { Value, SyncEntries, OffsetEntries };
struct AtomField {
  std::uint64_t offset = 0;  // within the movie atom
  std::uint8_t width = 4;
  std::uint64_t value = 0;
  AtomFieldKind kind = AtomFieldKind::Value;
};

// The byte count of the movie atom describing `tables`, computed without building it: the long
// tables are counted, not listed, so any duration is measured at once.
std::uint64_t movieAtomSize(const MovieDescription& description, const MovieTables& tables);

// Bytes of the header area kept, beyond the movie atom's fixed atoms and its tables, for what does
// not grow with the duration: sample descriptions, a reference movie's alias, metadata.
inline constexpr std::uint64_t kHeaderReserveBytes = 64 * 1024;

// The longest planned duration, in whole seconds, whose movie atom fits the header area in every
// format the layout knows: every chunk pattern at its whole frame rate with sixteen audio tracks
// and 64-bit chunk offsets, with kHeaderReserveBytes to spare. Measured, never built.
std::uint64_t longestMovieDurationInEveryFormat();

// The movie atom describing `references` (listed or computed; both give the same bytes).
std::vector<std::uint8_t> buildMovieAtom(const MovieDescription& description, const MovieSampleReferences& references);
// `fields` (when given) gets the atom's fields. The bytes have room for `spare` more, so that what
// the caller appends (a header slot's media-data header) does not move a movie atom of tens of MB.
std::vector<std::uint8_t> buildMovieAtom(const MovieDescription& description, const MovieTables& tables,
                                         std::vector<AtomField>* fields = nullptr, std::size_t spare = 0);
// The fields of the movie atom describing `tables`, measured without building it.
std::vector<AtomField> movieAtomFields(const MovieDescription& description, const MovieTables& tables);

}  // namespace capture
