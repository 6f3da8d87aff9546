// The Contact Support wizard under offscreen Qt, through each of its pages, against the local
// HTTPS desk; each page is saved as a picture in the build folder.
#include "common/captured_log.h"
#include "help_desk_fixture.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "platform/ui/alert_presenter.h"
#include "support/support_folder.h"
#include "support/contact_support_window_controller.h"
#include "support/window_effects.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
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
#include <functional>
#include <sys/stat.h>

using namespace support;
using testdesk::FakeDesk;
using testdesk::waitFor;
namespace fs = std::filesystem;

namespace {

// Stands in for the host program as the controller's delegate. Each of its answers comes from the
// fields below, so a test can switch programs, the documents pane or the host's files without a
// real application.
struct Host : ContactSupportWindowController_Delegate {
  // Selects which program's information applyInformationForSupport reports: the bundle name, and
  // whether the extra contactSupportVersion entry is added.
  bool recorder = true;
  // Returned as is by showInvolvedDocumentsView; only the documents test sets it to true.
  bool documents = false;
  // The host's files for the occurrence date (none when unset).
  std::function<std::optional<std::vector<std::string>>(double)> files;
  bool showInvolvedDocumentsView() override { return documents; }
  // An unset std::function yields std::nullopt, which stands for a host with no files for the
  // date; a set one is called with the occurrence date the controller passes in.
  std::optional<std::vector<std::string>> supportFilePathsWithDate(double when) override {
    return files ? files(when) : std::nullopt;
  }
  // Builds three key/value pairs for either program and appends a fourth only for the recorder, so
  // the two programs hand the controller lists of different lengths.
  SupportInformation applicationInformationForSupport() override {
    SupportInformation info = {{"bundleName", recorder ? "Lumaphore" : "Lumaphore Control"},
                               {"bundleVersion", "4.2"},
                               {"macOSVersionString", "Debian GNU/Linux 12 (bookworm)"}};
    if (recorder) info.emplace_back("contactSupportVersion", "1.0.3");
    return info;
  }
};

// Owns one controller window and two fresh temporary folders, and shows the window as soon as it
// is built. Tests reach widgets by object name through find, click Next with press, and poll with
// waitFor, which keeps the event loop running. Destroying a Wizard destroys its window, and the
// lifetime test depends on that.
class Wizard {
 public:
  // The host fields are set before the controller is built because the controller receives the
  // host's information and pointer at construction. A missing settings value becomes a default
  // HelpDeskSettings, which the tests use for the no-desk case.
  Wizard(bool recorder, std::optional<HelpDeskSettings> settings, const char* shotPrefix, bool documents = false)
      : prefix_(shotPrefix) {
    host_.recorder = recorder;
    host_.documents = documents;
    desktop_ = testsupport::makeTempDir("Desktop");
    gather_ = testsupport::makeTempDir("gather");
    // Passing the host's own information means the controller starts with exactly what the
    // delegate would report for the chosen program.
    window_ = std::make_unique<ContactSupportWindowController>(host_.applicationInformationForSupport(), &host_, recorder,
                                                              settings.value_or(HelpDeskSettings{}));
    window_->setDesktopFolder(desktop_);
    // The chooser returns the temporary gather folder on each call, so Gather Logs writes its
    // archive there without asking for a folder. The lambda captures this, so it must not outlive
    // the Wizard.
    window_->setGatherFolderChooser([this] { return gather_; });
    // Resets the profiler's sources to their defaults before the window is shown. The secrets test
    // then sets preferencesFile itself, after construction.
    window_->profiler().sources() = {};
    window_->showWindow();
  }
  ContactSupportWindowController& w() { return *window_; }
  Host& host() { return host_; }
  // Searches the window's children by object name. A missing widget records a non-fatal failure
  // that names it, and null is still returned.
  template <typename T>
  T* find(const char* name) {
    T* widget = window_->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // Grabs the whole window, or the given widget for sheets, and saves it as
  // contact-support-<prefix>-<page>.png under the build folder's screenshots directory. mkpath
  // creates the directory on first use, and a failed save fails the test.
  void shot(const std::string& page, QWidget* what = nullptr) {
    const std::string dir = testsupport::binaryDir() + "/screenshots";
    QDir().mkpath(QString::fromStdString(dir));
    QWidget* shown = what ? what : window_.get();
    EXPECT_TRUE(shown->grab().save(QString::fromStdString(dir + "/contact-support-" + prefix_ + "-" + page + ".png")));
  }
  // Next is a single button whose label changes with the page and the contact type, for example
  // Submit New Ticket or Gather Logs….
  void press() { find<QPushButton>("nextButton")->click(); }
  // The default wait is 60 seconds. The large-archive test passes 180 seconds because zipping
  // takes longer there.
  bool waitForTitle(const QString& title, int timeoutMs = 60000) {
    return waitFor([&] { return window_->pageTitle() == title; }, timeoutMs);
  }
  // Ready means the system profile has been gathered and Next is enabled. Desk tests also need the
  // connection check to have enabled Next, not only the profile.
  bool waitForReady() {
    return waitFor([&] { return window_->systemProfileReady() && find<QPushButton>("nextButton")->isEnabled(); });
  }
  // The radio buttons are named contactType0 to contactType2. The tests use 0 for a new ticket, 1
  // for updating a ticket and 2 for Gather Logs. Unlike find, a missing button is not reported
  // here.
  void chooseType(int row) { window_->findChild<QAbstractButton*>(QString("contactType%1").arg(row).toUtf8().constData())->click(); }
  // The requester fields exist only on the desk's Description page, so they are filled only when
  // customer is true. The problem text and the occurrence are filled in every case.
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
    // setCurrentIndex does not emit QComboBox::activated, which Qt sends only for user choices.
    // The signal is emitted by hand so the wizard reacts as if the user had picked entry 1.
    emit occurred->activated(1);
  }
  const std::string& gatherFolder() const { return gather_; }
  const std::string& desktop() const { return desktop_; }

