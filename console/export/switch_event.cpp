/*
 * Models one switcher session for export: a SwitcherInput holds a physical input's name, index and
 * program/preview state; an InputItem names that input and keeps a list of file URLs; a
 * SwitchEvent records one cut or logging/connection event and points at an InputItem through a
 * shared pointer. Each type reads itself from a plist dictionary and writes itself back under the
 * same keys. Changes are reported to an optional observer by key name, usually once before and
 * once after the mutation. naturalLess orders URLs as addURL inserts them, and durationString
 * hands the time-code work to VideoFormat.
 */
#include "console/export/switch_event.h"

#include "console/export/plist_read.h"
#include "console/export/record_info.h"
#include "console/export/video_format.h"

#include <QFileInfo>
#include <QString>
#include <QUrl>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace console {

using namespace plistread;

// ---- switcher input

SwitcherInput SwitcherInput::fromDictionary(const platform::PlistDictionary& dict) {
  // Keys that are missing or of the wrong kind leave the defaults in place, so the index stays
  // kNotFoundIndex.
  SwitcherInput s;
  if (const auto n = text(dict["DisplayName"])) s.displayName_ = *n;
  if (const auto i = unsigned32(dict["inputIndex"])) s.index_ = *i;
  return s;
}

platform::PlistDictionary SwitcherInput::dictionaryRepresentation() const {
  platform::PlistDictionary d;
  d.set("DisplayName", displayName_);
  d.set("inputIndex", static_cast<std::int64_t>(index_));
  return d;
}

void SwitcherInput::setIsProgram(bool flag) {
  // The alpha is rewritten on every call, but the observer hears only about an actual flag change.
  programAlpha_ = flag ? 1.0 : 0.0;
  if (flag == isProgram_) return;
  isProgram_ = flag;
  if (observer_) observer_("isProgram");
}

void SwitcherInput::setIsPreview(bool flag) {
  previewAlpha_ = flag ? 1.0 : 0.0;
  if (flag == isPreview_) return;
  isPreview_ = flag;
  if (observer_) observer_("isPreview");
}

// ---- natural order

bool naturalLess(std::string_view a, std::string_view b) {
  // i and j advance separately because digit runs of different lengths are consumed whole.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Compare the runs by value: skip leading zeros, then length, then digits.
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // After stripping zeros, a shorter run is the smaller number: "file2" against "file10"
      // compares the runs "2" and "10", so the lengths 1 < 2 make "file2" first.
      if (ei - si != ej - sj) return ei - si < ej - sj;
      // Runs of equal length compare as text, which for digits gives the same result as comparing
      // by value.
      const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    // A digit against a non-digit also lands here, so it compares by character code after case
    // folding.
    const int la = std::tolower(ca), lb = std::tolower(cb);
    if (la != lb) return la < lb;
    ++i;
    ++j;
  }
  // When one text is a prefix of the other under this order, the one with less left over sorts
  // first.
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  // Equal under the natural order: fall back to the plain order so the relation stays strict.
  return a < b;
}

// ---- input item

platform::PlistDictionary InputItem::dictionaryRepresentation() const {
  platform::PlistDictionary d;
  d.set("displayName", displayName_);
  d.set("shortCut", shortcut_);
  d.set("inputIndex", static_cast<std::int64_t>(switcherInputIndex_));
  platform::PlistArray paths;
  // Stored URLs become local paths again, so "paths" can be fed back through
  // applyPropertiesFromDict and setPaths.
  for (const auto& url : urls_) paths.emplace_back(QUrl(QString::fromStdString(url)).toLocalFile().toStdString());
  d.set("paths", std::move(paths));
  return d;
}

void InputItem::applyPropertiesFromDict(const platform::PlistDictionary& dict) {
  if (const auto n = text(dict["displayName"])) displayName_ = *n;
  if (const auto s = text(dict["shortCut"])) shortcut_ = *s;
  if (const auto i = unsigned32(dict["inputIndex"])) switcherInputIndex_ = *i;
  if (const platform::PlistArray* paths = dict["paths"].array()) {
    std::vector<std::string> list;
    for (const auto& p : *paths)
      if (const auto t = text(p)) list.push_back(*t);
    // The whole list is replaced only when "paths" is an array; entries that are not text are
    // dropped.
    setPaths(list);
  }
}

