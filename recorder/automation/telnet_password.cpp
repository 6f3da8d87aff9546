/*
 * Hashes, verifies and manages the stored remote-control login in the user defaults.
 * hashTelnetPassword and verifyTelnetPassword produce and parse the four-field "$"-separated form,
 * and checkTelnetPassword reads that form from the defaults. setTelnetPassword and
 * migrateClearTelnetPassword write it. refuseUnusableLogin and closeRemoteControlUntilLoginIsSet
 * clear the stored user name, the clear password and the hash together, so they never disagree.
 * telnetLoginTextRefusal is the shared rule for text that a login line can never carry.
 */
#include "recorder/automation/telnet_password.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <array>
#include <fmt/format.h>
#include <cstdint>
#include <string>
#include <vector>

namespace automation {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// 16 bytes of salt are filled as four 32-bit words from the system generator.
constexpr int kSaltBytes = 16;
// This key length is also the exact decoded size that verifyTelnetPassword demands of the stored
// hash.
constexpr int kKeyBytes = 32;

QByteArray derive(std::string_view password, const QByteArray& salt, int iterations) {
  return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256,
                                            QByteArray(password.data(), static_cast<qsizetype>(password.size())),
                                            salt, iterations, kKeyBytes);
}

std::string encode(const QByteArray& bytes) {
  return platform::base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                static_cast<std::size_t>(bytes.size()));
}

// Every "$" splits the text, so empty fields are kept. "a$$b" gives three parts, a trailing "$"
// gives an extra empty part, and text without "$" gives one part.
std::vector<std::string_view> splitDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('$', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time. A length mismatch returns at once, and the
  // stored key length is fixed in any case.
  if (a.size() != b.size()) return false;
  // The volatile accumulator keeps the loop from stopping at the first differing byte: every byte
  // pair is XORed and ORed in.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string hashTelnetPassword(std::string_view password, int iterations) {
  std::array<quint32, kSaltBytes / 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  const QByteArray salt(reinterpret_cast<const char*>(words.data()), kSaltBytes);
  // The result has the form "pbkdf2-sha256$20000$<salt>$<hash>" with the default iterations. Each
  // call draws a new salt, so the same password hashes differently each time.
  std::string stored(kScheme);
  stored += '$';
  stored += std::to_string(iterations);
  stored += '$';
  stored += encode(salt);
  stored += '$';
  stored += encode(derive(password, salt, iterations));
  return stored;
}

bool verifyTelnetPassword(std::string_view password, std::string_view stored) {
  if (password.empty()) return false;
  const auto parts = splitDollar(stored);
  // The field count must be exact, so a form with extra "$" fields is refused, as is one with
  // another scheme name.
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  const auto iterations = platform::parseInteger(parts[1]);
  // The upper bound caps the work that a tampered stored form could demand for each login attempt.
  if (!iterations || *iterations < 1 || *iterations > 10'000'000) return false;
  const auto salt = platform::base64Decode(parts[2]);
  const auto expected = platform::base64Decode(parts[3]);
  // An empty salt, undecodable Base64 or a hash that is not exactly 32 bytes makes the form
  // malformed, and false is returned without deriving anything.
  if (!salt || !expected || salt->empty() || expected->size() != static_cast<std::size_t>(kKeyBytes)) return false;
  const QByteArray key = derive(password, QByteArray(reinterpret_cast<const char*>(salt->data()),
                                                     static_cast<qsizetype>(salt->size())),
                                static_cast<int>(*iterations));
  return constantTimeEquals(std::string_view(key.constData(), static_cast<std::size_t>(key.size())),
                            std::string_view(reinterpret_cast<const char*>(expected->data()), expected->size()));
}