 private:
  // Members are destroyed in reverse order, so window_ goes first while host_, whose address the
  // controller holds, still exists.
  Host host_;
  std::string prefix_, desktop_, gather_;
  // The unique_ptr gives each Wizard its own window and lets the window be destroyed before the
  // folders and the host.
  std::unique_ptr<ContactSupportWindowController> window_;
};

// Takes the place of the browser: collects the addresses the wizard asks to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Every URL handed to the handler, in the order received. Tests clear it before each case.
  QList<QUrl> urls;
 public slots:
  // setUrlHandler calls this by its name, "open", so it has to stay a slot on a Q_OBJECT class.
  // The moc include near the end of the file provides its meta-object.
  void open(const QUrl& url) { urls << url; }
};

}  // namespace

// The parameter true runs the recorder and false the console. program() names each one's
// screenshots.
class ContactSupportWizard : public testing::TestWithParam<bool> {
 protected:
  const char* program() const { return GetParam() ? "recorder" : "console"; }
};

TEST_P(ContactSupportWizard, SubmitsANewTicketWithTheArchive) {
  FakeDesk desk;
  // FakeDesk serves a local HTTPS desk, and its settings point the wizard at it.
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
  // With a desk and the default new-ticket type, the Description page's Next becomes the submit
  // button.
  EXPECT_EQ(wizard.find<QPushButton>("nextButton")->text(), "Submit New Ticket");
  wizard.shot("description");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  EXPECT_EQ(wizard.w().thankYouTitle(), "Thank you!");
  // The ticket number is the one the fake desk returns for a created request.
  EXPECT_NE(wizard.w().thankYouText().indexOf("A new support ticket (#4242) has now been created."), -1)
      << wizard.w().thankYouText().toStdString();
  wizard.shot("confirmation");
  // The zip stays on the Desktop; the folder is gone.
  ASSERT_FALSE(wizard.w().zippedSupportFolderPath().empty());
  EXPECT_TRUE(fs::exists(wizard.w().zippedSupportFolderPath()));
  // replace_extension() with no argument removes the .zip, which gives the gathered folder's path.
  // That folder must be deleted once it has been zipped.
  EXPECT_FALSE(fs::exists(fs::path(wizard.w().zippedSupportFolderPath()).replace_extension()));
  // Requests are recorded in arrival order, so the last one is the ticket and the one before it
  // the upload.
  const auto requests = desk.requests();
  ASSERT_GE(requests.size(), 2u);
  const QJsonObject ticket = requests.back();
  EXPECT_EQ(ticket["path"].toString(), "/api/v2/requests.json");
  const QJsonObject request = ticket["body"].toObject()["request"].toObject();
  // The typed title contains double quotes and the subject comes out with single quotes: No
  // "picture" becomes No 'picture'.
  EXPECT_EQ(request["subject"].toString(), "No 'picture'");
  EXPECT_EQ(request["comment"].toObject()["body"].toString(), "The preview stays black.\nAfter a restart too.");
  // The ticket refers to the archive by the token the upload answer returned, and the fake desk's
  // tokens start with tok-.
  EXPECT_TRUE(request["comment"].toObject()["uploads"].toArray()[0].toString().startsWith("tok-"));
  // An end user's own company is sent as the end-user company, and "-" as the company.
  const QJsonArray fields = request["custom_fields"].toArray();
  // Custom fields are read by position: index 1 holds the company and index 4 the end-user company
  // typed in fillDescription. The end-user value comes from requester type 1.
  EXPECT_EQ(fields[1].toObject()["value"].toString(), "-");
  EXPECT_EQ(fields[4].toObject()["value"].toString(), "Post House");
  // Checks that the archive upload came directly before the ticket request.
  EXPECT_EQ(requests[requests.size() - 2]["path"].toString(), "/api/v2/uploads.json");
}