void InputItem::setInput(std::shared_ptr<SwitcherInput> input) {
  // An input with an empty name leaves the item's own display name unchanged.
  if (input && !input->displayName().empty()) displayName_ = input->displayName();
  switcherInput_ = std::move(input);
}

void InputItem::setPaths(const std::vector<std::string>& paths) {
  announce("associedFileDescription");
  urls_.clear();
  for (const auto& path : paths) {
    if (path.empty()) continue;
    const QString q = QString::fromStdString(path);
    // Relative paths are resolved against the process's current directory before being turned into
    // file URLs.
    const QUrl url = QUrl::fromLocalFile(QFileInfo(q).absoluteFilePath());
    if (!url.isValid()) continue;
    urls_.push_back(url.toString(QUrl::FullyEncoded).toStdString());
  }
  announce("associedFileDescription");
}

void InputItem::addURL(const std::string& url) {
  // Duplicates are detected by exact text, so two spellings of the same file are both kept.
  if (url.empty() || std::find(urls_.begin(), urls_.end(), url) != urls_.end()) return;
  announce("associedFileDescription");
  // upper_bound keeps the list in natural order only if it was already sorted; an entry that ties
  // with existing ones goes after them.
  urls_.insert(std::upper_bound(urls_.begin(), urls_.end(), url, naturalLess), url);
  announce("associedFileDescription");
}

void InputItem::removeURLAtIndex(std::size_t index) {
  if (index >= urls_.size()) return;
  announce("associedFileDescription");
  urls_.erase(urls_.begin() + static_cast<std::ptrdiff_t>(index));
  announce("associedFileDescription");
}

void InputItem::replaceURLsAtIndexes(const std::vector<std::size_t>& indexes, const std::vector<std::string>& urls) {
  announce("associedFileDescription");
  // Entries are paired up to the shorter of the two lists, and indexes past the end are skipped;
  // replaced entries are not re-sorted.
  for (std::size_t k = 0; k < indexes.size() && k < urls.size(); ++k)
    if (indexes[k] < urls_.size()) urls_[indexes[k]] = urls[k];
  announce("associedFileDescription");
}

void InputItem::clearURLs() {
  announce("associedFileDescription");
  urls_.clear();
  containsOfflineFiles_ = false;
  announce("associedFileDescription");
}

std::string InputItem::associedFileDescription() const {
  if (urls_.empty()) return "Drop Video File Here to Assign it to this Input";
  // A single URL is shown as its local file path.
  if (urls_.size() == 1) return QUrl(QString::fromStdString(urls_.front())).toLocalFile().toStdString();
  return "Multiple files linked";
}

bool InputItem::hasOfflineFiles() {
  bool offline = false;
  // Every URL is checked with no early exit; an empty list gives false.
  for (const auto& url : urls_)
    if (!QFileInfo::exists(QUrl(QString::fromStdString(url)).toLocalFile())) offline = true;
  if (offline != containsOfflineFiles_) containsOfflineFiles_ = offline;
  return offline;
}

std::string InputItem::description() const {
  return fmt::format("<InputItem {}> {}", displayName_, isPreview() ? "Is Preview" : "Not Preview");
}

// ---- switch event

