#include "support/contact_support_window_controller.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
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
namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }
const QColor kRed(Qt::red);
const QColor kBlack(Qt::black);
const QColor kGreen(1, 123, 2);
const char* const kSelectBelow = "Select below\u2026";

void setLabelColor(QLabel* label, const QColor& color) {
  label->setStyleSheet(QString("color: %1;").arg(color.name()));
}

QLabel* starred(const QString& text, QWidget* parent) { return new QLabel(text + " *", parent); }

// A page's text box with its label, then the occurrence row: label, pop-up and date picker.
void addTextAndOccurrence(QWidget* page, QVBoxLayout* layout, const QString& title, const char* textName, QLabel*& label,
                          QPlainTextEdit*& text, QLabel*& occurredLabel, QComboBox*& popUp, const char* popUpName,
                          QDateTimeEdit*& picker) {
  label = starred(title, page);
  layout->addWidget(label);
  text = new QPlainTextEdit(page);
  text->setObjectName(textName);
  layout->addWidget(text, 1);
  auto* row = new QHBoxLayout;
  occurredLabel = starred("The problem occurred", page);
  popUp = new QComboBox(page);
  popUp->setObjectName(popUpName);
  popUp->addItems({QString::fromUtf8(kSelectBelow), "Just now", "At this date and time:"});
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
  return defaults ? qs(platform::userPath(defaults->stringForKey("Path Prefix"))) : QString();
}

std::string defaultDesktopFolder() {
  const std::string desktop = platform::xdgUserFolder("DESKTOP");
  std::error_code ec;
  return std::filesystem::is_directory(desktop, ec) ? desktop : platform::homeFolder();
}
}  // namespace

void ContactSupportWindowController::install(bool isRecorder, bool withActions) {
  QuorvanApplication::setSupportWindowFactory([isRecorder, withActions](QuorvanApplication& app) {
    auto window = std::make_unique<ContactSupportWindowController>(app.applicationInformationForSupport(), &app, isRecorder);
    const std::string program = QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
    std::vector<std::string> programs = {program};
    if (const std::string executable = app.applicationMainBundle().executable(); !executable.empty() && executable != program)
      programs.push_back(executable);
    window->profiler().sources() = Profiler::standardSources(app.applicationBundleName(), programs, withActions);
    return window;
  });
}

ContactSupportWindowController::ContactSupportWindowController(SupportInformation info,
                                                               ContactSupportWindowController_Delegate* host,
                                                               bool isRecorder, std::optional<HelpDeskSettings> settings)
    : applicationInfo_(std::move(info)), host_(host), isRecorder_(isRecorder), desktopFolder_(defaultDesktopFolder()) {
  profiler_ = std::make_unique<Profiler>(this);
  zendesk_ = std::make_unique<ZendeskController>(this, settings.value_or(HelpDeskSettings::fromDefaults()));
  probeManager_ = new QNetworkAccessManager(this);
  probeManager_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
  chooseGatherFolder_ = [this] {
    QFileDialog dialog(this, QString(), pathPrefixFolder());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, "Save");
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? ss(dialog.selectedFiles().first())
                                                                                   : std::string();
  };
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
  if (probe_) probe_->abort();
  zendesk_->cancelZendeskConnection();
}

// ---------------------------------------------------------------- window and pages