TEST_P(ContactSupportWizard, GathersLogsOnlyWhenNoDeskIsSet) {
  // Without desk settings the wizard cannot connect, so only Gather Logs remains.
  Wizard wizard(GetParam(), std::nullopt, program());
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType0")->isEnabled());
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType1")->isEnabled());
  // Gather Logs is already checked when the page opens, so the test can press Next without
  // choosing a type.
  EXPECT_TRUE(wizard.w().findChild<QAbstractButton*>("contactType2")->isChecked());
  EXPECT_EQ(wizard.w().informationText(), "We could not connect to the Quorvan Support Desk.");
  wizard.shot("gather-welcome");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  EXPECT_EQ(wizard.find<QPushButton>("nextButton")->text(), "Gather Logs\u2026");
  // Without the occurrence the folder is not gathered.
  wizard.press();
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  // isVisibleTo is measured relative to the window, so the label counts as shown whether or not
  // the window itself is exposed under the offscreen platform.
  EXPECT_TRUE(wizard.find<QLabel>("missingInfosLabel")->isVisibleTo(&wizard.w()));
  wizard.fillDescription(false);
  wizard.shot("gather-description");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  EXPECT_EQ(wizard.w().thankYouTitle(), "You're almost done!");
  const std::string zip = wizard.w().zippedSupportFolderPath();
  // The zip lands in the folder the gather chooser returned, not on the Desktop.
  EXPECT_EQ(fs::path(zip).parent_path().string(), wizard.gatherFolder());
  // The thank-you text names the unzipped folder's path, that is, the zip path without its
  // extension.
  EXPECT_NE(wizard.w().thankYouText().indexOf(QString::fromStdString(fs::path(zip).replace_extension().string())), -1);
  // unzip -t checks every member of the archive and exits with 0 only when all are intact.
  EXPECT_EQ(testsupport::runProgram("unzip", {"-t", zip}).exitCode, 0);
  // Without a desk there is no address to give, and no sentence that would end in none.
  EXPECT_EQ(wizard.w().thankYouText().indexOf("support desk here"), -1) << wizard.w().thankYouText().toStdString();
  EXPECT_TRUE(wizard.w().thankYouText().endsWith("from a computer with Internet access."))
      << wizard.w().thankYouText().toStdString();
  wizard.shot("gather-confirmation");
}

// Gather Logs with each program's real secret keys in its preferences (as the programs write
// them: the console's default Bonjour password and the passwords of its typed-in and Bonjour
// server records; the recorder's password, its hash and the help desk's credential): the archive
// holds the preferences without one of them.
TEST_P(ContactSupportWizard, GatheredArchiveHoldsNoSecretOfThePreferences) {
  Wizard wizard(GetParam(), std::nullopt, program());
  // Each program's preferences go under its own file name in a fresh temporary folder, so the
  // archive's listing can be searched for that name.
  const std::string prefs = testsupport::makeTempDir("prefs") +
                            (GetParam() ? "/com.quorvanmedia.Lumaphore1.plist" : "/com.quorvanmedia.LumaphoreControl.plist");
  platform::PlistDictionary values;
  if (GetParam()) {
    values.set("TelnetUser", "operator");
    values.set("TelnetPasswordHash", "pbkdf2-sha256$120000$c2PuhP5qQILaSOYoEX==$aGBycN1aSOUkFKXmIu==");
    values.set("TelnetPassword", "clear-secret-3");
    values.set("HelpDeskAPICredential", "desk-secret-4");
    values.set("HelpDeskAgentEmail", "agent@maker.example");
  } else {
    values.set("DefaultBonjourUser", "admin");
    values.set("DefaultBonjourPassword", "bonjour-default-secret-5");
    values.set("manualServer", platform::PlistArray{platform::PlistValue(platform::PlistDictionary{
                                   {"serverIPAddress", "10.0.0.5"}, {"Name", "Stage"}, {"channel", 1},
                                   {"serverUser", "operator"}, {"serverPassword", "manual-secret-6"}})});
    values.set("bonjourServer", platform::PlistArray{platform::PlistValue(platform::PlistDictionary{
                                    {"serverName", "Studio A"}, {"serverUser", "operator"}, {"serverPassword", "bonjour-secret-7"}})});
  }
  // The file is written with owner-only permissions, 0600.
  ASSERT_TRUE(platform::writePlistFile(prefs, platform::PlistValue(values), nullptr, 0600));
  // The preferences path is set after construction and before Next is pressed, so the gathering
  // started by the later presses reads this file.
  wizard.w().profiler().sources().preferencesFile = prefs;
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  wizard.fillDescription(false);
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  const std::string zip = wizard.w().zippedSupportFolderPath();
  // -Z1 prints member names only, one per line. The preferences file must be among them, or the
  // secret checks below would pass trivially.
  const auto list = testsupport::runProgram("unzip", {"-Z1", zip});
  ASSERT_NE(list.out.find(fs::path(prefs).filename().string()), std::string::npos) << list.out;
  // -p writes every member's contents to standard output in one stream, so a single search covers
  // every file in the archive.
  const auto everything = testsupport::runProgram("unzip", {"-p", zip});
  ASSERT_EQ(everything.exitCode, 0);
  // The hash is searched for by its two encoded parts, without the padding, so a leftover part
  // anywhere in the archive fails the test.
  for (const char* secret : {"c2PuhP5qQILaSOYoEX", "aGBycN1aSOUkFKXmIu", "clear-secret-3", "desk-secret-4",
                             "bonjour-default-secret-5", "manual-secret-6", "bonjour-secret-7"})
    EXPECT_EQ(everything.out.find(secret), std::string::npos) << secret;
  // What is not secret stays.
  for (const char* kept : GetParam() ? std::vector<const char*>{"operator", "agent@maker.example"}
                                     : std::vector<const char*>{"admin", "10.0.0.5", "Studio A", "operator"})
    EXPECT_NE(everything.out.find(kept), std::string::npos) << kept;
}

