// The preferences window: every control writes its user default at once (read back by plistlib),
// addresses must be host names or IP addresses, the Bonjour name is checked and kept within 63
// bytes, delays are whole seconds of at least 0, and the default Bonjour name comes from the
// host name without ".local". A picture of the window is saved in the build folder.
#include "recorder/app/sheets/preferences_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "controller_rig.h"
#include "plistlib_reader.h"
#include "platform/foundation/instance_info.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_defaults.h"
#include "support/test_support.h"

namespace {

class PreferencesTest : public apptest::ControllerFixture<app::PreferenceController> {
 protected:
  void make(const std::string& hostName) {
    auto options = apptest::testControllerOptions(defaults, dir);
    options.engine.startIdleTimer = false;
    options.hostName = [hostName] { return hostName; };
    controller = std::make_unique<app::LumaphoreController>(options);
    window = std::make_unique<app::PreferenceController>(*controller);
    window->show();
  }
  apptest::PlistlibFile stored() const { return apptest::PlistlibFile(defaults->filePath()); }
  static void type(QLineEdit* field, const QString& text) {
    field->setText(text);
    emit field->editingFinished();
  }
};

}  // namespace

TEST(PreferenceRules, HostNamesAndAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"10.1.2.3", true},          {"::1", true},
      {"fe80::1", true},        {"playout-1", true},         {"playout1.studio.example", true},
      {"host.example.", true},  {"", false},                 {"-bad.example", false},
      {"bad-.example", false},  {"a..b", false},             {"two words", false},
      {"host;rm -rf", false},   {"300.1.2.3", false},        {"1.2.3", false},
      {"http://host", false},   {"host:4200", false},        {"ünïcode", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(app::isHostNameOrAddress(text), ok) << text;
  EXPECT_TRUE(app::isHostNameOrAddress(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(app::isHostNameOrAddress(std::string(64, 'a') + ".example"));
}

TEST(PreferenceRules, BonjourNames) {
  for (const char* bad : {"", "a/b", "a:b", "tab\there", "bell\a", "del\x7f"})
    EXPECT_FALSE(app::isAcceptableBonjourName(bad)) << bad;
  EXPECT_TRUE(app::isAcceptableBonjourName("Studio A – Lumaphore 1"));
  EXPECT_EQ(app::defaultBonjourName("studio-mac.local", " (2)"), "studio-mac (2)");
  EXPECT_EQ(app::defaultBonjourName("studio-mac.local.", ""), "studio-mac");
  EXPECT_EQ(app::defaultBonjourName("studio-mac", " (2)"), "");
  EXPECT_EQ(app::defaultBonjourName("studio.example.com", ""), "");
  // 63 bytes at most, never half a character: "é" is two bytes.
  const std::string accents = std::string(61, 'x') + "éé";
  EXPECT_EQ(app::truncatedUtf8(accents, 63), std::string(61, 'x') + "é");
  EXPECT_EQ(app::defaultBonjourName(std::string(62, 'x') + "é.local", ""), std::string(62, 'x'));
  EXPECT_EQ(app::truncatedUtf8("short", 63), "short");
}

TEST_F(PreferencesTest, EveryControlWritesItsDefaultAtOnce) {
  make("studio-mac.local");
  // Each box flipped writes its boolean.
  const std::pair<QCheckBox*, const char*> boxes[] = {
      {window->switchCastdeckCheckBox(), "Should Switch Castdeck"},
      {window->startStopVTRCheckBox(), "Start/Stop VTR When Recording"},
      {window->launchStartRecordingScriptCheckBox(), "Launch Start Recording Script"},
      {window->launchStopRecordingScriptCheckBox(), "Launch Stop Recording Script"},
      {window->eraseExistingFilesCheckBox(), "Erase Existing Files"},
      {window->makeReadOnlyFilesCheckBox(), "Make Read-Only Files"},
      {window->recordMovFileCheckBox(), "Record MooV File"},
      {window->reportDroppedFramesCheckBox(), "Should Report Dropped Frames"},
  };
  for (const auto& [box, key] : boxes) {
    const bool before = box->isChecked();
    box->click();
    const auto file = stored();
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file[key].type, "bool") << key;
    EXPECT_EQ(file[key].value.toBool(), !before) << key;
  }
  // Delays: whole seconds; not a number is 0, a negative delay is 0.
  struct Delay {
    const char* typed;
    int stored;
  };
  for (const Delay& d : {Delay{"30", 30}, Delay{"soon", 0}, Delay{"-5", 0}, Delay{"7.9", 7}}) {
    type(window->startRecordingScriptDelayField(), d.typed);
    type(window->stopRecordingScriptDelayField(), d.typed);
    const auto file = stored();
    for (const char* key : {"Start Recording Script Delay", "Stop Recording Script Delay"}) {
      EXPECT_EQ(file[key].type, "int") << key;
      EXPECT_EQ(file[key].value.toInt(), d.stored) << d.typed;
    }
    EXPECT_EQ(window->startRecordingScriptDelayField()->text().toInt(), d.stored);
  }
  // The reference extension.
  window->referenceFilesExtensionPopUpButton()->setCurrentText("mov");
  EXPECT_EQ(stored()["ReferenceFilesExtension"].value.toString(), "mov");
  // The logs folder is stored; today's log keeps its folder.
  window->setFolderChooser([&](const std::string& title, const std::string&) {
    EXPECT_EQ(title, "Select the Destination Folder for Log files");
    return std::optional<std::string>(dir + "/logs");
  });
  QTest::mouseClick(window->selectLogsFolderButton(), Qt::LeftButton);
  EXPECT_EQ(stored()["LogsFolderPath"].value.toString().toStdString(), dir + "/logs");
  EXPECT_EQ(window->logsFolderTextField()->text().toStdString(), dir + "/logs");
  EXPECT_EQ(alerts->shownCount(), 0u);
  const std::string picture = testsupport::binaryDir() + "/preferences_window.png";
  EXPECT_TRUE(window->grab().save(QString::fromStdString(picture)));
}

TEST_F(PreferencesTest, PlayoutServerAddresses) {
  make("studio-mac.local");
  QTableWidget* table = window->castdeckAddressesTableView();
  EXPECT_EQ(table->rowCount(), 0);
  // Adding stores nothing until the next edit or removal.
  QTest::mouseClick(window->addCastdeckButton(), Qt::LeftButton);
  QTest::mouseClick(window->addCastdeckButton(), Qt::LeftButton);
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 0)->text(), "127.0.0.1");
  EXPECT_FALSE(defaults->hasStoredValue("Castdeck Addresses"));
  // An edit with a host name stores the whole list.
  table->item(1, 0)->setText("playout2.studio");
  auto file = stored();
  EXPECT_EQ(file["Castdeck Addresses"].type, "list");
  EXPECT_EQ(file["Castdeck Addresses"].value.toArray(), (QJsonArray{"127.0.0.1", "playout2.studio"}));
  // Anything else is refused, the entry kept.
  for (const char* bad : {"not a host", "host;reboot", ""}) {
    alerts->clear();
    table->item(0, 0)->setText(bad);
    ASSERT_EQ(alerts->shownCount(), 1u) << bad;
    EXPECT_EQ(alerts->shown()[0].title, "Playout Server Address Error");
    EXPECT_EQ(table->item(0, 0)->text(), "127.0.0.1");
  }
  EXPECT_EQ(stored()["Castdeck Addresses"].value.toArray(), (QJsonArray{"127.0.0.1", "playout2.studio"}));
  // Remove is enabled with a selection and stores the list.
  table->clearSelection();
  EXPECT_FALSE(window->removeCastdeckButton()->isEnabled());
  table->selectRow(0);
  EXPECT_TRUE(window->removeCastdeckButton()->isEnabled());
  QTest::mouseClick(window->removeCastdeckButton(), Qt::LeftButton);
  EXPECT_EQ(stored()["Castdeck Addresses"].value.toArray(), (QJsonArray{"playout2.studio"}));
}

