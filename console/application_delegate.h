#pragma once
// The console's controller of its one window: the recorder directory (endpoints found by Bonjour
// and typed in the manual server list), the grid of cells with its size, the gang (its members in
// grid order, Stop All, Pause All, Record All, the gang recording name) and the trigger of the
// multicam export after Record All. Windows draw what it holds; it uses no widgets itself.
#include "console/export/xml_exporter.h"
#include "console/movie_controller_cell.h"
#include "console/password_store.h"
#include "console/server_info.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/plist.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class RecorderBrowser;

class ApplicationDelegate : public CellHost {
 public:
  // Posted (no sender) whenever the directory changes.
  static constexpr const char* kServicesChanged = "servicesChanged";
  static constexpr const char* kServiceType = "_lumaphore._tcp.";

  // Registers the console's defaults (the registration domain: stored values win).
  static void registerDefaults();

  // The cells' clients measure their reply time-out and their pause between attempts on clock.
  explicit ApplicationDelegate(std::shared_ptr<platform::Clock> clock = platform::systemClock());
  ~ApplicationDelegate() override;
  ApplicationDelegate(const ApplicationDelegate&) = delete;
  ApplicationDelegate& operator=(const ApplicationDelegate&) = delete;

  // Starts browsing for recorders ("_lumaphore._tcp." in the default domains); found ones join
  // the directory once resolved. False (logged) when Avahi cannot be reached; the manual list
  // still works.
  bool startBrowsing();
  bool isBrowsing() const;

  // Builds the directory from the defaults and the grid at its stored size.
  void awakeFromNib();

  // ---- Directory
  const std::vector<std::shared_ptr<ServerInfo>>& serversArray() const { return _serversArray; }
  int indexOfServerForName(const std::string& name) const;
  int indexOfServerForIPAddress(const std::string& address) const;
  std::shared_ptr<ServerInfo> serverWithNetServiceName(const std::string& name) const;
  std::shared_ptr<ServerInfo> serverWithIP(const std::string& address, int channel) const;
  // Rebuilds the manual entries and the stored credentials from "manualServer" and "bonjourServer"
  // (user names) and the password store (passwords; any still in those records move there first).
  void createServersFromPreferences();
  // Where recorder passwords are kept: the session's Secret Service or the private file, opened
  // on first use unless one was set.
  console::PasswordStore& passwordStore();
  void setPasswordStore(std::unique_ptr<console::PasswordStore> store) { passwords_ = std::move(store); }
  // A Bonjour service resolved (address: its first IPv4 address, "" when it had none).
  void netServiceDidResolveAddress(const NetService& service);
  void netServiceRemoved(const std::string& name, const std::string& type, const std::string& domain);

  // ---- Grid
  int numberOfrows();
  int numberOfColumns();
  int rowCount() const { return static_cast<int>(rows_.size()); }
  int columnCount() const { return rows_.empty() ? 0 : static_cast<int>(rows_.front().size()); }
  MovieControllerCell* cellAt(int column, int row) const;
  // Applies the wanted size: surplus cells leave the gang before they go.
  void resizeGrid(int rows, int columns);
  // Called after the grid gained or lost cells (the window rebuilds its views).
  void setGridChangedHandler(std::function<void()> fn) { gridChanged_ = std::move(fn); }
  // Connects each unconnected cell to its preferred recorder when that is listed.
  void connectCellsToPreferredServers();
  void preferencesWindowDidClose();

  bool smallCells() const { return _smallCells; }
  void setSmallCells(bool on) { _smallCells = on; }
  bool showVTRControls() const { return showVTRControls_; }
  void setShowVTRControls(bool on) { showVTRControls_ = on; }
  // Segment 0 small cells, 1 big cells, 2 deck controls; selected is the segment's new state.
  void displaySegmentedControlAction(int segment, bool selected);

  // ---- Gang
  const std::vector<MovieControllerCell*>& gangMembers() const { return _gangLumaphores; }
  void addGangMember(MovieControllerCell* cell) override;
  void removeGangMember(MovieControllerCell* cell) override;
  bool silentMode() const override;
  void setGangNameFieldText(std::string text) { gangNameField_ = std::move(text); }
  const std::string& gangNameFieldText() const { return gangNameField_; }
  std::string gangRecordingName() const override;
  void sendGangRecordingName();
  void stopAllButtonPushed();
  void pauseAllButtonPushed();
  void recordAllButtonPushed();
  void askRecordingSettingsForGangFlaggedLumaphores();
  void displayPreferencesSelectingServer(const std::string& serverName) override;
  bool canDisplayPreferences() const override { return static_cast<bool>(preferences_); }
  void setPreferencesHandler(std::function<void(const std::string&)> fn) { preferences_ = std::move(fn); }
  // Gathers what the cells could not deliver and shows it in one alert after the current event
  // (the system log in silent mode).
  void commandsNotDelivered(MovieControllerCell* cell, const std::vector<std::string>& commands,
                            const std::string& reason) override;

 private:
  void servicesChanged();
  void applyStoredCredentials(ServerInfo& server, const std::string& hostName);
  std::string storedPassword(const console::LoginBinding& binding, const platform::PlistDictionary& record);
  void sortServers();
  std::unique_ptr<MovieControllerCell> newCell(int x, int y);
  void joinStoredGangMembers();
  // Runs the action on every gang member that can take commands; members with a recorder chosen
  // but no connection are reported instead of skipped without a word.
  void forEachReachableMember(const char* word, const std::function<void(MovieControllerCell*)>& action);
  void reportUndelivered();

  std::unique_ptr<RecorderBrowser> _serviceBrowser;
  std::shared_ptr<platform::Clock> clock_;
  std::vector<std::shared_ptr<ServerInfo>> _serversArray;
  std::vector<MovieControllerCell*> _gangLumaphores;  // grid order; not owned
  std::vector<std::vector<std::unique_ptr<MovieControllerCell>>> rows_;
  bool _smallCells = false;
  bool showVTRControls_ = false;
  std::string gangNameField_;
  // What each gang recorder had cached when Record All was last sent (the export takes only
  // replies that came later and name another clip).
  std::vector<std::pair<std::weak_ptr<ServerInfo>, console::FinalCutProXMLExporter::RecordStart>> recordStarts_;
  std::function<void()> gridChanged_;
  std::function<void(const std::string&)> preferences_;
  std::vector<std::string> undelivered_;  // report lines waiting for the alert
  std::unique_ptr<console::PasswordStore> passwords_;
};
