// The movie writer's header slots: how a take longer than its header area describes keeps every
// whole cycle on disk described.
//
// The header area holds the movie atom of a few hours at most. Past that, the end of a cycle
// reserves a slot in the media before the next cycle and writes into it a movie atom for the
// cycles on disk with room for a further stretch (its tables are listed to the stretch's end, its
// counts and durations say what is on disk), followed by an open-ended media-data header. Once
// that is durable, one 16-byte write at offset 0 turns the file's first atom into a 64-bit 'free'
// atom that ends at the slot: readers skip everything before it (the header area, the earlier
// slots, the media) and find the new movie atom. The slot before stays as it was until then, so a
// write cut at any point leaves a movie that opens with at least the frames of the header before.
//
// After each later cycle only the fields that say how much media there is (entry counts and
// durations) and the new frames' timing (long-GOP sync entries and composition offsets, one per
// frame) are written in place: a few hundred bytes a cycle. A new slot follows when the stretch
// is used up or a header is asked for (new metadata). The media of a cycle are never written over
// a slot; the sample references of every header go round the slots (MovieLayoutFormat).
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/foundation/log_sink.h"
#include "recorder/capture/movies/error_text.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/recording_log.h"

namespace capture {

namespace {

// A slot's size while its own size is still unknown: large enough that every chunk offset after
// it takes the 64-bit form, so the movie atom measured with it is the longest it can be.
constexpr std::uint64_t kSlotSizeToMeasure = std::uint64_t(1) << 40;

void putBigEndian(std::uint8_t* p, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = std::uint8_t(value >> (8 * (width - 1 - i)));
}

std::vector<std::uint8_t> bigEndian(std::uint64_t value, int width) {
  std::vector<std::uint8_t> bytes(std::size_t(width), 0);
  putBigEndian(bytes.data(), value, width);
  return bytes;
}

// The fields of `now` hold values for the same atom as `layout` (same fields in the same order).
bool sameFields(const std::vector<AtomField>& layout, const std::vector<AtomField>& now) {
  if (layout.size() != now.size()) return false;
  for (std::size_t i = 0; i < layout.size(); ++i)
    if (layout[i].kind != now[i].kind) return false;
  return true;
}

}  // namespace

MovieTables NewQuickTimeMovie::slotTables(const MovieLayoutFormat& format, std::uint64_t frames) const {
  MovieTables tables = movieTables(format, frames);
  tables.videoTiming = videoTiming(frames);
  tables.perFrameTiming = frameOrder()->readsFrames();
  return tables;
}

bool NewQuickTimeMovie::headerSlotDue() const {
  if (firstSlotCycle_ == kNoSlot) return false;
  if (!inHeaderSlots()) return cyclePosition_ >= firstSlotCycle_;
  return cyclePosition_ >= slotEndCycle_ || headerRequests() > headerRequestsWritten_;
}

std::optional<std::vector<std::uint8_t>> NewQuickTimeMovie::slotMovieAtom(const MovieLayoutFormat& format,
                                                                        const MovieDescription& description,
                                                                        std::uint64_t frames, std::uint64_t room,
                                                                        std::vector<AtomField>* fields) const {
  std::string error;
  const auto onDisk = describeMovie(format, frames, &error);
  if (!onDisk) return std::nullopt;
  static const std::uint8_t openMediaData[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
  std::vector<std::uint8_t> bytes = buildMovieAtom(description, slotTables(format, room), fields, sizeof openMediaData);
  const std::vector<AtomField> now = movieAtomFields(*onDisk, slotTables(format, frames));
  if (!sameFields(*fields, now)) return std::nullopt;
  // Counts and durations of the frames on disk; an open-ended media-data header after the atom.
  for (std::size_t i = 0; i < fields->size(); ++i) {
    AtomField& field = (*fields)[i];
    if (field.kind != AtomFieldKind::Value) continue;
    putBigEndian(bytes.data() + field.offset, now[i].value, field.width);
    field.value = now[i].value;
  }
  bytes.insert(bytes.end(), openMediaData, openMediaData + sizeof openMediaData);
  return bytes;
}

bool NewQuickTimeMovie::placeSlot(std::uint64_t at, const std::vector<std::uint8_t>& bytes,
                                  const std::vector<AtomField>& fields, std::uint64_t frames, std::uint64_t room,
                                  std::uint64_t requests) {
  recordingDetailf("--- Movie header written in a header slot at {} ({} bytes, room for {} frames) ----", at,
                   bytes.size(), room);
  headerWriteStep(HeaderWriteStep::Begin);
  if (!writeDurableHeaderBytes(at, bytes)) return false;
  // The file's first atom becomes a 'free' atom up to the slot (64-bit size).
  std::vector<std::uint8_t> link = bigEndian(1, 4);
  link.insert(link.end(), {'f', 'r', 'e', 'e'});
  const auto size = bigEndian(at, 8);
  link.insert(link.end(), size.begin(), size.end());
  if (!writeHeaderBytes(0, link)) return false;
  liveAtom_ = {};
  slotFields_ = fields;
  for (auto& field : slotFields_) field.offset += at;
  slotFrames_ = frames;
  slotRoomFrames_ = room;
  headerRequestsWritten_ = requests;
  describedFrames_ = frames;
  return true;
}

bool NewQuickTimeMovie::writeSlotHeader(const MovieLayoutFormat& format) {
  const std::uint64_t per = std::uint64_t(format.framesPerCycle());
  const std::uint64_t cycle = cyclePosition_;
  const std::uint64_t frames = cycle * per;
  const std::uint64_t room = (cycle + slotStretch_) * per;
  const std::uint64_t at = filePosition_;
  const std::uint64_t requests = headerRequests();
  const std::string path = platform::escapeControlCharacters(movieFilePath_);
  std::string error;
  const auto description = describeMovie(format, room, &error);
  if (!description) {
    recordingLog(error, true);
    return false;
  }
  // The slot's size is that of its movie atom measured at its longest, with the media-data
  // header after it.
  format_->headerSlots.push_back({cycle, kSlotSizeToMeasure});
  format_->headerSlots.back().bytes = headerSlotBytes(movieAtomSize(*description, slotTables(format, room)));
  std::vector<AtomField> fields;
  const auto bytes = slotMovieAtom(format, *description, frames, room, &fields);
  if (!bytes || bytes->size() > format_->headerSlots.back().bytes) {
    format_->headerSlots.pop_back();
    recordingLogf("The movie header of {} cannot be written in its media: a crash keeps the frames of the header "
                  "before it",
                  path);
    firstSlotCycle_ = kNoSlot;
    return false;
  }
  frameOrder_->setHeaderSlots(format_->headerSlots);
  if (!placeSlot(at, *bytes, fields, frames, room, requests)) return false;
  if (format_->headerSlots.size() == 1)
    recordingLogf("The movie header of {} no longer fits its header area: it is written in the media, at {}", path, at);
  filePosition_ = at + format_->headerSlots.back().bytes;
  cachedFrom_ = filePosition_;
  slotEndCycle_ = cycle + slotStretch_;
  headerExtended_ = true;
  return true;
}

void NewQuickTimeMovie::updateSlotHeader(const MovieLayoutFormat& format, std::uint64_t frames) {
  const std::uint64_t per = std::uint64_t(format.framesPerCycle());
  // Nothing past the room of the live slot's tables.
  if (frames <= slotFrames_ || frames > slotRoomFrames_ || failed_) return;
  std::string error;
  const auto onDisk = describeMovie(format, frames, &error);
  if (!onDisk) return;
  const std::vector<AtomField> now = movieAtomFields(*onDisk, slotTables(format, frames));
  if (!sameFields(slotFields_, now)) {
    recordingLogf("The movie header of {} in its media cannot follow the media: a crash keeps {} frames",
                  platform::escapeControlCharacters(movieFilePath_), slotFrames_);
    // A new slot after the next cycle.
    slotEndCycle_ = cyclePosition_;
    slotRoomFrames_ = slotFrames_;
    return;
  }
  // The new frames' timing first, then the counts that take them in. The cycle before is written
  // again: the group of pictures it ended with may have gone on.
  const VideoTimingTable timing = videoTiming(frames);
  const std::uint64_t from = slotFrames_ >= per ? slotFrames_ - per : 0;
  for (const auto& field : slotFields_) {
    std::vector<std::uint8_t> entries;
    std::uint64_t offset = field.offset;
    if (field.kind == AtomFieldKind::OffsetEntries) {
      offset += 8 * from;
      for (std::uint64_t i = from; i < frames; ++i) {
        const std::int64_t place = std::max<std::int64_t>(0, timing.at(i).offset + std::int64_t(field.value));
        const auto count = bigEndian(1, 4);
        const auto value = bigEndian(std::uint64_t(place) * std::uint64_t(format.videoFrameDuration), 4);
        entries.insert(entries.end(), count.begin(), count.end());
        entries.insert(entries.end(), value.begin(), value.end());
      }
    } else if (field.kind == AtomFieldKind::SyncEntries) {
      std::uint64_t before = 0;
      for (std::uint64_t i = 0; i < from; ++i) before += timing.at(i).sync ? 1 : 0;
      offset += 4 * before;
      for (std::uint64_t i = from; i < frames; ++i)
        if (timing.at(i).sync) {
          const auto number = bigEndian(i + 1, 4);
          entries.insert(entries.end(), number.begin(), number.end());
        }
    }
    if (!entries.empty() && !writeAt(entries.data(), entries.size(), offset)) return;
  }
  for (std::size_t i = 0; i < slotFields_.size(); ++i) {
    AtomField& field = slotFields_[i];
    if (field.kind != AtomFieldKind::Value || field.value == now[i].value) continue;
    const auto value = bigEndian(now[i].value, field.width);
    if (!writeAt(value.data(), value.size(), field.offset)) return;
    field.value = now[i].value;
  }
  slotFrames_ = frames;
  describedFrames_ = frames;
}

void NewQuickTimeMovie::followSourceSlots() {
  if (!isReferenceOnly_ || !format_) return;
  format_->headerSlots = frameOrder()->headerSlots();
}

void NewQuickTimeMovie::followSourceInSlots(const MovieLayoutFormat& format, std::uint64_t frames) {
  if (frames == 0 || failed_) return;
  // A slot's tables list sample references as its source's slots lay them out: a new source slot,
  // a new source or a header asked for needs a new slot (a source's new slot only ever moves
  // frames after the whole cycles it describes, so the live one stays right until then).
  const bool due = !referenceSlots_ || frames > slotRoomFrames_ || slotLog_ != followedLog_ ||
                   slotSourceSlots_ != format.headerSlots.size() || headerRequests() > headerRequestsWritten_;
  if (due) {
    writeReferenceSlot(format, frames);
  } else {
    updateSlotHeader(format, frames);
  }
}

std::uint64_t NewQuickTimeMovie::referenceSlotPlace(std::uint64_t bytes) const {
  if (liveSlot_.size == 0) return kMovieHeaderAreaSize;
  if (kMovieHeaderAreaSize + bytes <= liveSlot_.offset) return kMovieHeaderAreaSize;
  return liveSlot_.offset + liveSlot_.size;
}

bool NewQuickTimeMovie::writeReferenceSlot(const MovieLayoutFormat& format, std::uint64_t frames) {
  const std::uint64_t per = std::uint64_t(format.framesPerCycle());
  const std::string path = platform::escapeControlCharacters(movieFilePath_);
  // Room for as many cycles as the header area held.
  if (!referenceSlots_) slotStretch_ = headerSlotStretch(describedFrames_ / per);
  const std::uint64_t requests = headerRequests();
  std::vector<AtomField> fields;
  std::optional<std::vector<std::uint8_t>> bytes;
  // Without room when the room's chunk offsets take another form than the frames' own.
  for (const std::uint64_t room : {frames + slotStretch_ * per, frames}) {
    std::string error;
    const auto description = describeMovie(format, room, &error);
    if (!description) {
      recordingLog(error, true);
      return false;
    }
    bytes = slotMovieAtom(format, *description, frames, room, &fields);
    if (bytes) {
      const std::uint64_t at = referenceSlotPlace(bytes->size());
      if (!placeSlot(at, *bytes, fields, frames, room, requests)) return false;
      if (!referenceSlots_)
        recordingLogf("The movie header of {} no longer fits its header area: it is written after it, at {}", path, at);
      // A slot before the one that was live leaves that one nothing a reader reaches.
      if (at < liveSlot_.offset && ::ftruncate(fd_, off_t(at + bytes->size())) != 0)
        recordingLogf("Could not cut {} after its movie header ({})", path, errorText(errno));
      referenceSlots_ = true;
      liveSlot_ = {at, bytes->size()};
      slotLog_ = followedLog_;
      slotSourceSlots_ = format.headerSlots.size();
      return true;
    }
  }
  recordingLogf("The movie header of {} cannot be written after its header area: a crash keeps {} frames", path,
                describedFrames_);
  return false;
}

}  // namespace capture
