#pragma once
// The console's user defaults made fresh for one test: its registered values, alerts answered by
// a script instead of shown, and cells polling at the fastest refresh.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "console/application_delegate.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"

namespace consoletest {

struct ConsoleDefaults {
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
};

inline ConsoleDefaults freshConsoleDefaults() {
  ConsoleDefaults c;
  c.defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl");
  platform::UserDefaults::setStandard(c.defaults);
  ApplicationDelegate::registerDefaults();
  c.alerts = std::make_shared<platform::ScriptedAlertPresenter>();
  platform::setAlertPresenter(c.alerts);
  c.defaults->setInteger("RefreshFrequency", 0);
  return c;
}

// Undoes freshConsoleDefaults and removes the test's work folder when the test ends, early or not.
struct ConsoleTestCleanup {
  std::string folder;
  ~ConsoleTestCleanup() {
    platform::setAlertPresenter(nullptr);
    platform::UserDefaults::setStandard(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

}  // namespace consoletest