// Files that fit the limit, in a folder whose sub-folders' own sizes carry the sum past it: nothing
// is set apart, so the zip is not too big, no "_TooLarge" folder is made and the zip holds all.
TEST_P(ContactSupportWizard, FilesWithinTheLimitAreNotTooLargeWhateverTheFoldersAdd) {
  Wizard wizard(GetParam(), std::nullopt, program());
  // The host's large file sits outside the gather folder and is copied in through
  // supportFilePathsWithDate.
  const std::string hostFiles = testsupport::makeTempDir("host-files");
  std::uint64_t hostFileSize = 0;
  std::uint64_t filesTotal = 0;
  // Asked while the folder is being made, after its other parts: the host's one file is sized so
  // that the files sum to the limit less the folders' own sizes, plus one byte (69,995,905 bytes
  // of files with one 4096-byte sub-folder).
  wizard.host().files = [&](double) -> std::optional<std::vector<std::string>> {
    // The folder being gathered is the gather folder's sub-directory. The loop keeps the last
    // directory it meets.
    fs::path folder;
    for (const auto& e : fs::directory_iterator(wizard.gatherFolder()))
      if (e.is_directory()) folder = e.path();
    // Creating Support Files ahead of time makes its own size count among the folders before the
    // host file is sized.
    fs::create_directories(folder / "Support Files");
    std::uint64_t files = 0, folders = 0;
    // lstat gives each entry's own size. Directories are added to folders and everything else to
    // files.
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      (e.is_directory() ? folders : files) += static_cast<std::uint64_t>(st.st_size);
    }
    // The result is limit + 1 − folders − files, so filesTotal = limit + 1 − folders. With one
    // 4096-byte sub-folder that is the limit minus 4095: the files fit, and adding the folders'
    // sizes carries the sum one byte past the limit.
    hostFileSize = kSupportFolderSizeLimit + 1 - folders - files;
    filesTotal = files + hostFileSize;
    const std::string path = hostFiles + "/Lumaphore 2026-12-14.log";
    // The file is created empty and then extended to hostFileSize with resize_file, so no bytes
    // are written by hand.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, hostFileSize);
    return std::vector<std::string>{path};
  };
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  wizard.fillDescription(false);
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation", 180000));
  ASSERT_GT(hostFileSize, 0u);
  // Confirms the precondition the sizing aimed for: the files alone do not exceed the limit.
  EXPECT_LE(filesTotal, kSupportFolderSizeLimit);
  EXPECT_EQ(wizard.w().thankYouText().indexOf("too big"), -1) << wizard.w().thankYouText().toStdString();
  const std::string zip = wizard.w().zippedSupportFolderPath();
  // The set-aside folder would sit next to the zip as its folder path with _TooLarge appended.
  EXPECT_FALSE(fs::exists(fs::path(zip).replace_extension().string() + "_TooLarge"));
  const auto list = testsupport::runProgram("unzip", {"-l", zip});
  // unzip -l prints each member's length followed by a space. Finding the exact size shows the
  // whole host file was archived.
  EXPECT_NE(list.out.find(std::to_string(hostFileSize) + " "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Support Files/Lumaphore 2026-12-14.log"), std::string::npos) << list.out;
  // The archive is about as large as the limit, so it is removed as soon as the checks are done.
  fs::remove(zip);
}

// The pickers' earliest dates: the recorder's description reaches 31 days back and its update
// starts at the moment the window was built; the console's have no earliest date.
TEST_P(ContactSupportWizard, OccurrencePickersEarliestDates) {
  // before and after bracket the window's construction. The recorder's earliest dates are taken in
  // that span, and the checks allow one second either side.
  const QDateTime before = QDateTime::currentDateTime();
  Wizard wizard(GetParam(), std::nullopt, program());
  const QDateTime after = QDateTime::currentDateTime();
  auto* description = wizard.find<QDateTimeEdit>("occuredDatePicker");
  auto* update = wizard.find<QDateTimeEdit>("occuredDateReplyPicker");
  ASSERT_NE(update, nullptr);
  const QDateTime fortyDaysBack = before.addDays(-40);
  for (QDateTimeEdit* picker : {description, update}) {
    // QDateTimeEdit clamps a value below its minimum up to the minimum. So the recorder's pickers
    // end above forty days back, while the console's keep the value, compared in whole seconds.
    picker->setDateTime(fortyDaysBack);
    if (GetParam()) {
      EXPECT_GT(picker->dateTime(), fortyDaysBack);
    } else {
      EXPECT_EQ(picker->dateTime().toSecsSinceEpoch(), fortyDaysBack.toSecsSinceEpoch());
    }
  }
  if (GetParam()) {
    // 2678400 seconds are 31 days of 86400 seconds, the description's reach back from the moment
    // the window was built.
    EXPECT_GE(description->minimumDateTime().toSecsSinceEpoch(), before.addSecs(-2678400).toSecsSinceEpoch() - 1);
    EXPECT_LE(description->minimumDateTime().toSecsSinceEpoch(), after.addSecs(-2678400).toSecsSinceEpoch() + 1);
    // The update picker's earliest date is the construction moment itself.
    EXPECT_GE(update->minimumDateTime().toSecsSinceEpoch(), before.toSecsSinceEpoch() - 1);
    EXPECT_LE(update->minimumDateTime().toSecsSinceEpoch(), after.toSecsSinceEpoch() + 1);
  }
}

// The name generator turns true and false into Recorder and Console in the instantiated test
// names.
INSTANTIATE_TEST_SUITE_P(BothPrograms, ContactSupportWizard, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Recorder" : "Console"; });

TEST(ContactSupportWizardDesk, UpdatesASelectedTicket) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  // Type 1 selects updating a ticket, so Next leads to the ticket list for a known address instead
  // of Description.
  wizard.chooseType(1);
  wizard.find<QLineEdit>("emailField")->setText("known@example.com");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Select the Ticket you want to update"));
  auto* list = wizard.find<QListWidget>("ticketListingTableView");
  // The fake desk lists three tickets for this address. Next stays disabled until a row is chosen.
  ASSERT_TRUE(waitFor([&] { return list->count() == 3; }));
  EXPECT_FALSE(wizard.find<QPushButton>("nextButton")->isEnabled());
  list->setCurrentRow(1);
  EXPECT_TRUE(wizard.find<QPushButton>("nextButton")->isEnabled());
  wizard.shot("tickets");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  // The title shows the row's ticket number and subject as #number - subject.
  EXPECT_EQ(wizard.find<QLabel>("updatingTicketTitle")->text(), "#13 - Own pending");
  wizard.find<QPlainTextEdit>("replyDescriptionTextView")->setPlainText("Still happens.");
  // Leaving the reply without the archive means this path does not depend on an upload.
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
  // The fake desk is told to answer the ticket request with 422, so the account is created but the
  // ticket is refused.
  FakeDesk desk({"--status", "/api/v2/requests.json=422"});
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  wizard.find<QLineEdit>("emailField")->setText("new@example.com");
  wizard.press();
  // The first press with an unknown address only reports that it does not exist. The second press
  // goes on to Description and creates the account.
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
      // Every account-creation request is checked to carry no verified key in its user object.
      EXPECT_FALSE(r["body"].toObject()["user"].toObject().contains("verified"));
    }
  EXPECT_TRUE(created);
  EXPECT_EQ(wizard.w().thankYouTitle(), "Error!");
  // The refusal's HTTP status appears in the error text.
  EXPECT_NE(wizard.w().thankYouText().indexOf("Error Code: 422"), -1) << wizard.w().thankYouText().toStdString();
  wizard.shot("error");
  wizard.find<QPushButton>("previousButton")->click();
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  // Going back keeps what was typed, so the user can retry without entering it again.
  EXPECT_EQ(wizard.find<QLineEdit>("titleField")->text(), "No \"picture\"");
}

