/*
 * Builds the Contact Support wizard and starts it. install registers a factory that creates one
 * controller per request and gives its Profiler the running program's names as sources. The
 * constructor sets up the case, the help-desk client, the probe's network manager and the two file
 * choosers. buildWindow then creates the five pages of a stacked widget once, on the first
 * showWindow. Field and check-box handlers write each edit straight into the Profiler, and the
 * shared Continue button dispatches on form_, so the action that runs is the one form_ holds,
 * whatever page is on screen.
 */
#include "support/contact_support_window_controller.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "support/contact_support_window_internal.h"
#include "support/window_effects.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStackedWidget>
#include <QStyle>
#include <QSysInfo>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace support {
using namespace contact_support_detail;
namespace {

// Adds " *" to a label to mark a required field; the label belongs to the given parent.
QLabel* starred(const QString& text, QWidget* parent) { return new QLabel(text + " *", parent); }

// A page's text box with its label, then the occurrence row: label, pop-up and date picker.
void addTextAndOccurrence(QWidget* page, QVBoxLayout* layout, const QString& title, const char* textName, QLabel*& label,
                          QPlainTextEdit*& text, QLabel*& occurredLabel, QComboBox*& popUp, const char* popUpName,
                          QDateTimeEdit*& picker) {
  // The layout gets, in order, the starred title, the text box with stretch 1 so it takes the
  // spare height, and then the occurrence row.
  label = starred(title, page);
  layout->addWidget(label);
  text = new QPlainTextEdit(page);
  text->setObjectName(textName);
  layout->addWidget(text, 1);
  auto* row = new QHBoxLayout;
  occurredLabel = starred("The problem occurred", page);
  popUp = new QComboBox(page);
  popUp->setObjectName(popUpName);
  // Index 0 is the placeholder, 1 is "Just now" and 2 is "At this date and time:". The handlers in
  // buildWindow read the picker's value only while index 2 (currentIndex() > 1) is chosen.
  popUp->addItems({QString::fromUtf8(kSelectBelow), "Just now", "At this date and time:"});
  // The picker starts at the moment the page is built, not at the moment the window is shown.
  picker = new QDateTimeEdit(QDateTime::currentDateTime(), page);
  row->addWidget(occurredLabel);
  row->addWidget(popUp);
  row->addWidget(picker);
  row->addStretch(1);
  layout->addLayout(row);
}

// Where the open panels start: the folder of the user default "Path Prefix".
QString pathPrefixFolder() {
  const auto defaults = platform::UserDefaults::standard();
  // Without standard defaults the result is an empty string, which the file dialogs get as their
  // start folder.
  return defaults ? qs(platform::userPath(defaults->stringForKey("Path Prefix"))) : QString();
}

std::string defaultDesktopFolder() {
  const std::string desktop = platform::xdgUserFolder("DESKTOP");
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable Desktop from throwing. Anything that is
  // not a directory, the empty string included, gives the home folder.
  return std::filesystem::is_directory(desktop, ec) ? desktop : platform::homeFolder();
}
}  // namespace

void ContactSupportWindowController::install(bool isRecorder, bool withActions) {
  // The flags are captured by value, so every window the factory makes later uses the values given
  // to install.
  QuorvanApplication::setSupportWindowFactory([isRecorder, withActions](QuorvanApplication& app) {
    auto window = std::make_unique<ContactSupportWindowController>(app.applicationInformationForSupport(), &app, isRecorder);
    const std::string program = QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
    std::vector<std::string> programs = {program};
    // The bundle's executable is added only when it is non-empty and differs from the running
    // file's name. This keeps the list free of a duplicate: for "app" and "app" it stays {"app"},
    // while for "app" and "app-bin" it becomes both.
    if (const std::string executable = app.applicationMainBundle().executable(); !executable.empty() && executable != program)
      programs.push_back(executable);
    // Replaces any sources the Profiler had with the standard ones for this bundle and these
    // programs.
    window->profiler().sources() = Profiler::standardSources(app.applicationBundleName(), programs, withActions);
    return window;
  });
}

