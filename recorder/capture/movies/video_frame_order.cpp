#include "recorder/capture/movies/video_frame_order.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/media/codec.h"
#include "platform/media/frame_order.h"

namespace capture {

namespace media = platform::media;

namespace {

// temporal_reference counts display places modulo 1024.
constexpr std::int64_t kTemporalReferenceModulus = 1024;

}  // namespace

VideoFrameOrderLog::VideoFrameOrderLog(std::uint32_t codec) : codec_(codec), readsFrames_(media::isLongGop(codec)) {}

VideoFrameOrderLog::Entry VideoFrameOrderLog::entryOf(std::uint64_t position, const std::uint8_t* data,
                                                      std::size_t size, std::uint64_t& groupStart) const {
  Entry e;
  e.display = std::int64_t(position);
  const media::CompressedFrameOrder order = media::compressedFrameOrder(codec_, data, size);
  if (!order.known) {
    // Not a picture we can read (a lost or damaged frame): shown where it lies, and nothing
    // is decoded from it.
    e.sync = false;
    e.startsGroup = false;
    return e;
  }
  e.sync = order.keyFrame;
  e.startsGroup = order.keyFrame || order.startsGroup;
  if (order.startsGroup) groupStart = position;
  if (order.temporalReference >= 0) {
    // The display place nearest the decoding place whose count modulo 1024 is the header's.
    const std::int64_t expected = std::int64_t(position) - std::int64_t(groupStart);
    std::int64_t difference = (order.temporalReference - expected) % kTemporalReferenceModulus;
    if (difference < 0) difference += kTemporalReferenceModulus;
    if (difference >= kTemporalReferenceModulus / 2) difference -= kTemporalReferenceModulus;
    e.display = std::int64_t(position) + difference;
  }
  return e;
}

void VideoFrameOrderLog::record(std::uint64_t position, const std::uint8_t* data, std::size_t size) {
  if (!readsFrames_) return;
  std::lock_guard lock(mutex_);
  if (finished_) return;
  const Entry e = entryOf(position, data, size, groupStart_);
  if (position < entries_.size()) {
    entries_[std::size_t(position)] = e;
  } else {
    // Frames come one after another; a gap (never expected) is filled with frames shown in place.
    while (entries_.size() < position) entries_.push_back({std::int64_t(entries_.size()), false, false});
    entries_.push_back(e);
  }
}

bool VideoFrameOrderLog::expect(const std::uint8_t* data, std::size_t size) {
  if (!readsFrames_) return true;
  std::lock_guard lock(mutex_);
  if (!expected_.empty()) return true;
  const Entry e = entryOf(ahead_.size(), data, size, aheadGroupStart_);
  if (!ahead_.empty() && e.startsGroup) {
    // The first group: from the first frame that starts one to this frame.
    const auto first = std::find_if(ahead_.begin(), ahead_.end(), [](const Entry& a) { return a.startsGroup; });
    if (first != ahead_.end()) {
      std::vector<Entry> group(first, ahead_.end());
      const std::int64_t base = std::int64_t(first - ahead_.begin());
      for (auto& g : group) g.display -= base;
      timeGroups(group, group.size(), expected_);
      ahead_.clear();
      return true;
    }
  }
  ahead_.push_back(e);
  return false;
}

bool VideoFrameOrderLog::knowsExpectedGroup() const {
  std::lock_guard lock(mutex_);
  return !readsFrames_ || !expected_.empty();
}

void VideoFrameOrderLog::headerWritten(std::uint64_t frames) {
  std::lock_guard lock(mutex_);
  ++header_.count;
  header_.frames = frames;
  wakeWatchers();
}

void VideoFrameOrderLog::wholeCyclesWritten(std::uint64_t frames) {
  std::lock_guard lock(mutex_);
  header_.wholeFrames = frames;
  wakeWatchers();
}

VideoFrameOrderLog::HeaderVersion VideoFrameOrderLog::latestHeader() const {
  std::lock_guard lock(mutex_);
  return header_;
}

void VideoFrameOrderLog::setHeaderSlots(std::vector<HeaderSlot> headerSlots) {
  std::lock_guard lock(mutex_);
  headerSlots_ = std::move(headerSlots);
  wakeWatchers();
}

std::vector<HeaderSlot> VideoFrameOrderLog::headerSlots() const {
  std::lock_guard lock(mutex_);
  return headerSlots_;
}

void VideoFrameOrderLog::finish(std::optional<std::uint64_t> framesHeld) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    framesHeld_ = framesHeld;
    wakeWatchers();
  }
  finishedChanged_.notify_all();
}

void VideoFrameOrderLog::watch(platform::WakeEvent* event) {
  std::lock_guard lock(mutex_);
  watchers_.push_back(event);
}

