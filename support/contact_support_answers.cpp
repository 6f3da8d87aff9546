// ContactSupportWindowController: making the support folder, the upload and the ticket, the desk's other answers and failures.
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

// ---------------------------------------------------------------- support folder, upload, ticket

void ContactSupportWindowController::createSupportFolderAtPath(const std::string& parent) {
  // For currentAction_ 0 the date chosen in the reply picker is handed to the profiler, as seconds
  // since the epoch, before gathering.
  if (currentAction_ == 0) profiler_->setOccuredDate(static_cast<double>(occuredDateReplyPicker_->dateTime().toSecsSinceEpoch()));
  if (host_) applicationInfo_ = host_->applicationInformationForSupport();
  // Next stays disabled until supportFolderZipped enables it again, so the user cannot move on
  // while the files are gathered.
  nextButton_->setEnabled(false);
  setInformationString("Gathering the support files\u2026", kBlack, false);
  lastFolder_ = support::createSupportFolderAtPath(parent, *profiler_, *host_, applicationInfo_,
                                                   ss(QSysInfo::machineHostName()));
  // QPointer becomes null when the window is destroyed, so a zip that finishes after the window is
  // gone calls nothing.
  QPointer<ContactSupportWindowController> self(this);
  zipSupportFolder(lastFolder_, [self](bool zipped) {
    if (self) self->supportFolderZipped(zipped);
  });
}

