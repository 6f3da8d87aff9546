/*
 * Holds checks for host names, IP addresses and Bonjour names, and the preferences window that
 * shows and stores the instance's settings. Each time the window is shown, windowDidLoad fills
 * every control from the user defaults. It raises filling_ first, so the signals that filling
 * fires write nothing back. After that, each checkbox, field, pop-up and table edit stores its own
 * key and synchronises at once. Text fields commit on editingFinished, and again through
 * windowWillClose. The playout address list lives in addressesArray_; the table is rebuilt from it
 * after every change, and the whole list is written back each time.
 */
#include "recorder/app/sheets/preferences_window.h"

#include "platform/ui/close_shortcut.h"
#include "platform/ui/text_fit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/log_controller.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/lumaphore_defaults.h"

namespace app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The widest the logs folder's field grows to show a long path.
constexpr int kWidestPathField = 640;

void refuse(const std::string& title, const std::string& message) {
  platform::presentAlert({title, message, {"OK"}, 0, platform::AlertStyle::Warning});
}

// One DNS label: 1 to 63 ASCII letters, digits or hyphens, not starting or ending with a hyphen.
// For example, "play-1" passes, while "-play" and "a_b" fail.
bool isHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Text made only of digits and dots must parse as IPv4 with exactly three dots. So "10.1.5" is
// refused rather than being read as a host name. Text with a colon goes to the IPv6 parser.
// Anything else is checked label by label.
bool isHostNameOrAddress(const std::string& text) {
  if (text.empty()) return false;
  // Dotted numbers are an IPv4 address in its four-part form, or nothing.
  if (text.find_first_not_of("0123456789.") == std::string::npos)
    return std::count(text.begin(), text.end(), '.') == 3 && QHostAddress().setAddress(qs(text));
  QHostAddress address;
  if (text.find(':') != std::string::npos) return address.setAddress(qs(text));
  std::string_view name = text;
  // One trailing dot, as in "studio.example.", is allowed and dropped before the length and label
  // checks.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // Walks the dot-separated labels. For "a..b" the label between the dots is empty, so isHostLabel
  // refuses the whole name.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (!isHostLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Every byte from 0x20 upward other than 0x7F passes, so UTF-8 names with accents are accepted.
bool isAcceptableBonjourName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// For example, "aé" is 3 bytes (a, 0xC3, 0xA9). With maxBytes 2, text[2] is the continuation byte
// 0xA9, so end backs up to 1 and the result is "a".
std::string truncatedUtf8(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// For example, "studio.local." loses its trailing dot, then ".local", and yields "studio" plus the
// suffix, cut to kMaxBonjourNameBytes. A bare ".local", or a name ending in ".LOCAL", yields empty
// because the match is case-sensitive.
std::string defaultBonjourName(const std::string& hostName, const std::string& suffix) {
  constexpr std::string_view local = ".local";
  std::string host = hostName;
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() <= local.size() || host.compare(host.size() - local.size(), local.size(), local) != 0) return {};
  host.resize(host.size() - local.size());
  return truncatedUtf8(host + suffix, kMaxBonjourNameBytes);
}

PreferenceController::PreferenceController(LumaphoreController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller) {
  setWindowTitle(tr("Preferences"));
  platform::addCloseShortcut(this);
  auto* layout = new QVBoxLayout(this);

  auto* playout = new QGroupBox(tr("Playout Servers"), this);
  auto* playoutBox = new QVBoxLayout(playout);
  switchCastdeck_ = new QCheckBox(tr("Switch the playout servers when recording"), playout);
  playoutBox->addWidget(switchCastdeck_);
  addresses_ = new QTableWidget(0, 1, playout);
  addresses_->setHorizontalHeaderLabels({tr("Address")});
  addresses_->horizontalHeader()->setStretchLastSection(true);
  addresses_->setSelectionBehavior(QAbstractItemView::SelectRows);
  addresses_->setSelectionMode(QAbstractItemView::SingleSelection);
  playoutBox->addWidget(addresses_);
  auto* addressButtons = new QHBoxLayout;
  addAddress_ = new QPushButton(QStringLiteral("+"), playout);
  removeAddress_ = new QPushButton(QStringLiteral("−"), playout);
  removeAddress_->setEnabled(false);
  addressButtons->addWidget(addAddress_);
  addressButtons->addWidget(removeAddress_);
  addressButtons->addStretch(1);
  playoutBox->addLayout(addressButtons);
  layout->addWidget(playout);

  auto* recording = new QGroupBox(tr("Recording"), this);
  auto* form = new QFormLayout(recording);
  startStopVTR_ = new QCheckBox(tr("Start and stop the deck when recording"), recording);
  form->addRow(startStopVTR_);
  launchStart_ = new QCheckBox(tr("Run the \"Start Recording\" action after (seconds):"), recording);
  startDelay_ = new QLineEdit(recording);
  form->addRow(launchStart_, startDelay_);
  launchStop_ = new QCheckBox(tr("Run the \"Stop Recording\" action after (seconds):"), recording);
  stopDelay_ = new QLineEdit(recording);
  form->addRow(launchStop_, stopDelay_);
  erase_ = new QCheckBox(tr("Erase existing files"), recording);
  readOnly_ = new QCheckBox(tr("Make read-only files"), recording);
  recordMov_ = new QCheckBox(tr("Record MooV file"), recording);
  reportDropped_ = new QCheckBox(tr("Report dropped frames"), recording);
  for (QCheckBox* box : {erase_, readOnly_, recordMov_, reportDropped_}) form->addRow(box);
  referenceExtension_ = new QComboBox(recording);
  referenceExtension_->addItems({QStringLiteral("ref"), QStringLiteral("mov")});
  form->addRow(tr("Reference file extension:"), referenceExtension_);
  layout->addWidget(recording);

  auto* network = new QGroupBox(tr("Network and Logs"), this);
  auto* networkForm = new QFormLayout(network);
  auto* nameRow = new QHBoxLayout;
  bonjourName_ = new QLineEdit(network);
  resetBonjour_ = new QPushButton(tr("Reset"), network);
  nameRow->addWidget(bonjourName_, 1);
  nameRow->addWidget(resetBonjour_);
  networkForm->addRow(tr("Bonjour name:"), nameRow);
  auto* logsRow = new QHBoxLayout;
  logsFolder_ = new QLineEdit(network);
  logsFolder_->setReadOnly(true);
  selectLogsFolder_ = new QPushButton(tr("Choose…"), network);
  logsRow->addWidget(logsFolder_, 1);
  logsRow->addWidget(selectLogsFolder_);
  networkForm->addRow(tr("Logs folder:"), logsRow);
  layout->addWidget(network);

  // Each checkbox is paired with its key, so one loop wires them all through storeBool.
  const std::pair<QCheckBox*, const char*> boxes[] = {
      {switchCastdeck_, kShouldSwitchCastdeckKey},     {startStopVTR_, kStartStopVTRWhenRecordingKey},
      {launchStart_, kLaunchStartRecordingScriptKey},  {launchStop_, kLaunchStopRecordingScriptKey},
      {erase_, kEraseExistingFilesKey},                {readOnly_, kMakeReadOnlyFilesKey},
      {recordMov_, kRecordMooVFileKey},                {reportDropped_, kShouldReportDroppedFramesKey}};
  for (const auto& [box, key] : boxes)
    connect(box, &QCheckBox::toggled, this, [this, key = key](bool on) { storeBool(key, on); });
  // The delays and the Bonjour name commit when editing finishes, not on every keystroke.
  connect(startDelay_, &QLineEdit::editingFinished, this, [this] { startDelayChanged(); });
  connect(stopDelay_, &QLineEdit::editingFinished, this, [this] { stopDelayChanged(); });
  connect(bonjourName_, &QLineEdit::editingFinished, this, [this] { bonjourCustomNameFieldChanged(); });
  connect(resetBonjour_, &QPushButton::clicked, this, [this] { resetBonjourName(); });
  connect(referenceExtension_, &QComboBox::currentIndexChanged, this, [this] { referenceFilesExtensionChanged(); });
  connect(selectLogsFolder_, &QPushButton::clicked, this, [this] { selectLogsDestinationFolderButtonPushed(); });
  // Segment 0 adds an address and segment 1 removes the selected one, the same two values the
  // public method takes.
  connect(addAddress_, &QPushButton::clicked, this, [this] { addRemoveCastdeckButtonPushed(0); });
  connect(removeAddress_, &QPushButton::clicked, this, [this] { addRemoveCastdeckButtonPushed(1); });
  connect(addresses_, &QTableWidget::itemSelectionChanged, this,
          [this] { removeAddress_->setEnabled(!addresses_->selectedItems().isEmpty()); });
  // Ignored while filling, because reloadAddresses sets every item itself and each setItem emits
  // itemChanged. The text is trimmed before it is checked.
  connect(addresses_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (!filling_) setCastdeckAddress(item->row(), item->text().trimmed().toStdString());
  });
}