void ContactSupportWindowController::buildWindow() {
  built_ = true;
  resize(640, 520);
  auto* outer = new QVBoxLayout(this);
  navigationTitleField_ = new QLabel(this);
  navigationTitleField_->setObjectName("navigationTitleField");
  QFont titleFont = navigationTitleField_->font();
  titleFont.setBold(true);
  titleFont.setPointSize(titleFont.pointSize() + 3);
  navigationTitleField_->setFont(titleFont);
  outer->addWidget(navigationTitleField_);
  navigationView_ = new QStackedWidget(this);
  navigationView_->setObjectName("navigationView");
  navigationView_->setStyleSheet("QStackedWidget#navigationView { background: rgba(250,250,250,204); border: 1px solid black; }");
  outer->addWidget(navigationView_, 1);

  // Contact page.
  contactTypeView_ = new QWidget;
  contactTypeView_->setObjectName("contactTypeView");
  auto* contact = new QVBoxLayout(contactTypeView_);
  contactTypeChoiceMatrix_ = new QButtonGroup(this);
  const char* rows[] = {"Submit New Ticket", "Update ticket", "Gather Logs"};
  for (int row = 0; row < 3; ++row) {
    auto* button = new QRadioButton(rows[row], contactTypeView_);
    button->setObjectName(QString("contactType%1").arg(row));
    contactTypeChoiceMatrix_->addButton(button, row);
    contact->addWidget(button);
  }
  contactTypeChoiceMatrix_->button(0)->setChecked(true);
  connect(contactTypeChoiceMatrix_, &QButtonGroup::idClicked, this, [this](int row) { contactTypeChose(row); });
  zendeskEmailView_ = new QWidget(contactTypeView_);
  zendeskEmailView_->setObjectName("zendeskEmailView");
  auto* emailRow = new QHBoxLayout(zendeskEmailView_);
  emailLabel_ = new QLabel("Email:", zendeskEmailView_);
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
  connect(alreadySearchedInDBBox_, &QCheckBox::toggled, this, [this](bool on) { profiler_->setAlreadySearchedInDB(on); });
  description->addWidget(alreadySearchedInDBBox_);
  agreeBox_ = new QCheckBox("I agree to send the gathered information to support", profilerView_);
  agreeBox_->setObjectName("agreeBox");
  sendButton_ = new QPushButton("Send", profilerView_);
  sendButton_->setObjectName("sendButton");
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
  if (host_ && host_->showInvolvedDocumentsView()) buildDocumentPane(description);
  knowledgeBaseHyperLinkLabel_ = new QLabel(profilerView_);
  knowledgeBaseHyperLinkLabel_->setOpenExternalLinks(true);
  description->addWidget(knowledgeBaseHyperLinkLabel_);
  missingInfosLabel_ = new QLabel(profilerView_);
  missingInfosLabel_->setObjectName("missingInfosLabel");
  setLabelColor(missingInfosLabel_, kRed);
  missingInfosLabel_->hide();
  description->addWidget(missingInfosLabel_);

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
    connect(e, &QLineEdit::editingFinished, this, [this] {
      if (triedToSend_) missingFieldTest();
    });
  }
  connect(requesterType_, &QComboBox::currentIndexChanged, this, [this](int index) {
    profiler_->setRequesterType(ss(requesterType_->itemData(index).toString()));
    setLabelColor(requesterTypeLabel_, index == 0 ? kRed : kBlack);
    const bool showEndUser = index == 2 || index == 3;
    endUserCompanyField_->setVisible(showEndUser);
    endUserCompanyLabel_->setVisible(showEndUser);
  });
  endUserCompanyField_->hide();
  endUserCompanyLabel_->hide();
  connect(occuredPopUpButton_, &QComboBox::activated, this, [this] { occuredAction(false); });
  connect(occuredDatePicker_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& when) {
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
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].selected = static_cast<int>(i) == row;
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

  for (QWidget* page : {contactTypeView_, profilerView_, ticketsView_, updateTicketView_, thankYouView_})
    navigationView_->addWidget(page);

  // Status line and buttons.
  auto* bottom = new QHBoxLayout;
  indicator_ = new QProgressBar(this);
  indicator_->setRange(0, 0);
  indicator_->setMaximumWidth(40);
  indicator_->hide();
  informationLabel_ = new QLabel(this);
  informationLabel_->setObjectName("informationLabel");
  contactSupportVersionLabel_ = new QLabel(this);
  const std::string version = supportValue(applicationInfo_, "contactSupportVersion");
  if (!version.empty()) contactSupportVersionLabel_->setText(qs("Version " + version));
  previousButton_ = new QPushButton("Previous", this);
  previousButton_->setObjectName("previousButton");
  nextButton_ = new QPushButton("Continue", this);
  nextButton_->setObjectName("nextButton");
  nextButton_->setDefault(true);
  bottom->addWidget(contactSupportVersionLabel_);
  bottom->addWidget(indicator_);
  bottom->addWidget(informationLabel_, 1);
  bottom->addWidget(previousButton_);
  bottom->addWidget(nextButton_);
  outer->addLayout(bottom);
  connect(previousButton_, &QPushButton::clicked, this, [this] { previousButtonPushed(); });
  connect(nextButton_, &QPushButton::clicked, this, [this] {
    switch (form_) {
      case Form::Next: nextButtonPushed(); break;
      case Form::SubmitNewTicket: submitNewTicket(); break;
      case Form::UpdateTicket: updateTicketFromRelatedTickets(); break;
      case Form::GatherAndSave: gatherAndSave(); break;
      case Form::Done: close(); break;
    }
  });

  buildSheets();
  if (isRecorder_) occuredDatePicker_->setMinimumDateTime(QDateTime::currentDateTime().addSecs(-2678400));
  contactTypeChose(contactTypeChoiceMatrix_->checkedId());
  zendesk_->getTicketFieldsInfoWithID("246855");
}

void ContactSupportWindowController::showPage(QWidget* page, const QString& title) {
  navigationTitleField_->setText(title);
  navigationView_->setCurrentWidget(page);
}

QString ContactSupportWindowController::pageTitle() const { return navigationTitleField_->text(); }
QString ContactSupportWindowController::informationText() const {
  return informationLabel_->isVisible() || !informationLabel_->isHidden() ? informationLabel_->text() : QString();
}
QString ContactSupportWindowController::thankYouTitle() const { return thankYouTitleField_->text(); }
QString ContactSupportWindowController::thankYouText() const { return thankYouTextView_->toPlainText(); }

void ContactSupportWindowController::showWindow() {
  if (!built_) buildWindow();
  show();
  raise();
  showContactPage();
  systemProfileRetrieved_ = false;
  updateSendButton();
  startProbe();
}

void ContactSupportWindowController::showContactPage() {
  needToCreateNewUser_ = false;
  emailStatusLabel_->clear();
  verifiedImageView_->hide();
  if (contactTypeChoiceMatrix_->checkedId() != 2) {
    emailField_->setFocus();
    emailTestIsInvalid();
  }
  profiler_->setOccuredDate(std::nullopt);
  setNextForm(Form::Next);
  nextButton_->setEnabled(contactTypeChoiceMatrix_->checkedId() >= 0);
  previousButton_->setEnabled(false);
  showPage(contactTypeView_, "Welcome");
}

// ---------------------------------------------------------------- probe and system profile

void ContactSupportWindowController::startProbe() {
  if (probe_) {
    probe_->disconnect(this);
    probe_->abort();
  }
  const HelpDeskSettings& settings = zendesk_->settings();
  if (!settings.isComplete() || settings.webAddress().empty()) {
    // Without the desk's settings there is nothing to connect to: only Gather Logs is offered.
    connectedToZendesk_ = false;
    gatherLogsFallback();
    startSystemProfile();
    return;
  }
  setInformationString("Trying to connect to zendesk\u2026", kBlack, false);
  QNetworkRequest request(QUrl(qs(settings.webAddress() + "/home")));
  request.setTransferTimeout(settings.transferTimeoutMs);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!settings.caCertificatesFile.empty()) tls.addCaCertificates(QSslCertificate::fromPath(qs(settings.caCertificatesFile)));
  request.setSslConfiguration(tls);
  QNetworkReply* reply = probeManager_->get(request);
  probe_ = reply;
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (reply != probe_) return;
    probe_ = nullptr;
    // Any HTTP answer, even an error status, means the desk is there.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
      connectedToZendesk_ = true;
      setInformationString("", kBlack, true);
      updateContactPageToConnection();
    } else {
      connectedToZendesk_ = false;
      gatherLogsFallback();
    }
    startSystemProfile();
  });
}

