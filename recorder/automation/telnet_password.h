#pragma once
// The remote-control password. It is never stored in clear: the user default "TelnetPasswordHash"
// holds "pbkdf2-sha256$<iterations>$<salt>$<hash>" (salt and hash in Base64), and a candidate is
// checked by deriving its key with the stored salt and iterations and comparing in constant time.
// An empty password admits nobody.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace automation {

inline constexpr const char* kRequireTelnetAuthenticationKey = "RequireTelnetAuthentication";
inline constexpr const char* kTelnetUserKey = "TelnetUser";
inline constexpr const char* kTelnetPasswordHashKey = "TelnetPasswordHash";
inline constexpr const char* kTelnetPasswordKey = "TelnetPassword";  // clear form, only ever migrated
inline constexpr int kTelnetPasswordIterations = 20000;

// The stored form of password with a fresh random salt.
std::string hashTelnetPassword(std::string_view password, int iterations = kTelnetPasswordIterations);
// True when password matches the stored form; false for an empty password, a malformed form or an
// iteration count outside 1…10,000,000.
bool verifyTelnetPassword(std::string_view password, std::string_view stored);

// Why text can never be the user name or password of a login, or none. The login line is framed
// as every command line is: a first word (up to the first blank) that begins with a whole number
// from 1 to 7 and holds no "." is taken as the device index, so "USER 3 apples" sends "apples" and
// "PASS 1secret" sends nothing ("9lives" and "1.5x" are sent whole).
std::optional<std::string> telnetLoginTextRefusal(std::string_view text);

// Stores the hash of password under "TelnetPasswordHash" (an empty password removes it: nobody
// can log in) and removes any clear "TelnetPassword". A password that could never log in
// (telnetLoginTextRefusal) is refused: false, and nobody can log in (the old hash goes too).
bool setTelnetPassword(platform::UserDefaults& defaults, std::string_view password);
// At launch: a clear "TelnetPassword" left in the defaults is hashed into "TelnetPasswordHash" and
// deleted. Returns true when it did so.
bool migrateClearTelnetPassword(platform::UserDefaults& defaults);

// A stored user name or clear password that could never log in is removed, with the stored hash,
// so that nobody can log in until the operator sets both again. One line of why per refused key;
// empty when nothing was refused.
std::vector<std::string> refuseUnusableLogin(platform::UserDefaults& defaults);
// Remote control closed to every word but the login until an operator sets a user name and
// password in the settings file: login required, and no user name or password stored.
void closeRemoteControlUntilLoginIsSet(platform::UserDefaults& defaults);
// Checks a password against the defaults' stored hash.
bool checkTelnetPassword(const platform::UserDefaults& defaults, std::string_view password);

// Equal-length comparison whose time does not depend on where the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace automation
