#include "recorder/automation/telnet_password.h"

#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using automation::hashTelnetPassword;
using automation::verifyTelnetPassword;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// PBKDF2-HMAC-SHA256 written out from its definition (one 32-byte block), independent of the
// digestor the code uses.
QByteArray referencePbkdf2(const QByteArray& password, const QByteArray& salt, int iterations) {
  QByteArray u = QMessageAuthenticationCode::hash(salt + QByteArray("\x00\x00\x00\x01", 4), password,
                                                  QCryptographicHash::Sha256);
  QByteArray t = u;
  for (int i = 1; i < iterations; ++i) {
    u = QMessageAuthenticationCode::hash(u, password, QCryptographicHash::Sha256);
    for (int k = 0; k < t.size(); ++k) t[k] = static_cast<char>(t[k] ^ u[k]);
  }
  return t;
}

TEST(TelnetPassword, StoredFormIsSaltedPbkdf2Sha256) {
  const std::string stored = hashTelnetPassword("open sesame", 1000);
  const auto parts = split(stored, '$');
  ASSERT_EQ(parts.size(), 4u) << stored;
  EXPECT_EQ(parts[0], "pbkdf2-sha256");
  EXPECT_EQ(parts[1], "1000");
  const auto salt = platform::base64Decode(parts[2]);
  const auto hash = platform::base64Decode(parts[3]);
  ASSERT_TRUE(salt && hash);
  EXPECT_EQ(salt->size(), 16u);
  const QByteArray expected = referencePbkdf2("open sesame", QByteArray(reinterpret_cast<const char*>(salt->data()), 16), 1000);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(hash->data()), static_cast<qsizetype>(hash->size())), expected);
  EXPECT_EQ(stored.find("open sesame"), std::string::npos);
  EXPECT_NE(hashTelnetPassword("open sesame", 1000), stored) << "a fresh salt each time";
}

TEST(TelnetPassword, VerificationAcceptsOnlyTheRightPassword) {
  const std::string stored = hashTelnetPassword("Pässwort 1", 500);
  struct Case {
    std::string candidate, form;
    bool ok;
  } cases[] = {
      {"Pässwort 1", stored, true},
      {"Pässwort 2", stored, false},
      {"pässwort 1", stored, false},
      {"", stored, false},
      {"Pässwort 1", "", false},
      {"Pässwort 1", "pbkdf2-sha1$500$" + split(stored, '$')[2] + "$" + split(stored, '$')[3], false},
      {"Pässwort 1", "pbkdf2-sha256$0$" + split(stored, '$')[2] + "$" + split(stored, '$')[3], false},
      {"Pässwort 1", "pbkdf2-sha256$500$!!$" + split(stored, '$')[3], false},
      {"Pässwort 1", "pbkdf2-sha256$500$" + split(stored, '$')[2] + "$AAAA", false},
      {"Pässwort 1", "Pässwort 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyTelnetPassword(c.candidate, c.form), c.ok) << c.candidate << " / " << c.form;
  // The empty password can never be stored in a form that admits it.
  EXPECT_FALSE(verifyTelnetPassword("", hashTelnetPassword("", 10)));
}

TEST(TelnetPassword, ClearPasswordInTheDefaultsIsHashedAndDeletedFromTheFile) {
  const std::string path = testsupport::makeTempDir("pw") + "/defaults.plist";
  platform::UserDefaults defaults("com.lumaphore.test.pw", path);
  defaults.setString("TelnetPassword", "hunter2 clear");
  EXPECT_TRUE(automation::migrateClearTelnetPassword(defaults));
  EXPECT_FALSE(defaults.hasStoredValue("TelnetPassword"));
  EXPECT_TRUE(automation::checkTelnetPassword(defaults, "hunter2 clear"));
  EXPECT_FALSE(automation::checkTelnetPassword(defaults, "hunter2"));
  EXPECT_FALSE(automation::migrateClearTelnetPassword(defaults)) << "nothing left to move";
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().find("hunter2"), std::string::npos);
  EXPECT_NE(text.str().find("TelnetPasswordHash"), std::string::npos);

  // Setting an empty password removes the hash: nobody logs in.
  automation::setTelnetPassword(defaults, "");
  EXPECT_FALSE(defaults.hasStoredValue("TelnetPasswordHash"));
  EXPECT_FALSE(automation::checkTelnetPassword(defaults, ""));
}

// A login line is framed as every command line: a first word that begins with a whole number from
// 1 to 7 and holds no "." is the device index, so such a user name or password could never be sent.
TEST(TelnetPassword, ATextWhoseFirstWordIsADeviceIndexCanNeverLogIn) {
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {"1secret", true}, {"3 apples", true}, {"07x", true},  {"7", true},       {"+2go", true},
      {"9lives", false}, {"0day", false},    {"8", false},   {"1.5x", false},   {"secret 1", false},
      {" 3x", false},    {"", false},        {"-3x", false}, {"a long secret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(automation::telnetLoginTextRefusal(c.text).has_value(), c.refused) << c.text;

  const std::string path = testsupport::makeTempDir("pw") + "/defaults.plist";
  platform::UserDefaults defaults("com.lumaphore.test.pw", path);
  ASSERT_TRUE(automation::setTelnetPassword(defaults, "a long secret"));
  // Refused where it is set: nothing is stored, and the old password goes (nobody logs in).
  EXPECT_FALSE(automation::setTelnetPassword(defaults, "1secret"));
  EXPECT_FALSE(defaults.hasStoredValue("TelnetPasswordHash"));
  // The same from the settings file: the clear password is removed, never hashed.
  defaults.setString("TelnetPassword", "3 apples");
  EXPECT_FALSE(automation::migrateClearTelnetPassword(defaults));
  EXPECT_FALSE(defaults.hasStoredValue("TelnetPassword"));
  EXPECT_FALSE(defaults.hasStoredValue("TelnetPasswordHash"));
  // A stored user name or password that could never log in takes the whole login with it.
  defaults.setString("TelnetUser", "07x");
  defaults.setString("TelnetPassword", "9lives");
  const auto refusals = automation::refuseUnusableLogin(defaults);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("\"07x\""), std::string::npos) << refusals[0];
  for (const char* key : {"TelnetUser", "TelnetPassword", "TelnetPasswordHash"})
    EXPECT_FALSE(defaults.hasStoredValue(key)) << key;
  defaults.setString("TelnetUser", "operator");
  defaults.setString("TelnetPassword", "9lives");
  EXPECT_TRUE(automation::refuseUnusableLogin(defaults).empty());
  EXPECT_EQ(defaults.stringForKey("TelnetUser"), "operator");
}

TEST(TelnetPassword, ConstantTimeEqualsComparesWholeStrings) {
  EXPECT_TRUE(automation::constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(automation::constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(automation::constantTimeEquals("abc", "ab"));
  EXPECT_TRUE(automation::constantTimeEquals("", ""));
}

}  // namespace
