#pragma once
// The remote-control password. It is never stored in clear: the user default "TelnetPasswordHash"
// holds "pbkdf2-sha256$<iterations>$<salt>$<hash>" (salt and hash in Base64), and a candidate is
// checked by deriving its key with the stored salt and iterations and comparing in constant time.
// An empty password admits nobody.
#include <string>
#include <string_view>

namespace platform {
class UserDefaults;
}

namespace automation {

inline constexpr const char* kTelnetPasswordHashKey = "TelnetPasswordHash";
inline constexpr const char* kTelnetPasswordKey = "TelnetPassword";  // clear form, only ever migrated
inline constexpr int kTelnetPasswordIterations = 20000;

// The stored form of password with a fresh random salt.
std::string hashTelnetPassword(std::string_view password, int iterations = kTelnetPasswordIterations);
// True when password matches the stored form; false for an empty password, a malformed form or an
// iteration count outside 1…10,000,000.
bool verifyTelnetPassword(std::string_view password, std::string_view stored);

// Stores the hash of password under "TelnetPasswordHash" (an empty password removes it: nobody
// can log in) and removes any clear "TelnetPassword".
void setTelnetPassword(platform::UserDefaults& defaults, std::string_view password);
// At launch: a clear "TelnetPassword" left in the defaults is hashed into "TelnetPasswordHash" and
// deleted. Returns true when it did so.
bool migrateClearTelnetPassword(platform::UserDefaults& defaults);
// Checks a password against the defaults' stored hash.
bool checkTelnetPassword(const platform::UserDefaults& defaults, std::string_view password);

// Equal-length comparison whose time does not depend on where the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace automation
