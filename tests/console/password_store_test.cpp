// Recorder passwords of the console: the private file that keeps them where the session has no
// Secret Service (mode 0600, folder 0700, never logged), their move out of the console's
// preferences at start, and which recorder a stored login is sent to.
#include "common/captured_log.h"
#include "console/application_delegate.h"
#include "console/password_store.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

using console::FilePasswordStore;
using console::LoginBinding;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

using testsupport::CapturedLog;

// Keeps the permission bits and the setuid, setgid and sticky bits (mask 07777). A path that
// cannot be stat'ed gives 0, so a missing file never passes a check for 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own temporary folder, a captured log, preferences kept in that folder and a
// scripted alert presenter, all installed process-wide. TearDown clears the three global hooks so
// no later test sees this test's objects.
class PasswordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("logins");
    log_ = std::make_shared<CapturedLog>();
    platform::setLogSink(log_);
    defaults_ = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl", dir_ + "/defaults.plist");
    platform::UserDefaults::setStandard(defaults_);
    ApplicationDelegate::registerDefaults();
    platform::setAlertPresenter(std::make_shared<platform::ScriptedAlertPresenter>());
  }
  void TearDown() override {
    platform::setAlertPresenter(nullptr);
    platform::UserDefaults::setStandard(nullptr);
    platform::setLogSink(nullptr);
  }
  std::string dir_;
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<platform::UserDefaults> defaults_;
};

}  // namespace

TEST_F(PasswordStoreTest, FileIsPrivateAndKeepsOnePasswordPerRecorder) {
  const std::string path = dir_ + "/Lumaphore Control/Recorder Logins.plist";
  FilePasswordStore store(path);
  EXPECT_EQ(store.password(LoginBinding::bonjour("Studio A")), std::nullopt);
  ASSERT_TRUE(store.setPassword(LoginBinding::bonjour("Studio A"), "s3cret one"));
  ASSERT_TRUE(store.setPassword(LoginBinding::manual("10.0.0.9", 2), "typed-pw"));
  ASSERT_TRUE(store.setPassword(LoginBinding::bonjour("Studio A"), "s3cret two"));  // replaces
  // The mode is checked after the third write replaced a password, so rewriting the file keeps it
  // at 0600.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/Lumaphore Control"), 0700u);
  EXPECT_EQ(store.password(LoginBinding::bonjour("Studio A")), "s3cret two");
  EXPECT_EQ(store.password(LoginBinding::manual("10.0.0.9", 2)), "typed-pw");
  // Bound to what it was entered for: another name, address or channel has none.
  EXPECT_EQ(store.password(LoginBinding::manual("10.0.0.9", 1)), std::nullopt);
  // A Bonjour name spelled like the manual address and channel still finds nothing: Bonjour and
  // manual logins are looked up apart.
  EXPECT_EQ(store.password(LoginBinding::bonjour("10.0.0.9 channel 2")), std::nullopt);
  // A second store on the same file reads what the first wrote; python's plistlib reads it too.
  EXPECT_EQ(FilePasswordStore(path).password(LoginBinding::bonjour("Studio A")), "s3cret two");
  const auto r = testsupport::runProgram(
      "python3", {"-c", "import plistlib,sys; print(len(plistlib.load(open(sys.argv[1],'rb'))))", path});
  EXPECT_EQ(r.out, "2\n") << r.err;
  ASSERT_TRUE(store.removePassword(LoginBinding::bonjour("Studio A")));
  EXPECT_EQ(store.password(LoginBinding::bonjour("Studio A")), std::nullopt);
  EXPECT_EQ(store.password(LoginBinding::manual("10.0.0.9", 2)), "typed-pw");
  // A file that is not a list of logins is never overwritten by a new one.
  {
    // The stream is a temporary, so it is closed and flushed by the end of this line, before
    // setPassword reads the file.
    std::ofstream(path) << "not a property list";
  }
  // The store refuses the write and returns false. The next line shows the foreign file is left
  // byte for byte.
  EXPECT_FALSE(store.setPassword(LoginBinding::bonjour("Studio B"), "x"));
  EXPECT_EQ(fileText(path), "not a property list");
  // Searching for "s3cret" covers both passwords Studio A had, so neither may reach the log.
  EXPECT_EQ(log_->text().find("s3cret"), std::string::npos) << log_->text();
}

// With no bus address and a runtime folder that was never created, openPasswordStore must fall
// back to the file at the path it was given.
TEST_F(PasswordStoreTest, WithoutASessionBusTheFileKeepsThem) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string runtime = dir_ + "/runtime-without-bus";
  const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string keepRuntime = savedRuntime ? savedRuntime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto store = console::openPasswordStore(dir_ + "/file/logins.plist");
  // The environment is put back before any assertion, so a failing ASSERT cannot return early with
  // it still changed.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->where(), dir_ + "/file/logins.plist");
}

