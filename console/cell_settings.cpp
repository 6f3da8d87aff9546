/*
 * Stores and loads one grid position's cell settings in the user defaults, under a key built from
 * its column and row. settingsDictionary writes every stored field as a property-list dictionary,
 * while setSettingsDictionary reads back only the input index, preferred source, duration and gang
 * flag, so the names and folder paths it writes are not restored by readFromPreferences.
 * setGangMember is the one setter here that calls the cell's gang callback and saves at once.
 */
#include "console/cell_settings.h"

#include "platform/foundation/user_defaults.h"

#include <cmath>
#include <fmt/format.h>

using platform::PlistDictionary;
using platform::PlistValue;

MovieControllerCellSettings::MovieControllerCellSettings(int xIndex, int yIndex) : _xIndex(xIndex), _yIndex(yIndex) {}

// Column first, then row: column 2, row 0 gives "Settings 2 0"; after setXIndex, later saves and
// reads use the new key.
std::string MovieControllerCellSettings::preferencesKey() const { return fmt::format("Settings {} {}", _xIndex, _yIndex); }

void MovieControllerCellSettings::setGangMember(bool member) {
  // The flag is stored before the callback runs, so a callback that reads gangMember() sees the
  // new value.
  _gangMember = member;
  if (associatedCell_) associatedCell_(member);
  saveToPreferences();
}

PlistDictionary MovieControllerCellSettings::settingsDictionary() const {
  PlistDictionary d;
  d.set("Input Index", PlistValue(_inputIndex));
  // An unset name is written as the text "none"; the name-and-channel record below is written only
  // when both are set.
  d.set("Preferred Source Name", PlistValue(_preferredSourceName.value_or("none")));
  if (_preferredSourceName && _preferredSourceChannel)
    d.set("Preferred Source", PlistValue(PlistDictionary{{"serverName", *_preferredSourceName},
                                                         {"channel", *_preferredSourceChannel}}));
  d.set("Recording Name", PlistValue(_recordingName));
  d.set("Raw Recording Folder Path", PlistValue(_rawRecordingFolderPath));
  d.set("Self-Contained Recording Folder Path", PlistValue(_selfContainedRecordingFolderPath));
  d.set("Reference Movie Folder Path", PlistValue(_referenceMovieFolderPath));
  d.set("Reference Movie Duration", PlistValue(static_cast<double>(_referenceMovieDuration)));
  d.set("Gang Member", PlistValue(_gangMember));
  return d;
}

void MovieControllerCellSettings::setSettingsDictionary(const PlistDictionary& dict) {
  if (const PlistValue* v = dict.find("Input Index"); v && v->isNumber()) {
    const double index = v->toDouble();
    // Accepted range is 0 to 6 inclusive, truncated: 2.9 gives 2, 7.0 or -1.0 gives 0; a missing
    // or non-number key leaves the current index.
    _inputIndex = (index >= 0 && index <= 6) ? static_cast<int>(index) : 0;
  }
  const PlistValue* source = dict.find("Preferred Source");
  const PlistDictionary* sourceRecord = source ? source->dictionary() : nullptr;
  const PlistValue* sourceName = sourceRecord ? sourceRecord->find("serverName") : nullptr;
  const PlistValue* sourceChannel = sourceRecord ? sourceRecord->find("channel") : nullptr;
  // The name-and-channel record wins; without a string name and a number channel it falls back to
  // the name alone, which clears the channel so any channel matches.
  if (sourceName && sourceName->string() && sourceChannel && sourceChannel->isNumber()) {
    setPreferredSource(*sourceName->string(), sourceChannel->toInt());
  } else if (const PlistValue* v = dict.find("Preferred Source Name"); v && v->string()) {
    // Settings written before the channel was kept: the name alone.
    setPreferredSourceName(*v->string());
  }
  if (const PlistValue* v = dict.find("Reference Movie Duration"); v && v->isNumber()) {
    const double seconds = v->toDouble();
    // NaN or infinity keeps the current duration; any finite value, negative included, is taken.
    if (std::isfinite(seconds)) _referenceMovieDuration = static_cast<float>(seconds);
  }
  // A number is accepted as the flag as well as a boolean, converted by toBool.
  if (const PlistValue* v = dict.find("Gang Member"); v && (v->isBoolean() || v->isNumber()))
    _gangMember = v->toBool();
}

bool MovieControllerCellSettings::isPreferredSource(const std::string& name, int channel) const {
  // An empty name never matches. With no stored channel, name "A" matches ("A", 3); with channel 2
  // stored, only ("A", 2) matches.
  if (!_preferredSourceName || name.empty() || *_preferredSourceName != name) return false;
  return !_preferredSourceChannel || *_preferredSourceChannel == channel;
}

void MovieControllerCellSettings::readFromPreferences() {
  // When nothing is stored under the key, every field keeps its current value.
  if (auto stored = platform::UserDefaults::standard()->dictionaryForKey(preferencesKey()))
    setSettingsDictionary(*stored);
}

void MovieControllerCellSettings::saveToPreferences() const {
  platform::UserDefaults::standard()->setObject(preferencesKey(), PlistValue(settingsDictionary()));
}