ContactSupportWindowController::ContactSupportWindowController(SupportInformation info,
                                                               ContactSupportWindowController_Delegate* host,
                                                               bool isRecorder, std::optional<HelpDeskSettings> settings)
    : applicationInfo_(std::move(info)), host_(host), isRecorder_(isRecorder), desktopFolder_(defaultDesktopFolder()) {
  profiler_ = std::make_unique<Profiler>(this);
  // Without explicit settings the help-desk client reads them from the user defaults.
  zendesk_ = std::make_unique<ZendeskController>(this, settings.value_or(HelpDeskSettings::fromDefaults()));
  probeManager_ = new QNetworkAccessManager(this);
  // Redirects are followed only to the same scheme, host and port as the probe's request.
  probeManager_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
  // Returns the first selected folder, or an empty string when the dialog is cancelled or nothing
  // is selected, so empty means the user gave up.
  chooseGatherFolder_ = [this] {
    QFileDialog dialog(this, QString(), pathPrefixFolder());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, "Save");
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? ss(dialog.selectedFiles().first())
                                                                                   : std::string();
  };
  // Returns every selected file in dialog order, or an empty vector when the dialog is cancelled.
  chooseDocuments_ = [this] {
    QFileDialog dialog(this, "Add Documents", pathPrefixFolder());
    dialog.setFileMode(QFileDialog::ExistingFiles);
    std::vector<std::string> chosen;
    if (dialog.exec() == QDialog::Accepted)
      for (const QString& path : dialog.selectedFiles()) chosen.push_back(ss(path));
    return chosen;
  };
  setWindowTitle("Contact Support");
}

ContactSupportWindowController::~ContactSupportWindowController() {
  // probe_ is a QPointer, so it is null once the reply object has been destroyed, and abort is
  // called only on a reply that still exists.
  if (probe_) probe_->abort();
  zendesk_->cancelZendeskConnection();
}

// ---------------------------------------------------------------- window and pages