TEST_F(PasswordStoreTest, PasswordsLeaveThePreferencesAndGoOnlyToTheirRecorder) {
  defaults_->setObject("bonjourServer", PlistValue(PlistArray{
      PlistDictionary{{"serverName", "Studio"}, {"serverUser", "op"}, {"serverPassword", "studio-pw"}},
  }));
  defaults_->setObject("manualServer", PlistValue(PlistArray{
      PlistDictionary{{"serverIPAddress", "10.0.0.9"}, {"Name", "Typed"}, {"channel", 2}, {"serverUser", "u"},
                      {"serverPassword", "typed-pw"}},
      PlistDictionary{{"serverIPAddress", "10.0.0.9"}, {"Name", "Typed 1"}, {"channel", 1}, {"serverUser", "u1"}},
  }));
  // Writes the passwords to disk first, so the disk check after start shows they were removed
  // there too, not only in memory.
  defaults_->synchronize();
  const std::string storePath = dir_ + "/store/logins.plist";
  {
    ApplicationDelegate app;
    app.setPasswordStore(std::make_unique<FilePasswordStore>(storePath));
    app.awakeFromNib();
    app.netServiceDidResolveAddress(
        NetService{"Studio", ApplicationDelegate::kServiceType, "local.", "s.local", "10.0.0.4", 1026});
    app.netServiceDidResolveAddress(
        NetService{"Stranger", ApplicationDelegate::kServiceType, "local.", "x.local", "10.0.0.5", 1026});
    auto studio = app.serverWithNetServiceName("Studio");
    EXPECT_EQ(studio->user(), "op");
    EXPECT_EQ(studio->password(), "studio-pw");
    // A recorder without a stored record gets the console's default login, nothing stored.
    auto stranger = app.serverWithNetServiceName("Stranger");
    EXPECT_EQ(stranger->user(), "admin");
    EXPECT_EQ(stranger->password(), "tulmavek");
    EXPECT_EQ(app.serverWithIP("10.0.0.9", 2)->password(), "typed-pw");
    // The channel 1 record on the same address has no password, so it gets an empty one and not
    // channel 2's "typed-pw".
    EXPECT_EQ(app.serverWithIP("10.0.0.9", 1)->password(), "");
  }
  // The preferences, in memory and on disk, hold no password any more; the store holds both.
  for (const char* key : {"bonjourServer", "manualServer"}) {
    const auto records = defaults_->arrayForKey(key);
    ASSERT_TRUE(records) << key;
    // Every record of both lists must have lost its serverPassword key. The records themselves
    // must still be there.
    for (const PlistValue& record : *records) EXPECT_FALSE(record.dictionary()->contains("serverPassword"));
  }
  defaults_->synchronize();
  // "-pw" matches both "studio-pw" and "typed-pw", so one search covers both passwords. The next
  // line shows the records, with their users, were still written.
  EXPECT_EQ(fileText(dir_ + "/defaults.plist").find("-pw"), std::string::npos);
  EXPECT_NE(fileText(dir_ + "/defaults.plist").find("serverUser"), std::string::npos);
  FilePasswordStore store(storePath);
  EXPECT_EQ(store.password(LoginBinding::bonjour("Studio")), "studio-pw");
  EXPECT_EQ(store.password(LoginBinding::manual("10.0.0.9", 2)), "typed-pw");
  EXPECT_EQ(log_->text().find("-pw"), std::string::npos) << log_->text();
  EXPECT_NE(log_->text().find("Moved 2 recorder password(s)"), std::string::npos) << log_->text();
}

TEST_F(PasswordStoreTest, APasswordTheStoreRefusesStaysInThePreferences) {
  defaults_->setObject("bonjourServer", PlistValue(PlistArray{
      PlistDictionary{{"serverName", "Studio"}, {"serverUser", "op"}, {"serverPassword", "kept-pw"}},
  }));
  // The store's folder cannot be made: a file stands where it would be.
  { std::ofstream(dir_ + "/blocked") << "x"; }
  // A regular file stands where the store's folder would be, so the folder cannot be made and
  // every write fails.
  FilePasswordStore store(dir_ + "/blocked/logins.plist");
  // movePasswordsIntoStore returns how many passwords it moved. Here that is 0, and the password
  // stays under serverPassword.
  EXPECT_EQ(console::movePasswordsIntoStore(*defaults_, store), 0);
  EXPECT_EQ(*(*defaults_->arrayForKey("bonjourServer"))[0]["serverPassword"].string(), "kept-pw");
  // The console still logs in with it.
  {
    ApplicationDelegate app;
    // The app gets the same blocked store, yet the password left in the preferences still reaches
    // the recorder.
    app.setPasswordStore(std::make_unique<FilePasswordStore>(dir_ + "/blocked/logins.plist"));
    app.netServiceDidResolveAddress(
        NetService{"Studio", ApplicationDelegate::kServiceType, "local.", "s.local", "10.0.0.4", 1026});
    EXPECT_EQ(app.serverWithNetServiceName("Studio")->password(), "kept-pw");
  }
  // Even when the move fails, the password must not appear in the log.
  EXPECT_EQ(log_->text().find("kept-pw"), std::string::npos) << log_->text();
}