void ContactSupportWindowController::updateContactPageToConnection() {
  const int state = zendesk_->zendeskUserState();
  contactTypeChoiceMatrix_->button(0)->setEnabled(connectedToZendesk_);
  // An account the desk has not verified may file tickets but not list or update them.
  contactTypeChoiceMatrix_->button(1)->setEnabled(connectedToZendesk_ && state != 1);
  if (!connectedToZendesk_) contactTypeChoiceMatrix_->button(2)->setChecked(true);
  const bool gather = contactTypeChoiceMatrix_->checkedId() == 2;
  zendeskEmailView_->setVisible(connectedToZendesk_ && !gather);
  if (connectedToZendesk_ && !gather) emailField_->setFocus();
}

void ContactSupportWindowController::startSystemProfile() {
  if (profiler_->isGatheringSystemProfile() || systemProfileRetrieved_) return;
  setInformationString(isRecorder_ ? "Retrieving System Profile. Be patient, this may take a while..."
                                   : "Retrieving System Profile\u2026",
                       kBlack, false);
  profiler_->gatherXmlSystemProfileThread();
}

void ContactSupportWindowController::systemProfileRetrieved() {
  indicator_->hide();
  systemProfileRetrieved_ = true;
  updateSendButton();
  QWidget* page = navigationView_ ? navigationView_->currentWidget() : nullptr;
  if (page == profilerView_ || page == updateTicketView_) nextButton_->setEnabled(true);
  if (!informationLabel_) return;
  // Without the desk the user keeps being told why only Gather Logs is offered.
  if (connectedToZendesk_)
    setInformationString("", kBlack, true);
  else
    setInformationString("We could not connect to the Quorvan Support Desk.", kRed, true);
}

// ---------------------------------------------------------------- contact type and e-mail

void ContactSupportWindowController::contactTypeChose(int row) {
  if (QAbstractButton* b = contactTypeChoiceMatrix_->button(row); b && !b->isChecked()) b->setChecked(true);
  if (row == 2) {
    missingInfosLabel_->hide();
    setLabelColor(emailLabel_, kBlack);
    fadeWidget(zendeskEmailView_, 0.0, true);
    emailStatusLabel_->clear();
    setWidgetOpacity(emailStatusLabel_, 0.0, true);
    nextButton_->setEnabled(true);
    return;
  }
  emailField_->setFocus();
  if (connectedToZendesk_)
    fadeWidget(zendeskEmailView_, 1.0);
  else
    zendeskEmailView_->hide();
  emailTestIsInvalid();
}

bool ContactSupportWindowController::emailTestIsInvalid() {
  QString text = emailField_->text();
  text.remove(QRegularExpression("[\\t\\n\\r ]"));
  if (text != emailField_->text()) emailField_->setText(text);
  const QStringList parts = text.split('@');
  bool valid = text.isEmpty();
  if (parts.size() == 2) {
    const QStringList domain = parts[1].split('.');
    valid = domain.size() >= 2 && !domain[0].isEmpty() && !domain[1].isEmpty();
  }
  if (valid) {
    emailStatusLabel_->clear();
    setWidgetOpacity(emailStatusLabel_, 0.0, true);
    profiler_->setEmail(ss(text));
    return false;
  }
  emailStatusLabel_->setText("Invalid email address.");
  setLabelColor(emailStatusLabel_, kRed);
  setWidgetOpacity(emailStatusLabel_, 1.0, true);
  if (parts.size() == 2) setLabelColor(emailLabel_, kRed);
  return true;
}

void ContactSupportWindowController::nextButtonPushed() {
  previousButton_->setEnabled(true);
  QWidget* page = navigationView_->currentWidget();
  if (page == ticketsView_) {
    showUpdatePage();
    return;
  }
  if (page == thankYouView_) {
    setNextForm(Form::Done);
    return;
  }
  if (page != contactTypeView_) return;
  const int row = contactTypeChoiceMatrix_->checkedId();
  if (row == 2) {
    showDescriptionPage(false);
    return;
  }
  if (emailTestIsInvalid()) {
    shake();
    return;
  }
  if (profiler_->email().empty() || emailField_->text().isEmpty()) {
    setLabelColor(emailLabel_, kRed);
    emailStatusLabel_->setText("Invalid email address.");
    setLabelColor(emailStatusLabel_, kRed);
    setWidgetOpacity(emailStatusLabel_, 1.0, true);
    shake();
    return;
  }
  emailStatusLabel_->clear();
  setLabelColor(emailLabel_, kBlack);
  if (needToCreateNewUser_ && row == 0) {
    showDescriptionPage(true);
    return;
  }
  setInformationString("Validating email address\u2026", kBlack, false);
  nextButton_->setEnabled(false);
  zendesk_->getUserInfoWithZendeskEmail(profiler_->email());
}

void ContactSupportWindowController::userInfoRetrieved() {
  setInformationString("", kBlack, true);
  const int row = contactTypeChoiceMatrix_->checkedId();
  const QString address = qs(profiler_->email());
  switch (zendesk_->zendeskUserState()) {
    case 2:
      setLabelColor(emailStatusLabel_, kRed);
      setWidgetOpacity(emailStatusLabel_, 1.0, true);
      if (row == 1) {
        emailStatusLabel_->setText("Email does not exist in our support desk.\nPlease verify it and try again.");
      } else if (row == 0) {
        emailStatusLabel_->setText(
            "Email does not exist in our support desk.\nClick on continue to create a new account with\nemail address " +
            address);
        needToCreateNewUser_ = true;
      }
      nextButton_->setEnabled(true);
      shake();
      return;
    case 1:
      // Known but not verified: the desk's own verification stays with the desk. A new ticket may be
      // filed; listing and updating tickets are not offered.
      contactTypeChoiceMatrix_->button(1)->setEnabled(false);
      if (row == 1) {
        setLabelColor(emailStatusLabel_, kRed);
        emailStatusLabel_->setText(
            "This email address has not been verified on our support desk yet.\nYou can submit a new ticket or gather logs.");
        nextButton_->setEnabled(true);
        return;
      }
      [[fallthrough]];
    case 0:
      setLabelColor(emailStatusLabel_, kGreen);
      fadeWidget(emailStatusLabel_, 1.0);
      // The mark sits inside the e-mail area, which fades as a whole (Qt cannot nest two fades).
      verifiedImageView_->show();
      emailStatusLabel_->setText("Email address is valid");
      if (row == 1) {
        noTicketsFoundField_->hide();
        ticketListingTableView_->show();
        QTimer::singleShot(1500, this, [this] {
          nextButton_->setEnabled(true);
          zendesk_->getListingRequestsWithEmail(profiler_->email());
          showTicketsPage();
        });
      } else if (row == 0) {
        QTimer::singleShot(1500, this, [this] {
          nextButton_->setEnabled(true);
          showDescriptionPage(true);
          emailStatusLabel_->clear();
          setWidgetOpacity(emailStatusLabel_, 0.0, true);
        });
      }
      return;
    default: return;
  }
}

