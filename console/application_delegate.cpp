/*
 * Keeps the console's recorder directory, its grid of cells and the gang, and drives the gang-wide
 * commands and the multicam XML export. Directory entries arrive two ways: manual records read
 * from the defaults by createServersFromPreferences, and Bonjour reports from the browser through
 * netServiceDidResolveAddress and netServiceRemoved. Both paths re-sort the list, and
 * servicesChanged reconnects cells before it posts kServicesChanged. The grid rows own the cells,
 * while the gang list only points at them, so resizeGrid takes a cell out of the gang before
 * destroying it. Record All marks what each recorder holds, and a delayed export later compares
 * against those marks; undelivered-command reports are batched into one alert that runs after the
 * current event.
 */
#include "console/application_delegate.h"

#include "console/console_formatters.h"
#include "console/export/xml_exporter.h"
#include "console/recorder_browser.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"

#include <algorithm>
#include <fmt/format.h>

using platform::PlistDictionary;
using platform::PlistValue;

namespace {

// The largest grid the console builds, whatever the defaults say.
constexpr int kMaxGridSide = 16;

// Looks up the standard defaults on every call; nothing is cached in this file.
std::shared_ptr<platform::UserDefaults> defaults() { return platform::UserDefaults::standard(); }

// Gives a value only when the key exists and holds a string, so a missing key and a number both
// give nullopt; callers turn that into "" with value_or.
std::optional<std::string> recordString(const PlistDictionary& record, std::string_view key) {
  const PlistValue* v = record.find(key);
  if (v && v->string()) return *v->string();
  return std::nullopt;
}

// The console's export reads a gang recorder through this view of its endpoint.
class ServerExportEndpoint : public console::ExportEndpoint {
 public:
  // Shares ownership of the ServerInfo, so an endpoint handed to a delayed export keeps its server
  // alive even if the directory erases the entry.
  explicit ServerExportEndpoint(std::shared_ptr<ServerInfo> server) : server_(std::move(server)) {}
  std::string serverName() const override { return server_->serverName(); }
  const PlistDictionary* recordingSettings() const override {
    // Null when the server has no recording settings; otherwise it points at the server's own
    // value rather than a copy.
    return server_->recordingSettings() ? &*server_->recordingSettings() : nullptr;
  }
  std::uint64_t recordingSettingsSerial() const override { return server_->recordingSettingsSerial(); }

 private:
  std::shared_ptr<ServerInfo> server_;
};

// Serves as the exporter's delegate: an export failure always raises an alert, while left-out
// angles are shown only outside silent mode.
class ExportFailureAlert : public console::XMLExporterDelegate {
 public:
  void xmlExportFailedWithError(const std::string& message) override {
    // The alert has a single "OK" button, which is also its default.
    platform::presentAlert({"The multicam XML file could not be created.", message, {"OK"}, 0});
  }
  // The export was written without some angles: the user is told which and why (the log has them
  // in silent mode).
  void xmlExportLeftOutAngles(const std::string& message) override {
    if (defaults()->boolForKey("SilentMode")) return;  // already in the log
    platform::presentAlert({"Some angles were left out of the multicam XML file.", message, {"OK"}, 0});
  }
};

}  // namespace

// Values go into the registration domain, so any value the user has stored under the same key
// overrides them.
void ApplicationDelegate::registerDefaults() {
  defaults()->registerDefaults(PlistDictionary{
      {"XMLExportApplication", 1},
      {"SmallCells", false},
      {"ShowVTRControls", false},
      {"VTRShutleReturnToZero", false},
      // The login sent to a Bonjour-found recorder without stored credentials.
      {"DefaultBonjourUser", "admin"},
      {"DefaultBonjourPassword", "tulmavek"},
  });
}

