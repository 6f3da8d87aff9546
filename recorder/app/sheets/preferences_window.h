#pragma once
// The preferences window: application-wide settings of the instance. Every control writes its
// user default at once and synchronises the defaults; there is no OK or Cancel. The playout
// server addresses must be host names or IP addresses, the Bonjour name refuses "/", ":" and
// control characters and is kept within 63 bytes, and the script delays are at least 0 seconds.
#include <QWidget>

#include "platform/net/bonjour.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace app {

class LumaphoreController;

inline constexpr const char* kCastdeckAddressesKey = "Castdeck Addresses";
inline constexpr const char* kStartStopVTRWhenRecordingKey = "Start/Stop VTR When Recording";
inline constexpr const char* kMakeReadOnlyFilesKey = "Make Read-Only Files";
inline constexpr const char* kRecordMooVFileKey = "Record MooV File";
// The longest Bonjour name, in bytes (a DNS label).
inline constexpr std::size_t kMaxBonjourNameBytes = platform::kMaxServiceNameBytes;

// True for a host name (letters, digits and "-" in dot-separated labels of 1 to 63 characters,
// no label beginning or ending with "-", at most 253 characters) or an IPv4 or IPv6 address.
bool isHostNameOrAddress(const std::string& text);
// True for a Bonjour name the recorder may publish: not empty, no "/", ":" or control character.
bool isAcceptableBonjourName(const std::string& name);
// The default Bonjour name of a host: its name without ".local" followed by the suffix, cut to
// 63 bytes at a character boundary; empty when the host name does not end in ".local".
std::string defaultBonjourName(const std::string& hostName, const std::string& suffix);
// Text cut to at most maxBytes bytes without splitting a UTF-8 character.
std::string truncatedUtf8(const std::string& text, std::size_t maxBytes);

class PreferenceController : public QWidget {
  Q_OBJECT
 public:
  using FolderChooser = std::function<std::optional<std::string>(const std::string& title, const std::string& start)>;

  explicit PreferenceController(LumaphoreController& controller, QWidget* parent = nullptr);

  // The folder panel (a file dialog unless replaced, as tests do).
  void setFolderChooser(FolderChooser chooser) { folderChooser_ = std::move(chooser); }

  QTableWidget* castdeckAddressesTableView() const { return addresses_; }
  QCheckBox* switchCastdeckCheckBox() const { return switchCastdeck_; }
  QCheckBox* startStopVTRCheckBox() const { return startStopVTR_; }
  QCheckBox* launchStartRecordingScriptCheckBox() const { return launchStart_; }
  QCheckBox* launchStopRecordingScriptCheckBox() const { return launchStop_; }
  QLineEdit* startRecordingScriptDelayField() const { return startDelay_; }
  QLineEdit* stopRecordingScriptDelayField() const { return stopDelay_; }
  QCheckBox* eraseExistingFilesCheckBox() const { return erase_; }
  QCheckBox* makeReadOnlyFilesCheckBox() const { return readOnly_; }
  QCheckBox* reportDroppedFramesCheckBox() const { return reportDropped_; }
  QCheckBox* recordMovFileCheckBox() const { return recordMov_; }
  QLineEdit* bonjourCustomNameField() const { return bonjourName_; }
  QPushButton* resetBonjourNameButton() const { return resetBonjour_; }
  QComboBox* referenceFilesExtensionPopUpButton() const { return referenceExtension_; }
  QPushButton* addCastdeckButton() const { return addAddress_; }
  QPushButton* removeCastdeckButton() const { return removeAddress_; }
  QPushButton* selectLogsFolderButton() const { return selectLogsFolder_; }
  QLineEdit* logsFolderTextField() const { return logsFolder_; }
  const std::vector<std::string>& castdeckAddressesArray() const { return addressesArray_; }

  // Fills the controls from the defaults (each time the window is shown).
  void windowDidLoad();
  // Commits a field being typed in.
  void windowWillClose();
  void resetBonjourName();
  void selectLogsDestinationFolderButtonPushed();
  void addRemoveCastdeckButtonPushed(int segment);
  // Replaces a row of the address list (refused with an alert when not a host name or address).
  void setCastdeckAddress(int row, const std::string& address);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Shows the logs folder, the field wide enough for the whole path (up to a wide window's worth).
  void showLogsFolder(const std::string& path);
  void storeBool(const char* key, bool on);
  void startDelayChanged();
  void stopDelayChanged();
  void delayChanged(QLineEdit* field, const char* key);
  void bonjourCustomNameFieldChanged();
  void referenceFilesExtensionChanged();
  void storeAddresses();
  void reloadAddresses();

  LumaphoreController& controller_;
  FolderChooser folderChooser_;
  std::vector<std::string> addressesArray_;
  bool filling_ = false;

  QTableWidget* addresses_ = nullptr;
  QCheckBox* switchCastdeck_ = nullptr;
  QCheckBox* startStopVTR_ = nullptr;
  QCheckBox* launchStart_ = nullptr;
  QCheckBox* launchStop_ = nullptr;
  QLineEdit* startDelay_ = nullptr;
  QLineEdit* stopDelay_ = nullptr;
  QCheckBox* erase_ = nullptr;
  QCheckBox* readOnly_ = nullptr;
  QCheckBox* reportDropped_ = nullptr;
  QCheckBox* recordMov_ = nullptr;
  QLineEdit* bonjourName_ = nullptr;
  QPushButton* resetBonjour_ = nullptr;
  QComboBox* referenceExtension_ = nullptr;
  QPushButton* addAddress_ = nullptr;
  QPushButton* removeAddress_ = nullptr;
  QPushButton* selectLogsFolder_ = nullptr;
  QLineEdit* logsFolder_ = nullptr;
};

}  // namespace app
