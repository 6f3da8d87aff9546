// ContactSupportWindowController: animations, sheets and the document pane.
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

// ---------------------------------------------------------------- animations, sheets, document pane

void ContactSupportWindowController::shake() {
  // The counter goes up before the animation, so each call is counted even when the window cannot
  // be shaken.
  ++shakes_;
  shakeWindow(window());
}

// Both sheets are built once and kept for the controller's life. The show and close helpers below
// just open or hide them, and skip the call when this has not run yet.
void ContactSupportWindowController::buildSheets() {
  filesAttachedExplanationWindow_ = new QDialog(this);
  filesAttachedExplanationWindow_->setObjectName("filesAttachedExplanationWindow");
  // Window-modal blocks input only to this controller's window, not to the rest of the
  // application.
  filesAttachedExplanationWindow_->setWindowModality(Qt::WindowModal);
  filesAttachedExplanationWindow_->setWindowTitle("Attached files");
  auto* explanation = new QVBoxLayout(filesAttachedExplanationWindow_);
  auto* text = new QLabel(filesAttachedExplanationWindow_);
  text->setObjectName("filesAttachedExplanationText");
  text->setWordWrap(true);
  // The size limit is formatted into the text when the sheet is built, so a later change to the
  // limit is not reflected until the sheet is rebuilt.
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
  // OK only hides the sheet; it does not end it with accept(), so the same dialog can be opened
  // again later.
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
  // A range of 0 to 1 draws a still bar, while the 0 to 0 range set in showUploadingSheet makes Qt
  // draw a busy indicator; these two ranges are the sheet's stopped and running states.
  uploadingIndicator_->setRange(0, 1);
  uploading->addWidget(uploadingIndicator_);
  auto* cancelRow = new QDialogButtonBox(QDialogButtonBox::Cancel, uploadingFilesWindow_);
  uploading->addWidget(cancelRow);
  // The Cancel button does not close the dialog by itself; cancelUpload hides it through
  // closeUploadingSheet.
  connect(cancelRow, &QDialogButtonBox::rejected, this, [this] { cancelUpload(); });
  // Escape or the close box cancel the upload too.
  connect(uploadingFilesWindow_, &QDialog::rejected, this, [this] { cancelUpload(); });
}

void ContactSupportWindowController::showFilesAttachedExplanationWindow() {
  // open() shows the sheet without starting a nested event loop, so this returns at once.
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
  // The visibility guard makes a second close do nothing and keeps the indicator reset tied to a
  // real hide.
  if (!uploadingFilesWindow_ || !uploadingFilesWindow_->isVisible()) return;
  uploadingFilesWindow_->hide();
  uploadingIndicator_->setRange(0, 1);  // stopped
}

void ContactSupportWindowController::cancelUpload() {
  // The connection is cancelled on every call, but the sheet, message line and Next button are
  // reset only while the sheet is still visible.
  zendesk_->cancelZendeskConnection();
  if (uploadingFilesWindow_ && uploadingFilesWindow_->isVisible()) {
    closeUploadingSheet();
    setInformationString("", kBlack, true);
    nextButton_->setEnabled(true);
  }
}

// The pane is parented to profilerView_ but placed in the caller's description layout. The Remove
// button starts disabled and follows the list's current row, so it is enabled only while a row is
// selected.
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
  // An unset chooser is treated as a cancelled choice, and so is an empty result; both leave the
  // list untouched.
  std::vector<std::string> chosen = chooseDocuments_ ? chooseDocuments_() : std::vector<std::string>{};
  if (chosen.empty()) return;
  auto documents = profiler_->documentsInvolved();
  // Paths already listed are skipped, so adding the same file twice keeps one entry, and new paths
  // go after the existing ones in the order chosen.
  for (auto& path : chosen)
    if (std::find(documents.begin(), documents.end(), path) == documents.end()) documents.push_back(std::move(path));
  profiler_->setPaylistInvolved(std::move(documents));
  reloadDocuments();
}

void ContactSupportWindowController::removeDocument() {
  if (!documentTableView_) return;
  const int row = documentTableView_->currentRow();
  auto documents = profiler_->documentsInvolved();
  // The list row is used as an index into documentsInvolved. This works because reloadDocuments
  // fills the rows in that same order; a stale or missing selection is ignored.
  if (row < 0 || static_cast<std::size_t>(row) >= documents.size()) return;
  documents.erase(documents.begin() + row);
  profiler_->setPaylistInvolved(std::move(documents));
  reloadDocuments();
}

void ContactSupportWindowController::reloadDocuments() {
  // The list is rebuilt from the profiler each time rather than edited in place, so it always
  // mirrors the profiler's order.
  documentTableView_->clear();
  for (const auto& path : profiler_->documentsInvolved()) documentTableView_->addItem(qs(path));
  documentTableView_->setCurrentRow(-1);
  // Remove is disabled directly as well, because after clear() the row may already be -1 and no
  // row change would be signalled.
  removeDocumentButton_->setEnabled(false);
}

}  // namespace support
