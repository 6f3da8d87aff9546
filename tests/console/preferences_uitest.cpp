// The console's preferences window offscreen: passwords typed into hidden fields go to the password
// store only (the tables show that one is set, the defaults and the log never hold them) and follow
// their recorder when its address changes; the grid size, refresh interval and export settings are
// written to the defaults; a server is selected by name; closing the window rebuilds the directory.
#include "common/captured_log.h"
#include "console/application_delegate.h"
#include "console/ui/preferences_window.h"
#include "console_defaults.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist_xml.h"
#include "support/test_support.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

using testsupport::CapturedLog;

void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Types a password into the table's password column and commits it with Return.
void typePassword(QTableWidget* table, int row, int column, const QString& password) {
  table->setCurrentCell(row, column);
  table->editItem(table->item(row, column));
  settle(50);
  auto* field = table->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(field->text().isEmpty());  // the stored one is never put in the field
  QTest::keyClicks(field, password);
  QTest::keyClick(field, Qt::Key_Return);
  settle(50);
}

// Every text the tables show.
std::string tableTexts(const QTableWidget* table) {
  std::string all;
  for (int r = 0; r < table->rowCount(); ++r)
    for (int c = 0; c < table->columnCount(); ++c)
      if (table->item(r, c)) all += table->item(r, c)->text().toStdString() + "|";
  return all;
}

}  // namespace

TEST(PreferencesWindow, PasswordsGoToTheStoreOnlyAndSettingsToTheDefaults) {
  const auto console = consoletest::freshConsoleDefaults();
  auto& d = console.defaults;
  auto log = std::make_shared<CapturedLog>();
  platform::setLogSink(log);
  const std::string storePath = testsupport::makeTempDir("prefs-logins") + "/logins.plist";
  // A password an older console left in the records.
  d->setObject("manualServer", PlistValue(PlistArray{PlistValue(PlistDictionary{
                                   {"serverIPAddress", "10.1.2.3"}, {"Name", "Rack"}, {"channel", 1},
                                   {"serverUser", "op"}, {"serverPassword", "old-secret"}})}));
  d->setObject("bonjourServer", PlistValue(PlistArray{PlistValue(PlistDictionary{{"serverName", "Studio A"}, {"serverUser", "admin"}})}));
  {
    ApplicationDelegate app;
    app.setPasswordStore(std::make_unique<console::FilePasswordStore>(storePath));
    app.awakeFromNib();
    int closedPosts = 0;
    platform::NotificationCenter::defaultCenter().addObserver(
        PreferencesController::kPreferencesWindowDidClose, [&](const platform::Notification&) { ++closedPosts; }, &closedPosts);
    PreferencesController prefs(&app);
    prefs.show();
    QTableWidget* manual = prefs.manualTable();
    QTableWidget* bonjour = prefs.bonjourTable();
    ASSERT_EQ(manual->rowCount(), 1);
    ASSERT_EQ(bonjour->rowCount(), 1);
    // The old password left the defaults for the store; the table shows only that it is set.
    EXPECT_EQ(manual->item(0, 4)->text().toStdString(), PreferencesController::kPasswordMask);
    EXPECT_FALSE(d->arrayForKey("manualServer")->front().dictionary()->contains("serverPassword"));
    EXPECT_EQ(bonjour->item(0, 2)->text(), "");

    typePassword(bonjour, 0, 2, "new secret");
    typePassword(manual, 0, 4, "typed-secret");
    console::FilePasswordStore store(storePath);
    EXPECT_EQ(store.password(console::LoginBinding::bonjour("Studio A")), "new secret");
    EXPECT_EQ(store.password(console::LoginBinding::manual("10.1.2.3", 1)), "typed-secret");
    EXPECT_EQ(bonjour->item(0, 2)->text().toStdString(), PreferencesController::kPasswordMask);
    // The password follows its recorder to another address.
    manual->item(0, 1)->setText("10.1.2.4");
    EXPECT_EQ(store.password(console::LoginBinding::manual("10.1.2.4", 1)), "typed-secret");
    EXPECT_EQ(store.password(console::LoginBinding::manual("10.1.2.3", 1)), std::nullopt);
    EXPECT_EQ(*(*d->arrayForKey("manualServer")->front().dictionary())["serverIPAddress"].string(), "10.1.2.4");

    // A new typed recorder; its name is being edited at once.
    prefs.segmentedControlButtonPushed(0);
    settle(300);
    ASSERT_EQ(manual->rowCount(), 2);
    EXPECT_EQ(manual->currentRow(), 1);
    EXPECT_NE(manual->viewport()->findChild<QLineEdit*>(), nullptr);  // its editor is open
    QTest::keyClick(manual->viewport()->findChild<QLineEdit*>(), Qt::Key_Escape);
    settle(50);
    manual->item(1, 1)->setText("10.9.9.9");

    // Grid, refresh and export settings.
    prefs.rowStepper()->setValue(2);
    prefs.columnStepper()->setValue(5);
    prefs.refreshPopUp()->setCurrentIndex(2);
    emit prefs.refreshPopUp()->activated(2);
    prefs.eraseBox()->setChecked(true);
    prefs.setExportFolder("/srv/exports");
    EXPECT_EQ(d->intForKey("NumberOfRowsInMatrix"), 2);
    EXPECT_EQ(d->intForKey("NumberOfColumnInMatrix"), 5);
    EXPECT_EQ(d->integerForKey("RefreshFrequency"), 2);
    EXPECT_TRUE(d->boolForKey("FCPXEraseExistingXML"));
    EXPECT_EQ(d->stringForKey("FCPXExportReadablePath"), "/srv/exports");
    EXPECT_FALSE(prefs.exportFolderField()->placeholderText().isEmpty());

    // Selecting by name: a Bonjour recorder, else a typed address.
    prefs.selectServerWithName("Studio A");
    EXPECT_EQ(bonjour->currentRow(), 0);
    EXPECT_TRUE(manual->selectedItems().isEmpty());
    prefs.selectServerWithName("10.9.9.9");
    EXPECT_EQ(manual->selectedItems().front()->row(), 1);
    prefs.selectServerWithName("Nowhere");
    EXPECT_TRUE(manual->selectedItems().isEmpty());
    EXPECT_TRUE(bonjour->selectedItems().isEmpty());

    // Closing rebuilds the directory and the grid.
    prefs.close();
    EXPECT_EQ(closedPosts, 1);
    EXPECT_EQ(app.rowCount(), 2);
    EXPECT_EQ(app.columnCount(), 5);
    EXPECT_NE(app.serverWithIP("10.9.9.9", 0), nullptr);
    EXPECT_EQ(app.serverWithIP("10.1.2.4", 1)->password(), "typed-secret");

    // No password is on screen, in the defaults or in the log.
    const std::string shown = tableTexts(manual) + tableTexts(bonjour);
    QFile stored(QString::fromStdString(d->filePath()));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const std::string defaultsText = stored.readAll().toStdString();
    for (const char* secret : {"old-secret", "new secret", "typed-secret"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
      EXPECT_EQ(defaultsText.find(secret), std::string::npos) << secret;
      EXPECT_EQ(log->text().find(secret), std::string::npos) << secret;
    }
    platform::NotificationCenter::defaultCenter().removeObservers(&closedPosts);
  }
  platform::setLogSink(nullptr);
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);
}