// ---------------------------------------------------------------- description, tickets and update pages

void ContactSupportWindowController::showDescriptionPage(bool submit) {
  for (QLabel* label : {yourNameLabel_, yourCompanyLabel_, requesterTypeLabel_, endUserCompanyLabel_, titleLabel_,
                        problemDescriptionLabel_, occuredLabel_})
    setLabelColor(label, kBlack);
  occuredPopUpButton_->setCurrentIndex(0);
  setWidgetOpacity(occuredDatePicker_, 0.0, false);
  missingInfosLabel_->hide();
  layoutDescriptionPage();
  setNextForm(submit ? Form::SubmitNewTicket : Form::GatherAndSave);
  nextButton_->setEnabled(systemProfileRetrieved_);
  showPage(profilerView_, "Description");
}

void ContactSupportWindowController::layoutDescriptionPage() {
  const bool submit = contactTypeChoiceMatrix_->checkedId() == 0 && form_ != Form::GatherAndSave;
  userInfosView_->setVisible(submit);
  attachFileCheckBox_->setVisible(submit);
  occuredDatePicker_->setDateTime(QDateTime::currentDateTime());
  const std::string web = deskWebAddress();
  if (web.empty()) {
    knowledgeBaseHyperLinkLabel_->clear();
  } else {
    const QString url = qs(web + "/forums").toHtmlEscaped();
    knowledgeBaseHyperLinkLabel_->setText(QString("<a href=\"%1\">Knowledge Base</a>").arg(url));
  }
}

void ContactSupportWindowController::occuredAction(bool reply) {
  QComboBox* pop = reply ? occuredReplyPopUpButton_ : occuredPopUpButton_;
  QDateTimeEdit* picker = reply ? occuredDateReplyPicker_ : occuredDatePicker_;
  QLabel* label = reply ? occuredReplyLabel_ : occuredLabel_;
  setLabelColor(label, kBlack);
  switch (pop->currentIndex()) {
    case 0:
      fadeWidget(picker, 0.0, true);
      setLabelColor(label, kRed);
      profiler_->setOccuredDate(std::nullopt);
      break;
    case 1:
      picker->setDateTime(QDateTime::currentDateTime());
      fadeWidget(picker, 0.0, true);
      profiler_->setOccuredDate(static_cast<double>(QDateTime::currentSecsSinceEpoch()));
      break;
    default:
      setWidgetOpacity(picker, 1.0, true);
      profiler_->setOccuredDate(static_cast<double>(picker->dateTime().toSecsSinceEpoch()));
  }
}

bool ContactSupportWindowController::missingFieldTest() {
  for (QLabel* label : {yourNameLabel_, yourCompanyLabel_, requesterTypeLabel_, endUserCompanyLabel_, titleLabel_,
                        problemDescriptionLabel_, occuredLabel_})
    setLabelColor(label, kBlack);
  profiler_->setProblemDescription(ss(problemDescriptionTextView_->toPlainText().replace("\n", "\\n")));
  std::vector<QLabel*> missing;
  if (occuredPopUpButton_->currentText() == QString::fromUtf8(kSelectBelow)) missing.push_back(occuredLabel_);
  if (contactTypeChoiceMatrix_->checkedId() == 0 && form_ != Form::GatherAndSave) {
    if (endUserCompanyField_->isVisible() && endUserCompanyField_->text().isEmpty()) missing.push_back(endUserCompanyLabel_);
    if (requesterType_->currentIndex() == 0) missing.push_back(requesterTypeLabel_);
    if (yourNameField_->text().isEmpty()) missing.push_back(yourNameLabel_);
    if (yourCompanyField_->text().isEmpty()) missing.push_back(yourCompanyLabel_);
    if (titleField_->text().isEmpty()) missing.push_back(titleLabel_);
    if (problemDescriptionTextView_->toPlainText().isEmpty()) missing.push_back(problemDescriptionLabel_);
  }
  for (QLabel* label : missing) setLabelColor(label, kRed);
  missingInfosLabel_->setText("Fields marked with an asterisk (*) are mandatory.");
  missingInfosLabel_->setVisible(!missing.empty());
  return !missing.empty();
}

void ContactSupportWindowController::submitNewTicket() {
  setFocus();
  if (missingFieldTest()) {
    shake();
    return;
  }
  if (profiler_->requesterType() == "end-user") profiler_->setEndUserCompany(ss(yourCompanyField_->text()));
  if (needToCreateNewUser_) {
    setInformationString("", kBlack, false);
    nextButton_->setEnabled(false);
    zendesk_->createUserWithEmail(profiler_->email(), ss(yourNameField_->text()));
    return;
  }
  currentAction_ = 1;
  createSupportFolderAtPath(desktopFolder_);
}

void ContactSupportWindowController::gatherAndSave() {
  if (missingFieldTest()) {
    triedToSend_ = true;
    shake();
    return;
  }
  const std::string folder = chooseGatherFolder_ ? chooseGatherFolder_() : std::string();
  if (folder.empty()) return;
  currentAction_ = 2;
  createSupportFolderAtPath(folder);
}

void ContactSupportWindowController::showTicketsPage() {
  ticketListingTableView_->clear();
  nextButton_->setEnabled(false);
  setNextForm(Form::Next);
  showPage(ticketsView_, "Select the Ticket you want to update");
}