void ContactSupportWindowController::supportFolderZipped(bool zipped) {
  // The status line and its indicator are cleared and Next is enabled again, whatever the zip
  // result.
  setInformationString("", kBlack, true);
  nextButton_->setEnabled(true);
  // After a failed zip the files are still in the folder, so its path is shown and no upload or
  // ticket follows.
  if (!zipped) {
    showConfirmation("Error!",
                     qs(fmt::format("The support files could not be compressed. They have been gathered in this folder:\n{}",
                                    lastFolder_.path)),
                     {});
    return;
  }
  switch (currentAction_) {
    // Action 2 uploads nothing: it only tells the user where the zip is and how to reach the desk.
    case 2: {
      // Without a desk (no desk settings) there is no address to give: its sentence is left out.
      const std::string web = deskWebAddress();
      QString text;
      // tooLarge adds the warning with the size limit and the advice to share the file some other
      // way.
      if (lastFolder_.tooLarge)
        text = qs(fmt::format(
            "All the files required for support have been gathered and compressed in one file.\n\nYou can find the file "
            "here\n{}\n\nNow you will need to either create or update a support ticket on our support desk from a computer "
            "with internet access.{}\n\nNote that the zip file is too big (over "
            "the {} limit) and you won't be able to attach it on the support desk. Before going on our support desk upload "
            "this file to an FTP server or a file sharing service and send us the link and credentials when you create the "
            "support ticket.",
            lastFolder_.path, web.empty() ? "" : fmt::format("\nYou can access our support desk here: \"{}\"", web),
            supportFolderSizeLimitText()));
      else
        text = qs(fmt::format(
            "All the files required for support have been gathered and compressed in one file.\nYou can find the file "
            "here:\n{}\n\nNow you will need to either create or update a support ticket on our support desk from a "
            "computer with Internet access.{}",
            lastFolder_.path, web.empty() ? "" : "\n\nYou can access our support desk here: " + web));
      thankYouTitleField_->setText("You're almost done!");
      showConfirmation("You're almost done!", text, web.empty() ? QStringList{} : QStringList{qs(web)});
      return;
    }
    case 1:
      // Action 1 uploads only when the user asked for attachments; otherwise the ticket is created
      // at once without an upload token.
      if (attachFileCheckBox_->isChecked()) {
        setInformationString("Uploading the support files\u2026", kBlack, false);
        showUploadingSheet();
        // The upload's outcome arrives later through filesUploadedWithToken or
        // filesUploadFailedErrorDescription.
        zendesk_->uploadFilesAtPath(lastFolder_.zipPath);
      } else {
        createTicket(std::nullopt);
      }
      return;
    // Action 0 always uploads; the token then goes into the update of the selected ticket.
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
  // For an "end-user" requester the company is sent empty, while the end-user company is always
  // sent.
  zendesk_->createZendeskTicketWithUploadToken(token, profiler_->yourName(), profiler_->email(), profiler_->title(),
                                               profiler_->problemDescription(),
                                               endUser ? std::string() : profiler_->yourCompany(),
                                               profiler_->endUserCompany());
}

void ContactSupportWindowController::filesUploadedWithToken(const std::string& token) {
  if (currentAction_ == 1) {
    // The token goes into the ticket that action 1 creates or, for action 0, into the update of
    // the selected ticket with the reply text; with no selected ticket, or with any other action,
    // nothing is sent.
    createTicket(token);
  } else if (currentAction_ == 0) {
    if (const TicketEntry* ticket = selectedTicket())
      zendesk_->updateZendeskTicketWithUploadToken(token, ticket->ticketID, ss(replyDescriptionTextView_->toPlainText()),
                                                   profiler_->email());
  }
}

void ContactSupportWindowController::filesUploadFailedErrorDescription(const std::string& errorText) {
  // Action 0 reads as an update and any other action as a creation; both routes end in
  // creationTicketFailedErrorDescription, so only the wording differs.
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
  // sendButton_ may be null; when present it needs both the agreement box and a retrieved system
  // profile.
  if (sendButton_) sendButton_->setEnabled(agreeBox_->isChecked() && systemProfileRetrieved_);
}

bool ContactSupportWindowController::viewTicketOnline() {
  const TicketEntry* ticket = selectedTicket();
  // Only a ticket number made of digits goes into the address: nothing from the desk's answer can
  // turn it into another page or another site.
  const bool digits = ticket && !ticket->ticketID.empty() &&
                      std::all_of(ticket->ticketID.begin(), ticket->ticketID.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool opened = false;
  // Nothing is opened without a desk address either; the log call's second argument is true
  // exactly when opening failed.
  if (digits && !deskWebAddress().empty()) opened = QDesktopServices::openUrl(QUrl(qs(ticketAddress(ticket->ticketID))));
  platform::writeToSystemLog(opened ? "Opened successfully." : "Failed to open URL.", !opened);
  return opened;
}

void TicketCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The platform's cell first (background and selection), without its own text.
  QStyleOptionViewItem cell = option;
  // initStyleOption fills the option from the model, then its text is cleared, so the style draws
  // the background and selection without overlaying the two lines drawn below.
  initStyleOption(&cell, index);
  cell.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

  painter->save();
  // White on a selected row and black otherwise, so the text stays readable against the selection
  // colour.
  painter->setPen((option.state & QStyle::State_Selected) ? Qt::white : Qt::black);
  QFont font = option.font;
  font.setPointSize(12);
  font.setBold(true);
  painter->setFont(font);
  const QRect r = option.rect;
  // The subject sits in bold 2 px from the top and the detail 18 px down, both indented 5 px.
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
  // The height leaves 18 px above the detail line, one 12-point line for it and 4 px below; with a
  // font height of 15 px the row is 37 px.
  return {QStyledItemDelegate::sizeHint(option, index).width(), 18 + QFontMetrics(font).height() + 4};
}

std::string ContactSupportWindowController::ticketAddress(const std::string& ticketID) const {
  // Example: a desk address D and ticket 123 give D/tickets/123.
  return deskWebAddress() + "/tickets/" + ticketID;
}

void ContactSupportWindowController::zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& ticketID) {
  closeUploadingSheet();
  setInformationString("", kBlack, true);
  const std::string ticketURL = ticketAddress(ticketID);
  // Files too large for the upload take precedence over the new-account message.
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
    // The page where the user of the new account sets a password.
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
    // Cleared after its message so that later tickets get the plain confirmation.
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
  // With action 2 the uploading sheet is left as it is.
  if (currentAction_ != 2) closeUploadingSheet();
  setInformationString("", kBlack, true);
  const TicketEntry* ticket = selectedTicket();
  // With no selected ticket no message is shown, since the text needs the ticket's subject.
  if (!ticket) return;
  const std::string ticketURL = ticketAddress(ticketID);
  // The too-large message applies only to action 0; every other case gets the plain confirmation.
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
  // The text is escaped before newlines become line breaks, so characters from the desk's answers
  // or the user's entries show as text and not as markup.
  QString html = text.toHtmlEscaped().replace("\n", "<br>");
  // Only the first occurrence of each link becomes an anchor, and a link that is empty or not
  // found in the text is skipped. Links are searched in the escaped text, so they are escaped the
  // same way first.
  for (const QString& link : links) {
    if (link.isEmpty()) continue;
    const QString escaped = link.toHtmlEscaped();
    const auto at = html.indexOf(escaped);
    if (at < 0) continue;
    html.replace(at, escaped.size(), QString("<a href=\"%1\" style=\"color: blue; text-decoration: underline;\">%1</a>").arg(escaped));
  }
  thankYouTextView_->setHtml(html);
  // setNextForm(Form::Done) also sets currentAction_ to 2, so answers that arrive afterwards are
  // handled as action 2.
  setNextForm(Form::Done);
  nextButton_->setEnabled(true);
  showPage(thankYouView_, "Confirmation");
}

// ---------------------------------------------------------------- other answers and failures

