// The Contact Support wizard under offscreen Qt, through each of its pages, against the local
// HTTPS desk; each page is saved as a picture in the build folder.
#include "help_desk_fixture.h"
#include "platform/ui/alert_presenter.h"
#include "support/contact_support_window_controller.h"
#include "support/window_effects.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <filesystem>
#include <fstream>

using namespace support;
using testdesk::FakeDesk;
using testdesk::waitFor;
namespace fs = std::filesystem;

namespace {

struct Host : ContactSupportWindowController_Delegate {
  bool recorder = true;
  bool documents = false;
  bool showInvolvedDocumentsView() override { return documents; }
  SupportInformation applicationInformationForSupport() override {
    SupportInformation info = {{"bundleName", recorder ? "Lumaphore" : "Lumaphore Control"},
                               {"bundleVersion", "4.2"},
                               {"macOSVersionString", "Debian GNU/Linux 12 (bookworm)"}};
    if (recorder) info.emplace_back("contactSupportVersion", "1.0.3");
    return info;
  }
};

class Wizard {
 public:
  Wizard(bool recorder, std::optional<HelpDeskSettings> settings, const char* shotPrefix, bool documents = false)
      : prefix_(shotPrefix) {
    host_.recorder = recorder;
    host_.documents = documents;
    desktop_ = testsupport::makeTempDir("Desktop");
    gather_ = testsupport::makeTempDir("gather");
    window_ = std::make_unique<ContactSupportWindowController>(host_.applicationInformationForSupport(), &host_, recorder,
                                                              settings.value_or(HelpDeskSettings{}));
    window_->setDesktopFolder(desktop_);
    window_->setGatherFolderChooser([this] { return gather_; });
    window_->profiler().sources() = {};
    window_->showWindow();
  }
  ContactSupportWindowController& w() { return *window_; }
  template <typename T>
  T* find(const char* name) {
    T* widget = window_->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  void shot(const std::string& page, QWidget* what = nullptr) {
    const std::string dir = testsupport::binaryDir() + "/screenshots";
    QDir().mkpath(QString::fromStdString(dir));
    QWidget* shown = what ? what : window_.get();
    EXPECT_TRUE(shown->grab().save(QString::fromStdString(dir + "/contact-support-" + prefix_ + "-" + page + ".png")));
  }
  void press() { find<QPushButton>("nextButton")->click(); }
  bool waitForTitle(const QString& title, int timeoutMs = 60000) {
    return waitFor([&] { return window_->pageTitle() == title; }, timeoutMs);
  }
  bool waitForReady() {
    return waitFor([&] { return window_->systemProfileReady() && find<QPushButton>("nextButton")->isEnabled(); });
  }
  void chooseType(int row) { window_->findChild<QAbstractButton*>(QString("contactType%1").arg(row).toUtf8().constData())->click(); }
  void fillDescription(bool customer) {
    if (customer) {
      find<QLineEdit>("yourNameField")->setText("Ann Lee");
      find<QLineEdit>("yourCompanyField")->setText("Post House");
      find<QComboBox>("requesterType")->setCurrentIndex(1);
      find<QLineEdit>("titleField")->setText("No \"picture\"");
    }
    find<QPlainTextEdit>("problemDescriptionTextView")->setPlainText("The preview stays black.\nAfter a restart too.");
    auto* occurred = find<QComboBox>("occuredPopUpButton");
    occurred->setCurrentIndex(1);
    emit occurred->activated(1);
  }
  const std::string& gatherFolder() const { return gather_; }
  const std::string& desktop() const { return desktop_; }

 private:
  Host host_;
  std::string prefix_, desktop_, gather_;
  std::unique_ptr<ContactSupportWindowController> window_;
};

// Takes the place of the browser: collects the addresses the wizard asks to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

}  // namespace

class ContactSupportWizard : public testing::TestWithParam<bool> {
 protected:
  const char* program() const { return GetParam() ? "recorder" : "console"; }
};

TEST_P(ContactSupportWizard, SubmitsANewTicketWithTheArchive) {
  FakeDesk desk;
  Wizard wizard(GetParam(), desk.settings(), program());
  ASSERT_TRUE(wizard.waitForReady());
  EXPECT_TRUE(wizard.w().connectedToZendesk());
  EXPECT_EQ(wizard.w().pageTitle(), "Welcome");
  wizard.find<QLineEdit>("emailField")->setText("ann+x@example.com");
  wizard.shot("welcome");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  wizard.fillDescription(true);
  ASSERT_TRUE(waitFor([&] { return wizard.find<QPushButton>("nextButton")->isEnabled(); }));
  EXPECT_EQ(wizard.find<QPushButton>("nextButton")->text(), "Submit New Ticket");
  wizard.shot("description");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  EXPECT_EQ(wizard.w().thankYouTitle(), "Thank you!");
  EXPECT_NE(wizard.w().thankYouText().indexOf("A new support ticket (#4242) has now been created."), -1)
      << wizard.w().thankYouText().toStdString();
  wizard.shot("confirmation");
  // The zip stays on the Desktop; the folder is gone.
  ASSERT_FALSE(wizard.w().zippedSupportFolderPath().empty());
  EXPECT_TRUE(fs::exists(wizard.w().zippedSupportFolderPath()));
  EXPECT_FALSE(fs::exists(fs::path(wizard.w().zippedSupportFolderPath()).replace_extension()));
  const auto requests = desk.requests();
  ASSERT_GE(requests.size(), 2u);
  const QJsonObject ticket = requests.back();
  EXPECT_EQ(ticket["path"].toString(), "/api/v2/requests.json");
  const QJsonObject request = ticket["body"].toObject()["request"].toObject();
  EXPECT_EQ(request["subject"].toString(), "No 'picture'");
  EXPECT_EQ(request["comment"].toObject()["body"].toString(), "The preview stays black.\nAfter a restart too.");
  EXPECT_TRUE(request["comment"].toObject()["uploads"].toArray()[0].toString().startsWith("tok-"));
  // An end user's own company is sent as the end-user company, and "-" as the company.
  const QJsonArray fields = request["custom_fields"].toArray();
  EXPECT_EQ(fields[1].toObject()["value"].toString(), "-");
  EXPECT_EQ(fields[4].toObject()["value"].toString(), "Post House");
  EXPECT_EQ(requests[requests.size() - 2]["path"].toString(), "/api/v2/uploads.json");
}

TEST_P(ContactSupportWizard, GathersLogsOnlyWhenNoDeskIsSet) {
  Wizard wizard(GetParam(), std::nullopt, program());
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType0")->isEnabled());
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType1")->isEnabled());
  EXPECT_TRUE(wizard.w().findChild<QAbstractButton*>("contactType2")->isChecked());
  EXPECT_EQ(wizard.w().informationText(), "We could not connect to the Quorvan Support Desk.");
  wizard.shot("gather-welcome");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  EXPECT_EQ(wizard.find<QPushButton>("nextButton")->text(), "Gather Logs\u2026");
  // Without the occurrence the folder is not gathered.
  wizard.press();
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  EXPECT_TRUE(wizard.find<QLabel>("missingInfosLabel")->isVisibleTo(&wizard.w()));
  wizard.fillDescription(false);
  wizard.shot("gather-description");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  EXPECT_EQ(wizard.w().thankYouTitle(), "You're almost done!");
  const std::string zip = wizard.w().zippedSupportFolderPath();
  EXPECT_EQ(fs::path(zip).parent_path().string(), wizard.gatherFolder());
  EXPECT_NE(wizard.w().thankYouText().indexOf(QString::fromStdString(fs::path(zip).replace_extension().string())), -1);
  EXPECT_EQ(testsupport::runProgram("unzip", {"-t", zip}).exitCode, 0);
  wizard.shot("gather-confirmation");
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ContactSupportWizard, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Recorder" : "Console"; });

TEST(ContactSupportWizardDesk, UpdatesASelectedTicket) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  wizard.chooseType(1);
  wizard.find<QLineEdit>("emailField")->setText("known@example.com");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Select the Ticket you want to update"));
  auto* list = wizard.find<QListWidget>("ticketListingTableView");
  ASSERT_TRUE(waitFor([&] { return list->count() == 3; }));
  EXPECT_FALSE(wizard.find<QPushButton>("nextButton")->isEnabled());
  list->setCurrentRow(1);
  EXPECT_TRUE(wizard.find<QPushButton>("nextButton")->isEnabled());
  wizard.shot("tickets");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  EXPECT_EQ(wizard.find<QLabel>("updatingTicketTitle")->text(), "#13 - Own pending");
  wizard.find<QPlainTextEdit>("replyDescriptionTextView")->setPlainText("Still happens.");
  wizard.find<QCheckBox>("attachFileReplyCheckBox")->setChecked(false);
  auto* occurred = wizard.find<QComboBox>("occuredReplyPopUpButton");
  occurred->setCurrentIndex(1);
  emit occurred->activated(1);
  wizard.shot("update");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  EXPECT_NE(wizard.w().thankYouText().indexOf("Your ticket (#13 - Own pending) has been updated."), -1)
      << wizard.w().thankYouText().toStdString();
  // Previous goes back to the tickets page with the ticket selected again.
  wizard.find<QPushButton>("previousButton")->click();
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  wizard.find<QPushButton>("previousButton")->click();
  EXPECT_EQ(list->currentRow(), 1);
}

TEST(ContactSupportWizardDesk, NewAccountThenTicketAndRefusals) {
  FakeDesk desk({"--status", "/api/v2/requests.json=422"});
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  wizard.find<QLineEdit>("emailField")->setText("new@example.com");
  wizard.press();
  ASSERT_TRUE(waitFor([&] { return wizard.find<QLabel>("emailStatusLabel")->text().startsWith("Email does not exist"); }));
  wizard.shot("new-account");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  wizard.fillDescription(true);
  ASSERT_TRUE(waitFor([&] { return wizard.find<QPushButton>("nextButton")->isEnabled(); }));
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  // The account was made without claiming the address is verified; the desk refused the ticket.
  bool created = false;
  for (const auto& r : desk.requests())
    if (r["path"].toString() == "/api/v2/users.json") {
      created = true;
      EXPECT_FALSE(r["body"].toObject()["user"].toObject().contains("verified"));
    }
  EXPECT_TRUE(created);
  EXPECT_EQ(wizard.w().thankYouTitle(), "Error!");
  EXPECT_NE(wizard.w().thankYouText().indexOf("Error Code: 422"), -1) << wizard.w().thankYouText().toStdString();
  wizard.shot("error");
  wizard.find<QPushButton>("previousButton")->click();
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  EXPECT_EQ(wizard.find<QLineEdit>("titleField")->text(), "No \"picture\"");
}

TEST(ContactSupportWizardDesk, AnUnverifiedAccountMayOnlySubmit) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  wizard.chooseType(1);
  wizard.find<QLineEdit>("emailField")->setText("unverified@example.com");
  wizard.press();
  ASSERT_TRUE(waitFor([&] { return !wizard.find<QLabel>("emailStatusLabel")->text().isEmpty(); }));
  EXPECT_EQ(wizard.w().pageTitle(), "Welcome");
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType1")->isEnabled());
  EXPECT_TRUE(wizard.w().findChild<QAbstractButton*>("contactType0")->isEnabled());
  for (const auto& r : desk.requests()) EXPECT_NE(r["path"].toString(), "/api/v2/requests.json");
}