void ContactSupportWindowController::ticketListingRetrieved() {
  ticketListingTableView_->clear();
  const auto& entries = zendesk_->relatedTickets();
  for (const auto& entry : entries) {
    const std::string detail = "#" + entry.ticketID + " - " + entry.zendeskApplicationTag;
    auto* item = new QListWidgetItem(qs(entry.subject + "\n" + detail));
    item->setData(TicketCell::kSubjectRole, qs(entry.subject));
    item->setData(TicketCell::kDetailRole, qs(detail));
    ticketListingTableView_->addItem(item);
  }
  noTicketsFoundField_->setVisible(entries.empty());
  ticketListingTableView_->setVisible(!entries.empty());
  if (entries.empty())
    noTicketsFoundField_->setText(qs(fmt::format(
        "No Tickets found for this email address:\n{}.\n\nVerify your email address or submit a new ticket.", profiler_->email())));
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].selected) ticketListingTableView_->setCurrentRow(static_cast<int>(i));
}

const TicketEntry* ContactSupportWindowController::selectedTicket() const {
  for (const auto& entry : zendesk_->relatedTickets())
    if (entry.selected) return &entry;
  return nullptr;
}

void ContactSupportWindowController::showUpdatePage() {
  nextButton_->setEnabled(systemProfileRetrieved_);
  occuredReplyPopUpButton_->setCurrentIndex(0);
  setWidgetOpacity(occuredDateReplyPicker_, 0.0, false);
  occuredDateReplyPicker_->setMinimumDateTime(isRecorder_ ? QDateTime::currentDateTime().addSecs(-2678400)
                                                          : QDateTime::fromSecsSinceEpoch(0));
  setLabelColor(replyDescriptionLabel_, kBlack);
  setLabelColor(occuredReplyLabel_, kBlack);
  if (const TicketEntry* t = selectedTicket()) updatingTicketTitle_->setText(qs("#" + t->ticketID + " - " + t->subject));
  setNextForm(Form::UpdateTicket);
  showPage(updateTicketView_, "Description");
}

void ContactSupportWindowController::updateTicketFromRelatedTickets() {
  bool missing = false;
  if (occuredReplyPopUpButton_->currentText() == QString::fromUtf8(kSelectBelow)) {
    setLabelColor(occuredReplyLabel_, kRed);
    missing = true;
  }
  if (replyDescriptionTextView_->toPlainText().isEmpty()) {
    setLabelColor(replyDescriptionLabel_, kRed);
    missing = true;
  }
  if (missing) {
    missingInfosLabel_->setText("Fields marked with an asterisk (*) are mandatory.");
    shake();
    return;
  }
  const TicketEntry* ticket = selectedTicket();
  if (!ticket) return;
  if (attachFileReplyCheckBox_->isChecked()) {
    currentAction_ = 0;
    createSupportFolderAtPath(desktopFolder_);
  } else {
    currentAction_ = 4;
    zendesk_->updateZendeskTicketWithUploadToken(std::nullopt, ticket->ticketID,
                                                 ss(replyDescriptionTextView_->toPlainText()), profiler_->email());
  }
}

// ---------------------------------------------------------------- support folder, upload, ticket

void ContactSupportWindowController::createSupportFolderAtPath(const std::string& parent) {
  if (currentAction_ == 0) profiler_->setOccuredDate(static_cast<double>(occuredDateReplyPicker_->dateTime().toSecsSinceEpoch()));
  if (host_) applicationInfo_ = host_->applicationInformationForSupport();
  nextButton_->setEnabled(false);
  setInformationString("Gathering the support files\u2026", kBlack, false);
  lastFolder_ = support::createSupportFolderAtPath(parent, *profiler_, *host_, applicationInfo_,
                                                   ss(QSysInfo::machineHostName()));
  QPointer<ContactSupportWindowController> self(this);
  zipSupportFolder(lastFolder_, [self](bool zipped) {
    if (self) self->supportFolderZipped(zipped);
  });
}

void ContactSupportWindowController::supportFolderZipped(bool zipped) {
  setInformationString("", kBlack, true);
  nextButton_->setEnabled(true);
  if (!zipped) {
    showConfirmation("Error!",
                     qs(fmt::format("The support files could not be compressed. They have been gathered in this folder:\n{}",
                                    lastFolder_.path)),
                     {});
    return;
  }
  switch (currentAction_) {
    case 2: {
      const std::string web = deskWebAddress();
      QString text;
      if (lastFolder_.tooLarge)
        text = qs(fmt::format(
            "All the files required for support have been gathered and compressed in one file.\n\nYou can find the file "
            "here\n{}\n\nNow you will need to either create or update a support ticket on our support desk from a computer "
            "with internet access.\nYou can access our support desk here: \"{}\"\n\nNote that the zip file is too big (over "
            "the {} limit) and you won't be able to attach it on the support desk. Before going on our support desk upload "
            "this file to an FTP server or a file sharing service and send us the link and credentials when you create the "
            "support ticket.",
            lastFolder_.path, web, supportFolderSizeLimitText()));
      else
        text = qs(fmt::format(
            "All the files required for support have been gathered and compressed in one file.\nYou can find the file "
            "here:\n{}\n\nNow you will need to either create or update a support ticket on our support desk from a "
            "computer with Internet access.\n\nYou can access our support desk here: {}",
            lastFolder_.path, web));
      thankYouTitleField_->setText("You're almost done!");
      showConfirmation("You're almost done!", text, {qs(web)});
      return;
    }
    case 1:
      if (attachFileCheckBox_->isChecked()) {
        setInformationString("Uploading the support files\u2026", kBlack, false);
        showUploadingSheet();
        zendesk_->uploadFilesAtPath(lastFolder_.zipPath);
      } else {
        createTicket(std::nullopt);
      }
      return;
    case 0:
      setInformationString("Uploading the support files\u2026", kBlack, false);
      showUploadingSheet();
      zendesk_->uploadFilesAtPath(lastFolder_.zipPath);
      return;
    default: return;
  }
}

void ContactSupportWindowController::createTicket(const std::optional<std::string>& token) {
  const bool endUser = profiler_->requesterType() == "end-user";
  zendesk_->createZendeskTicketWithUploadToken(token, profiler_->yourName(), profiler_->email(), profiler_->title(),
                                               profiler_->problemDescription(),
                                               endUser ? std::string() : profiler_->yourCompany(),
                                               profiler_->endUserCompany());
}

