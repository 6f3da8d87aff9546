/*
 * Implements a recorder endpoint's derived values and state changes: the channel-to-port mapping,
 * the choice of connect target between a resolved service and the typed address, a client list
 * without duplicates, the deck status text table, and observer notification. Status arrives
 * through setStatusDict, which turns the "vtrStatus" text into a code and calls setSerialVTRStatus
 * only when the code differs. The setter notifies each observer that is still registered.
 * clearStatusDict goes through the same setter, so observers also hear a reset to 0.
 */
#include "console/server_info.h"

#include <algorithm>
#include <array>

namespace {
// The deck's status texts, indexed by code.
constexpr std::array<std::string_view, 10> kDeckStatusTexts = {
    "<NOT CONNECTED>", "REWINDING", "FAST FORWARDING", "PLAYING", "CUEING",
    "<NO TAPE>", "<NOT IN REMOTE>", "IDLE", "SHUTTLE", "JOG"};
constexpr std::string_view kUnknownStatusText = "Unknown Status";
}  // namespace

void ServerInfo::setChannelNumber(std::optional<int> channel) {
  _channel = (channel && *channel >= 0 && *channel <= 2) ? *channel : 0;
}

// Channels 1 to 6 map to 1025 + channel, and channel 0 shares 1026 with channel 1. For example,
// channel 3 gives 1028, and channelNumberFromPort(1028) gives 3 back.
int ServerInfo::portForChannel(int channel) {
  switch (channel) {
    case 0: case 1: return 1026;
    case 2: return 1027;
    case 3: return 1028;
    case 4: return 1029;
    case 5: return 1030;
    case 6: return 1031;
    default: return 1026;
  }
}

int ServerInfo::port() const { return portForChannel(_channel); }

std::string ServerInfo::connectionHost() const {
  // A resolved service takes precedence, even when a typed address is also set.
  if (_netService) return _netService->address;
  return _serverAddress;
}

int ServerInfo::connectionPort() const {
  if (_netService) return _netService->port;
  return port();
}

void ServerInfo::registerClient(MovieControllerCell* cell) {
  // A cell already in the list is not added again, so it appears at most once.
  if (std::find(_clientsArray.begin(), _clientsArray.end(), cell) == _clientsArray.end())
    _clientsArray.push_back(cell);
}

void ServerInfo::unRegisterClient(MovieControllerCell* cell) {
  _clientsArray.erase(std::remove(_clientsArray.begin(), _clientsArray.end(), cell), _clientsArray.end());
}

int ServerInfo::compareServer(const ServerInfo& other) const {
  if (_fromPreferences == other._fromPreferences) return 0;
  return _fromPreferences ? -1 : 1;
}

int ServerInfo::vtrStatusFromString(std::string_view text) {
  for (std::size_t i = 0; i < kDeckStatusTexts.size(); ++i)
    if (kDeckStatusTexts[i] == text) return static_cast<int>(i);
  // "Unknown Status" maps back to 9999, so the text and the code round-trip. Any other unknown
  // text gives 0, the "<NOT CONNECTED>" entry.
  if (text == kUnknownStatusText) return kDeckStatusUnknown;
  return 0;
}

std::string ServerInfo::vtrStatusStringForCode(int code) {
  if (code >= 0 && code < static_cast<int>(kDeckStatusTexts.size())) return std::string(kDeckStatusTexts[code]);
  return std::string(kUnknownStatusText);
}

std::string ServerInfo::vtrStatusString() const { return vtrStatusStringForCode(_serialVTRStatus); }

void ServerInfo::setSerialVTRStatus(int code) {
  // An unchanged code notifies nobody.
  if (code == _serialVTRStatus) return;
  _serialVTRStatus = code;
  // Observers may remove themselves while being told.
  auto copy = observers_;
  for (auto& [token, fn] : copy)
    if (observers_.count(token) && fn) fn();
}

void ServerInfo::setStatusDict(const platform::PlistDictionary& dict) {
  _statusDict = dict;
  const platform::PlistValue* status = dict.find("vtrStatus");
  const std::string* text = status ? status->string() : nullptr;
  const int code = text ? vtrStatusFromString(*text) : 0;
  if (code != _serialVTRStatus) setSerialVTRStatus(code);
  const platform::PlistValue* capturing = dict.find("vtrIsCapturing");
  // A missing key or a non-boolean value counts as not capturing.
  _vtrCaptureStarted = capturing && capturing->boolean().value_or(false);
}

void ServerInfo::clearStatusDict() {
  _statusDict.reset();
  setSerialVTRStatus(0);
  _vtrCaptureStarted = false;
}

void ServerInfo::setRecordingSettings(const platform::PlistDictionary& dict) {
  platform::PlistDictionary copy = dict;
  // The name is read at store time, so a later rename does not change settings that are already
  // stored.
  copy.set("angleName", platform::PlistValue(_serverName.empty() ? _serverAddress : _serverName));
  recordingSettings_ = std::move(copy);
  ++recordingSettingsSerial_;
}

std::uint64_t ServerInfo::addVTRStatusObserver(Observer fn) {
  const auto token = nextObserver_++;
  observers_.emplace(token, std::move(fn));
  return token;
}

void ServerInfo::removeVTRStatusObserver(std::uint64_t token) { observers_.erase(token); }