void ContactSupportWindowController::buildWindow() {
  // Set first so that showWindow never builds the pages a second time.
  built_ = true;
  resize(640, 520);
  auto* outer = new QVBoxLayout(this);
  navigationTitleField_ = new QLabel(this);
  navigationTitleField_->setObjectName("navigationTitleField");
  QFont titleFont = navigationTitleField_->font();
  titleFont.setBold(true);
  // The title is three points larger than the default and bold; the same font is reused for the
  // thank-you title further down.
  titleFont.setPointSize(titleFont.pointSize() + 3);
  navigationTitleField_->setFont(titleFont);
  outer->addWidget(navigationTitleField_);
  navigationView_ = new QStackedWidget(this);
  navigationView_->setObjectName("navigationView");
  // The alpha of 204 out of 255 gives the page area a background at about 80% opacity.
  navigationView_->setStyleSheet("QStackedWidget#navigationView { background: rgba(250,250,250,204); border: 1px solid black; }");
  outer->addWidget(navigationView_, 1);

  // Contact page.
  contactTypeView_ = new QWidget;
  contactTypeView_->setObjectName("contactTypeView");
  auto* contact = new QVBoxLayout(contactTypeView_);
  contactTypeChoiceMatrix_ = new QButtonGroup(this);
  // The button ids equal the row indexes, so id 2 is "Gather Logs", the choice that
  // showContactPage excuses from the email check.
  const char* rows[] = {"Submit New Ticket", "Update ticket", "Gather Logs"};
  for (int row = 0; row < 3; ++row) {
    auto* button = new QRadioButton(rows[row], contactTypeView_);
    button->setObjectName(QString("contactType%1").arg(row));
    contactTypeChoiceMatrix_->addButton(button, row);
    contact->addWidget(button);
  }
  // One button is always checked from the start, so checkedId() is 0, not -1, when
  // contactTypeChose runs at the end of buildWindow.
  contactTypeChoiceMatrix_->button(0)->setChecked(true);
  connect(contactTypeChoiceMatrix_, &QButtonGroup::idClicked, this, [this](int row) { contactTypeChose(row); });
  zendeskEmailView_ = new QWidget(contactTypeView_);
  zendeskEmailView_->setObjectName("zendeskEmailView");
  auto* emailRow = new QHBoxLayout(zendeskEmailView_);
  emailLabel_ = new QLabel("Email:", zendeskEmailView_);
  emailLabel_->setObjectName("emailLabel");
  emailField_ = new QLineEdit(zendeskEmailView_);
  emailField_->setObjectName("emailField");
  verifiedImageView_ = new QLabel(QString::fromUtf8("\u2714"), zendeskEmailView_);
  emailRow->addWidget(emailLabel_);
  emailRow->addWidget(emailField_, 1);
  emailRow->addWidget(verifiedImageView_);
  contact->addWidget(zendeskEmailView_);
  emailStatusLabel_ = new QLabel(contactTypeView_);
  emailStatusLabel_->setObjectName("emailStatusLabel");
  contact->addWidget(emailStatusLabel_);
  contact->addStretch(1);
  // textEdited fires for user edits only, not for setText. Each keystroke re-runs the email test
  // and drops any pending new-user creation, so an address typed after a lookup is checked afresh.
  connect(emailField_, &QLineEdit::textEdited, this, [this] {
    emailTestIsInvalid();
    needToCreateNewUser_ = false;
  });

  // Description page.
  profilerView_ = new QWidget;
  profilerView_->setObjectName("profilerView");
  auto* description = new QVBoxLayout(profilerView_);
  userInfosView_ = new QWidget(profilerView_);
  auto* form = new QFormLayout(userInfosView_);
  // Creates one line edit with its starred label and adds them as a single row of the user-info
  // form.
  const auto field = [&](QLineEdit*& edit, QLabel*& label, const char* name, const QString& text) {
    edit = new QLineEdit(userInfosView_);
    edit->setObjectName(name);
    label = starred(text, userInfosView_);
    form->addRow(label, edit);
  };
  field(yourNameField_, yourNameLabel_, "yourNameField", "Your name");
  field(yourCompanyField_, yourCompanyLabel_, "yourCompanyField", "Your company");
  requesterType_ = new QComboBox(userInfosView_);
  requesterType_->setObjectName("requesterType");
  const char* types[] = {kSelectBelow, "end-user", "reseller", "third-party"};
  const char* typeTitles[] = {kSelectBelow, "End user", "Reseller", "Third party"};
  // The item data holds the value handed to the Profiler and the text is what the user sees. Index
  // 0 is the placeholder in both lists, so choosing it hands the placeholder text over as the
  // type.
  for (int i = 0; i < 4; ++i) requesterType_->addItem(QString::fromUtf8(typeTitles[i]), QString::fromUtf8(types[i]));
  requesterTypeLabel_ = starred("You are", userInfosView_);
  form->addRow(requesterTypeLabel_, requesterType_);
  field(endUserCompanyField_, endUserCompanyLabel_, "endUserCompanyField", "End-user company");
  field(titleField_, titleLabel_, "titleField", "Title");
  description->addWidget(userInfosView_);
  addTextAndOccurrence(profilerView_, description, "Problem description", "problemDescriptionTextView",
                       problemDescriptionLabel_, problemDescriptionTextView_, occuredLabel_, occuredPopUpButton_,
                       "occuredPopUpButton", occuredDatePicker_);
  occuredDatePicker_->setObjectName("occuredDatePicker");
  attachFileCheckBox_ = new QCheckBox("Attach the support files to the ticket", profilerView_);
  attachFileCheckBox_->setObjectName("attachFileCheckBox");
  attachFileCheckBox_->setChecked(true);
  filesAttachedExplanationButton_ = new QPushButton("Which files?", profilerView_);
  filesAttachedExplanationButton_->setObjectName("filesAttachedExplanationButton");
  auto* checkBoxView = new QHBoxLayout;
  checkBoxView->addWidget(attachFileCheckBox_);
  checkBoxView->addWidget(filesAttachedExplanationButton_);
  checkBoxView->addStretch(1);
  description->addLayout(checkBoxView);
  alreadySearchedInDBBox_ = new QCheckBox("I have already searched the Knowledge Base", profilerView_);
  alreadySearchedInDBBox_->setObjectName("alreadySearchedInDBBox");
  // The Profiler's flag follows every toggle; the box itself does not affect the Send button.
  connect(alreadySearchedInDBBox_, &QCheckBox::toggled, this, [this](bool on) { profiler_->setAlreadySearchedInDB(on); });
  description->addWidget(alreadySearchedInDBBox_);
  agreeBox_ = new QCheckBox("I agree to send the gathered information to support", profilerView_);
  agreeBox_->setObjectName("agreeBox");
  sendButton_ = new QPushButton("Send", profilerView_);
  sendButton_->setObjectName("sendButton");
  // Send starts disabled; updateSendButton re-evaluates it each time the agree box changes and
  // whenever the window is shown.
  sendButton_->setEnabled(false);
  connect(agreeBox_, &QCheckBox::toggled, this, [this](bool on) {
    profiler_->setAgree(on);
    updateSendButton();
  });
  // Send does what the Continue button does in its present form.
  connect(sendButton_, &QPushButton::clicked, this, [this] { nextButton_->click(); });
  auto* agreeView = new QHBoxLayout;
  agreeView->addWidget(agreeBox_);
  agreeView->addStretch(1);
  agreeView->addWidget(sendButton_);
  description->addLayout(agreeView);
  // The document pane exists only when there is a host and it asks for one; otherwise
  // documentView_ stays null.
  if (host_ && host_->showInvolvedDocumentsView()) buildDocumentPane(description);
  knowledgeBaseHyperLinkLabel_ = new QLabel(profilerView_);
  knowledgeBaseHyperLinkLabel_->setOpenExternalLinks(true);
  description->addWidget(knowledgeBaseHyperLinkLabel_);
  missingInfosLabel_ = new QLabel(profilerView_);
  missingInfosLabel_->setObjectName("missingInfosLabel");
  setLabelColor(missingInfosLabel_, kRed);
  // The red missing-fields line stays hidden until something shows it.
  missingInfosLabel_->hide();
  description->addWidget(missingInfosLabel_);

  // One pair of handlers per field; the handler picks the label by comparing the sender pointer.
  // Typing "Engineer" in Title stores it as the title and turns the Title label black, while
  // clearing the field stores "" and leaves the colour unchanged.
  for (auto* e : {yourNameField_, yourCompanyField_, endUserCompanyField_, titleField_}) {
    connect(e, &QLineEdit::textChanged, this, [this, e](const QString& text) {
      const std::string value = ss(text);
      QLabel* label = e == yourNameField_      ? yourNameLabel_
                      : e == yourCompanyField_ ? yourCompanyLabel_
                      : e == titleField_       ? titleLabel_
                                               : endUserCompanyLabel_;
      if (e == yourNameField_) profiler_->setYourName(value);
      if (e == yourCompanyField_) profiler_->setYourCompany(value);
      if (e == titleField_) profiler_->setTitle(value);
      if (e == endUserCompanyField_) profiler_->setEndUserCompany(value);
      if (!value.empty()) setLabelColor(label, kBlack);
    });
    // Before the first send attempt, leaving a field checks nothing; after it, each field the user
    // leaves re-runs the missing-field test.
    connect(e, &QLineEdit::editingFinished, this, [this] {
      if (triedToSend_) missingFieldTest();
    });
  }
  // Choosing "Reseller" (index 2) stores "reseller", turns the label black and shows the end-user
  // company row. Going back to index 0 turns the label red and hides the row, but the Profiler
  // keeps any end-user company already typed.
  connect(requesterType_, &QComboBox::currentIndexChanged, this, [this](int index) {
    profiler_->setRequesterType(ss(requesterType_->itemData(index).toString()));
    setLabelColor(requesterTypeLabel_, index == 0 ? kRed : kBlack);
    const bool showEndUser = index == 2 || index == 3;
    endUserCompanyField_->setVisible(showEndUser);
    endUserCompanyLabel_->setVisible(showEndUser);
  });
  // Hidden at first to match index 0, which is set before the handler is connected, so the handler
  // does not run for it.
  endUserCompanyField_->hide();
  endUserCompanyLabel_->hide();
  // activated fires on every user choice, even a re-choice of the same item, so occuredAction runs
  // each time.
  connect(occuredPopUpButton_, &QComboBox::activated, this, [this] { occuredAction(false); });
  connect(occuredDatePicker_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& when) {
    // The date is stored as seconds since the epoch, and only while "At this date and time:" is
    // chosen. The reply picker writes the same Profiler date.
    if (occuredPopUpButton_->currentIndex() > 1) profiler_->setOccuredDate(when.toSecsSinceEpoch());
  });

  // Tickets page.
  ticketsView_ = new QWidget;
  ticketsView_->setObjectName("ticketsView");
  auto* tickets = new QVBoxLayout(ticketsView_);
  ticketListingTableView_ = new QListWidget(ticketsView_);
  ticketListingTableView_->setObjectName("ticketListingTableView");
  noTicketsFoundField_ = new QLabel(ticketsView_);
  noTicketsFoundField_->setObjectName("noTicketsFoundField");
  noTicketsFoundField_->setWordWrap(true);
  // The delegate is parented to the list, so it is destroyed with the list.
  ticketListingTableView_->setItemDelegate(new TicketCell(ticketListingTableView_));
  tickets->addWidget(ticketListingTableView_, 1);
  tickets->addWidget(noTicketsFoundField_);
  viewTicketOnlineButton_ = new QPushButton("View Online", ticketsView_);
  viewTicketOnlineButton_->setObjectName("viewTicketOnlineButton");
  connect(viewTicketOnlineButton_, &QPushButton::clicked, this, [this] { viewTicketOnline(); });
  tickets->addWidget(viewTicketOnlineButton_, 0, Qt::AlignRight);
  connect(ticketListingTableView_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row < 0) return;  // the list was emptied: the chosen ticket stays chosen
    auto& entries = zendesk_->relatedTickets();
    // Marks exactly one entry as selected; this relies on the list rows being in the same order as
    // relatedTickets.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].selected = static_cast<int>(i) == row;
    // Continue on the tickets page is enabled only while selectedTicket finds an entry marked as
    // selected.
    nextButton_->setEnabled(selectedTicket() != nullptr);
  });

  // Update page.
  updateTicketView_ = new QWidget;
  updateTicketView_->setObjectName("updateTicketView");
  auto* update = new QVBoxLayout(updateTicketView_);
  updatingTicketTitle_ = new QLabel(updateTicketView_);
  updatingTicketTitle_->setObjectName("updatingTicketTitle");
  update->addWidget(updatingTicketTitle_);
  addTextAndOccurrence(updateTicketView_, update, "Your reply", "replyDescriptionTextView", replyDescriptionLabel_,
                       replyDescriptionTextView_, occuredReplyLabel_, occuredReplyPopUpButton_, "occuredReplyPopUpButton",
                       occuredDateReplyPicker_);
  occuredDateReplyPicker_->setObjectName("occuredDateReplyPicker");
  attachFileReplyCheckBox_ = new QCheckBox("Attach the support files to the reply", updateTicketView_);
  attachFileReplyCheckBox_->setObjectName("attachFileReplyCheckBox");
  attachFileReplyCheckBox_->setChecked(true);
  filesAttachedExplanationReplyButton_ = new QPushButton("Which files?", updateTicketView_);
  filesAttachedExplanationReplyButton_->setObjectName("filesAttachedExplanationReplyButton");
  auto* replyCheckBoxView = new QHBoxLayout;
  replyCheckBoxView->addWidget(attachFileReplyCheckBox_);
  replyCheckBoxView->addWidget(filesAttachedExplanationReplyButton_);
  replyCheckBoxView->addStretch(1);
  update->addLayout(replyCheckBoxView);
  // Both "Which files?" buttons open the same explanation sheet.
  for (QPushButton* b : {filesAttachedExplanationButton_, filesAttachedExplanationReplyButton_})
    connect(b, &QPushButton::clicked, this, [this] { showFilesAttachedExplanationWindow(); });
  connect(occuredReplyPopUpButton_, &QComboBox::activated, this, [this] { occuredAction(true); });
  connect(occuredDateReplyPicker_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& when) {
    if (occuredReplyPopUpButton_->currentIndex() > 1) profiler_->setOccuredDate(when.toSecsSinceEpoch());
  });

  // Confirmation page.
  thankYouView_ = new QWidget;
  thankYouView_->setObjectName("thankYouView");
  auto* thanks = new QVBoxLayout(thankYouView_);
  thankYouTitleField_ = new QLabel("Thank you!", thankYouView_);
  thankYouTitleField_->setObjectName("thankYouTitleField");
  thankYouTitleField_->setFont(titleFont);
  thankYouTextView_ = new QTextBrowser(thankYouView_);
  thankYouTextView_->setObjectName("thankYouTextView");
  thankYouTextView_->setOpenExternalLinks(true);
  thanks->addWidget(thankYouTitleField_);
  thanks->addWidget(thankYouTextView_, 1);

  // The order of this list sets the stacked widget's indexes 0 to 4.
  for (QWidget* page : {contactTypeView_, profilerView_, ticketsView_, updateTicketView_, thankYouView_})
    navigationView_->addWidget(page);

  // Status line and buttons.
  auto* bottom = new QHBoxLayout;
  indicator_ = new QProgressBar(this);
  // A range of 0 to 0 turns the bar into a busy indicator with no progress value.
  indicator_->setRange(0, 0);
  indicator_->setMaximumWidth(40);
  indicator_->hide();
  informationLabel_ = new QLabel(this);
  informationLabel_->setObjectName("informationLabel");
  contactSupportVersionLabel_ = new QLabel(this);
  const std::string version = supportValue(applicationInfo_, "contactSupportVersion");
  // Without a "contactSupportVersion" value the version label stays empty.
  if (!version.empty()) contactSupportVersionLabel_->setText(qs("Version " + version));
  previousButton_ = new QPushButton("Previous", this);
  previousButton_->setObjectName("previousButton");
  nextButton_ = new QPushButton("Continue", this);
  nextButton_->setObjectName("nextButton");
  // As the default button, Continue also fires when the user presses Enter in the window.
  nextButton_->setDefault(true);
  bottom->addWidget(contactSupportVersionLabel_);
  bottom->addWidget(indicator_);
  bottom->addWidget(informationLabel_, 1);
  bottom->addWidget(previousButton_);
  bottom->addWidget(nextButton_);
  outer->addLayout(bottom);
  connect(previousButton_, &QPushButton::clicked, this, [this] { previousButtonPushed(); });
  connect(nextButton_, &QPushButton::clicked, this, [this] {
    // Every form, Next included, is reached only through this one button; form_ decides what a
    // click means, and Done closes the window.
    switch (form_) {
      case Form::Next: nextButtonPushed(); break;
      case Form::SubmitNewTicket: submitNewTicket(); break;
      case Form::UpdateTicket: updateTicketFromRelatedTickets(); break;
      case Form::GatherAndSave: gatherAndSave(); break;
      case Form::Done: close(); break;
    }
  });

  // The sheets are built after every page and button exists.
  buildSheets();
  // The recorder's pickers: the description's reaches 31 days back, the update's starts at the
  // moment the window is built. The console's have no earliest date.
  if (isRecorder_) {
    const QDateTime built = QDateTime::currentDateTime();
    // 31 days × 86400 seconds = 2678400 seconds before the moment of building.
    occuredDatePicker_->setMinimumDateTime(built.addSecs(-2678400));
    occuredDateReplyPicker_->setMinimumDateTime(built);
  }
  // Brings the pages in line with the first choice, row 0, as if the user had clicked it.
  contactTypeChose(contactTypeChoiceMatrix_->checkedId());
  zendesk_->getTicketFieldsInfoWithID("246855");
}