void ContactSupportWindowController::filesUploadedWithToken(const std::string& token) {
  if (currentAction_ == 1) {
    createTicket(token);
  } else if (currentAction_ == 0) {
    if (const TicketEntry* ticket = selectedTicket())
      zendesk_->updateZendeskTicketWithUploadToken(token, ticket->ticketID, ss(replyDescriptionTextView_->toPlainText()),
                                                   profiler_->email());
  }
}

void ContactSupportWindowController::filesUploadFailedErrorDescription(const std::string& errorText) {
  const char* verb = currentAction_ == 0 ? "update" : "create";
  const std::string text = fmt::format(
      "We could not {} your support ticket.\n\n{}\n\nPlease try again later or choose \"Gather Logs\" and send us the logs "
      "by email.",
      verb, errorText);
  if (currentAction_ == 0)
    updateTicketFailedErrorDescription(text);
  else
    creationTicketFailedErrorDescription(text);
}

void ContactSupportWindowController::updateSendButton() {
  if (sendButton_) sendButton_->setEnabled(agreeBox_->isChecked() && systemProfileRetrieved_);
}

bool ContactSupportWindowController::viewTicketOnline() {
  const TicketEntry* ticket = selectedTicket();
  // Only a ticket number made of digits goes into the address: nothing from the desk's answer can
  // turn it into another page or another site.
  const bool digits = ticket && !ticket->ticketID.empty() &&
                      std::all_of(ticket->ticketID.begin(), ticket->ticketID.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool opened = false;
  if (digits && !deskWebAddress().empty()) opened = QDesktopServices::openUrl(QUrl(qs(ticketAddress(ticket->ticketID))));
  platform::writeToSystemLog(opened ? "Opened successfully." : "Failed to open URL.", !opened);
  return opened;
}

void TicketCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The platform's cell first (background and selection), without its own text.
  QStyleOptionViewItem cell = option;
  initStyleOption(&cell, index);
  cell.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

  painter->save();
  painter->setPen((option.state & QStyle::State_Selected) ? Qt::white : Qt::black);
  QFont font = option.font;
  font.setPointSize(12);
  font.setBold(true);
  painter->setFont(font);
  const QRect r = option.rect;
  painter->drawText(QRect(r.left() + 5, r.top() + 2, r.width() - 5, r.height() - 2), Qt::AlignLeft | Qt::AlignTop,
                    index.data(kSubjectRole).toString());
  font.setBold(false);
  painter->setFont(font);
  painter->drawText(QRect(r.left() + 5, r.top() + 18, r.width() - 5, r.height() - 18), Qt::AlignLeft | Qt::AlignTop,
                    index.data(kDetailRole).toString());
  painter->restore();
}

QSize TicketCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QFont font = option.font;
  font.setPointSize(12);
  return {QStyledItemDelegate::sizeHint(option, index).width(), 18 + QFontMetrics(font).height() + 4};
}

std::string ContactSupportWindowController::ticketAddress(const std::string& ticketID) const {
  return deskWebAddress() + "/tickets/" + ticketID;
}

void ContactSupportWindowController::zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& ticketID) {
  closeUploadingSheet();
  setInformationString("", kBlack, true);
  const std::string ticketURL = ticketAddress(ticketID);
  if (lastFolder_.tooLarge) {
    showConfirmation("You're almost done!",
                     qs(fmt::format("A new ticket ({}) has been created on our support desk\nbut some files could not be "
                                    "uploaded as they are too big.\nWe have gathered and compressed all of them in one file "
                                    "that you can find here:\n{}\n\nPlease upload this file to an FTP server or a file "
                                    "sharing service,\nand send us the link through the support desk:\n{}\n\nWe will get "
                                    "back to you as soon as we have received all the required files.",
                                    ticketID, lastFolder_.tooLargePath, ticketURL)),
                     {qs(ticketURL)});
  } else if (newUserCreated_) {
    const std::string password = deskWebAddress() + "/access/help";
    showConfirmation("Thank you!",
                     qs(fmt::format("We have now created a new Account and a new Ticket in our support desk\nusing the "
                                    "email address that you provided {}.\n\nClick on the link below to set a password for "
                                    "your new account.\n{}\n\nOnce set, you will be able to review the status of your "
                                    "request and\nadd additional comments to your ticket {}\n\nHere is the url to your "
                                    "ticket if needed (login required):\n{}\n\nWe have also sent you an email with the "
                                    "confirmation ticket.\nYou can simply reply to that email to update your ticket.\n\nWe "
                                    "will get back to you shortly!",
                                    profiler_->email(), password, ticketID, ticketURL)),
                     {qs(password), qs(ticketURL)});
    newUserCreated_ = false;
  } else {
    showConfirmation("Thank you!",
                     qs(fmt::format("A new support ticket (#{}) has now been created.\nYou can review the status of your "
                                    "ticket and add additional comments\n by following this link:\n{}\n\nA confirmation "
                                    "email has been sent to this address: {}.\n\nWe will get back to you shortly!",
                                    ticketID, ticketURL, profiler_->email())),
                     {qs(ticketURL)});
  }
}

void ContactSupportWindowController::zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& ticketID) {
  if (currentAction_ != 2) closeUploadingSheet();
  setInformationString("", kBlack, true);
  const TicketEntry* ticket = selectedTicket();
  if (!ticket) return;
  const std::string ticketURL = ticketAddress(ticketID);
  if (lastFolder_.tooLarge && currentAction_ == 0)
    showConfirmation("You're almost done!",
                     qs(fmt::format("Your support ticket has been updated but some files could not be uploaded as they are "
                                    "too big.\nWe have gathered and compressed all of them in one file that you can find "
                                    "here:\n{}\n\nTo complete the process, upload this file to an FTP server or a file "
                                    "sharing service and send us the link through the support desk:\n{}",
                                    lastFolder_.tooLargePath, ticketURL)),
                     {qs(lastFolder_.tooLargePath), qs(ticketURL)});
  else
    showConfirmation("Thank you!",
                     qs(fmt::format("Your ticket (#{} - {}) has been updated.\n\nTo review the status of the ticket and add "
                                    "additional comments, follow the link below:\n{}\n\nAn email has been sent to this "
                                    "address: {}.\n\nWe will get back to you shortly!",
                                    ticketID, ticket->subject, ticketURL, profiler_->email())),
                     {qs(ticketURL)});
}