ApplicationDelegate::ApplicationDelegate(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

// The order matters: the browser goes first so that no Bonjour report arrives, then pending
// delayed calls aimed at this object are cancelled, then each cell drops its host pointer before
// the rows that own the cells are destroyed.
ApplicationDelegate::~ApplicationDelegate() {
  _serviceBrowser.reset();  // no Bonjour report reaches a directory being taken apart
  platform::cancelPerforms(this);
  for (auto& row : rows_)
    for (auto& cell : row) cell->setHost(nullptr);
}

bool ApplicationDelegate::startBrowsing() {
  // Creates the browser on first use only; a later call restarts the same browser.
  if (!_serviceBrowser) _serviceBrowser = std::make_unique<RecorderBrowser>(this);
  return _serviceBrowser->start();
}

bool ApplicationDelegate::isBrowsing() const { return _serviceBrowser && _serviceBrowser->isBrowsing(); }

// The order matters: the directory is built first so that connectCellsToPreferredServers can find
// manual recorders, and the display flags are read before the grid is built at its stored size.
void ApplicationDelegate::awakeFromNib() {
  createServersFromPreferences();
  _smallCells = defaults()->boolForKey("SmallCells");
  showVTRControls_ = defaults()->boolForKey("ShowVTRControls");
  resizeGrid(numberOfrows(), numberOfColumns());
  connectCellsToPreferredServers();
}

// ---- Directory -----------------------------------------------------------------------------

int ApplicationDelegate::indexOfServerForName(const std::string& name) const {
  // Linear search in which the first match wins, so with duplicate names the lowest index is
  // returned; -1 means none.
  for (std::size_t i = 0; i < _serversArray.size(); ++i)
    if (_serversArray[i]->serverName() == name) return static_cast<int>(i);
  return -1;
}

int ApplicationDelegate::indexOfServerForIPAddress(const std::string& address) const {
  for (std::size_t i = 0; i < _serversArray.size(); ++i)
    if (_serversArray[i]->serverAddress() == address) return static_cast<int>(i);
  return -1;
}

// Only entries carrying a netService can match, so manual entries never do.
std::shared_ptr<ServerInfo> ApplicationDelegate::serverWithNetServiceName(const std::string& name) const {
  for (const auto& s : _serversArray)
    if (s->netService() && s->netService()->name == name) return s;
  return nullptr;
}

// Both the address and the channel must match, because one address can appear several times with
// different channels.
std::shared_ptr<ServerInfo> ApplicationDelegate::serverWithIP(const std::string& address, int channel) const {
  for (const auto& s : _serversArray)
    if (s->serverAddress() == address && s->channelNumber() == channel) return s;
  return nullptr;
}

// Reads the "bonjourServer" records for this server's name and takes the first one that is unbound
// or bound to hostName. Records bound to another host are logged and skipped. If no record
// applies, the registered default Bonjour login is used.
void ApplicationDelegate::applyStoredCredentials(ServerInfo& server, const std::string& hostName) {
  // Passwords written into the records (by an older console, or by hand) leave the preferences
  // before any is looked up.
  console::movePasswordsIntoStore(*defaults(), passwordStore());
  // Works on a copy of the array: edits to it reach the defaults only through the setObject call
  // below.
  auto records = defaults()->arrayForKey("bonjourServer");
  if (records) {
    bool changed = false;
    for (PlistValue& value : *records) {
      PlistDictionary* record = value.dictionary();
      if (!record || recordString(*record, "serverName") != server.serverName()) continue;
      const auto boundHost = recordString(*record, "serverHost");
      // For example, a record with serverHost "studio-a" is skipped when the service resolved on
      // "studio-b", and the search goes on with later records.
      if (boundHost && !boundHost->empty() && *boundHost != hostName) {
        // The login was stored for the recorder of this name on another host: it is not sent here.
        platform::writeToSystemLog(fmt::format("Stored login of \"{}\" belongs to host \"{}\", not to \"{}\"",
                                               platform::escapeControlCharacters(server.serverName()),
                                               platform::escapeControlCharacters(*boundHost),
                                               platform::escapeControlCharacters(hostName)));
        continue;
      }
      server.setUser(recordString(*record, "serverUser").value_or(""));
      // The password store is keyed by the Bonjour name; the record's own password is the
      // fallback.
      server.setPassword(storedPassword(console::LoginBinding::bonjour(server.serverName()), *record));
      if ((!boundHost || boundHost->empty()) && !hostName.empty()) {
        // A record without a host is bound to the first host it is used with.
        record->set("serverHost", PlistValue(hostName));
        changed = true;
      }
      // The array is written back only when a host was just bound. Returning here means later
      // records with the same name are never read.
      if (changed) defaults()->setObject("bonjourServer", PlistValue(*records));
      return;
    }
  }
  // Reached when there are no records, or when none with this name fits the host.
  server.setUser(defaults()->stringForKey("DefaultBonjourUser"));
  server.setPassword(defaults()->stringForKey("DefaultBonjourPassword"));
}

void ApplicationDelegate::sortServers() {
  // A stable sort keeps entries that compare equal in their current order, so repeated sorts do
  // not reorder them.
  std::stable_sort(_serversArray.begin(), _serversArray.end(),
                   [](const auto& a, const auto& b) { return a->compareServer(*b) < 0; });
}

console::PasswordStore& ApplicationDelegate::passwordStore() {
  // Opened on first use unless setPasswordStore supplied a store; later calls reuse it.
  if (!passwords_) passwords_ = console::openPasswordStore();
  return *passwords_;
}

std::string ApplicationDelegate::storedPassword(const console::LoginBinding& binding, const PlistDictionary& record) {
  // A password the store would not take is still in its record and used from there.
  if (auto password = passwordStore().password(binding)) return *password;
  // Gives "" when neither the store nor the record has a password.
  return recordString(record, "serverPassword").value_or("");
}

void ApplicationDelegate::createServersFromPreferences() {
  console::movePasswordsIntoStore(*defaults(), passwordStore());
  // Iterates backwards so that erasing index i does not skip the next entry. User-added entries
  // that a cell is using are only marked absent, so the cell keeps pointing at a listed server.
  for (std::size_t i = _serversArray.size(); i-- > 0;) {
    auto& s = _serversArray[i];
    if (!s->isServerAddedByUser()) continue;
    if (s->isInUse())
      s->setIsPresent(false);
    else
      _serversArray.erase(_serversArray.begin() + static_cast<long>(i));
  }
  // Bonjour-found entries stay, but their logins are read again because the records may have
  // changed.
  for (auto& s : _serversArray)
    if (!s->isServerAddedByUser() && s->netService()) applyStoredCredentials(*s, s->netService()->hostName);

  if (auto records = defaults()->arrayForKey("manualServer")) {
    for (const PlistValue& value : *records) {
      const PlistDictionary* record = value.dictionary();
      if (!record) continue;
      const auto address = recordString(*record, "serverIPAddress");
      // Records without an address are ignored.
      if (!address || address->empty()) continue;
      // The channel defaults to 0 when "channel" is missing or not a number. It goes through a
      // probe ServerInfo so that the lookup and password key use the same channel value that
      // setChannelNumber stores.
      std::optional<int> channel = 0;
      if (const PlistValue* c = record->find("channel"); c && c->isNumber()) channel = c->toInt();
      ServerInfo probe;
      probe.setChannelNumber(channel);
      const std::string password = storedPassword(console::LoginBinding::manual(*address, probe.channelNumber()), *record);
      // An existing entry with the same address and channel is updated in place, which keeps any
      // cell connected to it; its name is left unchanged.
      if (auto existing = serverWithIP(*address, probe.channelNumber())) {
        existing->setIsPresent(true);
        existing->setUser(recordString(*record, "serverUser").value_or(""));
        existing->setPassword(password);
        existing->setChannelNumber(channel);
        continue;
      }
      auto s = std::make_shared<ServerInfo>();
      s->setServerAddress(*address);
      s->setServerName(recordString(*record, "Name").value_or(""));
      s->setChannelNumber(channel);
      s->setUser(recordString(*record, "serverUser").value_or(""));
      s->setPassword(password);
      s->setFromPreferences(true);
      _serversArray.push_back(std::move(s));
    }
  }
  sortServers();
}

void ApplicationDelegate::netServiceDidResolveAddress(const NetService& service) {
  if (!service.address.empty() && service.address != "0.0.0.0") {
    platform::writeToSystemLog(fmt::format("Resolved \"{}\" at {}", platform::escapeControlCharacters(service.name),
                                           platform::escapeControlCharacters(service.address)));
    std::shared_ptr<ServerInfo> entry;
    // An entry is matched by service name and host name together. The same name published by
    // another host is logged and left alone, and the loop keeps looking, so each host gets its own
    // entry.
    for (const auto& s : _serversArray) {
      if (!s->netService() || s->netService()->name != service.name) continue;
      if (s->netService()->hostName == service.hostName) {
        entry = s;
        break;
      }
      platform::writeToSystemLog(fmt::format("\"{}\" is now published by another host ({}); listed apart",
                                             platform::escapeControlCharacters(service.name),
                                             platform::escapeControlCharacters(service.hostName)));
    }
    if (!entry) {
      entry = std::make_shared<ServerInfo>();
      _serversArray.push_back(entry);
    }
    entry->setNetService(service);
    entry->setServerName(service.name);
    entry->setServerAddress(service.address);
    // The channel is derived from the service's port, not taken from the record.
    entry->setChannelNumber(ServerInfo::channelNumberFromPort(service.port));
    // Credentials are chosen against the host that published the service.
    applyStoredCredentials(*entry, service.hostName);
    entry->setFromPreferences(false);
    entry->setIsPresent(true);
    sortServers();
  }
  servicesChanged();
}

void ApplicationDelegate::netServiceRemoved(const std::string& name, const std::string& type, const std::string& domain) {
  bool changed = false;
  for (std::size_t i = _serversArray.size(); i-- > 0;) {
    auto& s = _serversArray[i];
    const auto& ns = s->netService();
    // An empty domain on either side matches any domain; for example, a removal in "local." also
    // matches an entry whose domain is "". Every matching entry is handled, not just the first.
    if (!ns || ns->name != name || ns->type != type || (!domain.empty() && !ns->domain.empty() && ns->domain != domain))
      continue;
    changed = true;
    // Entries a cell is using are marked absent rather than erased, as in
    // createServersFromPreferences.
    if (s->isInUse())
      s->setIsPresent(false);
    else
      _serversArray.erase(_serversArray.begin() + static_cast<long>(i));
  }
  // Nothing is posted when no entry matched.
  if (changed) servicesChanged();
}

void ApplicationDelegate::servicesChanged() {
  // Cells choose their endpoints first, so that the pop-ups rebuilt on the notification show them.
  connectCellsToPreferredServers();
  platform::NotificationCenter::defaultCenter().post(kServicesChanged);
}

void ApplicationDelegate::connectCellsToPreferredServers() {
  for (auto& row : rows_) {
    for (auto& cell : row) {
      // A cell that already has a server keeps it, even when that server is marked absent.
      if (cell->serverInfo()) {
        // Keeps a live connection; reconnects one that ended.
        cell->updateConnection(cell->serverInfo());
        continue;
      }
      const auto& settings = cell->settings();
      // Cells with no preferred source are left unconnected.
      if (settings.preferredSourceName().empty()) continue;
      // By name and channel: of two recorders with one name, the cell finds its own.
      for (const auto& s : _serversArray) {
        // Absent entries are skipped, and the first present match in sorted order wins.
        if (settings.isPreferredSource(s->serverName(), s->channelNumber()) && s->isPresent()) {
          cell->updateConnection(s);
          break;
        }
      }
    }
  }
}

void ApplicationDelegate::preferencesWindowDidClose() {
  // The directory is rebuilt before the grid is resized, and servicesChanged then reconnects the
  // cells and notifies.
  createServersFromPreferences();
  resizeGrid(numberOfrows(), numberOfColumns());
  servicesChanged();
}

// ---- Grid ----------------------------------------------------------------------------------

int ApplicationDelegate::numberOfrows() {
  // A stored 0 counts as unset: 3 is stored and returned. Any other value is clamped, so -4 gives
  // 1 and 40 gives 16.
  const int rows = defaults()->intForKey("NumberOfRowsInMatrix");
  if (rows == 0) {
    defaults()->setDouble("NumberOfRowsInMatrix", 3.0);
    return 3;
  }
  return std::clamp(rows, 1, kMaxGridSide);
}

int ApplicationDelegate::numberOfColumns() {
  // The same rule as for rows, with a default of 2.
  const int columns = defaults()->intForKey("NumberOfColumnInMatrix");
  if (columns == 0) {
    defaults()->setDouble("NumberOfColumnInMatrix", 2.0);
    return 2;
  }
  return std::clamp(columns, 1, kMaxGridSide);
}

MovieControllerCell* ApplicationDelegate::cellAt(int column, int row) const {
  // Takes the column first, but rows_ is indexed by row first; out-of-range arguments give null.
  if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return nullptr;
  return rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)].get();
}

