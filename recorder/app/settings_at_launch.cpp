/*
 * Checks the settings at launch and reports two problems to the operator: a settings file that
 * could not be read, and a remote-control login that cannot be used. Each problem is logged and
 * also shown as a critical alert. At the end the defaults are synchronised, so anything the checks
 * changed is written to disk.
 */
#include "recorder/app/settings_at_launch.h"

#include <string>
#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/automation/telnet_password.h"

namespace app {
namespace {

// Appended only when remote control has just been closed, or when the refused login leaves
// authentication required.
constexpr const char* kHowToOpen =
    " Remote control is closed to every word but the login until a user name and password are set: quit, add "
    "RequireTelnetAuthentication, TelnetUser and TelnetPassword to the settings file as the README says (write & "
    "as &amp; and < as &lt; in a value), and start again.";

void tellOperator(const std::string& title, const std::string& message) {
  platform::writeToLog(message, true);
  platform::presentAlert({title, message, {"OK"}, 0, platform::AlertStyle::Critical});
}

}  // namespace

void checkSettingsAtLaunch(platform::UserDefaults& defaults) {
  using Kind = platform::UserDefaults::FileState::Kind;
  const auto state = defaults.fileState();
  if (state.kind == Kind::Damaged) {
    std::string message = fmt::format("The settings file {} could not be read ({}).", defaults.filePath(),
                                      state.problem);
    // An empty keptAs means the damaged file was not kept, so the message says nothing about it.
    if (!state.keptAs.empty()) message += fmt::format(" It is kept as {}.", state.keptAs);
    message += state.restoredFromCopy
                   ? fmt::format(" The settings of its last good copy {} are in force.", defaults.lastGoodCopyPath())
                   : std::string(" No good copy of it was found: the settings start afresh.");
    // A copy cut short by a fault held the settings in force; anything else (an edit, a copy
    // missing) may have been meant to close remote control.
    if (!(state.restoredFromCopy && state.damagedCopy)) {
      automation::closeRemoteControlUntilLoginIsSet(defaults);
      message += kHowToOpen;
    }
    // Only this message is escaped, because it carries the file paths and the reader's problem
    // text.
    tellOperator("Unreadable Settings", platform::escapeControlCharacters(message));
  }
  const auto refusals = automation::refuseUnusableLogin(defaults);
  if (!refusals.empty()) {
    std::string message;
    // The refusal reasons are joined with single spaces, with no leading space.
    for (const auto& why : refusals) message += (message.empty() ? "" : " ") + why;
    // The how-to-open text is added only when authentication is still required, because only then
    // is remote control closed.
    if (defaults.boolForKey(automation::kRequireTelnetAuthenticationKey)) message += kHowToOpen;
    tellOperator("Remote Control Login Refused", message);
  }
  defaults.synchronize();
}

}  // namespace app
