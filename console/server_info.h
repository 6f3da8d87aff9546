#pragma once
// One recorder endpoint as the console knows it: where to reach it (a resolved Bonjour service, or a
// typed address and a channel), how to log in, whether it is present, which cells use it, and the
// recorder's live state as the cells last parsed it.
#include "platform/foundation/plist.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class MovieControllerCell;

// A resolved Bonjour service: its identity and where it was found.
struct NetService {
  std::string name;
  std::string type;
  std::string domain;
  std::string hostName;   // the resolved host name (what stored credentials are bound to)
  std::string address;    // the address taken from the resolution: IPv4 when the host has one, else
                          // IPv6 ("fe80::1%eth0" for a link-local one, with its interface)
  std::uint16_t port = 0;
};

// The deck's state as the recorder reports it: codes 0-9, 9999 before any status arrived.
inline constexpr int kDeckStatusUnknown = 9999;

class ServerInfo {
 public:
  ServerInfo() = default;
  ServerInfo(const ServerInfo&) = delete;
  ServerInfo& operator=(const ServerInfo&) = delete;

  const std::string& serverName() const { return _serverName; }
  void setServerName(std::string v) { _serverName = std::move(v); }
  const std::string& serverAddress() const { return _serverAddress; }
  void setServerAddress(std::string v) { _serverAddress = std::move(v); }
  const std::string& user() const { return _user; }
  void setUser(std::string v) { _user = std::move(v); }
  const std::string& password() const { return _password; }
  void setPassword(std::string v) { _password = std::move(v); }
  const std::optional<NetService>& netService() const { return _netService; }
  void setNetService(std::optional<NetService> service) { _netService = std::move(service); }

  int serverVersion() const { return _serverVersion; }
  void setServerVersion(int v) { _serverVersion = v; }
  int numberOfScheduledRecordings() const { return _numberOfScheduledRecordings; }
  void setNumberOfScheduledRecordings(int v) { _numberOfScheduledRecordings = v; }
  bool isPresent() const { return _isPresent; }
  void setIsPresent(bool v) { _isPresent = v; }
  bool isServerAddedByUser() const { return _fromPreferences; }
  void setFromPreferences(bool v) { _fromPreferences = v; }

  // Keeps 0, 1 and 2; any other value, or none, becomes 0.
  void setChannelNumber(std::optional<int> channel);
  int channelNumber() const { return _channel; }
  // The TCP port of the channel: 1026 for channels 0 and 1, 1027 for channel 2.
  int port() const;
  static int portForChannel(int channel);
  // port - 1025 (setChannelNumber then keeps only 0 to 2).
  static int channelNumberFromPort(int port) { return port - 1025; }

  // Where a cell connects: the resolved service's address and port, or the typed address on the
  // channel's port.
  std::string connectionHost() const;
  int connectionPort() const;

  void registerClient(MovieControllerCell* cell);
  void unRegisterClient(MovieControllerCell* cell);
  bool isInUse() const { return !_clientsArray.empty(); }
  const std::vector<MovieControllerCell*>& clients() const { return _clientsArray; }

  // Directory order: a manual endpoint sorts ahead of a Bonjour-found one. Negative, 0 or positive.
  int compareServer(const ServerInfo& other) const;

  // Stores the status dictionary, then the deck status code of its "vtrStatus" text (changed only
  // when it differs) and the capture flag of its "vtrIsCapturing".
  void setStatusDict(const platform::PlistDictionary& dict);
  const std::optional<platform::PlistDictionary>& statusDict() const { return _statusDict; }
  // Forgets the status (deck status 0, no capture).
  void clearStatusDict();

  int serialVTRStatus() const { return _serialVTRStatus; }
  void setSerialVTRStatus(int code);
  bool vtrCaptureStarted() const { return _vtrCaptureStarted; }
  void setVtrCaptureStarted(bool v) { _vtrCaptureStarted = v; }
  const std::string& vtrInPoint() const { return _vtrInPoint; }
  void setVtrInPoint(std::string v) { _vtrInPoint = std::move(v); }
  const std::string& vtrOutPoint() const { return _vtrOutPoint; }
  void setVtrOutPoint(std::string v) { _vtrOutPoint = std::move(v); }

  // The code of a deck status text; a text not in the table, or none, gives 0.
  static int vtrStatusFromString(std::string_view text);
  // The text of the current code; "Unknown Status" for any code outside 0-9.
  std::string vtrStatusString() const;
  static std::string vtrStatusStringForCode(int code);

  // Stores a copy with "angleName" = the server name, or the address when there is no name.
  void setRecordingSettings(const platform::PlistDictionary& dict);
  const std::optional<platform::PlistDictionary>& recordingSettings() const { return recordingSettings_; }
  // Grows with every recording-settings reply stored; 0 before the first.
  std::uint64_t recordingSettingsSerial() const { return recordingSettingsSerial_; }

  // Called whenever serialVTRStatus changes (observers of the deck status and of its text).
  using Observer = std::function<void()>;
  std::uint64_t addVTRStatusObserver(Observer fn);
  void removeVTRStatusObserver(std::uint64_t token);

 private:
  std::string _serverName;
  std::string _serverAddress;
  std::string _user;
  std::string _password;
  std::optional<NetService> _netService;
  int _channel = 0;
  bool _isPresent = true;
  bool _fromPreferences = false;
  std::vector<MovieControllerCell*> _clientsArray;  // not owned
  int _serverVersion = 0;
  int _numberOfScheduledRecordings = 0;
  std::optional<platform::PlistDictionary> recordingSettings_;
  std::uint64_t recordingSettingsSerial_ = 0;
  std::optional<platform::PlistDictionary> _statusDict;
  int _serialVTRStatus = kDeckStatusUnknown;
  bool _vtrCaptureStarted = false;
  std::string _vtrInPoint;
  std::string _vtrOutPoint;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 1;
};