// Columns are trimmed or added only while rows exist; rows added later are built at the full
// width. For example, going from 3 rows by 2 columns to 2 by 4 first widens all three rows to 4,
// then drops the last row. Every removed cell leaves the gang first, so the gang never points at a
// destroyed cell.
void ApplicationDelegate::resizeGrid(int rows, int columns) {
  bool changed = false;
  // Columns first, then rows.
  while (!rows_.empty() && columnCount() > columns) {
    for (auto& row : rows_) {
      removeGangMember(row.back().get());
      row.pop_back();
    }
    changed = true;
  }
  while (!rows_.empty() && columnCount() < columns) {
    const int x = columnCount();
    // Each new column takes x equal to the old column count.
    for (std::size_t y = 0; y < rows_.size(); ++y) rows_[y].push_back(newCell(x, static_cast<int>(y)));
    changed = true;
  }
  while (rowCount() > rows) {
    for (auto& cell : rows_.back()) removeGangMember(cell.get());
    rows_.pop_back();
    changed = true;
  }
  while (rowCount() < rows) {
    const int y = rowCount();
    std::vector<std::unique_ptr<MovieControllerCell>> row;
    for (int x = 0; x < columns; ++x) row.push_back(newCell(x, y));
    rows_.push_back(std::move(row));
    changed = true;
  }
  // Cells whose stored settings make them gang members join; the gang stays in grid order.
  joinStoredGangMembers();
  const int cols = std::max(columnCount(), 1);
  // The sort key is y*cols+x; with 2 columns, the cell at (x1,y0) has key 1 and sorts before
  // (x0,y1), which has key 2.
  std::stable_sort(_gangLumaphores.begin(), _gangLumaphores.end(), [cols](const auto* a, const auto* b) {
    return a->yIndex() * cols + a->xIndex() < b->yIndex() * cols + b->xIndex();
  });
  // The handler runs only when cells were added or removed.
  if (changed && gridChanged_) gridChanged_();
}