TEST(ContactSupportWizardDesk, AnUnverifiedAccountMayOnlySubmit) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  wizard.chooseType(1);
  wizard.find<QLineEdit>("emailField")->setText("unverified@example.com");
  wizard.press();
  // The press only queries the address. The wizard stays on Welcome once the status label has
  // text.
  ASSERT_TRUE(waitFor([&] { return !wizard.find<QLabel>("emailStatusLabel")->text().isEmpty(); }));
  EXPECT_EQ(wizard.w().pageTitle(), "Welcome");
  // For an unverified account, updating a ticket is turned off and a new ticket is still allowed.
  // No ticket request reaches the desk.
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType1")->isEnabled());
  EXPECT_TRUE(wizard.w().findChild<QAbstractButton*>("contactType0")->isEnabled());
  for (const auto& r : desk.requests()) EXPECT_NE(r["path"].toString(), "/api/v2/requests.json");
}

TEST(ContactSupportWizardDesk, AnUnreachableDeskLeavesGatherLogs) {
  // The scripted presenter answers alerts so that no modal alert blocks the test. The global
  // presenter is reset at the end.
  auto presenter = std::make_shared<platform::ScriptedAlertPresenter>();
  platform::setAlertPresenter(presenter);
  HelpDeskSettings settings;
  {
    FakeDesk desk;
    // The settings are copied out while the desk runs. When the desk goes at the end of the block,
    // its port refuses connections.
    settings = desk.settings();
  }  // the desk is gone: its port refuses
  Wizard wizard(true, settings, "recorder");
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  EXPECT_EQ(wizard.w().informationText(), "We could not connect to the Quorvan Support Desk.");
  EXPECT_TRUE(wizard.w().findChild<QAbstractButton*>("contactType2")->isChecked());
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType0")->isEnabled());
  platform::setAlertPresenter(nullptr);
}

