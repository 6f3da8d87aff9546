/*
 * Checks pure helpers of the support application with gtest: mapping a framework version to a
 * system generation, reading a version string from an os-release file, the manual crash key, the
 * knowledge base URL and the support information list. The LicenseWindowController tests drive
 * real widgets, so they need a QApplication. runModal is answered by a zero-delay timer that ticks
 * the box and clicks a button once the modal loop is running. ensureLicenseAccepted is exercised
 * with a counting prompt callback and a UserDefaults backed by a temporary plist, so no real
 * preferences are touched.
 */
#include "platform/foundation/user_defaults.h"
#include "support/license_window_controller.h"
#include "support/quorvan_application.h"
#include "support/system_version.h"
#include "support/test_support.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <fstream>
#include <gtest/gtest.h>

using namespace support;

TEST(SystemVersion, GenerationComparesTheWholePartOfTheFrameworkVersion) {
  struct Case { double version; unsigned generation; };
  // Boundaries: 1265 starts generation 4, 1187 starts 3, 1138 starts 2 and 1038 starts 1.
  // Fractions never lift a version, so 1265.99 stays 4 and 1186.9 stays 2, and 1037.5 or 900 gives
  // 0.
  const Case cases[] = {{1265.0, 4}, {1265.2, 4}, {1265.99, 4}, {1266.0, 5}, {1264.0, 3}, {1187.0, 3},
                        {1186.9, 2}, {1138.0, 2}, {1137.0, 1}, {1038.0, 1}, {1037.5, 0}, {900.0, 0}};
  for (const auto& c : cases) EXPECT_EQ(systemGenerationForFrameworkVersion(c.version), c.generation) << c.version;
  EXPECT_TRUE(QuorvanApplication::isRunningOnLeopardOrLater());
  EXPECT_TRUE(QuorvanApplication::isRunningOnMountainLionOrLater());
}