void ContactSupportWindowController::ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string&) {
  const auto& held = zendesk_->ticketFieldsInfoDict();
  // The three fields are fetched one at a time: each answer calls this method again, and it asks
  // for the first field still missing. Once all three are held, the device model name is
  // requested, and its answer reaches deviceModelNameRetrieved.
  for (const char* field : {"246855", "254783", "263331"})
    if (!held.count(field)) {
      zendesk_->getTicketFieldsInfoWithID(field);
      return;
    }
  profiler_->getDeviceModelName();
}

void ContactSupportWindowController::deviceModelNameRetrieved() {
  // Called with the answer to the profiler request made in
  // ticketFieldsInfoRetrievedWithFieldUniqueID.
  zendesk_->setZendeskFieldTagForDeviceModelName(profiler_->deviceModelName());
}

void ContactSupportWindowController::newUserCreated() {
  needToCreateNewUser_ = false;
  // This flag makes zendeskTicketSentSuccessFullyWithTicketUniqueID show the account-setup
  // message; the ticket is submitted only now that the user exists.
  newUserCreated_ = true;
  submitNewTicket();
}

void ContactSupportWindowController::creationTicketFailedErrorDescription(const std::string& text) {
  // Cancels any upload in progress, clears the status line and shows the error with the desk
  // address as its link; an empty address gets no link.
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
  // After the alert the window falls back to gathering logs only.
  gatherLogsFallback();
}

void ContactSupportWindowController::zendeskConnectionDidFail() { gatherLogsFallback(); }

void ContactSupportWindowController::gatherLogsFallback() {
  // Before the window is built its widgets do not exist, so nothing is changed.
  if (!built_) return;
  cancelUpload();
  connectedToZendesk_ = false;
  showContactPage();
  previousButton_->setEnabled(false);
  nextButton_->setEnabled(true);
  zendeskEmailView_->hide();
  // Only the third contact type stays usable, and it is selected; the first two are disabled.
  contactTypeChoiceMatrix_->button(0)->setEnabled(false);
  contactTypeChoiceMatrix_->button(1)->setEnabled(false);
  contactTypeChoiceMatrix_->button(2)->setChecked(true);
  setInformationString("We could not connect to the Quorvan Support Desk.", kRed, true);
}

void ContactSupportWindowController::previousButtonPushed() {
  QWidget* page = navigationView_->currentWidget();
  // The contact-type page is the first page, so Back does nothing there.
  if (page == contactTypeView_) return;
  thankYouTitleField_->setText("Thank you!");
  if (page == profilerView_ || page == ticketsView_) {
    showContactPage();
    startProbe();
  } else if (page == thankYouView_) {
    const int row = contactTypeChoiceMatrix_->checkedId();
    // Back from the confirmation returns to the page of the checked contact type: row 1 to the
    // update page, row 0 to showDescriptionPage(true), and any other row to
    // showDescriptionPage(false).
    if (row == 1)
      showUpdatePage();
    else
      showDescriptionPage(row == 0);
  } else if (page == updateTicketView_) {
    showTicketsPage();
    // The ticket list is filled again, and Next is enabled only while a ticket is selected.
    ticketListingRetrieved();
    nextButton_->setEnabled(selectedTicket() != nullptr);
  }
}

void ContactSupportWindowController::setNextForm(Form form) {
  form_ = form;
  // Both arrays are indexed by the Form value, so their order must match the enum's.
  static const char* const titles[] = {"Continue", "Submit New Ticket", "Update Ticket", "Gather Logs\u2026", "Done"};
  static const int widths[] = {97, 158, 127, 125, 97};
  nextButton_->setText(QString::fromUtf8(titles[static_cast<int>(form)]));
  nextButton_->setMinimumWidth(widths[static_cast<int>(form)]);
  // The form also sets the action: SubmitNewTicket makes it 1 and Done makes it 2, while other
  // forms leave it unchanged.
  if (form == Form::SubmitNewTicket) currentAction_ = 1;
  if (form == Form::Done) currentAction_ = 2;
}

void ContactSupportWindowController::setInformationString(const QString& text, const QColor& color, bool hideIndicator) {
  if (!informationLabel_) return;
  QString shown = text;
  bool hide = hideIndicator;
  // An empty text while the system profile is still being gathered is replaced by a waiting
  // message, a longer one for the recorder, and the indicator is forced visible.
  if (shown.isEmpty() && profiler_->isGatheringSystemProfile()) {
    shown = isRecorder_ ? "Retrieving System Profile. Be patient, this may take a while..." : "Retrieving System Profile\u2026";
    hide = false;
  }
  indicator_->setVisible(!hide);
  informationLabel_->setVisible(!shown.isEmpty());
  // A non-empty text fades the label back in when its opacity is below 1.
  if (!shown.isEmpty() && widgetOpacity(informationLabel_) < 1.0) fadeWidget(informationLabel_, 1.0);
  // An empty text resets the colour to black.
  setLabelColor(informationLabel_, shown.isEmpty() ? kBlack : color);
  informationLabel_->setText(shown);
}

}  // namespace support