// The probe's failures reach the log with their reasons (the operator sees only the red line).
TEST(ContactSupportWizardDesk, EachFailedProbeIsLoggedWithItsReason) {
  // A request of the desk's that fails after the probe's answers with an alert: it must not wait
  // for a hand that never comes.
  auto presenter = std::make_shared<platform::ScriptedAlertPresenter>();
  platform::setAlertPresenter(presenter);
  // Captures every log line so the probe's failure messages can be counted and searched.
  auto log = std::make_shared<testsupport::CapturedLog>();
  platform::setLogSink(log);
  // A port with nothing listening on it, used for the refused case.
  const int freePort = testdesk::refusedPort();
  ASSERT_GT(freePort, 0);
  FakeDesk selfSigned({}, true);
  FakeDesk hanging({"--hang", "/home"});
  HelpDeskSettings refused = selfSigned.settings();
  // The refused case reuses the self-signed desk's settings and changes only the port.
  refused.port = freePort;
  struct Case {
    const char* name;
    HelpDeskSettings settings;
    std::vector<std::string> reason;  // parts of the logged line
  };
  const Case cases[] = {
      {"refused port", refused, {"Connection refused"}},
      {"self-signed certificate", selfSigned.settings(), {"SSL handshake failed", "self-signed"}},
      {"time-out", hanging.settings(1500), {"no answer within 1.5 s"}},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the case's name.
    SCOPED_TRACE(c.name);
    // Clearing the log per case makes the counts below cover only this wizard's probe.
    log->clear();
    Wizard wizard(true, c.settings, "recorder");
    // The expected prefix names the probe's address, ending in /home, followed by the reason.
    const std::string where = "The support desk could not be reached at https://127.0.0.1:" + std::to_string(c.settings.port) + "/home: ";
    // The desk's own first request may fail, and turn the line red, before the probe ends: both
    // are waited for.
    ASSERT_TRUE(waitFor(
        [&] {
          return wizard.w().informationText() == "We could not connect to the Quorvan Support Desk." &&
                 log->countContaining(where) > 0;
        },
        30000))
        << testing::PrintToString(log->lines());
    // Each failed probe logs exactly one line, even though the desk's first request may also fail.
    ASSERT_EQ(log->countContaining(where), 1) << testing::PrintToString(log->lines());
    for (const std::string& line : log->lines()) {
      if (line.find(where) == std::string::npos) continue;
      for (const auto& part : c.reason) {
        EXPECT_NE(line.find(part), std::string::npos) << line;
      }
    }
  }
  platform::setLogSink(nullptr);
  platform::setAlertPresenter(nullptr);
}

