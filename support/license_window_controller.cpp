/*
 * Shows the licence agreement in a modal dialog whose Accept button stays disabled until the
 * acceptance box is ticked; runModal maps the dialog's result to 1 (accepted) or 0.
 * ensureLicenseAccepted is the launch-time gate: it skips the prompt for background-only programs
 * or an already stored acceptance, otherwise runs either the injected prompt or a fresh dialog,
 * and stores the acceptance only when the answer is exactly 1.
 */
#include "support/license_window_controller.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/run_loop.h"

#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace support {

// The widgets are created without parents; adding them to the dialog's layout below reparents them
// to the dialog, which then owns and deletes them.
LicenseWindowController::LicenseWindowController(const std::string& licenseFile, QWidget* parent)
    : QDialog(parent),
      acceptanceCheckBox_(new QCheckBox(tr("I have read and accept the terms of this licence agreement"))),
      acceptLicenseButton_(new QPushButton(tr("Accept"))),
      declineLicenseButton_(new QPushButton(tr("Decline"))),
      printButton_(new QPushButton(tr("Print…"))),
      licenseTextView_(new QTextBrowser) {
  setWindowTitle(tr("Software Licence Agreement"));
  setObjectName("License");
  // Clicking a link in the agreement must not navigate the viewer away from the text.
  licenseTextView_->setOpenLinks(false);
  // Placeholder text that stays when the agreement file cannot be opened.
  licenseTextView_->setPlainText(tr("Software Licence Agreement"));
  const std::string path =
      licenseFile.empty() ? platform::resourcesFolder() + "/SoftwareLicense.html" : licenseFile;
  QFile file(QString::fromStdString(path));
  if (file.open(QIODevice::ReadOnly)) licenseTextView_->setHtml(QString::fromUtf8(file.readAll()));

  // Accept starts disabled; only acceptanceCheckBoxChanged enables it.
  acceptLicenseButton_->setEnabled(false);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(printButton_);
  buttons->addStretch();
  buttons->addWidget(declineLicenseButton_);
  buttons->addWidget(acceptLicenseButton_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(licenseTextView_);
  layout->addWidget(acceptanceCheckBox_);
  layout->addLayout(buttons);
  resize(620, 520);

  connect(acceptanceCheckBox_, &QCheckBox::toggled, this, &LicenseWindowController::acceptanceCheckBoxChanged);
  connect(acceptLicenseButton_, &QPushButton::clicked, this, &LicenseWindowController::acceptLicense);
  connect(declineLicenseButton_, &QPushButton::clicked, this, &LicenseWindowController::declineLicense);
  connect(printButton_, &QPushButton::clicked, this, &LicenseWindowController::printButtonPushed);
}

int LicenseWindowController::runModal() {
  // The guard lives for exactly the duration of exec below.
  platform::ModalGate::Guard gate;
  // acceptLicense ends the dialog with 1; declining, and closing the window (which rejects with
  // 0), both come out as 0.
  return exec() == 1 ? 1 : 0;
}

void LicenseWindowController::acceptLicense() { done(1); }

void LicenseWindowController::declineLicense() { done(0); }

void LicenseWindowController::printButtonPushed() {
  QPrinter printer;
  QPrintDialog dialog(&printer, this);
  // The text is printed only when the print dialog is confirmed.
  if (dialog.exec() == QDialog::Accepted) licenseTextView_->print(&printer);
}

// Ticking the box enables Accept; unticking it again leaves Accept as it is.
void LicenseWindowController::acceptanceCheckBoxChanged(bool on) {
  if (on) acceptLicenseButton_->setEnabled(true);
}

bool ensureLicenseAccepted(platform::UserDefaults& defaults, bool backgroundOnly, const LicensePrompt& prompt) {
  // These checks come before any prompt, so a background-only program never shows a window.
  if (backgroundOnly || defaults.boolForKey("SoftwareLicenseAccepted")) return true;
  int code = 0;
  // An injected prompt takes precedence over the real dialog.
  if (prompt) {
    code = prompt();
  } else {
    LicenseWindowController window;
    code = window.runModal();
  }
  // Only an exact 1 counts as acceptance; any other code leaves the default unset, so the prompt
  // returns at the next launch.
  if (code != 1) return false;
  defaults.setBool("SoftwareLicenseAccepted", true);
  defaults.synchronize();
  return true;
}

}  // namespace support