// Refilled on every show, so values changed elsewhere while the window was hidden appear here.
void PreferenceController::showEvent(QShowEvent* event) {
  windowDidLoad();
  QWidget::showEvent(event);
}

// Commits any field still being typed in before the window goes.
void PreferenceController::closeEvent(QCloseEvent* event) {
  windowWillClose();
  QWidget::closeEvent(event);
}

// filling_ stays raised for the whole fill, so the toggled and currentIndexChanged signals fired
// by setChecked and setCurrentIndex store nothing. The early return in delayChanged also keeps
// setText from committing here.
void PreferenceController::windowDidLoad() {
  platform::UserDefaults& d = controller_.defaults();
  filling_ = true;
  addressesArray_.clear();
  // Entries in the stored array that are not strings are dropped from the list.
  if (const auto list = d.arrayForKey(kCastdeckAddressesKey))
    for (const auto& entry : *list)
      if (const std::string* s = entry.string()) addressesArray_.push_back(*s);
  reloadAddresses();
  switchCastdeck_->setChecked(d.boolForKey(kShouldSwitchCastdeckKey));
  startStopVTR_->setChecked(d.boolForKey(kStartStopVTRWhenRecordingKey));
  launchStart_->setChecked(d.boolForKey(kLaunchStartRecordingScriptKey));
  launchStop_->setChecked(d.boolForKey(kLaunchStopRecordingScriptKey));
  startDelay_->setText(QString::number(d.integerForKey(kStartRecordingScriptDelayKey)));
  stopDelay_->setText(QString::number(d.integerForKey(kStopRecordingScriptDelayKey)));
  erase_->setChecked(d.boolForKey(kEraseExistingFilesKey));
  readOnly_->setChecked(d.boolForKey(kMakeReadOnlyFilesKey));
  recordMov_->setChecked(d.boolForKey(kRecordMooVFileKey));
  reportDropped_->setChecked(d.boolForKey(kShouldReportDroppedFramesKey));
  // Any stored value other than "mov", including none, shows "ref".
  referenceExtension_->setCurrentIndex(d.stringForKey(kReferenceFilesExtensionKey) == "mov" ? 1 : 0);
  showLogsFolder(d.stringForKey(kLogsFolderPathKey));
  // The stored name, else the host's default name (shown, not stored), else what the field holds.
  const std::string stored = d.stringForKey(kBonjourCustomNameKey);
  if (!stored.empty()) {
    bonjourName_->setText(qs(stored));
  } else {
    const std::string name = defaultBonjourName(controller_.hostName(), platform::mainBundleInfo().bonjourSuffix());
    if (!name.empty()) bonjourName_->setText(qs(name));
  }
  filling_ = false;
}

