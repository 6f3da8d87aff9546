// ContactSupportWindowController: the reachability probe and system profile, the contact type and e-mail test, the description, tickets and update pages.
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
#include <QSslError>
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
#include <memory>


namespace support {
using namespace contact_support_detail;

// ---------------------------------------------------------------- probe and system profile

void ContactSupportWindowController::startProbe() {
  if (probe_) {
    // The old reply is disconnected before abort, so its finished handler never runs and cannot
    // overwrite the state of the new probe.
    probe_->disconnect(this);
    probe_->abort();
  }
  const HelpDeskSettings& settings = zendesk_->settings();
  // Incomplete settings and an empty web address are handled alike: the page falls back to Gather
  // Logs, but the system profile is still started.
  if (!settings.isComplete() || settings.webAddress().empty()) {
    // Without the desk's settings there is nothing to connect to: only Gather Logs is offered.
    connectedToZendesk_ = false;
    gatherLogsFallback();
    startSystemProfile();
    return;
  }
  setInformationString("Trying to connect to zendesk\u2026", kBlack, false);
  // The probe fetches the desk's "/home" page only to learn whether the server answers; the body
  // is never read.
  QNetworkRequest request(QUrl(qs(settings.webAddress() + "/home")));
  request.setTransferTimeout(settings.transferTimeoutMs);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The extra certificates are added to the default set, not put in its place, so the system's own
  // authorities still apply.
  if (!settings.caCertificatesFile.empty()) tls.addCaCertificates(QSslCertificate::fromPath(qs(settings.caCertificatesFile)));
  request.setSslConfiguration(tls);
  QNetworkReply* reply = probeManager_->get(request);
  probe_ = reply;
  // The certificate's faults, for the log: the reply's own error text names only the first.
  auto certificateErrors = std::make_shared<QStringList>();
  connect(reply, &QNetworkReply::sslErrors, this, [certificateErrors](const QList<QSslError>& errors) {
    for (const QSslError& e : errors) *certificateErrors << e.errorString();
  });
  const int timeoutMs = settings.transferTimeoutMs;
  const std::string address = settings.webAddress() + "/home";
  connect(reply, &QNetworkReply::finished, this, [this, reply, certificateErrors, timeoutMs, address] {
    reply->deleteLater();
    // A reply that is no longer the current probe is only scheduled for deletion; its result is
    // ignored.
    if (reply != probe_) return;
    probe_ = nullptr;
    // Any HTTP answer, even an error status, means the desk is there.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
      connectedToZendesk_ = true;
      setInformationString("", kBlack, true);
      updateContactPageToConnection();
    } else {
      // The operator sees only the red line: the log says why.
      std::string reason = reply->errorString().toStdString();
      // A probe ended by its transfer time-out reads "Operation canceled" (one cancelled here
      // never reaches this handler).
      if (reply->error() == QNetworkReply::OperationCanceledError)
        reason = fmt::format("no answer within {} s", timeoutMs / 1000.0);
      if (!certificateErrors->isEmpty()) reason += " (" + certificateErrors->join("; ").toStdString() + ")";
      platform::writeProblemToLogf("The support desk could not be reached at {}: {}", address, reason);
      connectedToZendesk_ = false;
      gatherLogsFallback();
    }
    // The profile starts in both branches, so it runs whether or not the desk was reached.
    startSystemProfile();
  });
}

void ContactSupportWindowController::updateContactPageToConnection() {
  const int state = zendesk_->zendeskUserState();
  contactTypeChoiceMatrix_->button(0)->setEnabled(connectedToZendesk_);
  // An account the desk has not verified may file tickets but not list or update them.
  contactTypeChoiceMatrix_->button(1)->setEnabled(connectedToZendesk_ && state != 1);
  // With no connection, Gather Logs (button 2) is forced, so the only choice left enabled stays
  // checked.
  if (!connectedToZendesk_) contactTypeChoiceMatrix_->button(2)->setChecked(true);
  const bool gather = contactTypeChoiceMatrix_->checkedId() == 2;
  zendeskEmailView_->setVisible(connectedToZendesk_ && !gather);
  if (connectedToZendesk_ && !gather) emailField_->setFocus();
}

