// MovieControllerCell: its life, and what its client tells it of the connection and the login.
#include "console/movie_controller_cell.h"

#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"

#include <fmt/format.h>

// The default is read on every call, so a change of SilentMode applies at once.
bool CellHost::silentMode() const { return platform::UserDefaults::standard()->boolForKey("SilentMode"); }

MovieControllerCell::MovieControllerCell(int xIndex, int yIndex, QObject* parent)
    : QObject(parent), settings_(xIndex, yIndex) {
  settings_.readFromPreferences();
  // host_ is set later by setHost, so membership changes before then are not forwarded.
  settings_.setAssociatedCell([this](bool member) {
    if (!host_) return;
    if (member)
      host_->addGangMember(this);
    else
      host_->removeGangMember(this);
  });
}

// The flag is cleared first so that alerts already queued by postAlert skip this destroyed cell;
// then deck observation and the registration end.
MovieControllerCell::~MovieControllerCell() {
  *alive_ = false;
  observeDeckStatus(nullptr);
  if (serverInfo()) serverInfo()->unRegisterClient(this);
}

std::string MovieControllerCell::dev(const char* word) const { return fmt::format("{} {}", word, deviceNumber()); }

void MovieControllerCell::changed() {
  if (display_) display_->cellDisplayChanged();
}

void MovieControllerCell::clearCounters() {
  shown_.clearCounters();
  changed();
}

void MovieControllerCell::postAlert(std::function<void()> fn) {
  // Once the cell is gone, the lock fails or the flag reads false, and fn is skipped.
  std::weak_ptr<bool> alive = alive_;
  platform::performOnMainThread([alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

// ---- What the client tells ------------------------------------------------------------------

void MovieControllerCell::clientAttached(const std::shared_ptr<ServerInfo>& server) {
  server->registerClient(this);
  observeDeckStatus(server);
}

void MovieControllerCell::clientDetached(const std::shared_ptr<ServerInfo>& server) {
  if (server) server->unRegisterClient(this);
  observeDeckStatus(nullptr);
}

void MovieControllerCell::clientDevicesListed(int count) {
  // An index past the new list resets to the first device; index 3 with 2 devices becomes 0.
  if (settings_.inputIndex() >= count) settings_.setInputIndex(0);
  if (display_) display_->rebuildInputPopUp();
}

void MovieControllerCell::clientVersionKnown(int version) {
  // Only exactly version 200 disables the settings button and warns.
  if (version != 200) return;
  shown_.settingsButtonEnabled = false;
  postAlert([] {
    platform::presentAlert({"Version Compatibility Error",
                            " The selected remote application must be running at least version 1.2.3 or 2... of Lumaphore.",
                            {"OK"}, 0});
  });
}

void MovieControllerCell::clientLoginRefused(const std::string& message) {
  if (host_ && host_->silentMode()) return;
  // Copies the host and the server name now, because the alert runs later; the name is empty
  // without a server.
  CellHost* host = host_;
  const std::string name = serverInfo() ? serverInfo()->serverName() : std::string();
  // "Change..." opens the preferences, offered only where the console has them.
  const bool offerChange = host && host->canDisplayPreferences();
  postAlert([host, name, message, offerChange] {
    if (!offerChange) {
      platform::presentAlert({"Warning!", message, {"OK"}, 0});
      return;
    }
    const int answer = platform::presentAlert({"Warning!", message, {"Change...", "Cancel"}, 0});
    // Answer 0 is the first button, "Change...", which opens the preferences on this server.
    if (answer == 0 && host) host->displayPreferencesSelectingServer(name);
  });
}