TEST(ContactSupportWizardDesk, AnUnreachableDeskLeavesGatherLogs) {
  auto presenter = std::make_shared<platform::ScriptedAlertPresenter>();
  platform::setAlertPresenter(presenter);
  HelpDeskSettings settings;
  {
    FakeDesk desk;
    settings = desk.settings();
  }  // the desk is gone: its port refuses
  Wizard wizard(true, settings, "recorder");
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  EXPECT_EQ(wizard.w().informationText(), "We could not connect to the Quorvan Support Desk.");
  EXPECT_TRUE(wizard.w().findChild<QAbstractButton*>("contactType2")->isChecked());
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType0")->isEnabled());
  platform::setAlertPresenter(nullptr);
}

TEST(ContactSupportWizardDesk, ShakesAtWrongInputFadesAndExplainsTheAttachedFiles) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  const QPoint origin = wizard.w().pos();
  const auto shakeEnded = [&] { return wizard.w().findChild<QPropertyAnimation*>("shake") == nullptr; };
  // A domain without a full stop: the window shakes its head and comes back where it was.
  wizard.find<QLineEdit>("emailField")->setText("ann@example");
  wizard.press();
  EXPECT_EQ(wizard.w().shakeCount(), 1);
  EXPECT_EQ(wizard.find<QLabel>("emailStatusLabel")->text(), "Invalid email address.");
  EXPECT_EQ(support::widgetOpacity(wizard.find<QLabel>("emailStatusLabel")), 1.0);
  EXPECT_EQ(wizard.w().pageTitle(), "Welcome");
  ASSERT_TRUE(waitFor(shakeEnded, 5000));
  EXPECT_EQ(wizard.w().pos(), origin);
  // Gather Logs fades the e-mail area out; Submit New Ticket fades it in again.
  auto* emailArea = wizard.find<QWidget>("zendeskEmailView");
  wizard.chooseType(2);
  ASSERT_TRUE(waitFor([&] { return emailArea->isHidden(); }, 5000));
  wizard.chooseType(0);
  EXPECT_FALSE(emailArea->isHidden());
  ASSERT_TRUE(waitFor([&] { return support::widgetOpacity(emailArea) == 1.0; }, 5000));

  wizard.find<QLineEdit>("emailField")->setText("ann+x@example.com");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  ASSERT_TRUE(waitFor([&] { return wizard.find<QPushButton>("nextButton")->isEnabled(); }));
  // Nothing filled in: another shake, and nothing is sent.
  wizard.press();
  EXPECT_EQ(wizard.w().shakeCount(), 2);
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  // The occurrence's date picker shows for a chosen date and fades away for "now".
  auto* occurred = wizard.find<QComboBox>("occuredPopUpButton");
  auto* picker = wizard.find<QWidget>("occuredDatePicker");
  occurred->setCurrentIndex(2);
  emit occurred->activated(2);
  EXPECT_FALSE(picker->isHidden());
  EXPECT_EQ(support::widgetOpacity(picker), 1.0);
  occurred->setCurrentIndex(1);
  emit occurred->activated(1);
  ASSERT_TRUE(waitFor([&] { return picker->isHidden(); }, 5000));

  // The sheet that tells which files go with the ticket.
  wizard.find<QPushButton>("filesAttachedExplanationButton")->click();
  QDialog* sheet = wizard.w().filesAttachedExplanationWindow();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_NE(sheet->findChild<QLabel*>("filesAttachedExplanationText")->text().indexOf("password"), -1);
  wizard.shot("attached-files", sheet);
  sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_FALSE(sheet->isVisible());
  for (const auto& r : desk.requests()) EXPECT_NE(r["path"].toString(), "/api/v2/requests.json");
}