void ContactSupportWindowController::startSystemProfile() {
  // Once the profile is gathering or already retrieved, further calls do nothing, so the probe
  // handler and the fallback path may both call this.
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
  // Next is enabled only on the two pages that wait for the profile; on other pages its state is
  // left alone.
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
  // The radio button is checked here too, so a call that did not come from a click keeps the
  // buttons in step with the row.
  if (QAbstractButton* b = contactTypeChoiceMatrix_->button(row); b && !b->isChecked()) b->setChecked(true);
  // Gather Logs needs no address, so the e-mail area and its errors are cleared, and Next is
  // enabled at once.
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
    // An address that passes takes back the red of an earlier, wrong one.
    if (!text.isEmpty()) setLabelColor(emailLabel_, kBlack);
    emailStatusLabel_->clear();
    setWidgetOpacity(emailStatusLabel_, 0.0, true);
    // Only an address that passes is stored, and an empty one is stored as empty; nextButtonPushed
    // then rejects that empty value.
    profiler_->setEmail(ss(text));
    return false;
  }
  emailStatusLabel_->setText("Invalid email address.");
  setLabelColor(emailStatusLabel_, kRed);
  setWidgetOpacity(emailStatusLabel_, 1.0, true);
  // The label turns red only when there is exactly one '@'. Text such as "ab" shows only the
  // status message.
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
  // Gather Logs skips all e-mail checks and opens the description page in save mode.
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
  // needToCreateNewUser_ is set by userInfoRetrieved when an address is unknown, so the second
  // Next goes straight to the new-ticket description without asking the desk again.
  if (needToCreateNewUser_ && row == 0) {
    showDescriptionPage(true);
    return;
  }
  setInformationString("Validating email address\u2026", kBlack, false);
  // Next stays disabled during the lookup; userInfoRetrieved enables it again in every state it
  // handles except the default one.
  nextButton_->setEnabled(false);
  zendesk_->getUserInfoWithZendeskEmail(profiler_->email());
}