std::unique_ptr<MovieControllerCell> ApplicationDelegate::newCell(int x, int y) {
  auto cell = std::make_unique<MovieControllerCell>(x, y);
  // Every cell's client shares this delegate's clock.
  cell->client().setClock(clock_);
  cell->setHost(this);
  return cell;
}

void ApplicationDelegate::joinStoredGangMembers() {
  for (auto& row : rows_)
    for (auto& cell : row)
      if (cell->settings().gangMember()) addGangMember(cell.get());
}

void ApplicationDelegate::displaySegmentedControlAction(int segment, bool selected) {
  // selected is used only for segment 2. For example, segment 2 selected turns deck controls on
  // and small cells off; segment 0 turns small cells on and deck controls off.
  if (segment == 2) {
    showVTRControls_ = selected;
    _smallCells = false;
  } else {
    _smallCells = segment == 0;
    showVTRControls_ = false;
  }
  defaults()->setBool("SmallCells", _smallCells);
  defaults()->setBool("ShowVTRControls", showVTRControls_);
}

// ---- Gang ----------------------------------------------------------------------------------

void ApplicationDelegate::addGangMember(MovieControllerCell* cell) {
  // Null and duplicate cells are ignored. A new cell is inserted before the first member with a
  // greater position; with members at positions 0 and 3, a cell at position 2 goes between them,
  // which keeps the list in grid order.
  if (!cell || std::find(_gangLumaphores.begin(), _gangLumaphores.end(), cell) != _gangLumaphores.end()) return;
  const int columns = std::max(columnCount(), 1);
  auto position = [columns](const MovieControllerCell* c) { return c->yIndex() * columns + c->xIndex(); };
  auto it = std::find_if(_gangLumaphores.begin(), _gangLumaphores.end(),
                         [&](const MovieControllerCell* m) { return position(m) > position(cell); });
  _gangLumaphores.insert(it, cell);
}