TEST(ContactSupportWizardDesk, UploadingSheetCancelsAnUploadThatHangs) {
  FakeDesk desk({"--hang", "/api/v2/uploads.json"});
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  wizard.find<QLineEdit>("emailField")->setText("ann+x@example.com");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  wizard.fillDescription(true);
  ASSERT_TRUE(waitFor([&] { return wizard.find<QPushButton>("nextButton")->isEnabled(); }));
  wizard.press();
  QDialog* sheet = wizard.w().uploadingFilesWindow();
  ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
  auto* indicator = sheet->findChild<QProgressBar*>("uploadingIndicator");
  EXPECT_EQ(indicator->maximum(), 0);  // running
  wizard.shot("uploading", sheet);
  sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(indicator->maximum(), 1);  // stopped
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  EXPECT_TRUE(wizard.find<QPushButton>("nextButton")->isEnabled());
  // No ticket was filed, and the zip stays on the Desktop.
  for (const auto& r : desk.requests()) EXPECT_NE(r["path"].toString(), "/api/v2/requests.json");
  EXPECT_TRUE(fs::exists(wizard.w().zippedSupportFolderPath()));
}

TEST(ContactSupportWizardDocuments, PaneOnlyWhenTheHostAsksAndItsDocumentsJoinTheArchive) {
  {
    Wizard plain(true, std::nullopt, "recorder");
    EXPECT_EQ(plain.w().documentView(), nullptr);
  }
  Wizard wizard(true, std::nullopt, "recorder-documents", true);
  ASSERT_NE(wizard.w().documentView(), nullptr);
  const std::string dir = testsupport::makeTempDir("documents");
  const std::string first = dir + "/first.xml", second = dir + "/second.xml";
  std::ofstream(first) << "<a/>";
  std::ofstream(second) << "<b/>";
  wizard.w().setDocumentChooser([&] { return std::vector<std::string>{first, second}; });
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  wizard.find<QPushButton>("addDocumentButton")->click();
  auto* list = wizard.find<QListWidget>("documentTableView");
  ASSERT_EQ(list->count(), 2);
  auto* remove = wizard.find<QPushButton>("removeDocumentButton");
  EXPECT_FALSE(remove->isEnabled());
  list->setCurrentRow(0);
  EXPECT_TRUE(remove->isEnabled());
  remove->click();
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(wizard.w().profiler().documentsInvolved(), std::vector<std::string>{second});
  wizard.fillDescription(false);
  wizard.shot("documents");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  const auto listing = testsupport::runProgram("unzip", {"-l", wizard.w().zippedSupportFolderPath()});
  EXPECT_NE(listing.out.find("Documents Involved/second.xml"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("first.xml"), std::string::npos);
}

TEST(ContactSupportWizardLifetime, AWindowClosedWhileTheProfileIsGatheredIsNeverReachedAfter) {
  // Each showing starts gathering the system profile on a thread; the window goes at once.
  for (int i = 0; i < 3; ++i) Wizard gone(i % 2 == 0, std::nullopt, "recorder");
  // The profiles arrive on the main thread after their windows have gone, and are dropped.
  Wizard kept(true, std::nullopt, "recorder");
  ASSERT_TRUE(waitFor([&] { return kept.w().systemProfileReady(); }));
  waitFor([] { return false; }, 1500);
  EXPECT_TRUE(kept.w().systemProfileReady());
}

TEST(ContactSupportWizardForm, CheckBoxesFillTheCaseAndSendWaitsForAgreementAndProfile) {
  Wizard wizard(true, std::nullopt, "recorder");
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  auto* searched = wizard.find<QCheckBox>("alreadySearchedInDBBox");
  auto* agree = wizard.find<QCheckBox>("agreeBox");
  auto* send = wizard.find<QPushButton>("sendButton");
  EXPECT_FALSE(send->isEnabled()) << "profile ready but no agreement";
  searched->click();
  EXPECT_TRUE(wizard.w().profiler().alreadySearchedInDB());
  searched->click();
  EXPECT_FALSE(wizard.w().profiler().alreadySearchedInDB());
  agree->click();
  EXPECT_TRUE(wizard.w().profiler().agree());
  EXPECT_TRUE(send->isEnabled());
  // A new showing gathers a fresh profile: Send waits for it even though the box stays on.
  wizard.w().showWindow();
  ASSERT_FALSE(wizard.w().systemProfileReady());
  EXPECT_FALSE(send->isEnabled());
  ASSERT_TRUE(waitFor([&] { return send->isEnabled(); }));
  agree->click();
  EXPECT_FALSE(wizard.w().profiler().agree());
  EXPECT_FALSE(send->isEnabled());
}

TEST(ContactSupportWizardDesk, ViewsOnlyATicketWithADigitNumberOnline) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  UrlCatcher browser;
  QDesktopServices::setUrlHandler("https", &browser, "open");
  const QString deskAddress = QString::fromStdString(desk.settings().webAddress());
  ASSERT_FALSE(deskAddress.isEmpty());
  struct Case {
    const char* number;
    bool selected, opens;
  } cases[] = {{"13", true, true},           {"13", false, false},    {"", true, false},
               {"13/../../admin", true, false}, {"13?as=agent", true, false}, {"@evil.example", true, false}};
  for (const auto& c : cases) {
    browser.urls.clear();
    wizard.w().zendesk().relatedTickets() = {{"Dropped frames", c.selected, c.number, "Lumaphore"}};
    EXPECT_EQ(wizard.w().viewTicketOnline(), c.opens) << c.number;
    if (c.opens) {
      ASSERT_EQ(browser.urls.size(), 1);
      EXPECT_EQ(browser.urls[0].toString(), deskAddress + "/tickets/" + c.number);
    } else {
      EXPECT_TRUE(browser.urls.isEmpty()) << c.number;
    }
  }
  QDesktopServices::unsetUrlHandler("https");
  // The list shows each entry's number and program on its second line.
  wizard.w().ticketListingRetrieved();
  auto* list = wizard.find<QListWidget>("ticketListingTableView");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->data(TicketCell::kDetailRole).toString(), "#@evil.example - Lumaphore");
  EXPECT_NE(dynamic_cast<TicketCell*>(list->itemDelegate()), nullptr);
}

#include "contact_support_window_uitest.moc"