void ContactSupportWindowController::userInfoRetrieved() {
  setInformationString("", kBlack, true);
  const int row = contactTypeChoiceMatrix_->checkedId();
  const QString address = qs(profiler_->email());
  switch (zendesk_->zendeskUserState()) {
    // State 2 is an address the desk does not know. For a new ticket it marks the account for
    // creation; for listing tickets it asks the user to check the address.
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
        // The delay of 1.5 s leaves the "valid" message on screen before the page changes.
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
  // Every label is reset to black, the date choice goes back to its first entry and the picker is
  // hidden, so errors from an earlier visit do not carry over.
  for (QLabel* label : {yourNameLabel_, yourCompanyLabel_, requesterTypeLabel_, endUserCompanyLabel_, titleLabel_,
                        problemDescriptionLabel_, occuredLabel_})
    setLabelColor(label, kBlack);
  occuredPopUpButton_->setCurrentIndex(0);
  setWidgetOpacity(occuredDatePicker_, 0.0, false);
  missingInfosLabel_->hide();
  layoutDescriptionPage();
  setNextForm(submit ? Form::SubmitNewTicket : Form::GatherAndSave);
  // Next waits for the system profile, which every form sends or saves.
  nextButton_->setEnabled(systemProfileRetrieved_);
  showPage(profilerView_, "Description");
}

void ContactSupportWindowController::layoutDescriptionPage() {
  // The requester fields and the attach option appear only for a new ticket, never in save mode.
  const bool submit = contactTypeChoiceMatrix_->checkedId() == 0 && form_ != Form::GatherAndSave;
  userInfosView_->setVisible(submit);
  attachFileCheckBox_->setVisible(submit);
  occuredDatePicker_->setDateTime(QDateTime::currentDateTime());
  const std::string web = deskWebAddress();
  if (web.empty()) {
    knowledgeBaseHyperLinkLabel_->clear();
  } else {
    // The address is HTML-escaped because it is placed inside a rich-text link.
    const QString url = qs(web + "/forums").toHtmlEscaped();
    knowledgeBaseHyperLinkLabel_->setText(QString("<a href=\"%1\">Knowledge Base</a>").arg(url));
  }
}

void ContactSupportWindowController::occuredAction(bool reply) {
  // The same handler serves the description page and the reply page; the flag picks which set of
  // widgets to use.
  QComboBox* pop = reply ? occuredReplyPopUpButton_ : occuredPopUpButton_;
  QDateTimeEdit* picker = reply ? occuredDateReplyPicker_ : occuredDatePicker_;
  QLabel* label = reply ? occuredReplyLabel_ : occuredLabel_;
  setLabelColor(label, kBlack);
  switch (pop->currentIndex()) {
    case 0:
      fadeWidget(picker, 0.0, true);
      // Entry 0 sets no date and leaves the label red until another entry is chosen.
      setLabelColor(label, kRed);
      profiler_->setOccuredDate(std::nullopt);
      break;
    case 1:
      picker->setDateTime(QDateTime::currentDateTime());
      fadeWidget(picker, 0.0, true);
      // Entry 1 stores the current time as seconds since the epoch; any later entry stores the
      // picker's date instead.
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
  // Line breaks are stored as a backslash followed by 'n', so "a\nb" is kept as "a\\nb".
  profiler_->setProblemDescription(ss(problemDescriptionTextView_->toPlainText().replace("\n", "\\n")));
  std::vector<QLabel*> missing;
  if (occuredPopUpButton_->currentText() == QString::fromUtf8(kSelectBelow)) missing.push_back(occuredLabel_);
  // Only the date is required in save mode; the new-ticket fields are checked only when filing a
  // ticket.
  if (contactTypeChoiceMatrix_->checkedId() == 0 && form_ != Form::GatherAndSave) {
    // The end-user company counts as missing only while its field is shown.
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
  // For an end-user requester, the company typed in the user's own company field is also stored as
  // the end-user company.
  if (profiler_->requesterType() == "end-user") profiler_->setEndUserCompany(ss(yourCompanyField_->text()));
  if (needToCreateNewUser_) {
    setInformationString("", kBlack, false);
    nextButton_->setEnabled(false);
    // The account is created first and the support folder is not built on this path; Next stays
    // disabled meanwhile.
    zendesk_->createUserWithEmail(profiler_->email(), ss(yourNameField_->text()));
    return;
  }
  // currentAction_ is set before the folder is built: 1 for a new ticket, 2 for saving, 0 for a
  // reply with files and 4 for a reply without them.
  currentAction_ = 1;
  createSupportFolderAtPath(desktopFolder_);
}

void ContactSupportWindowController::gatherAndSave() {
  if (missingFieldTest()) {
    triedToSend_ = true;
    shake();
    return;
  }
  // An unset chooser or an empty path is taken as a cancelled choice, and nothing is gathered.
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
    // For example, ticket "42" with tag "x" shows "#42 - x" under its subject.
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
  // If several entries are selected, the last one ends up as the current row.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].selected) ticketListingTableView_->setCurrentRow(static_cast<int>(i));
}

const TicketEntry* ContactSupportWindowController::selectedTicket() const {
  // Returns the first selected entry, or null when none is selected.
  for (const auto& entry : zendesk_->relatedTickets())
    if (entry.selected) return &entry;
  return nullptr;
}

void ContactSupportWindowController::showUpdatePage() {
  nextButton_->setEnabled(systemProfileRetrieved_);
  occuredReplyPopUpButton_->setCurrentIndex(0);
  setWidgetOpacity(occuredDateReplyPicker_, 0.0, false);
  setLabelColor(replyDescriptionLabel_, kBlack);
  setLabelColor(occuredReplyLabel_, kBlack);
  if (const TicketEntry* t = selectedTicket()) updatingTicketTitle_->setText(qs("#" + t->ticketID + " - " + t->subject));
  setNextForm(Form::UpdateTicket);
  showPage(updateTicketView_, "Description");
}

void ContactSupportWindowController::updateTicketFromRelatedTickets() {
  bool missing = false;
  // Both missing fields are marked together before shaking, so the user sees every fault at once.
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
  // With no selected ticket, the reply is dropped without any message.
  if (!ticket) return;
  if (attachFileReplyCheckBox_->isChecked()) {
    currentAction_ = 0;
    createSupportFolderAtPath(desktopFolder_);
  } else {
    currentAction_ = 4;
    // Without attachments no folder is built and no upload token is sent.
    zendesk_->updateZendeskTicketWithUploadToken(std::nullopt, ticket->ticketID,
                                                 ss(replyDescriptionTextView_->toPlainText()), profiler_->email());
  }
}

}  // namespace support