void ApplicationDelegate::removeGangMember(MovieControllerCell* cell) {
  // Removes every occurrence of the cell and does nothing if it is not a member.
  _gangLumaphores.erase(std::remove(_gangLumaphores.begin(), _gangLumaphores.end(), cell), _gangLumaphores.end());
}

bool ApplicationDelegate::silentMode() const { return defaults()->boolForKey("SilentMode"); }

std::string ApplicationDelegate::gangRecordingName() const {
  const std::string cleaned = stringByRemovingUnusableFileCharacters(gangNameField_);
  // When nothing usable is left after cleaning, "Untitled Recording" is used.
  return cleaned.empty() ? "Untitled Recording" : cleaned;
}

void ApplicationDelegate::sendGangRecordingName() {
  // The field is replaced by the cleaned name. Each member then gets "name (server)", for example
  // "Take (Cam A)"; a member without a server gets "Take ()".
  gangNameField_ = gangRecordingName();
  for (MovieControllerCell* cell : _gangLumaphores)
    cell->sendNewRecordingName(
        fmt::format("{} ({})", gangNameField_, cell->serverInfo() ? cell->serverInfo()->serverName() : std::string()));
}

void ApplicationDelegate::forEachReachableMember(const char* word,
                                                 const std::function<void(MovieControllerCell*)>& action) {
  for (MovieControllerCell* cell : _gangLumaphores) {
    // A member that is not answering takes the action and reports it itself.
    if (cell->isConnected() || cell->notAnswering())
      action(cell);
    else if (cell->serverInfo())
      commandsNotDelivered(cell, {word}, "the recorder is not connected");
  }
}

