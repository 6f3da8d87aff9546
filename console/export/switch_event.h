#pragma once
// The switcher model of the multicam edit list: a switch event (a span during which one input
// was on the program output, or a logging or connection event), the input item it names and the
// physical switcher input behind that.
#include "platform/foundation/plist.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// The platform's not-found index (the largest signed 32-bit integer).
inline constexpr std::uint32_t kNotFoundIndex = 0x7fffffff;

// Observers of a value's changes are told the key that changed.
using ChangeObserver = std::function<void(std::string_view key)>;

class SwitcherInput {
 public:
  SwitcherInput() = default;
  static SwitcherInput fromDictionary(const platform::PlistDictionary& dict);
  platform::PlistDictionary dictionaryRepresentation() const;

  const std::string& displayName() const { return displayName_; }
  void setDisplayName(std::string n) { displayName_ = std::move(n); }
  std::uint32_t index() const { return index_; }
  void setIndex(std::uint32_t i) { index_ = i; }
  bool isPreview() const { return isPreview_; }
  bool isProgram() const { return isProgram_; }
  double programAlpha() const { return programAlpha_; }
  double previewAlpha() const { return previewAlpha_; }
  // Set the alpha to 1 or 0 and, on a real change, store the flag and tell the observer.
  void setIsProgram(bool flag);
  void setIsPreview(bool flag);
  void setObserver(ChangeObserver observer) { observer_ = std::move(observer); }

 private:
  std::string displayName_;
  std::uint32_t index_ = kNotFoundIndex;
  bool isPreview_ = false;
  bool isProgram_ = false;
  double programAlpha_ = 0.0;
  double previewAlpha_ = 0.0;
  ChangeObserver observer_;
};

class InputItem {
 public:
  InputItem() = default;

  platform::PlistDictionary dictionaryRepresentation() const;
  void applyPropertiesFromDict(const platform::PlistDictionary& dict);

  const std::shared_ptr<SwitcherInput>& switcherInput() const { return switcherInput_; }
  // Takes the input's display name when it has one, and keeps the input.
  void setInput(std::shared_ptr<SwitcherInput> input);
  std::uint32_t switcherInputIndex() const { return switcherInputIndex_; }
  void setSwitcherInputIndex(std::uint32_t i) { switcherInputIndex_ = i; }
  const std::string& shortcut() const { return shortcut_; }
  void setShortcut(std::string s) { shortcut_ = std::move(s); }
  const std::string& displayName() const { return displayName_; }
  void setDisplayName(std::string n) { displayName_ = std::move(n); }
  const std::optional<std::string>& customDisplayName() const { return customDisplayName_; }
  void setCustomDisplayName(std::optional<std::string> n) { customDisplayName_ = std::move(n); }
  bool used() const { return used_; }
  void setUsed(bool u) { used_ = u; }
  bool containsOfflineFiles() const { return containsOfflineFiles_; }

  // File URL texts, sorted ignoring case with embedded numbers by value.
  const std::vector<std::string>& urls() const { return urls_; }
  // Replaces the list with file URLs of the paths (a path that gives no URL is skipped).
  void setPaths(const std::vector<std::string>& paths);
  // Ignored when empty or already present (same absolute text); else added in sorted place.
  void addURL(const std::string& url);
  void removeURLAtIndex(std::size_t index);
  void replaceURLsAtIndexes(const std::vector<std::size_t>& indexes, const std::vector<std::string>& urls);
  void clearURLs();
  std::string associedFileDescription() const;
  // True when the file of any URL does not exist; remembers the answer.
  bool hasOfflineFiles();

  bool isPreview() const { return switcherInput_ && switcherInput_->isPreview(); }
  bool isProgram() const { return switcherInput_ && switcherInput_->isProgram(); }
  double programAlpha() const { return switcherInput_ ? switcherInput_->programAlpha() : 0.0; }
  double previewAlpha() const { return switcherInput_ ? switcherInput_->previewAlpha() : 0.0; }
  std::string description() const;
  void setObserver(ChangeObserver observer) { observer_ = std::move(observer); }