// A captive portal answers every request 200 with its login page: the wizard does not take that
// for the desk's answers. The address lookup fails, the wizard falls back to Gather Logs, and no
// ticket or account is ever confirmed.
TEST(ContactSupportWizardDesk, ACaptivePortalIsNeverTakenForTheDesk) {
  auto presenter = std::make_shared<platform::ScriptedAlertPresenter>();
  platform::setAlertPresenter(presenter);
  auto log = std::make_shared<testsupport::CapturedLog>();
  platform::setLogSink(log);
  // In portal mode the fake desk answers every request with 200 and an HTML page.
  FakeDesk portal({"--portal"});
  Wizard wizard(true, portal.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  wizard.find<QLineEdit>("emailField")->setText("new@example.com");
  wizard.press();
  ASSERT_TRUE(waitFor([&] { return wizard.w().informationText() == "We could not connect to the Quorvan Support Desk."; }));
  EXPECT_TRUE(wizard.w().findChild<QAbstractButton*>("contactType2")->isChecked());
  EXPECT_FALSE(wizard.w().findChild<QAbstractButton*>("contactType0")->isEnabled());
  // The confirmation page ("Thank you!") never shows.
  EXPECT_NE(wizard.w().pageTitle(), "Confirmation");
  EXPECT_EQ(wizard.w().thankYouText().indexOf("created"), -1) << wizard.w().thankYouText().toStdString();
  // The log line gives the status and content type of the answer that was rejected.
  EXPECT_TRUE(log->contains("The answer is not the support desk's (HTTP 200, text/html"));
  // Nothing was created on the way.
  for (const auto& r : portal.requests()) {
    EXPECT_NE(r["path"].toString(), "/api/v2/users.json");
    EXPECT_NE(r["path"].toString(), "/api/v2/requests.json");
  }
  platform::setLogSink(nullptr);
  platform::setAlertPresenter(nullptr);
}

TEST(ContactSupportWizardDesk, ShakesAtWrongInputFadesAndExplainsTheAttachedFiles) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  ASSERT_TRUE(wizard.waitForReady());
  // The window's position before the shake; it must be the same once the shake ends.
  const QPoint origin = wizard.w().pos();
  // The shake's animation exists under the name shake only while it runs, so its absence means the
  // shake has finished.
  const auto shakeEnded = [&] { return wizard.w().findChild<QPropertyAnimation*>("shake") == nullptr; };
  // A domain without a full stop: the window shakes its head and comes back where it was.
  wizard.find<QLineEdit>("emailField")->setText("ann@example");
  wizard.press();
  EXPECT_EQ(wizard.w().shakeCount(), 1);
  EXPECT_EQ(wizard.find<QLabel>("emailStatusLabel")->text(), "Invalid email address.");
  // The status label is fully opaque at once and does not fade in.
  EXPECT_EQ(support::widgetOpacity(wizard.find<QLabel>("emailStatusLabel")), 1.0);
  EXPECT_EQ(wizard.w().pageTitle(), "Welcome");
  ASSERT_TRUE(waitFor(shakeEnded, 5000));
  EXPECT_EQ(wizard.w().pos(), origin);
  // Gather Logs fades the e-mail area out; Submit New Ticket fades it in again.
  auto* emailArea = wizard.find<QWidget>("zendeskEmailView");
  wizard.chooseType(2);
  // The fade-out ends with the e-mail area hidden. Fading in shows the area at once and then
  // raises its opacity to 1.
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
  // Entry 2 asks for a chosen date, so the picker appears fully opaque. Entry 1 means now and
  // fades the picker away.
  occurred->setCurrentIndex(2);
  emit occurred->activated(2);
  EXPECT_FALSE(picker->isHidden());
  EXPECT_EQ(support::widgetOpacity(picker), 1.0);
  occurred->setCurrentIndex(1);
  emit occurred->activated(1);
  ASSERT_TRUE(waitFor([&] { return picker->isHidden(); }, 5000));

  // The sheet that tells which files go with the ticket.
  wizard.find<QPushButton>("filesAttachedExplanationButton")->click();
  // The explanation sheet is window-modal, and its text mentions passwords.
  QDialog* sheet = wizard.w().filesAttachedExplanationWindow();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_NE(sheet->findChild<QLabel*>("filesAttachedExplanationText")->text().indexOf("password"), -1);
  wizard.shot("attached-files", sheet);
  // Ok hides the sheet, and no ticket request was sent while it was open.
  sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_FALSE(sheet->isVisible());
  for (const auto& r : desk.requests()) EXPECT_NE(r["path"].toString(), "/api/v2/requests.json");
}

TEST(ContactSupportWizardDesk, UploadingSheetCancelsAnUploadThatHangs) {
  // Uploads never get an answer, so the uploading sheet stays up until it is cancelled.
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
  // A QProgressBar with a maximum of 0 shows a busy indicator.
  EXPECT_EQ(indicator->maximum(), 0);  // running
  wizard.shot("uploading", sheet);
  // Cancel hides the sheet, stops the indicator and brings back Description with Next enabled.
  sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(indicator->maximum(), 1);  // stopped
  EXPECT_EQ(wizard.w().pageTitle(), "Description");
  EXPECT_TRUE(wizard.find<QPushButton>("nextButton")->isEnabled());
  // No ticket was filed, and the zip stays on the Desktop.
  for (const auto& r : desk.requests()) EXPECT_NE(r["path"].toString(), "/api/v2/requests.json");
  // The zip was already made on the Desktop and is kept after the cancel.
  EXPECT_TRUE(fs::exists(wizard.w().zippedSupportFolderPath()));
}