void VideoFrameOrderLog::unwatch(platform::WakeEvent* event) {
  std::lock_guard lock(mutex_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), event), watchers_.end());
}

void VideoFrameOrderLog::wakeWatchers() {
  for (platform::WakeEvent* event : watchers_) event->notify();
}

std::optional<std::uint64_t> VideoFrameOrderLog::framesHeld() const {
  std::lock_guard lock(mutex_);
  return finished_ ? framesHeld_ : std::nullopt;
}

bool VideoFrameOrderLog::waitUntilFinished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return finishedChanged_.wait_for(lock, limit, [this] { return finished_; });
}

void VideoFrameOrderLog::timeGroups(const std::vector<Entry>& entries, std::size_t end,
                                    std::vector<VideoFrameTiming>& out) {
  std::vector<std::size_t> order;
  std::size_t begin = 0;
  while (begin < end) {
    std::size_t next = begin + 1;
    while (next < end && !entries[next].startsGroup) ++next;
    // The group's slots go to its frames in display order (decoding order between equals).
    order.resize(next - begin);
    std::iota(order.begin(), order.end(), begin);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].display < entries[b].display; });
    const std::size_t first = out.size();
    out.resize(first + order.size());
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
      const std::size_t frame = order[slot];
      out[first + (frame - begin)] = {std::int32_t(std::int64_t(begin + slot) - std::int64_t(frame)), entries[frame].sync};
    }
    begin = next;
  }
}

VideoTimingTable VideoFrameOrderLog::timing(std::uint64_t frames) const {
  if (!readsFrames_) return VideoTimingTable({}, {}, frames);
  std::lock_guard lock(mutex_);
  const std::size_t listed = std::size_t(std::min<std::uint64_t>(frames, entries_.size()));
  std::vector<VideoFrameTiming> timings;
  if (frames == listed) {
    timeGroups(entries_, listed, timings);
    return VideoTimingTable(std::move(timings), {}, frames);
  }
  // Frames not written yet follow, and the last group written may go on into them. The frames
  // written keep their true timing. The first group of the stream is known ahead of the writer
  // (read from the ring) and is described whole. Any other frame not written yet is not: the
  // next group may be of any length and shape, so such frames take the display places no known
  // frame takes, in decoding order, and none is said to decode on its own. Every place is then
  // taken once, and no frame described ahead can take the place of a frame written later.
  std::size_t last = listed;
  while (last > 0 && !entries_[last - 1].startsGroup) --last;
  if (last > 0) --last;
  timeGroups(entries_, last, timings);
  const std::size_t written = listed - last;
  const bool firstGroup = last == 0 && !expected_.empty();
  const std::size_t length = firstGroup ? std::max(written, expected_.size()) : written;
  std::vector<VideoFrameTiming> group;
  std::vector<bool> taken;
  bool places = true;  // every frame of the group at its own place
  for (std::size_t k = 0; k < length && places; ++k) {
    const VideoFrameTiming t = k < written ? VideoFrameTiming{std::int32_t(entries_[last + k].display - std::int64_t(last + k)),
                                                              entries_[last + k].sync}
                                           : expected_[k];
    const std::int64_t place = std::int64_t(k) + t.offset;
    // A place read from the headers lies within half the temporal-reference count of its frame.
    places = place >= 0 && place < std::int64_t(length) + kTemporalReferenceModulus / 2 &&
             (std::size_t(place) >= taken.size() || !taken[std::size_t(place)]);
    if (places) {
      if (std::size_t(place) >= taken.size()) taken.resize(std::size_t(place) + 1, false);
      taken[std::size_t(place)] = true;
    }
    group.push_back(t);
  }
  if (!places) {
    // Frames lost inside the group leave places no frame takes: its frames written are shown
    // without gaps, as a group cut short.
    group.clear();
    timeGroups(entries_, listed, group);
    group.erase(group.begin(), group.begin() + std::ptrdiff_t(last));
    taken.assign(group.size(), true);
  }
  for (const auto& t : group)
    if (timings.size() < frames) timings.push_back(t);
  // The frames after them fill the places left free, in order; past the last place taken they
  // are shown where they lie.
  std::size_t place = 0;
  while (timings.size() < frames) {
    while (place < taken.size() && taken[place]) ++place;
    if (place >= taken.size()) break;
    const std::size_t frame = timings.size();
    timings.push_back({std::int32_t(std::int64_t(last + place) - std::int64_t(frame)), false});
    taken[place] = true;
  }
  return VideoTimingTable(std::move(timings), {VideoFrameTiming{0, false}}, frames);
}

}  // namespace capture