// The field's minimum width follows the path's text width, capped at kWidestPathField (640), so a
// long path widens the window only up to that point.
void PreferenceController::showLogsFolder(const std::string& path) {
  logsFolder_->setText(qs(path));
  logsFolder_->setMinimumWidth(std::min(platform::fieldWidthShowing(logsFolder_, logsFolder_->text()), kWidestPathField));
}

// Each handler returns early when nothing differs from the stored value, so closing without edits
// writes nothing from these three.
void PreferenceController::windowWillClose() {
  startDelayChanged();
  stopDelayChanged();
  bonjourCustomNameFieldChanged();
}

void PreferenceController::storeBool(const char* key, bool on) {
  if (filling_) return;
  controller_.defaults().setBool(key, on);
  controller_.defaults().synchronize();
}

void PreferenceController::startDelayChanged() { delayChanged(startDelay_, kStartRecordingScriptDelayKey); }
void PreferenceController::stopDelayChanged() { delayChanged(stopDelay_, kStopRecordingScriptDelayKey); }

// For example, "-5" is stored and shown as "0", and "12" stays 12. The field is always rewritten
// with the clamped number.
void PreferenceController::delayChanged(QLineEdit* field, const char* key) {
  if (filling_) return;
  // Text that is not a number is 0; a delay is never negative.
  const int seconds = std::max(0, platform::intValue(field->text().toStdString()));
  field->setText(QString::number(seconds));
  // A write is skipped only when the value matches and is actually stored. A value that merely
  // equals what integerForKey reports for a missing key is still written once.
  if (controller_.defaults().integerForKey(key) == seconds && controller_.defaults().hasStoredValue(key)) return;
  controller_.defaults().setInteger(key, seconds);
  controller_.defaults().synchronize();
}

void PreferenceController::bonjourCustomNameFieldChanged() {
  if (filling_) return;
  platform::UserDefaults& d = controller_.defaults();
  const std::string typed = bonjourName_->text().toStdString();
  // An unchanged name returns before validation, so an unedited field is never refused.
  if (typed == d.stringForKey(kBonjourCustomNameKey)) return;
  if (!isAcceptableBonjourName(typed)) {
    refuse("Bonjour Name Error", "The Bonjour name cannot be empty nor contain \"/\", \":\" or control characters.");
    // After a refusal the field goes back to the stored name, which may be empty if none has been
    // stored.
    bonjourName_->setText(qs(d.stringForKey(kBonjourCustomNameKey)));
    return;
  }
  // Published names are one DNS label: a longer one is kept shortened, as the field then shows.
  const std::string name = platform::publishableServiceName(typed);
  // Logged only when publishableServiceName shortened the name. The field and the defaults then
  // both hold the shortened form.
  if (name != typed)
    platform::writeToLogf("The recorder name \"{}\" is {} bytes, more than the {} a Bonjour name may have: it is "
                          "kept as \"{}\"",
                          platform::escapeControlCharacters(typed), typed.size(), platform::kMaxServiceNameBytes,
                          platform::escapeControlCharacters(name));
  bonjourName_->setText(qs(name));
  d.setString(kBonjourCustomNameKey, name);
  d.synchronize();
}