std::optional<std::string> telnetLoginTextRefusal(std::string_view text) {
  // The framing's device-index rule, applied to the first word of the login's argument.
  const std::string_view first = text.substr(0, text.find(' '));
  const int value = platform::intValue(first);
  // For example, "3" gives 3, which is in range with no dot, so it is refused. "9lives" is out of
  // range and "1.5x" holds a dot, so both are accepted.
  if (value < 1 || value > 7 || first.find('.') != std::string_view::npos) return std::nullopt;
  return fmt::format("its first word \"{}\" begins with a whole number from 1 to 7 without a \".\", which a "
                     "login line takes as the device index, so it could never be sent",
                     platform::escapeControlCharacters(first));
}

bool setTelnetPassword(platform::UserDefaults& defaults, std::string_view password) {
  // The refusal is computed first because it decides both the stored outcome and the return value.
  // A refused password drops the old hash just as an empty one does.
  const bool refused = telnetLoginTextRefusal(password).has_value();
  if (password.empty() || refused)
    defaults.removeObject(kTelnetPasswordHashKey);
  else
    defaults.setString(kTelnetPasswordHashKey, hashTelnetPassword(password));
  // The clear form is removed on every path, so after any call only a hash, or nothing, remains.
  if (defaults.hasStoredValue(kTelnetPasswordKey)) defaults.removeObject(kTelnetPasswordKey);
  // The result is false only for a refused password; removing the hash for an empty password still
  // counts as success.
  return !refused;
}

std::vector<std::string> refuseUnusableLogin(platform::UserDefaults& defaults) {
  std::vector<std::string> refusals;
  for (const char* key : {kTelnetUserKey, kTelnetPasswordKey}) {
    // Only keys that are actually stored are tested. The hash key is never tested, because its
    // text is not sent in a login.
    if (!defaults.hasStoredValue(key)) continue;
    // The password is not written into the reason: only the user name's first word is.
    if (const auto why = telnetLoginTextRefusal(defaults.stringForKey(key)))
      refusals.push_back(key == kTelnetUserKey ? fmt::format("The user name in \"{}\" was refused: {}.", key, *why)
                                               : fmt::format("The password in \"{}\" was refused: its first word "
                                                             "begins with a whole number from 1 to 7 without a "
                                                             "\".\", which a login line takes as the device index, "
                                                             "so it could never be sent.",
                                                             key));
  }
  // One refusal clears all three keys at once, so a valid user name is not left paired with a
  // removed password, or the reverse.
  if (!refusals.empty())
    for (const char* key : {kTelnetUserKey, kTelnetPasswordKey, kTelnetPasswordHashKey}) defaults.removeObject(key);
  return refusals;
}

void closeRemoteControlUntilLoginIsSet(platform::UserDefaults& defaults) {
  // Login is forced on while every credential is removed. Because verifyTelnetPassword needs a
  // stored hash, no one can log in until the operator sets new ones.
  defaults.setBool(kRequireTelnetAuthenticationKey, true);
  for (const char* key : {kTelnetUserKey, kTelnetPasswordKey, kTelnetPasswordHashKey}) defaults.removeObject(key);
}

bool migrateClearTelnetPassword(platform::UserDefaults& defaults) {
  // With no clear password stored this does nothing and returns false, the same as a failed
  // migration.
  if (!defaults.hasStoredValue(kTelnetPasswordKey)) return false;
  // On refusal, setTelnetPassword has already removed both the hash and the clear key. Only the
  // log line is left to do here.
  if (!setTelnetPassword(defaults, defaults.stringForKey(kTelnetPasswordKey))) {
    platform::writeToLog("The remote-control password in the settings could never be sent in a login: it was "
                         "removed, and nobody can log in until a new one is set.",
                         true);
    return false;
  }
  return true;
}

bool checkTelnetPassword(const platform::UserDefaults& defaults, std::string_view password) {
  const auto value = defaults.objectForKey(kTelnetPasswordHashKey);
  const std::string* stored = value.string();
  // A missing hash, or one stored as something other than a string, admits nobody.
  if (!stored) return false;
  return verifyTelnetPassword(password, *stored);
}

}  // namespace automation