 private:
  void announce(std::string_view key) const {
    if (observer_) observer_(key);
  }

  std::shared_ptr<SwitcherInput> switcherInput_;
  std::uint32_t switcherInputIndex_ = 0;
  std::string shortcut_;
  std::string displayName_;
  std::optional<std::string> customDisplayName_;
  std::vector<std::string> urls_;
  bool used_ = false;
  bool containsOfflineFiles_ = false;
  ChangeObserver observer_;
};

// Natural order of texts: ignoring case, runs of digits compared by value. A strict weak order.
bool naturalLess(std::string_view a, std::string_view b);

class SwitchEvent {
 public:
  enum Type : std::int32_t {
    kInputCut = 1,
    kLoggingStarted = 2,
    kLoggingStopped = 3,
    kLoggingStoppedAndResumed = 4,
    kSwitcherDisconnected = 5,
    kSwitcherConnected = 6,
  };

  SwitchEvent() = default;
  // Reads dates, times, type and (when present) "Rating"; keeps the input item only for an
  // input cut whose "SwitchEventInputIndex" is not the not-found index.
  static SwitchEvent fromDictionary(const platform::PlistDictionary& dict, std::shared_ptr<InputItem> inputItem);
  platform::PlistDictionary dictionaryRepresentation() const;

  std::int32_t eventType() const { return eventType_; }
  void setEventType(std::int32_t t) { eventType_ = t; }
  const std::optional<platform::PlistDate>& eventStartDate() const { return eventStartDate_; }
  void setEventStartDate(std::optional<platform::PlistDate> d) { eventStartDate_ = d; }
  const std::optional<platform::PlistDate>& eventEndDate() const { return eventEndDate_; }
  void setEventEndDate(std::optional<platform::PlistDate> d) { eventEndDate_ = d; }
  double startTimeInSeconds() const { return startTimeInSeconds_; }
  void setStartTimeInSeconds(double s) { startTimeInSeconds_ = s; }
  double endTimeInSeconds() const { return endTimeInSeconds_; }
  void setEndTimeInSeconds(double s) { endTimeInSeconds_ = s; }
  const std::shared_ptr<InputItem>& inputItem() const { return inputItem_; }
  void setInputItem(std::shared_ptr<InputItem> item) { inputItem_ = std::move(item); }
  std::int32_t eventRating() const { return eventRating_; }
  void setEventRating(std::int32_t rating);
  // "Green_star" for a favourite (0), "Bad_cross" for a rejected event (2), else none.
  std::optional<std::string> ratingsImageName() const;

  void setVideoAngleID(std::optional<std::string> id) { videoAngleID_ = std::move(id); }
  void setAudioAngleID(std::optional<std::string> id) { audioAngleID_ = std::move(id); }
  // The video angle, or when unset the audio angle.
  std::optional<std::string> videoAngleID() const;
  // The audio angle, or when unset the input item's switcher input index.
  std::optional<std::string> audioAngleID() const;

  std::string angleName() const { return inputItem_ ? inputItem_->displayName() : std::string(); }
  std::string inputDisplayName() const;
  // Seconds from start date to end date, or -1 when either is missing.
  double duration() const;
  // Time-code text of the span between the two times at the given rate; empty when either time
  // is unset (negative).
  std::string durationString(double frameRate, bool dropFrame) const;
  void setObserver(ChangeObserver observer) { observer_ = std::move(observer); }

 private:
  std::int32_t eventType_ = 0;
  std::optional<platform::PlistDate> eventStartDate_;
  std::optional<platform::PlistDate> eventEndDate_;
  double startTimeInSeconds_ = -1.0;
  double endTimeInSeconds_ = -1.0;
  std::shared_ptr<InputItem> inputItem_;
  std::int32_t eventRating_ = 1;
  std::optional<std::string> videoAngleID_;
  std::optional<std::string> audioAngleID_;
  ChangeObserver observer_;
};

}  // namespace console