void ContactSupportWindowController::showConfirmation(const QString& title, const QString& text, const QStringList& links) {
  thankYouTitleField_->setText(title);
  QString html = text.toHtmlEscaped().replace("\n", "<br>");
  for (const QString& link : links) {
    if (link.isEmpty()) continue;
    const QString escaped = link.toHtmlEscaped();
    const auto at = html.indexOf(escaped);
    if (at < 0) continue;
    html.replace(at, escaped.size(), QString("<a href=\"%1\" style=\"color: blue; text-decoration: underline;\">%1</a>").arg(escaped));
  }
  thankYouTextView_->setHtml(html);
  setNextForm(Form::Done);
  nextButton_->setEnabled(true);
  showPage(thankYouView_, "Confirmation");
}

// ---------------------------------------------------------------- other answers and failures

void ContactSupportWindowController::ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string&) {
  const auto& held = zendesk_->ticketFieldsInfoDict();
  for (const char* field : {"246855", "254783", "263331"})
    if (!held.count(field)) {
      zendesk_->getTicketFieldsInfoWithID(field);
      return;
    }
  profiler_->getDeviceModelName();
}

void ContactSupportWindowController::deviceModelNameRetrieved() {
  zendesk_->setZendeskFieldTagForDeviceModelName(profiler_->deviceModelName());
}

void ContactSupportWindowController::newUserCreated() {
  needToCreateNewUser_ = false;
  newUserCreated_ = true;
  submitNewTicket();
}

void ContactSupportWindowController::creationTicketFailedErrorDescription(const std::string& text) {
  cancelUpload();
  setInformationString("", kBlack, true);
  showConfirmation("Error!", qs(text), {qs(deskWebAddress())});
}

void ContactSupportWindowController::updateTicketFailedErrorDescription(const std::string& text) {
  creationTicketFailedErrorDescription(text);
}

void ContactSupportWindowController::userInfoRetrievedFailed() {
  platform::presentAlert(
      {"Connection failed !",
       "This version of \"Contact Support\" can not connect to the Quorvan Support Desk. Thus, you can only use \"Gather "
       "Logs\" and create a ticket from a web browser:\n" +
           deskWebAddress() +
           "/\n\nMake sure to update your Quorvan application to the latest version if you want to be able to Submit or "
           "Update a ticket online.",
       {"OK"}});
  gatherLogsFallback();
}

void ContactSupportWindowController::zendeskConnectionDidFail() { gatherLogsFallback(); }

void ContactSupportWindowController::gatherLogsFallback() {
  if (!built_) return;
  cancelUpload();
  connectedToZendesk_ = false;
  showContactPage();
  previousButton_->setEnabled(false);
  nextButton_->setEnabled(true);
  zendeskEmailView_->hide();
  contactTypeChoiceMatrix_->button(0)->setEnabled(false);
  contactTypeChoiceMatrix_->button(1)->setEnabled(false);
  contactTypeChoiceMatrix_->button(2)->setChecked(true);
  setInformationString("We could not connect to the Quorvan Support Desk.", kRed, true);
}

void ContactSupportWindowController::previousButtonPushed() {
  QWidget* page = navigationView_->currentWidget();
  if (page == contactTypeView_) return;
  thankYouTitleField_->setText("Thank you!");
  if (page == profilerView_ || page == ticketsView_) {
    showContactPage();
    startProbe();
  } else if (page == thankYouView_) {
    const int row = contactTypeChoiceMatrix_->checkedId();
    if (row == 1)
      showUpdatePage();
    else
      showDescriptionPage(row == 0);
  } else if (page == updateTicketView_) {
    showTicketsPage();
    ticketListingRetrieved();
    nextButton_->setEnabled(selectedTicket() != nullptr);
  }
}

void ContactSupportWindowController::setNextForm(Form form) {
  form_ = form;
  static const char* const titles[] = {"Continue", "Submit New Ticket", "Update Ticket", "Gather Logs\u2026", "Done"};
  static const int widths[] = {97, 158, 127, 125, 97};
  nextButton_->setText(QString::fromUtf8(titles[static_cast<int>(form)]));
  nextButton_->setMinimumWidth(widths[static_cast<int>(form)]);
  if (form == Form::SubmitNewTicket) currentAction_ = 1;
  if (form == Form::Done) currentAction_ = 2;
}

void ContactSupportWindowController::setInformationString(const QString& text, const QColor& color, bool hideIndicator) {
  if (!informationLabel_) return;
  QString shown = text;
  bool hide = hideIndicator;
  if (shown.isEmpty() && profiler_->isGatheringSystemProfile()) {
    shown = isRecorder_ ? "Retrieving System Profile. Be patient, this may take a while..." : "Retrieving System Profile\u2026";
    hide = false;
  }
  indicator_->setVisible(!hide);
  informationLabel_->setVisible(!shown.isEmpty());
  if (!shown.isEmpty() && widgetOpacity(informationLabel_) < 1.0) fadeWidget(informationLabel_, 1.0);
  setLabelColor(informationLabel_, shown.isEmpty() ? kBlack : color);
  informationLabel_->setText(shown);
}

}  // namespace support