void ApplicationDelegate::commandsNotDelivered(MovieControllerCell* cell, const std::vector<std::string>& commands,
                                               const std::string& reason) {
  // Uses the server's name, falls back to its address, and is "" when the cell has no server.
  std::string name = cell && cell->serverInfo() ? cell->serverInfo()->serverName() : std::string();
  if (name.empty() && cell && cell->serverInfo()) name = cell->serverInfo()->serverAddress();
  std::string words;
  for (const auto& c : commands) words += (words.empty() ? "" : ", ") + stripControlCharacters(c);
  const std::string line = fmt::format("{}: {} ({})", stripControlCharacters(name), words, reason);
  if (silentMode()) {
    platform::writeToLog("Command not delivered to " + line, true);
    return;
  }
  // An identical line already waiting is dropped, so one recorder is not listed twice.
  if (std::find(undelivered_.begin(), undelivered_.end(), line) != undelivered_.end()) return;
  undelivered_.push_back(line);
  // Every report of one action (one line per recorder) goes into a single alert.
  if (undelivered_.size() == 1) platform::performAfterDelay(0.0, [this] { reportUndelivered(); }, platform::RunLoopMode::Common, this);
}

void ApplicationDelegate::reportUndelivered() {
  if (undelivered_.empty()) return;
  std::string message = "These recorders did not get their commands:";
  for (const auto& line : undelivered_) message += "\n" + line;
  // The list is cleared before the alert opens, so any report made while the alert is shown starts
  // a new batch.
  undelivered_.clear();
  platform::presentAlert({"Warning!", message, {"OK"}, 0});
}

void ApplicationDelegate::stopAllButtonPushed() {
  if (!silentMode()) {
    // Skipped in silent mode; answer 1 is the "Stop Recording" button.
    const int answer = platform::presentAlert(
        {"Warning!", "Are you sure you want to stop this recording?", {"No", "Stop Recording"}, 0});
    if (answer != 1) return;
  }
  forEachReachableMember("STOP", [](MovieControllerCell* cell) { cell->stopButtonPushedWithoutWarning(); });
}

// Sorts reachable members by lmState, 1 into paused and 2 into recording. With both kinds present
// the user chooses; with only paused members they resume without asking; with only recording
// members a confirmation is asked outside silent mode.
void ApplicationDelegate::pauseAllButtonPushed() {
  std::vector<MovieControllerCell*> paused, recording;
  for (MovieControllerCell* cell : _gangLumaphores) {
    if (!cell->isConnected() && !cell->notAnswering()) continue;
    if (cell->lmState() == 1) paused.push_back(cell);
    else if (cell->lmState() == 2) recording.push_back(cell);
  }
  auto toggle = [](const std::vector<MovieControllerCell*>& cells) {
    for (MovieControllerCell* c : cells) c->pauseButtonPushed();
  };
  if (!paused.empty() && !recording.empty()) {
    const int answer = platform::presentAlert({"", "The LMPH are in different status, what do you want to do",
                                               {"Pause all recording", "Start recording on all recorders"}, 0});
    // Answer 0 pauses the recording members; any other answer toggles the paused ones so they
    // record again.
    toggle(answer == 0 ? recording : paused);
    return;
  }
  if (!paused.empty()) {
    toggle(paused);
    return;
  }
  if (recording.empty()) return;
  if (!silentMode()) {
    const int answer = platform::presentAlert(
        {"Warning!", "Are you sure you want to pause this recording?", {"No", "Pause Recording"}, 0});
    if (answer != 1) return;
  }
  toggle(recording);
}