TEST(ContactSupportWizardDocuments, PaneOnlyWhenTheHostAsksAndItsDocumentsJoinTheArchive) {
  {
    // A host that does not ask for documents gets no document view. The block destroys this window
    // before the second one is built.
    Wizard plain(true, std::nullopt, "recorder");
    EXPECT_EQ(plain.w().documentView(), nullptr);
  }
  Wizard wizard(true, std::nullopt, "recorder-documents", true);
  ASSERT_NE(wizard.w().documentView(), nullptr);
  const std::string dir = testsupport::makeTempDir("documents");
  const std::string first = dir + "/first.xml", second = dir + "/second.xml";
  std::ofstream(first) << "<a/>";
  std::ofstream(second) << "<b/>";
  // The chooser returns the two files in place of a file dialog.
  wizard.w().setDocumentChooser([&] { return std::vector<std::string>{first, second}; });
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Description"));
  wizard.find<QPushButton>("addDocumentButton")->click();
  auto* list = wizard.find<QListWidget>("documentTableView");
  ASSERT_EQ(list->count(), 2);
  auto* remove = wizard.find<QPushButton>("removeDocumentButton");
  // Remove is disabled until a row is selected.
  EXPECT_FALSE(remove->isEnabled());
  list->setCurrentRow(0);
  EXPECT_TRUE(remove->isEnabled());
  remove->click();
  ASSERT_EQ(list->count(), 1);
  // The profiler's documents follow the list, so only the second file remains after the first is
  // removed.
  EXPECT_EQ(wizard.w().profiler().documentsInvolved(), std::vector<std::string>{second});
  wizard.fillDescription(false);
  wizard.shot("documents");
  wizard.press();
  ASSERT_TRUE(wizard.waitForTitle("Confirmation"));
  const auto listing = testsupport::runProgram("unzip", {"-l", wizard.w().zippedSupportFolderPath()});
  // Only the remaining document is archived, under Documents Involved.
  EXPECT_NE(listing.out.find("Documents Involved/second.xml"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("first.xml"), std::string::npos);
}

TEST(ContactSupportWizardLifetime, AWindowClosedWhileTheProfileIsGatheredIsNeverReachedAfter) {
  // Each showing starts gathering the system profile on a thread; the window goes at once.
  for (int i = 0; i < 3; ++i) Wizard gone(i % 2 == 0, std::nullopt, "recorder");
  // The profiles arrive on the main thread after their windows have gone, and are dropped.
  Wizard kept(true, std::nullopt, "recorder");
  ASSERT_TRUE(waitFor([&] { return kept.w().systemProfileReady(); }));
  // The predicate never holds, so this just runs the event loop for 1.5 s and lets the late
  // profiles arrive. Its result is ignored.
  waitFor([] { return false; }, 1500);
  // Profiles for windows that are gone are dropped. The kept window stays ready, and nothing
  // touched the destroyed ones.
  EXPECT_TRUE(kept.w().systemProfileReady());
}

TEST(ContactSupportWizardForm, CheckBoxesFillTheCaseAndSendWaitsForAgreementAndProfile) {
  Wizard wizard(true, std::nullopt, "recorder");
  ASSERT_TRUE(waitFor([&] { return wizard.w().systemProfileReady(); }));
  auto* searched = wizard.find<QCheckBox>("alreadySearchedInDBBox");
  auto* agree = wizard.find<QCheckBox>("agreeBox");
  auto* send = wizard.find<QPushButton>("sendButton");
  // Send needs both a ready profile and the agreement box.
  EXPECT_FALSE(send->isEnabled()) << "profile ready but no agreement";
  searched->click();
  // Each box writes its state to the profiler directly, and a second click clears it again.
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
  // Unchecking the agreement turns Send off even with the profile ready.
  agree->click();
  EXPECT_FALSE(wizard.w().profiler().agree());
  EXPECT_FALSE(send->isEnabled());
}

TEST(ContactSupportWizardDesk, ViewsOnlyATicketWithADigitNumberOnline) {
  FakeDesk desk;
  Wizard wizard(true, desk.settings(), "recorder");
  UrlCatcher browser;
  // QDesktopServices hands https URLs to UrlCatcher::open, so no browser is started.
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
    // Replaces the related tickets with one entry holding the case's selection and number. The
    // entry's fields are the subject, whether it is selected, the number and the program.
    wizard.w().zendesk().relatedTickets() = {{"Dropped frames", c.selected, c.number, "Lumaphore"}};
    EXPECT_EQ(wizard.w().viewTicketOnline(), c.opens) << c.number;
    if (c.opens) {
      ASSERT_EQ(browser.urls.size(), 1);
      // The URL opened is the desk's web address, then /tickets/, then the number.
      EXPECT_EQ(browser.urls[0].toString(), deskAddress + "/tickets/" + c.number);
    } else {
      EXPECT_TRUE(browser.urls.isEmpty()) << c.number;
    }
  }
  // Unsetting the handler keeps later opens from being routed to the catcher, which is destroyed
  // at the end of this test.
  QDesktopServices::unsetUrlHandler("https");
  // The list shows each entry's number and program on its second line.
  wizard.w().ticketListingRetrieved();
  auto* list = wizard.find<QListWidget>("ticketListingTableView");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->data(TicketCell::kDetailRole).toString(), "#@evil.example - Lumaphore");
  // The list draws its entries with a TicketCell delegate.
  EXPECT_NE(dynamic_cast<TicketCell*>(list->itemDelegate()), nullptr);
}

#include "contact_support_window_uitest.moc"

TEST_P(ContactSupportWizard, TheEmailLabelTurnsBackFromRedWhenAValidAddressIsTyped) {
  FakeDesk desk;
  Wizard wizard(GetParam(), desk.settings(), program());
  ASSERT_TRUE(wizard.waitForReady());
  auto* field = wizard.find<QLineEdit>("emailField");
  auto* label = wizard.find<QLabel>("emailLabel");
  const auto type = [&](const QString& text) {
    field->setText(text);
    // setText does not emit textEdited, which Qt sends only for user edits, so the signal is
    // emitted by hand to trigger the label's check.
    emit field->textEdited(text);
  };
  // The label counts as red when its style sheet contains #ff0000 or the word red.
  type("ann@example");  // one at sign, no domain: the label turns red
  EXPECT_TRUE(label->styleSheet().contains("#ff0000") || label->styleSheet().contains("red"))
      << label->styleSheet().toStdString();
  // A valid address must clear the red from the style sheet again.
  type("ann@example.com");
  EXPECT_FALSE(label->styleSheet().contains("#ff0000") || label->styleSheet().contains("red"))
      << label->styleSheet().toStdString();
}
