/*
 * Builds the metadata window over a MetadataController and turns table edits and button presses
 * into calls on that controller, then tells the delegate what changed. The pop-up picks a keyset
 * by name; keysetPopUpButtonChanged looks that keyset up and reload rebuilds every row from it,
 * taking each value from the user metadata and falling back to the item's default. Every
 * programmatic change to the pop-up or the table runs with filling_ set, so the signal handlers
 * ignore it. After each edit, successful or refused, the table is rebuilt from the model, so it
 * never keeps text the controller did not accept.
 */
#include "recorder/app/metadata/metadata_window.h"

#include "platform/ui/close_shortcut.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/ui/alert_presenter.h"

namespace app {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
const QColor kGrey(128, 128, 128);
}  // namespace

MetadataWindowController::MetadataWindowController(MetadataController& metadataController,
                                                   MetadataWindowController_Delegate* delegate, QWidget* parent)
    : QWidget(parent, Qt::Window), metadata_(metadataController), delegate_(delegate) {
  setWindowTitle(tr("Metadata"));
  platform::addCloseShortcut(this);
  auto* layout = new QVBoxLayout(this);
  keysets_ = new QComboBox(this);
  layout->addWidget(keysets_);
  table_ = new QTableWidget(0, 3, this);
  table_->setHorizontalHeaderLabels({tr("Key"), tr("Label"), tr("Value")});
  // Keys and labels show whole; the value takes the rest.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(table_);
  auto* row = new QHBoxLayout;
  add_ = new QPushButton(QStringLiteral("+"), this);
  remove_ = new QPushButton(QStringLiteral("−"), this);
  writeToMovie_ = new QPushButton(tr("Write to Movie"), this);
  row->addWidget(add_);
  row->addWidget(remove_);
  row->addStretch(1);
  row->addWidget(writeToMovie_);
  layout->addLayout(row);
  resize(520, 360);

  // Only choices made by the user act here; code that moves the selection sets filling_ and calls
  // keysetPopUpButtonChanged itself when it should.
  connect(keysets_, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) keysetPopUpButtonChanged();
  });
  connect(add_, &QPushButton::clicked, this, [this] { addRemoveButtonPushed(0); });
  connect(remove_, &QPushButton::clicked, this, [this] { addRemoveButtonPushed(1); });
  connect(writeToMovie_, &QPushButton::clicked, this, [this] { writeToMovieButtonPushed(); });
  connect(table_, &QTableWidget::itemSelectionChanged, this,
          [this] { remove_->setEnabled(customShown() && !table_->selectedItems().isEmpty()); });
  // reload's own setItem calls also emit itemChanged; the filling_ guard keeps them from being
  // written back as user edits, which would loop through reload again.
  connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (!filling_) setObjectValue(item->row(), item->column(), item->text().toStdString());
  });
  // The fill runs under filling_ and so shows nothing; the explicit call shows the first keyset
  // and tells the delegate.
  fillKeysetPopUpButton();
  keysetPopUpButtonChanged();
}

