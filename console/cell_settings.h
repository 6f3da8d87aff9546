#pragma once
// What the console remembers per grid position: the recorder and device a cell connects to, its
// gang flag, the planned duration and the recorder's folders and destinations as last read.
// Saved in the user defaults under "Settings <column> <row>".
#include "platform/foundation/plist.h"

#include <functional>
#include <optional>
#include <string>

class MovieControllerCellSettings {
 public:
  MovieControllerCellSettings(int xIndex, int yIndex);

  int xIndex() const { return _xIndex; }
  int yIndex() const { return _yIndex; }
  void setXIndex(int x, int y) { _xIndex = x; _yIndex = y; }
  // The defaults key of this grid position.
  std::string preferencesKey() const;

  int inputIndex() const { return _inputIndex; }
  void setInputIndex(int index) { _inputIndex = index < 0 ? 0 : index; }
  // "" when none is set.
  std::string preferredSourceName() const { return _preferredSourceName.value_or(""); }
  // The recorder by its name alone (any channel matches).
  void setPreferredSourceName(std::string name) {
    _preferredSourceName = std::move(name);
    _preferredSourceChannel.reset();
  }
  // The recorder by name and channel, so that two recorders of one name are told apart.
  void setPreferredSource(std::string name, int channel) {
    _preferredSourceName = std::move(name);
    _preferredSourceChannel = channel;
  }
  // None when only a name is known (settings written before the channel was kept).
  std::optional<int> preferredSourceChannel() const { return _preferredSourceChannel; }
  // Whether an endpoint of this name and channel is the preferred recorder.
  bool isPreferredSource(const std::string& name, int channel) const;
  const std::string& recordingName() const { return _recordingName; }
  void setRecordingName(std::string v) { _recordingName = std::move(v); }
  const std::string& rawRecordingFolderPath() const { return _rawRecordingFolderPath; }
  void setRawRecordingFolderPath(std::string v) { _rawRecordingFolderPath = std::move(v); }
  const std::string& selfContainedRecordingFolderPath() const { return _selfContainedRecordingFolderPath; }
  void setSelfContainedRecordingFolderPath(std::string v) { _selfContainedRecordingFolderPath = std::move(v); }
  const std::string& referenceMovieFolderPath() const { return _referenceMovieFolderPath; }
  void setReferenceMovieFolderPath(std::string v) { _referenceMovieFolderPath = std::move(v); }
  float referenceMovieDuration() const { return _referenceMovieDuration; }
  void setReferenceMovieDuration(float seconds) { _referenceMovieDuration = seconds; }
  const platform::PlistArray& destinations() const { return _destinations; }
  void setDestinations(platform::PlistArray destinations) { _destinations = std::move(destinations); }
  int destinationsCount() const { return _destinationsCount; }
  void setDestinationsCount(int n) { _destinationsCount = n; }

  bool gangMember() const { return _gangMember; }
  // Stores the flag, tells the cell (which joins or leaves the gang) and saves.
  void setGangMember(bool member);
  // What the cell does when its gang flag changes (the cell installs it; not owned).
  void setAssociatedCell(std::function<void(bool)> gangChanged) { associatedCell_ = std::move(gangChanged); }

  platform::PlistDictionary settingsDictionary() const;
  // Reads "Input Index", "Preferred Source" (name and channel; else "Preferred Source Name"),
  // "Reference Movie Duration" and "Gang Member", each only when present with the right type.
  void setSettingsDictionary(const platform::PlistDictionary& dict);
  void readFromPreferences();
  void saveToPreferences() const;

 private:
  int _xIndex;
  int _yIndex;
  int _inputIndex = 0;
  std::optional<std::string> _preferredSourceName;
  std::optional<int> _preferredSourceChannel;
  std::string _recordingName = "Untitled Recording";
  std::string _rawRecordingFolderPath = "/";
  std::string _selfContainedRecordingFolderPath = "/";
  std::string _referenceMovieFolderPath = "/";
  float _referenceMovieDuration = 3600.0f;
  bool _gangMember = false;
  platform::PlistArray _destinations;
  int _destinationsCount = 0;
  std::function<void(bool)> associatedCell_;
};