TEST(SystemVersion, ReadsTheUserVisibleVersionFromOsRelease) {
  const std::string dir = testsupport::makeTempDir("osr");
  std::ofstream(dir + "/a") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  std::ofstream(dir + "/b") << "NAME=Foo\nVERSION_ID=3.1\n";
  std::ofstream(dir + "/c") << "# nothing\n";
  // PRETTY_NAME is used when present; otherwise NAME and VERSION_ID are joined with a space,
  // unquoted, as in file b. A file with neither, or a missing file, gives nullopt.
  EXPECT_EQ(systemVersionStringFromOsRelease(dir + "/a"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(systemVersionStringFromOsRelease(dir + "/b"), "Foo 3.1");
  EXPECT_EQ(systemVersionStringFromOsRelease(dir + "/c"), std::nullopt);
  EXPECT_EQ(systemVersionStringFromOsRelease(dir + "/missing"), std::nullopt);
}

TEST(QuorvanApplication, ManualCrashKeyNeedsAllFourModifiersAndDelete) {
  const auto all = Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier | Qt::ControlModifier;
  EXPECT_TRUE(QuorvanApplication::isManualCrashKey(Qt::Key_Backspace, all));
  // An extra modifier such as the keypad flag does not stop the match, but dropping any one of the
  // four does.
  EXPECT_TRUE(QuorvanApplication::isManualCrashKey(Qt::Key_Backspace, all | Qt::KeypadModifier));
  for (auto missing : {Qt::AltModifier, Qt::MetaModifier, Qt::ShiftModifier, Qt::ControlModifier})
    EXPECT_FALSE(QuorvanApplication::isManualCrashKey(Qt::Key_Backspace, all & ~Qt::KeyboardModifiers(missing)));
  // The key must be Backspace; Delete does not count even with all four modifiers.
  EXPECT_FALSE(QuorvanApplication::isManualCrashKey(Qt::Key_Delete, all));
}

TEST(QuorvanApplication, KnowledgeBaseIsTheForumsPageOfTheHelpDesk) {
  EXPECT_EQ(QuorvanApplication::knowledgeBaseURL("help.example.com"), "https://help.example.com/forums");
  EXPECT_EQ(QuorvanApplication::knowledgeBaseURL(""), "");
  // An empty host, or one with a space and a path, yields an empty string rather than a URL.
  EXPECT_EQ(QuorvanApplication::knowledgeBaseURL("bad host/x"), "");
}

TEST(LicenseWindow, TickingEnablesAcceptAndUntickingLeavesItEnabled) {
  // The license file does not exist, yet the text view is still expected to show non-empty text.
  LicenseWindowController window("/nonexistent/SoftwareLicense.html");
  EXPECT_FALSE(window.acceptLicenseButton()->isEnabled());
  window.acceptanceCheckBox()->setChecked(true);
  EXPECT_TRUE(window.acceptLicenseButton()->isEnabled());
  window.acceptanceCheckBox()->setChecked(false);
  // The test expects Accept to stay enabled once the box has been ticked, even after it is
  // unticked again.
  EXPECT_TRUE(window.acceptLicenseButton()->isEnabled());
  EXPECT_FALSE(window.licenseTextView()->toPlainText().isEmpty());
}

TEST(LicenseWindow, RunModalAnswersOneForAcceptAndZeroForDecline) {
  for (bool accept : {true, false}) {
    LicenseWindowController window(testsupport::sourceDir() + "/resources/SoftwareLicense.html");
    EXPECT_TRUE(window.licenseTextView()->toPlainText().contains("Licence"));
    // Zero delay queues the clicks, so they run only once runModal has started its event loop.
    QTimer::singleShot(0, &window, [&] {
      window.acceptanceCheckBox()->setChecked(true);
      (accept ? window.acceptLicenseButton() : window.declineLicenseButton())->click();
    });
    EXPECT_EQ(window.runModal(), accept ? 1 : 0);
  }
}

TEST(LicenseWindow, PromptRunsUntilAcceptedAndNeverInTheBackground) {
  platform::UserDefaults defaults("com.quorvan.test.license", testsupport::makeTempDir("lic") + "/d.plist");
  int prompts = 0;
  // With backgroundOnly the result is true and the prompt is never called.
  EXPECT_TRUE(ensureLicenseAccepted(defaults, /*backgroundOnly=*/true, [&] { ++prompts; return 0; }));
  EXPECT_EQ(prompts, 0);
  // A prompt answering 0 declines: the result is false and nothing is stored.
  EXPECT_FALSE(ensureLicenseAccepted(defaults, false, [&] { ++prompts; return 0; }));
  EXPECT_FALSE(defaults.boolForKey("SoftwareLicenseAccepted"));
  EXPECT_TRUE(ensureLicenseAccepted(defaults, false, [&] { ++prompts; return 1; }));
  EXPECT_TRUE(defaults.boolForKey("SoftwareLicenseAccepted"));
  // Once the key is stored the prompt is skipped, so prompts ends at 2, one for each foreground
  // call that ran it.
  EXPECT_TRUE(ensureLicenseAccepted(defaults, false, [&] { ++prompts; return 0; }));
  EXPECT_EQ(prompts, 2);
}

TEST(QuorvanApplication, SupportInformationListsTheKeysInOrder) {
  platform::BundleInfo bundle;
  bundle.info.set("CFBundleName", "Lumaphore1");
  bundle.info.set("CFBundleShortVersionString", "2.0.3");
  bundle.info.set("CFBundleVersion", "203");
  // With true, a fourth pair contactSupportVersion is added and bundleVersion comes from
  // CFBundleShortVersionString.
  const SupportInformation recorder = QuorvanApplication::supportInformation(bundle, true, "Debian 12");
  const SupportInformation expected = {{"bundleName", "Lumaphore1"}, {"bundleVersion", "2.0.3"},
                                       {"macOSVersionString", "Debian 12"}, {"contactSupportVersion", "1.0.3"}};
  EXPECT_EQ(recorder, expected);
  // With false there are three pairs, bundleVersion comes from CFBundleVersion ("203"), and a
  // missing system version becomes an empty string.
  const SupportInformation console = QuorvanApplication::supportInformation(bundle, false, std::nullopt);
  ASSERT_EQ(console.size(), 3u);
  EXPECT_EQ(console[1].second, "203");
  EXPECT_EQ(console[2].second, "");

  // A delegate overriding only applicationInformationForSupport shows the defaults: no involved
  // documents view and no support file paths.
  struct Host : ContactSupportWindowController_Delegate {
    SupportInformation applicationInformationForSupport() override { return {}; }
  } host;
  EXPECT_FALSE(host.showInvolvedDocumentsView());
  EXPECT_FALSE(host.supportFilePathsWithDate(0).has_value());
}