void PreferenceController::resetBonjourName() {
  // When the host name does not end in ".local", the button does nothing and the field keeps its
  // text.
  const std::string name = defaultBonjourName(controller_.hostName(), platform::mainBundleInfo().bonjourSuffix());
  if (name.empty()) return;
  bonjourName_->setText(qs(name));
  controller_.defaults().setString(kBonjourCustomNameKey, name);
  controller_.defaults().synchronize();
}

void PreferenceController::selectLogsDestinationFolderButtonPushed() {
  const std::string title = "Select the Destination Folder for Log files";
  const std::string start = logsFolder_->text().toStdString();
  std::optional<std::string> folder;
  if (folderChooser_) {
    folder = folderChooser_(title, start);
  } else {
    // The guard is held for as long as the native folder dialog stays open.
    const platform::ModalGate::Guard modal;
    const QString chosen = QFileDialog::getExistingDirectory(this, qs(title), qs(start));
    if (!chosen.isEmpty()) folder = chosen.toStdString();
  }
  // A cancelled panel, or an empty choice from the dialog, changes nothing.
  if (!folder) return;
  showLogsFolder(*folder);
  controller_.defaults().setString(kLogsFolderPathKey, *folder);
  controller_.defaults().synchronize();
}

void PreferenceController::referenceFilesExtensionChanged() {
  if (filling_) return;
  const std::string extension = referenceExtension_->currentText().toStdString();
  platform::UserDefaults& d = controller_.defaults();
  // The extension is stored before the duplicate check, so a refusal here warns without undoing
  // the choice.
  d.setString(kReferenceFilesExtensionKey, extension);
  d.synchronize();
  // With "mov" a reference movie and a movie in one folder would take the same name.
  if (extension == "mov" && d.boolForKey(kShouldReportDroppedFramesKey) &&
      controller_.recordingSettings().checkForDuplicateDestinations(d))
    refuse("Duplicate Destination Error",
           "The same path is referenced for two or more destinations. Please correct this and try again.");
}

void PreferenceController::addRemoveCastdeckButtonPushed(int segment) {
  if (segment == 0) {
    addressesArray_.push_back("127.0.0.1");  // stored with the next edit or removal
  } else {
    const int row = addresses_->currentRow();
    // Removal needs both a current row inside the list and a visible selection. Otherwise nothing
    // is stored or redrawn.
    if (row < 0 || row >= int(addressesArray_.size()) || addresses_->selectedItems().isEmpty()) return;
    addressesArray_.erase(addressesArray_.begin() + row);
    storeAddresses();
  }
  reloadAddresses();
}

void PreferenceController::setCastdeckAddress(int row, const std::string& address) {
  if (row < 0 || row >= int(addressesArray_.size())) return;
  // For example, "bad_host" fails the label check and is refused, and the reload then puts back
  // the previous address in that row.
  if (!isHostNameOrAddress(address)) {
    refuse("Playout Server Address Error",
           "The address of a playout server must be a host name or an IP address.");
  } else {
    addressesArray_[std::size_t(row)] = address;
    storeAddresses();
  }
  reloadAddresses();
}

// The whole array is rewritten each time, so the stored order matches the table's order.
void PreferenceController::storeAddresses() {
  platform::PlistArray list;
  for (const auto& a : addressesArray_) list.push_back(platform::PlistValue(a));
  controller_.defaults().setObject(kCastdeckAddressesKey, std::move(list));
  controller_.defaults().synchronize();
}

void PreferenceController::reloadAddresses() {
  // std::exchange puts back the earlier value, so a call made during windowDidLoad leaves filling_
  // raised until that fill ends.
  const bool wasFilling = std::exchange(filling_, true);
  const int selected = addresses_->currentRow();
  addresses_->setRowCount(int(addressesArray_.size()));
  for (int row = 0; row < int(addressesArray_.size()); ++row)
    addresses_->setItem(row, 0, new QTableWidgetItem(qs(addressesArray_[std::size_t(row)])));
  // The selection is kept by row index. After the last row is removed, that index is out of range,
  // nothing is selected, and the remove button turns off.
  if (selected >= 0 && selected < addresses_->rowCount()) addresses_->selectRow(selected);
  removeAddress_->setEnabled(!addresses_->selectedItems().isEmpty());
  filling_ = wasFilling;
}

}  // namespace app
