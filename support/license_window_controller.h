#pragma once
// The licence agreement prompt shown at launch until the agreement has been accepted.
#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QPushButton;
class QTextBrowser;

namespace platform {
class UserDefaults;
}

namespace support {

class LicenseWindowController : public QDialog {
  Q_OBJECT
 public:
  // Loads the agreement from the resource "SoftwareLicense.html" of the resources folder (or
  // the given file); a missing file leaves the built-in short text.
  explicit LicenseWindowController(const std::string& licenseFile = {}, QWidget* parent = nullptr);

  // Runs the window modally; 1 when accepted, 0 when declined or closed.
  int runModal();

  void acceptLicense();
  void declineLicense();
  void printButtonPushed();
  void acceptanceCheckBoxChanged(bool on);

  QCheckBox* acceptanceCheckBox() const { return acceptanceCheckBox_; }
  QPushButton* acceptLicenseButton() const { return acceptLicenseButton_; }
  QPushButton* declineLicenseButton() const { return declineLicenseButton_; }
  QTextBrowser* licenseTextView() const { return licenseTextView_; }

 private:
  QCheckBox* acceptanceCheckBox_;
  QPushButton* acceptLicenseButton_;
  QPushButton* declineLicenseButton_;
  QPushButton* printButton_;
  QTextBrowser* licenseTextView_;
};

// The launch-time check: true when launching may go on. A background-only program, or one whose
// default "SoftwareLicenseAccepted" is on, goes on without a prompt; otherwise the prompt runs and
// accepting stores "SoftwareLicenseAccepted" = true. Declining answers false (the caller ends).
// The prompt can be replaced (tests).
using LicensePrompt = std::function<int()>;
bool ensureLicenseAccepted(platform::UserDefaults& defaults, bool backgroundOnly, const LicensePrompt& prompt = {});

}  // namespace support