void ContactSupportWindowController::showPage(QWidget* page, const QString& title) {
  navigationTitleField_->setText(title);
  navigationView_->setCurrentWidget(page);
}

QString ContactSupportWindowController::pageTitle() const { return navigationTitleField_->text(); }
QString ContactSupportWindowController::informationText() const {
  // Returns the label's text whenever it has not been explicitly hidden, even before the window is
  // on screen; otherwise it returns an empty string.
  return informationLabel_->isVisible() || !informationLabel_->isHidden() ? informationLabel_->text() : QString();
}
QString ContactSupportWindowController::thankYouTitle() const { return thankYouTitleField_->text(); }
QString ContactSupportWindowController::thankYouText() const { return thankYouTextView_->toPlainText(); }

void ContactSupportWindowController::showWindow() {
  // Only the first call builds; later calls reuse the same pages, with whatever the fields still
  // hold.
  if (!built_) buildWindow();
  show();
  raise();
  // Every show starts on the contact page, whichever page the window was left on.
  showContactPage();
  // Cleared on each show, so the profile counts as missing until it is gathered again.
  systemProfileRetrieved_ = false;
  updateSendButton();
  startProbe();
}

void ContactSupportWindowController::showContactPage() {
  needToCreateNewUser_ = false;
  emailStatusLabel_->clear();
  verifiedImageView_->hide();
  // Gather Logs (id 2) needs no address, so it neither takes the focus to the email field nor runs
  // the email test.
  if (contactTypeChoiceMatrix_->checkedId() != 2) {
    emailField_->setFocus();
    emailTestIsInvalid();
  }
  // Any occurrence date chosen earlier is dropped when the user comes back to this page.
  profiler_->setOccuredDate(std::nullopt);
  setNextForm(Form::Next);
  // Continue is enabled only while a contact type is checked, which buildWindow always ensures.
  nextButton_->setEnabled(contactTypeChoiceMatrix_->checkedId() >= 0);
  previousButton_->setEnabled(false);
  showPage(contactTypeView_, "Welcome");
}

}  // namespace support
