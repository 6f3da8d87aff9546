/*
 * Edits the console's stored preferences: recorder logins in two tables (typed-in recorders and
 * those found by Bonjour), the grid size, the refresh rate and the multicam XML export settings.
 * Each control writes straight to user defaults when it changes; a table edit re-reads the stored
 * array, changes one record and writes the whole array back. Passwords go neither into defaults
 * nor into the tables: PasswordDelegate passes them to the delegate's password store, keyed by a
 * LoginBinding (address and channel for a typed-in recorder, name for a Bonjour one), and the
 * table shows only a mask. The loading_ flag keeps the cellChanged handlers quiet while the tables
 * are filled in code.
 */
#include "console/ui/preferences_window.h"

#include "console/application_delegate.h"
#include "console/console_formatters.h"
#include "console/export/xml_exporter.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

// Fetched again on each call rather than kept in a member.
std::shared_ptr<platform::UserDefaults> defaults() { return platform::UserDefaults::standard(); }

// Column indices of the two tables; they must follow the order of the header labels set in the
// constructor.
enum ManualColumn { kName, kAddress, kChannel, kUser, kPassword };
enum BonjourColumn { kBonjourName, kBonjourUser, kBonjourPassword };

// A password column: edited in a field that hides what is typed, shown only as set or not. The
// typed text goes to the store through the callback and never into the table.
class PasswordDelegate : public QStyledItemDelegate {
 public:
  PasswordDelegate(std::function<void(int row, const std::string&)> store, QObject* parent)
      : QStyledItemDelegate(parent), store_(std::move(store)) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText("New password");
    return field;
  }
  // The editor always starts empty, so a stored password is never shown, and committing an empty
  // field clears it.
  void setEditorData(QWidget* editor, const QModelIndex&) const override { static_cast<QLineEdit*>(editor)->clear(); }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    const std::string password = static_cast<QLineEdit*>(editor)->text().toStdString();
    store_(index.row(), password);
    // This setData fires cellChanged on the password column, which both change handlers ignore.
    model->setData(index, password.empty() ? QString() : QString(PreferencesController::kPasswordMask));
  }

 private:
  std::function<void(int, const std::string&)> store_;
};

// Typed addresses: every partial text is accepted (and noted in the log).
class AddressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    auto* field = static_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
    QObject::connect(field, &QLineEdit::textEdited, field, [](const QString& text) {
      // The check's result is not used; the field keeps whatever is typed.
      IPFormatter().isPartialStringValid(text.toStdString());
    });
    return field;
  }
};

std::string text(const PlistDictionary& d, std::string_view key) {
  const PlistValue* v = d.find(key);
  // A missing key or a non-string value gives an empty string.
  return v && v->string() ? *v->string() : std::string();
}

QTableWidgetItem* item(const std::string& value) { return new QTableWidgetItem(QString::fromStdString(value)); }

QTableWidgetItem* passwordItem(bool set) { return new QTableWidgetItem(set ? PreferencesController::kPasswordMask : ""); }

// The refresh pop-up's tags: 0 fastest (0.01 s), 1 normal (0.03 s), 2 slowest (0.05 s).
const char* const kRefreshTitles[] = {"Fast (0.01 s)", "Normal (0.03 s)", "Slow (0.05 s)"};

}  // namespace