// Ctrl+W closes the window when the control that has the key (the table, a cell editor) passes it on.
void MetadataWindowController::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Close)) {
    event->accept();
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MetadataWindowController::fillKeysetPopUpButton() {
  filling_ = true;
  // The selection is kept by name across the refill: with "Custom" selected before, it stays
  // selected if still listed, otherwise the first name is taken.
  const QString selected = keysets_->currentText();
  keysets_->clear();
  for (const std::string& name : metadata_.keysetNames()) keysets_->addItem(qs(name));
  const int index = keysets_->findText(selected);
  keysets_->setCurrentIndex(index >= 0 ? index : 0);
  filling_ = false;
}

void MetadataWindowController::selectKeysetWithName(const std::string& name) {
  const int index = keysets_->findText(qs(name));
  if (index < 0) return;
  filling_ = true;
  keysets_->setCurrentIndex(index);
  filling_ = false;
  keysetPopUpButtonChanged();
}

std::string MetadataWindowController::selectedKeysetName() const { return keysets_->currentText().toStdString(); }

bool MetadataWindowController::customShown() const { return selectedKeysetName() == kCustomKeysetName; }

void MetadataWindowController::keysetPopUpButtonChanged() {
  // An index of -1 with names present is moved to the first name silently, so a keyset is always
  // shown when there is one.
  if (keysets_->currentIndex() < 0 && keysets_->count() > 0) {
    filling_ = true;
    keysets_->setCurrentIndex(0);
    filling_ = false;
  }
  // With no match (an empty pop-up gives an empty name) this is null, and reload shows zero rows.
  selectedKeyset_ = metadata_.keysetWithName(selectedKeysetName());
  reload();
  if (delegate_) delegate_->selectedKeysetNameDidChange(*this);
}

std::string MetadataWindowController::keyAtRow(int row) const {
  // An empty string stands for "no key"; isValidMetadataKey needs at least one byte, so no real
  // key is empty.
  if (!selectedKeyset_ || row < 0 || row >= int(selectedKeyset_->size())) return {};
  return (selectedKeyset_->begin() + row)->first;
}

void MetadataWindowController::reload() {
  filling_ = true;
  // The row selected before the rebuild is restored afterwards if it still exists.
  const int selected = table_->currentRow();
  const bool custom = customShown();
  const int rows = selectedKeyset_ ? int(selectedKeyset_->size()) : 0;
  table_->setRowCount(rows);
  for (int row = 0; row < rows; ++row) {
    const auto& [key, item] = *(selectedKeyset_->begin() + row);
    // An item that is not a dictionary shows an empty label and no default.
    const platform::PlistDictionary fields = item.dictionary() ? *item.dictionary() : platform::PlistDictionary{};
    const std::string label = fields["Label"].string() ? *fields["Label"].string() : std::string();
    const auto user = metadata_.userMetadataValueForKey(key);
    const std::string fallback = fields["Value"].string() ? *fields["Value"].string() : std::string();
    auto* keyItem = new QTableWidgetItem(qs(key));
    auto* labelItem = new QTableWidgetItem(qs(label));
    // A key with the default "Studio A" and no user value shows "Studio A" in grey; once the
    // user's value is stored, the next reload shows that value in the normal colour.
    auto* valueItem = new QTableWidgetItem(qs(user.value_or(fallback)));
    // Keys and labels are the user's to edit only in "Custom"; a default not yet taken is grey.
    for (QTableWidgetItem* fixed : {keyItem, labelItem})
      if (!custom) fixed->setFlags(fixed->flags() & ~Qt::ItemIsEditable);
    if (!user) valueItem->setForeground(kGrey);
    table_->setItem(row, 0, keyItem);
    table_->setItem(row, 1, labelItem);
    table_->setItem(row, 2, valueItem);
  }
  if (selected >= 0 && selected < rows) table_->selectRow(selected);
  add_->setEnabled(custom);
  remove_->setEnabled(custom && !table_->selectedItems().isEmpty());
  filling_ = false;
}

// Values may be edited in any keyset, keys and labels only in "Custom". Every path not returning
// early reloads, which puts back the stored text of a refused cell.
void MetadataWindowController::setObjectValue(int row, int column, const std::string& text) {
  const std::string key = keyAtRow(row);
  if (key.empty()) return;
  std::string reason;
  if (column == 2) {
    if (metadata_.setUserMetadataForKey(text, key, &reason)) {
      reload();
      if (delegate_) delegate_->userMetadataDidChange(*this);
      return;
    }
  } else if (customShown() && column == 1) {
    metadata_.setCustomLabel(key, text);
    reload();
    if (delegate_) delegate_->customMetadataKeysetDidChange(*this);
    return;
  } else if (customShown() && column == 0) {
    // A rename also moves the user value, so both delegate calls follow it.
    if (metadata_.renameCustomKey(key, text, &reason)) {
      reload();
      if (delegate_) {
        delegate_->customMetadataKeysetDidChange(*this);
        delegate_->userMetadataDidChange(*this);
      }
      return;
    }
  }
  reload();
  // The alert appears only when the controller gave a reason; other refusals just revert the cell.
  if (!reason.empty())
    platform::presentAlert({"Metadata Error", "The change is refused: " + reason + ".", {"OK"}, 0,
                            platform::AlertStyle::Warning});
}

void MetadataWindowController::addRemoveButtonPushed(int segment) {
  if (!customShown()) return;
  if (segment == 0) {
    // addCustomItem gives nothing only when kMaxMetadataKeys items exist, which is the case the
    // alert names.
    if (!metadata_.addCustomItem()) {
      platform::presentAlert({"Metadata Error",
                              "The custom keyset already holds " + std::to_string(kMaxMetadataKeys) + " keys.",
                              {"OK"}, 0, platform::AlertStyle::Warning});
      return;
    }
    reload();
    if (delegate_) delegate_->customMetadataKeysetDidChange(*this);
    return;
  }
  const int row = table_->currentRow();
  if (row < 0 || table_->selectedItems().isEmpty()) return;
  metadata_.removeCustomKey(keyAtRow(row));
  // The selection is cleared before the rebuild so that reload does not reselect the same row
  // number, which now holds the next key.
  table_->clearSelection();
  reload();
  if (delegate_) {
    delegate_->customMetadataKeysetDidChange(*this);
    delegate_->userMetadataDidChange(*this);
  }
}

// The window only asks; writing the headers is the delegate's job.
void MetadataWindowController::writeToMovieButtonPushed() {
  if (delegate_) delegate_->writeMetadataToMovie(*this);
}

}  // namespace app