namespace support {

// ---------------------------------------------------------------- animations, sheets, document pane

void ContactSupportWindowController::shake() {
  ++shakes_;
  shakeWindow(window());
}

void ContactSupportWindowController::buildSheets() {
  filesAttachedExplanationWindow_ = new QDialog(this);
  filesAttachedExplanationWindow_->setObjectName("filesAttachedExplanationWindow");
  filesAttachedExplanationWindow_->setWindowModality(Qt::WindowModal);
  filesAttachedExplanationWindow_->setWindowTitle("Attached files");
  auto* explanation = new QVBoxLayout(filesAttachedExplanationWindow_);
  auto* text = new QLabel(filesAttachedExplanationWindow_);
  text->setObjectName("filesAttachedExplanationText");
  text->setWordWrap(true);
  text->setText(qs(fmt::format(
      "The support files are gathered in one folder and compressed in one zip file:\n\n"
      "- the description you typed and this program's name and version;\n"
      "- a profile of this computer: model, processor, memory, operating system, PCI and USB devices;\n"
      "- this program's preferences, with every password and key removed;\n"
      "- this program's log files and crash reports;\n"
      "- the system log around the time the problem occurred, limited to our programs;\n"
      "- the program's script actions, when it has any.\n\n"
      "No recording is attached. The zip file stays where it was made, so you can look into it. "
      "Above {} the largest files are left out of it and kept beside it.",
      supportFolderSizeLimitText())));
  explanation->addWidget(text);
  auto* closeRow = new QDialogButtonBox(QDialogButtonBox::Ok, filesAttachedExplanationWindow_);
  explanation->addWidget(closeRow);
  connect(closeRow, &QDialogButtonBox::accepted, this, [this] { closeFilesAttachedExplanationWindow(); });
  filesAttachedExplanationWindow_->resize(460, 300);

  uploadingFilesWindow_ = new QDialog(this);
  uploadingFilesWindow_->setObjectName("uploadingFilesWindow");
  uploadingFilesWindow_->setWindowModality(Qt::WindowModal);
  uploadingFilesWindow_->setWindowTitle("Uploading");
  auto* uploading = new QVBoxLayout(uploadingFilesWindow_);
  uploading->addWidget(new QLabel("Uploading the support files\u2026", uploadingFilesWindow_));
  uploadingIndicator_ = new QProgressBar(uploadingFilesWindow_);
  uploadingIndicator_->setObjectName("uploadingIndicator");
  uploadingIndicator_->setRange(0, 1);
  uploading->addWidget(uploadingIndicator_);
  auto* cancelRow = new QDialogButtonBox(QDialogButtonBox::Cancel, uploadingFilesWindow_);
  uploading->addWidget(cancelRow);
  connect(cancelRow, &QDialogButtonBox::rejected, this, [this] { cancelUpload(); });
  // Escape or the close box cancel the upload too.
  connect(uploadingFilesWindow_, &QDialog::rejected, this, [this] { cancelUpload(); });
}

void ContactSupportWindowController::showFilesAttachedExplanationWindow() {
  if (filesAttachedExplanationWindow_) filesAttachedExplanationWindow_->open();
}

void ContactSupportWindowController::closeFilesAttachedExplanationWindow() {
  if (filesAttachedExplanationWindow_) filesAttachedExplanationWindow_->hide();
}

void ContactSupportWindowController::showUploadingSheet() {
  if (!uploadingFilesWindow_) return;
  uploadingIndicator_->setRange(0, 0);  // running
  uploadingFilesWindow_->open();
}

void ContactSupportWindowController::closeUploadingSheet() {
  if (!uploadingFilesWindow_ || !uploadingFilesWindow_->isVisible()) return;
  uploadingFilesWindow_->hide();
  uploadingIndicator_->setRange(0, 1);  // stopped
}

void ContactSupportWindowController::cancelUpload() {
  zendesk_->cancelZendeskConnection();
  if (uploadingFilesWindow_ && uploadingFilesWindow_->isVisible()) {
    closeUploadingSheet();
    setInformationString("", kBlack, true);
    nextButton_->setEnabled(true);
  }
}

void ContactSupportWindowController::buildDocumentPane(QVBoxLayout* description) {
  documentView_ = new QWidget(profilerView_);
  documentView_->setObjectName("documentView");
  auto* pane = new QVBoxLayout(documentView_);
  pane->setContentsMargins(0, 0, 0, 0);
  pane->addWidget(new QLabel("Documents involved", documentView_));
  documentTableView_ = new QListWidget(documentView_);
  documentTableView_->setObjectName("documentTableView");
  pane->addWidget(documentTableView_);
  auto* buttons = new QHBoxLayout;
  auto* add = new QPushButton("Add\u2026", documentView_);
  add->setObjectName("addDocumentButton");
  removeDocumentButton_ = new QPushButton("Remove", documentView_);
  removeDocumentButton_->setObjectName("removeDocumentButton");
  removeDocumentButton_->setEnabled(false);
  buttons->addWidget(add);
  buttons->addWidget(removeDocumentButton_);
  buttons->addStretch(1);
  pane->addLayout(buttons);
  description->addWidget(documentView_);
  connect(add, &QPushButton::clicked, this, [this] { addDocument(); });
  connect(removeDocumentButton_, &QPushButton::clicked, this, [this] { removeDocument(); });
  connect(documentTableView_, &QListWidget::currentRowChanged, this,
          [this](int row) { removeDocumentButton_->setEnabled(row >= 0); });
  // The window grows by the pane, less 30 points.
  resize(width(), height() + std::max(0, documentView_->sizeHint().height() - 30));
}

void ContactSupportWindowController::addDocument() {
  if (!documentTableView_) return;
  std::vector<std::string> chosen = chooseDocuments_ ? chooseDocuments_() : std::vector<std::string>{};
  if (chosen.empty()) return;
  auto documents = profiler_->documentsInvolved();
  for (auto& path : chosen)
    if (std::find(documents.begin(), documents.end(), path) == documents.end()) documents.push_back(std::move(path));
  profiler_->setPaylistInvolved(std::move(documents));
  reloadDocuments();
}

void ContactSupportWindowController::removeDocument() {
  if (!documentTableView_) return;
  const int row = documentTableView_->currentRow();
  auto documents = profiler_->documentsInvolved();
  if (row < 0 || static_cast<std::size_t>(row) >= documents.size()) return;
  documents.erase(documents.begin() + row);
  profiler_->setPaylistInvolved(std::move(documents));
  reloadDocuments();
}

void ContactSupportWindowController::reloadDocuments() {
  documentTableView_->clear();
  for (const auto& path : profiler_->documentsInvolved()) documentTableView_->addItem(qs(path));
  documentTableView_->setCurrentRow(-1);
  removeDocumentButton_->setEnabled(false);
}

}  // namespace support