PreferencesController::PreferencesController(ApplicationDelegate* app, QWidget* parent) : QWidget(parent), app_(app) {
  setWindowTitle("Preferences");
  setWindowFlag(Qt::Window);

  manual_ = new QTableWidget(0, 5, this);
  manual_->setHorizontalHeaderLabels({"Name", "IP Address", "Channel", "User", "Password"});
  // The name takes the room; the other columns are as wide as what they hold.
  manual_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  manual_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  manual_->setSelectionBehavior(QAbstractItemView::SelectRows);
  manual_->setSelectionMode(QAbstractItemView::SingleSelection);
  manual_->setItemDelegateForColumn(kAddress, new AddressDelegate(manual_));
  manual_->setItemDelegateForColumn(kPassword, new PasswordDelegate(
                                                   [this](int row, const std::string& pw) { setPassword(true, row, pw); }, manual_));
  auto* add = new QPushButton("+", this);
  auto* remove = new QPushButton("−", this);
  connect(add, &QPushButton::clicked, this, [this] { segmentedControlButtonPushed(0); });
  connect(remove, &QPushButton::clicked, this, [this] { segmentedControlButtonPushed(1); });
  bonjour_ = new QTableWidget(0, 3, this);
  bonjour_->setHorizontalHeaderLabels({"Bonjour Name", "User", "Password"});
  bonjour_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  bonjour_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  bonjour_->setSelectionBehavior(QAbstractItemView::SelectRows);
  bonjour_->setSelectionMode(QAbstractItemView::SingleSelection);
  bonjour_->setItemDelegateForColumn(
      kBonjourPassword, new PasswordDelegate([this](int row, const std::string& pw) { setPassword(false, row, pw); }, bonjour_));

  rows_ = new QSpinBox(this);
  columns_ = new QSpinBox(this);
  rows_->setRange(1, 16);
  columns_->setRange(1, 16);
  refresh_ = new QComboBox(this);
  // Each item's data is its tag, so the stored tag is looked up with findData instead of being
  // used as an index.
  for (int tag = 0; tag < 3; ++tag) refresh_->addItem(kRefreshTitles[tag], tag);
  exportFolder_ = new QLineEdit(this);
  exportFolder_->setReadOnly(true);
  auto* select = new QPushButton("Select…", this);
  erase_ = new QCheckBox("Replace an existing XML file of the same name", this);
  exportAfterRecordAll_ = new QCheckBox("Export a multicam XML file after Record All", this);
  scanMode_ = new QComboBox(this);
  scanMode_->addItems({"Interlaced", "Progressive"});

  auto* serverButtons = new QHBoxLayout;
  serverButtons->addWidget(add);
  serverButtons->addWidget(remove);
  serverButtons->addStretch(1);
  auto* servers = new QGroupBox("Recorders", this);
  auto* serversLayout = new QVBoxLayout(servers);
  serversLayout->addWidget(new QLabel("Typed in:", servers));
  serversLayout->addWidget(manual_, 1);
  serversLayout->addLayout(serverButtons);
  serversLayout->addWidget(new QLabel("Found by Bonjour:", servers));
  serversLayout->addWidget(bonjour_, 1);
  auto* grid = new QFormLayout;
  grid->addRow("Rows:", rows_);
  grid->addRow("Columns:", columns_);
  grid->addRow("Refresh:", refresh_);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(exportFolder_, 1);
  folderRow->addWidget(select);
  auto* exportBox = new QGroupBox("Multicam XML export", this);
  auto* exportForm = new QFormLayout(exportBox);
  exportForm->addRow("Folder:", folderRow);
  exportForm->addRow(erase_);
  exportForm->addRow(exportAfterRecordAll_);
  exportForm->addRow("Scan mode:", scanMode_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(servers, 1);
  layout->addLayout(grid);
  layout->addWidget(exportBox);
  resize(620, 640);

  // Stored values: a grid size of 0 or none becomes 3 rows and 4 columns.
  loading_ = true;
  auto d = defaults();
  if (d->intForKey("NumberOfRowsInMatrix") == 0) d->setInteger("NumberOfRowsInMatrix", 3);
  if (d->intForKey("NumberOfColumnInMatrix") == 0) d->setInteger("NumberOfColumnInMatrix", 4);
  rows_->setValue(numberOfRows());
  columns_->setValue(numberOfColumns());
  // A missing RefreshFrequency means tag 1 (Normal); a stored tag with no item, such as 7, makes
  // findData return −1, which std::max turns into index 0 (Fast).
  const int tag = d->objectForKey("RefreshFrequency").isNull() ? 1 : static_cast<int>(d->integerForKey("RefreshFrequency"));
  refresh_->setCurrentIndex(std::max(0, refresh_->findData(tag)));
  const std::string folder = d->stringForKey("FCPXExportReadablePath");
  // The placeholder shows the default folder while no path is stored, and selectButtonPushed opens
  // the dialog there.
  exportFolder_->setPlaceholderText(QString::fromStdString(console::FinalCutProXMLExporter::defaultXMLExportURL()));
  exportFolder_->setText(QString::fromStdString(folder));
  erase_->setChecked(d->boolForKey("FCPXEraseExistingXML"));
  exportAfterRecordAll_->setChecked(d->boolForKey("FCPXExportXML"));
  // Any stored scan mode other than 0 is shown as Progressive.
  scanMode_->setCurrentIndex(d->integerForKey("XMLExportMulticamScanMode") == 0 ? 0 : 1);
  reloadServers();
  loading_ = false;

  connect(rows_, QOverload<int>::of(&QSpinBox::valueChanged), this,
          [](int v) { defaults()->setInteger("NumberOfRowsInMatrix", v); });
  connect(columns_, QOverload<int>::of(&QSpinBox::valueChanged), this,
          [](int v) { defaults()->setInteger("NumberOfColumnInMatrix", v); });
  // activated fires only when the user picks an item, not on setCurrentIndex.
  connect(refresh_, QOverload<int>::of(&QComboBox::activated), this,
          [this](int i) { defaults()->setInteger("RefreshFrequency", refresh_->itemData(i).toInt()); });
  connect(select, &QPushButton::clicked, this, [this] { selectButtonPushed(); });
  connect(erase_, &QCheckBox::toggled, this, [](bool on) { defaults()->setBool("FCPXEraseExistingXML", on); });
  connect(exportAfterRecordAll_, &QCheckBox::toggled, this, [](bool on) { defaults()->setBool("FCPXExportXML", on); });
  connect(scanMode_, QOverload<int>::of(&QComboBox::activated), this,
          [](int i) { defaults()->setInteger("XMLExportMulticamScanMode", i); });
  connect(manual_, &QTableWidget::cellChanged, this, [this](int r, int c) { manualCellChanged(r, c); });
  connect(bonjour_, &QTableWidget::cellChanged, this, [this](int r, int c) { bonjourCellChanged(r, c); });
}

// Clamped to the spin boxes' range: a stored 20 reads as 16, and a 0 reads as 1.
int PreferencesController::numberOfRows() const { return std::clamp(defaults()->intForKey("NumberOfRowsInMatrix"), 1, 16); }
int PreferencesController::numberOfColumns() const {
  return std::clamp(defaults()->intForKey("NumberOfColumnInMatrix"), 1, 16);
}

void PreferencesController::reloadServers() {
  // The previous flag is restored at the end, so a call made while the constructor is loading
  // leaves loading_ set.
  const bool wasLoading = loading_;
  loading_ = true;
  auto& store = app_->passwordStore();
  // Run before any record is read, so the password checks below see the store after this call.
  console::movePasswordsIntoStore(*defaults(), store);
  const auto manual = defaults()->arrayForKey("manualServer").value_or(PlistArray{});
  manual_->setRowCount(0);
  for (const PlistValue& v : manual) {
    const PlistDictionary* r = v.dictionary();
    if (!r) continue;
    const int row = manual_->rowCount();
    manual_->insertRow(row);
    const PlistValue* channel = r->find("channel");
    // A missing or non-number channel counts as 0; the same rule is used when editing and
    // removing, so the password bindings built in each place match.
    const int ch = channel && channel->isNumber() ? channel->toInt() : 0;
    manual_->setItem(row, kName, item(text(*r, "Name")));
    manual_->setItem(row, kAddress, item(text(*r, "serverIPAddress")));
    manual_->setItem(row, kChannel, item(std::to_string(ch)));
    manual_->setItem(row, kUser, item(text(*r, "serverUser")));
    manual_->setItem(row, kPassword,
                     passwordItem(store.password(console::LoginBinding::manual(text(*r, "serverIPAddress"), ch)).has_value()));
  }
  // Stored Bonjour logins, then the recorders found without one (so a login can be typed in).
  PlistArray records = defaults()->arrayForKey("bonjourServer").value_or(PlistArray{});
  std::vector<std::string> names;
  for (const PlistValue& v : records)
    if (v.dictionary()) names.push_back(text(*v.dictionary(), "serverName"));
  // Found recorders that the user did not add and that have a net service are added by name,
  // skipping names already stored; stored A with found A and B gives rows A and B.
  for (const auto& s : app_->serversArray())
    if (!s->isServerAddedByUser() && s->netService() &&
        std::find(names.begin(), names.end(), s->serverName()) == names.end())
      names.push_back(s->serverName());
  bonjour_->setRowCount(0);
  for (const std::string& name : names) {
    const int row = bonjour_->rowCount();
    bonjour_->insertRow(row);
    std::string user;
    // If two stored records share a name, the later record's user is shown.
    for (const PlistValue& v : records)
      if (v.dictionary() && text(*v.dictionary(), "serverName") == name) user = text(*v.dictionary(), "serverUser");
    auto* nameItem = item(name);
    // The name is the Bonjour login's key, so it is read-only to keep the binding from drifting.
    nameItem->setFlags(nameItem->flags() & ~Qt::ItemIsEditable);
    bonjour_->setItem(row, kBonjourName, nameItem);
    bonjour_->setItem(row, kBonjourUser, item(user));
    bonjour_->setItem(row, kBonjourPassword, passwordItem(store.password(console::LoginBinding::bonjour(name)).has_value()));
  }
  loading_ = wasLoading;
}

void PreferencesController::manualCellChanged(int row, int column) {
  // Password edits are handled by setPassword instead; the row is used directly as the index into
  // the stored array.
  if (loading_ || column == kPassword) return;
  PlistArray records = defaults()->arrayForKey("manualServer").value_or(PlistArray{});
  if (row < 0 || row >= static_cast<int>(records.size()) || !records[static_cast<std::size_t>(row)].dictionary()) return;
  PlistDictionary& r = *records[static_cast<std::size_t>(row)].dictionary();
  const std::string value = manual_->item(row, column) ? manual_->item(row, column)->text().toStdString() : std::string();
  const PlistValue* oldChannel = r.find("channel");
  // The binding is taken before the change so that a password stored under the old address or
  // channel can be found.
  const auto before = console::LoginBinding::manual(text(r, "serverIPAddress"), oldChannel && oldChannel->isNumber() ? oldChannel->toInt() : 0);
  switch (column) {
    case kName: r.set("Name", PlistValue(value)); break;
    case kAddress: r.set("serverIPAddress", PlistValue(stripControlCharacters(value))); break;
    // The channel text is parsed with atoi and clamped to 0–2: "5" is stored as 2, and text that
    // is not a number as 0.
    case kChannel: r.set("channel", PlistValue(std::clamp(std::atoi(value.c_str()), 0, 2))); break;
    case kUser: r.set("serverUser", PlistValue(value)); break;
    default: return;
  }
  const PlistValue* newChannel = r.find("channel");
  const auto after = console::LoginBinding::manual(text(r, "serverIPAddress"), newChannel && newChannel->isNumber() ? newChannel->toInt() : 0);
  // Only an address or channel change alters the binding; renaming the recorder or changing its
  // user leaves the password where it is.
  if (!(before == after)) {
    // The password follows its recorder to the new address or channel.
    auto& store = app_->passwordStore();
    if (auto password = store.password(before)) {
      store.setPassword(after, *password);
      store.removePassword(before);
    }
  }
  // The whole array is written back, including records this edit did not touch.
  defaults()->setObject("manualServer", PlistValue(records));
}

void PreferencesController::bonjourCellChanged(int row, int column) {
  if (loading_ || column != kBonjourUser) return;
  const std::string name = bonjour_->item(row, kBonjourName)->text().toStdString();
  const std::string user = bonjour_->item(row, kBonjourUser)->text().toStdString();
  PlistArray records = defaults()->arrayForKey("bonjourServer").value_or(PlistArray{});
  bool found = false;
  for (PlistValue& v : records)
    if (v.dictionary() && text(*v.dictionary(), "serverName") == name) {
      v.dictionary()->set("serverUser", PlistValue(user));
      found = true;
    }
  // A found recorder gets a stored record the first time its user is edited.
  if (!found) records.emplace_back(PlistDictionary{{"serverName", name}, {"serverUser", user}});
  defaults()->setObject("bonjourServer", PlistValue(records));
}

void PreferencesController::setPassword(bool manual, int row, const std::string& password) {
  auto& store = app_->passwordStore();
  console::LoginBinding binding;
  if (manual) {
    const auto address = manual_->item(row, kAddress) ? manual_->item(row, kAddress)->text().toStdString() : std::string();
    // The binding is built from the table's current text, with the channel parsed as
    // manualCellChanged parses it.
    const auto channel = manual_->item(row, kChannel) ? std::atoi(manual_->item(row, kChannel)->text().toUtf8().constData()) : 0;
    binding = console::LoginBinding::manual(address, channel);
  } else {
    const std::string name = bonjour_->item(row, kBonjourName)->text().toStdString();
    binding = console::LoginBinding::bonjour(name);
    bonjourCellChanged(row, kBonjourUser);  // a record for the login to belong to
  }
  // An empty password removes the login; only a failure to store a non-empty password is logged,
  // and a failed removal is not.
  const bool stored = password.empty() ? store.removePassword(binding) : store.setPassword(binding, password);
  if (!stored && !password.empty())
    platform::writeToSystemLog("The password could not be stored in " + store.where());
}

void PreferencesController::segmentedControlButtonPushed(int segment) {
  PlistArray records = defaults()->arrayForKey("manualServer").value_or(PlistArray{});
  // Segment 0 adds a recorder and any other segment removes the selected one.
  if (segment == 0) {
    records.emplace_back(PlistDictionary{{"serverIPAddress", ""}, {"Name", "New Recorder"}, {"channel", 0}, {"serverUser", ""}});
    defaults()->setObject("manualServer", PlistValue(records));
    reloadServers();
    // Delayed so that the reloaded table is in place before the new last row is selected and its
    // name opened for editing.
    QTimer::singleShot(100, this, [this] {
      const int row = manual_->rowCount() - 1;
      if (row < 0) return;
      manual_->selectRow(row);
      manual_->editItem(manual_->item(row, kName));
    });
    return;
  }
  // The selected row is used as the index into the stored array; its password is removed from the
  // store before the record, so no login is left behind.
  const int row = manual_->currentRow();
  if (row < 0 || row >= static_cast<int>(records.size())) return;
  if (const PlistDictionary* r = records[static_cast<std::size_t>(row)].dictionary()) {
    const PlistValue* channel = r->find("channel");
    app_->passwordStore().removePassword(
        console::LoginBinding::manual(text(*r, "serverIPAddress"), channel && channel->isNumber() ? channel->toInt() : 0));
  }
  records.erase(records.begin() + row);
  defaults()->setObject("manualServer", PlistValue(records));
  reloadServers();
}

void PreferencesController::selectServerWithName(const std::string& name) {
  manual_->clearSelection();
  bonjour_->clearSelection();
  // Bonjour names are searched first, then the typed-in recorders' address column (not their
  // Name); when nothing matches, the miss is logged and nothing stays selected.
  for (int row = 0; row < bonjour_->rowCount(); ++row)
    if (bonjour_->item(row, kBonjourName)->text().toStdString() == name) {
      bonjour_->selectRow(row);
      return;
    }
  for (int row = 0; row < manual_->rowCount(); ++row)
    if (manual_->item(row, kAddress) && manual_->item(row, kAddress)->text().toStdString() == name) {
      manual_->selectRow(row);
      return;
    }
  platform::writeToSystemLog("server not found in list");
}

void PreferencesController::selectButtonPushed() {
  // Opens at the stored folder, or at the default folder shown as the placeholder when none is
  // stored.
  QFileDialog dialog(this, "Select the XML Export Location", exportFolder_->text().isEmpty() ? exportFolder_->placeholderText() : exportFolder_->text());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) setExportFolder(dialog.selectedFiles().front());
}

void PreferencesController::setExportFolder(const QString& folder) {
  exportFolder_->setText(folder);
  // The folder is stored as a plain path string.
  defaults()->setString("FCPXExportReadablePath", folder.toStdString());
  // Security-scoped bookmarks are a sandbox's; here the path alone reaches the folder, and
  // "FCPExportBookmark" is left as it is.
}

void PreferencesController::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // Posted after the base handling, with this window as sender, before the delegate is told
  // directly.
  platform::NotificationCenter::defaultCenter().post(kPreferencesWindowDidClose, this);
  app_->preferencesWindowDidClose();
}