SwitchEvent SwitchEvent::fromDictionary(const platform::PlistDictionary& dict, std::shared_ptr<InputItem> inputItem) {
  SwitchEvent e;
  if (const auto d = dict["SwitchEventStartDate"].date()) e.eventStartDate_ = *d;
  if (const auto d = dict["SwitchEventEndDate"].date()) e.eventEndDate_ = *d;
  if (const auto s = number(dict["SwitchEventStartTimeInSeconds"])) e.startTimeInSeconds_ = *s;
  if (const auto s = number(dict["SwitchEventEndTimeInSeconds"])) e.endTimeInSeconds_ = *s;
  // Out-of-range type or rating values are ignored instead of being truncated.
  if (const auto t = dict["SwitchEventType"].integer(); t && *t >= INT32_MIN && *t <= INT32_MAX)
    e.eventType_ = static_cast<std::int32_t>(*t);
  if (const auto r = dict["Rating"].integer(); r && *r >= INT32_MIN && *r <= INT32_MAX)
    e.eventRating_ = static_cast<std::int32_t>(*r);
  // A missing index reads as 0, which is not the not-found index, so a cut without the key still
  // keeps its item.
  const auto index = dict["SwitchEventInputIndex"].unsignedInteger().value_or(0);
  // The supplied item is not matched against the index; the index only decides whether it is kept.
  if (e.eventType_ == kInputCut && index != kNotFoundIndex) e.inputItem_ = std::move(inputItem);
  return e;
}

platform::PlistDictionary SwitchEvent::dictionaryRepresentation() const {
  platform::PlistDictionary d;
  d.set("SwitchEventType", static_cast<std::int64_t>(eventType_));
  if (eventStartDate_) d.set("SwitchEventStartDate", *eventStartDate_);
  if (eventEndDate_) d.set("SwitchEventEndDate", *eventEndDate_);
  d.set("SwitchEventStartTimeInSeconds", startTimeInSeconds_);
  d.set("SwitchEventEndTimeInSeconds", endTimeInSeconds_);
  // Having no item writes the not-found index, which fromDictionary reads back as having no item.
  d.set("SwitchEventInputIndex",
        static_cast<std::int64_t>(inputItem_ ? inputItem_->switcherInputIndex() : kNotFoundIndex));
  d.set("Rating", static_cast<std::int64_t>(eventRating_));
  return d;
}

void SwitchEvent::setEventRating(std::int32_t rating) {
  // The same key is sent before and after the change so an observer can see both the old and the
  // new rating.
  if (observer_) observer_("ratingsImage");
  eventRating_ = rating;
  if (observer_) observer_("ratingsImage");
}

std::optional<std::string> SwitchEvent::ratingsImageName() const {
  if (eventRating_ == 0) return std::string("Green_star");
  if (eventRating_ == 2) return std::string("Bad_cross");
  // The default rating of 1 and any other value give no image.
  return std::nullopt;
}

std::optional<std::string> SwitchEvent::videoAngleID() const {
  return videoAngleID_ ? videoAngleID_ : audioAngleID();
}

std::optional<std::string> SwitchEvent::audioAngleID() const {
  if (audioAngleID_) return audioAngleID_;
  // For example, switcher input 3 gives the angle "3".
  if (inputItem_) return fmt::format("{}", static_cast<std::int32_t>(inputItem_->switcherInputIndex()));
  return std::nullopt;
}

std::string SwitchEvent::inputDisplayName() const {
  switch (eventType_) {
    case kInputCut: return inputItem_ ? inputItem_->displayName() : std::string();
    case kLoggingStarted: return "Start Logging";
    case kLoggingStopped: return "Stop Logging";
    case kLoggingStoppedAndResumed: return "Stop - Resume Logging";
    case kSwitcherDisconnected: return "Switcher Disconnected";
    case kSwitcherConnected: return "Switcher Connected";
    // This also covers the default type 0.
    default: return "";
  }
}

double SwitchEvent::duration() const {
  if (!eventStartDate_ || !eventEndDate_) return -1.0;
  return eventEndDate_->secondsSince1970 - eventStartDate_->secondsSince1970;
}

std::string SwitchEvent::durationString(double frameRate, bool dropFrame) const {
  // The default times of -1 mean unset.
  if (startTimeInSeconds_ < 0.0 || endTimeInSeconds_ < 0.0) return "";
  return VideoFormat::durationTimeCodeStringWithBetween(startTimeInSeconds_, endTimeInSeconds_, frameRate, dropFrame);
}

}  // namespace console