void ApplicationDelegate::recordAllButtonPushed() {
  // The marks are cleared so that the export only compares against this press.
  recordStarts_.clear();
  forEachReachableMember("RECORD", [this](MovieControllerCell* cell) {
    if (const auto& server = cell->serverInfo()) {
      // The mark is taken before the command is sent, so it captures what the recorder held before
      // this Record.
      auto start = console::FinalCutProXMLExporter::RecordStart::of(ServerExportEndpoint(server));
      // A recorder already recording (or paused) keeps its take, which is this gang's angle.
      start.takeUnderWay = cell->lmState() == 1 || cell->lmState() == 2;
      recordStarts_.emplace_back(server, start);
    }
    // A paused member (state 1) is resumed through its pause button; every other member is sent
    // Record.
    if (cell->lmState() == 1)
      cell->pauseButtonPushed();
    else
      cell->recordButtonPushed();
  });
  // When "FCPXExportXML" is set, the export is started one second later.
  if (defaults()->boolForKey("FCPXExportXML"))
    platform::performAfterDelay(1.0, [this] { askRecordingSettingsForGangFlaggedLumaphores(); },
                                platform::RunLoopMode::Common, this);
}

// Builds the multicam export: every gang-flagged cell with a server that is connected or not
// answering and whose version is above 201 contributes one endpoint per server. Other cells are
// listed as left-out angles. Each chosen cell is asked for its last recording settings now, and
// the export itself runs five seconds later.
void ApplicationDelegate::askRecordingSettingsForGangFlaggedLumaphores() {
  auto exporter = std::make_shared<console::FinalCutProXMLExporter>(
      [](std::string_view key) { return defaults()->objectForKey(key); });
  // Static, so the delegate outlives the exporter that the delayed call keeps alive.
  static ExportFailureAlert failureAlert;
  exporter->setDelegate(&failureAlert);
  const std::string displayName = gangNameField_.empty() ? "Untitled Recording" : gangNameField_;
  std::vector<std::shared_ptr<console::ExportEndpoint>> endpoints;
  std::vector<console::FinalCutProXMLExporter::RecordStart> atRecord;
  std::vector<ServerInfo*> seen;
  for (MovieControllerCell* cell : _gangLumaphores) {
    const auto& server = cell->serverInfo();
    // Cells not flagged as gang members in their settings, or without a server, are skipped
    // without a report.
    if (!cell->settings().gangMember() || !server) continue;
    if (!cell->isConnected() && !cell->notAnswering()) {
      exporter->addLeftOutAngle(fmt::format("{}: the recorder is not connected", server->serverName()));
      continue;
    }
    // For example, version 201 is left out and 202 is included.
    if (server->serverVersion() <= 201) {
      exporter->addLeftOutAngle(fmt::format("{}: the recorder's version ({}) cannot describe its recording",
                                            server->serverName(), server->serverVersion()));
      continue;
    }
    // Two cells on one recorder give a single angle; the check comes after the reports above, so
    // such cells may still be reported.
    if (std::find(seen.begin(), seen.end(), server.get()) != seen.end()) continue;
    // Requested now, so the reply can arrive before the delayed export reads the endpoint.
    cell->getLastRecordingSettings();
    seen.push_back(server.get());
    endpoints.push_back(std::make_shared<ServerExportEndpoint>(server));
    // A recorder that was not marked at Record All is judged by what it holds now.
    auto mark = std::find_if(recordStarts_.begin(), recordStarts_.end(),
                             [&](const auto& m) { return m.first.lock() == server; });
    atRecord.push_back(mark != recordStarts_.end() ? mark->second
                                                   : console::FinalCutProXMLExporter::RecordStart::of(*endpoints.back()));
  }
  exporter->setServerInfo(std::move(endpoints), std::move(atRecord));
  // isInterlaced is true when "XMLExportMulticamScanMode" is 0.
  PlistDictionary options{{"isInterlaced", defaults()->integerForKey("XMLExportMulticamScanMode") == 0},
                          {"displayName", displayName}};
  // The lambda copies the shared exporter and the options, keeping both alive until it runs; this
  // as the target lets cancelPerforms drop the call.
  platform::performAfterDelay(5.0, [exporter, options] { exporter->exportXMLWithMulticamOptions(options); },
                              platform::RunLoopMode::Common, this);
}

void ApplicationDelegate::displayPreferencesSelectingServer(const std::string& serverName) {
  // Does nothing when no handler is set.
  if (preferences_) preferences_(serverName);
}
