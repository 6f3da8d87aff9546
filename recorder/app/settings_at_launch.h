#pragma once
// The settings as the recorder starts, once its log runs and before remote control opens. A
// settings file that could not be read, and a stored login that could never succeed, are told to
// the operator (a problem line in the log, and an alert, which a recorder without windows logs).
// Neither may open what was closed: unless the damaged file was only the last good copy cut short
// (a disk fault, whose copy holds exactly the settings in force), remote control stays closed to
// every word but the login until an operator sets a user name and password in the settings file.
namespace platform {
class UserDefaults;
}

namespace app {

void checkSettingsAtLaunch(platform::UserDefaults& defaults);

}  // namespace app
