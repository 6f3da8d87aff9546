// The console's passwords in a real Secret Service: gnome-keyring-daemon on a session bus of the
// test's own (dbus-daemon), its login keyring unlocked headless. The console finds the service,
// moves the passwords of its preferences into it, reads each back for its own recorder only, and
// writes no password file.
#include "console/application_delegate.h"
#include "console/password_store.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>

using console::LoginBinding;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

// A session bus and a keyring for this test program only.
class SessionKeyring {
 public:
  SessionKeyring() {
    if (!testsupport::haveProgram("dbus-daemon") || !testsupport::haveProgram("gnome-keyring-daemon")) return;
    dir_ = testsupport::makeTempDir("keyring");
    const QString runtime = QString::fromStdString(dir_ + "/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus_.waitForReadyRead(30000)) return;
    const QByteArray address = bus_.readLine().trimmed();
    if (address.isEmpty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromLatin1(address));
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("HOME", QString::fromStdString(dir_));
    env.remove("DISPLAY");
    keyring_.setProcessEnvironment(env);
    // --unlock takes the login keyring's password on standard input: it is created unlocked. The
    // daemon leaves the foreground once it owns its name on the bus (and ends with the bus).
    keyring_.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
    if (!keyring_.waitForStarted(30000)) return;
    keyring_.write("test-keyring");
    keyring_.closeWriteChannel();
    ok_ = keyring_.waitForFinished(60000) && keyring_.exitCode() == 0;
  }
  ~SessionKeyring() {
    bus_.kill();
    bus_.waitForFinished(5000);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  QProcess bus_;
  QProcess keyring_;
  bool ok_ = false;
};

}  // namespace

TEST(SecretServiceStore, PasswordsGoToTheSessionKeyring) {
  SessionKeyring keyring;
  if (!keyring.ok()) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  // The daemon takes a moment to own its name on the bus.
  std::unique_ptr<console::SecretServicePasswordStore> store;
  QElapsedTimer t;
  t.start();
  while (!(store = console::SecretServicePasswordStore::connect()) && t.elapsed() < 60000) QThread::msleep(200);
  ASSERT_TRUE(store) << "the keyring did not answer on the session bus";
  // The daemon answers before its login keyring is made and named the default collection; on a
  // loaded machine a first store could come in between. Wait until the alias leads somewhere.
  std::string alias;
  while (t.elapsed() < 60000) {
    alias = testsupport::runProgram("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                                                  "string:default"},
                                    10000)
                .out;
    if (alias.find("/org/freedesktop/secrets/collection/") != std::string::npos) break;
    QThread::msleep(200);
  }
  if (alias.find("/org/freedesktop/secrets/collection/") == std::string::npos)
    GTEST_SKIP() << "gnome-keyring-daemon made no default collection within 60 s (its alias reads: " << alias
                 << "); the session keyring cannot take passwords";
  ASSERT_TRUE(store->setPassword(LoginBinding::bonjour("Studio A"), "keyring-pw-1"));
  ASSERT_TRUE(store->setPassword(LoginBinding::bonjour("Studio A"), "keyring-pw-2"));  // replaces
  ASSERT_TRUE(store->setPassword(LoginBinding::manual("10.0.0.9", 2), "keyring-typed"));
  EXPECT_EQ(store->password(LoginBinding::bonjour("Studio A")), "keyring-pw-2");
  EXPECT_EQ(store->password(LoginBinding::manual("10.0.0.9", 2)), "keyring-typed");
  EXPECT_EQ(store->password(LoginBinding::manual("10.0.0.9", 1)), std::nullopt);
  EXPECT_EQ(store->password(LoginBinding::bonjour("Studio B")), std::nullopt);
  ASSERT_TRUE(store->removePassword(LoginBinding::bonjour("Studio A")));
  EXPECT_EQ(store->password(LoginBinding::bonjour("Studio A")), std::nullopt);

  // The console at start: the Secret Service is chosen, the preferences lose their password.
  auto defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl", keyring.dir() + "/defaults.plist");
  platform::UserDefaults::setStandard(defaults);
  ApplicationDelegate::registerDefaults();
  platform::setAlertPresenter(std::make_shared<platform::ScriptedAlertPresenter>());
  defaults->setObject("bonjourServer", PlistValue(PlistArray{
      PlistDictionary{{"serverName", "Studio C"}, {"serverUser", "op"}, {"serverPassword", "moved-pw"}}}));
  const std::string file = keyring.dir() + "/file/logins.plist";
  {
    ApplicationDelegate app;
    app.setPasswordStore(console::openPasswordStore(file));
    EXPECT_EQ(app.passwordStore().where(), "Secret Service");
    app.netServiceDidResolveAddress(
        NetService{"Studio C", ApplicationDelegate::kServiceType, "local.", "c.local", "10.0.0.7", 1026});
    EXPECT_EQ(app.serverWithNetServiceName("Studio C")->password(), "moved-pw");
  }
  EXPECT_FALSE((*defaults->arrayForKey("bonjourServer"))[0].dictionary()->contains("serverPassword"));
  EXPECT_EQ(store->password(LoginBinding::bonjour("Studio C")), "moved-pw");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);
}