TEST_F(PreferencesTest, BonjourName) {
  make("studio-mac.local");
  const std::string suffix = platform::mainBundleInfo().bonjourSuffix();
  // With no stored name the host's default is shown, not stored.
  defaults->removeObject(app::kBonjourCustomNameKey);
  window->windowDidLoad();
  EXPECT_EQ(window->bonjourCustomNameField()->text().toStdString(), "studio-mac" + suffix);
  EXPECT_FALSE(defaults->hasStoredValue(app::kBonjourCustomNameKey));
  // A typed name is stored; one with "/", ":" or a control character is refused.
  type(window->bonjourCustomNameField(), "Studio A");
  EXPECT_EQ(stored()["BonjourCustomName"].value.toString(), "Studio A");
  for (const char* bad : {"A/B", "A:B", "A\tB"}) {
    alerts->clear();
    type(window->bonjourCustomNameField(), bad);
    EXPECT_EQ(alerts->shownCount(), 1u) << bad;
    EXPECT_EQ(window->bonjourCustomNameField()->text(), "Studio A");
  }
  EXPECT_EQ(stored()["BonjourCustomName"].value.toString(), "Studio A");
  // Long names are cut to 63 bytes on a character boundary.
  type(window->bonjourCustomNameField(), QString::fromStdString(std::string(62, 'n') + "ß"));
  EXPECT_EQ(stored()["BonjourCustomName"].value.toString().toStdString(), std::string(62, 'n'));
  // Reset: the host's default, stored.
  QTest::mouseClick(window->resetBonjourNameButton(), Qt::LeftButton);
  EXPECT_EQ(stored()["BonjourCustomName"].value.toString().toStdString(), "studio-mac" + suffix);
}

TEST_F(PreferencesTest, HostNameWithoutLocalLeavesTheNameAlone) {
  make("studio-mac");
  defaults->removeObject(app::kBonjourCustomNameKey);
  window->bonjourCustomNameField()->clear();
  window->windowDidLoad();
  EXPECT_EQ(window->bonjourCustomNameField()->text(), "");
  QTest::mouseClick(window->resetBonjourNameButton(), Qt::LeftButton);
  EXPECT_EQ(window->bonjourCustomNameField()->text(), "");
  EXPECT_FALSE(defaults->hasStoredValue(app::kBonjourCustomNameKey));
}
