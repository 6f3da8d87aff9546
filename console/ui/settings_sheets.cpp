/*
 * Builds the Qt dialogs a cell opens for recording settings and scheduled recordings, plus the
 * destinations table they share. CellSheet gives each sheet a status line and a wait: OK sends
 * values to the cell with a completion from waitForAnswer, which disables OK until the recorder
 * answers and then either runs an accept action or shows the refusal. ScheduleSheet lists the
 * cell's scheduled events and hides itself while an EventEditor edits one; the editor's closed
 * callback reopens the sheet and asks the cell to read its settings again. A folder edit in a
 * DestinationsTableView goes to the cell for validation first; if OK finds such an edit still
 * open, a flag makes capturePathValidated press OK again.
 */
#include "console/ui/settings_sheets.h"

#include "console/console_formatters.h"
#include "platform/ui/alert_presenter.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <fmt/format.h>

using platform::PlistArray;
using platform::PlistValue;

namespace {

// Titles in column order; reload uses the same index into DestinationsTable::kColumns, so the two
// orders must agree.
const char* const kDestinationHeaders[] = {"Folder", "Proxy", "High Res", "High Res Ref.", "Proxy Ref."};
// Index d labels days_[d], which fields() stores as f.days[d]; S and T repeat, so the boxes are
// told apart only by position.
const char* const kDayLetters[] = {"S", "M", "T", "W", "T", "F", "S"};

// autoDefault is off so a focused button does not take Enter; only the sheets' ok_, made default,
// reacts to it.
QPushButton* button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  return b;
}

QString durationText(double seconds) { return QString::fromStdString(CTimeCodeFormatter().stringForObjectValue(seconds)); }

// One row per event with four read-only cells; an auto-named event shows "<< Auto >>" and one
// without a name shows an empty cell. Without ItemIsEditable a double-click opens the event editor
// instead of starting a cell edit.
void fillScheduleTable(QTableWidget* table, const std::vector<console::CRecordingEvent>& events) {
  // Shrinking the row count drops rows left over from a longer schedule; setItem replaces the
  // items of the rows that stay.
  table->setRowCount(static_cast<int>(events.size()));
  for (int row = 0; row < static_cast<int>(events.size()); ++row) {
    const auto& e = events[static_cast<std::size_t>(row)];
    const std::string texts[] = {e.event().autoNameFile() ? "<< Auto >>" : e.event().recordingName().value_or(""),
                                 e.daysString(), e.startTimeString(), e.endTimeString()};
    for (int column = 0; column < 4; ++column) {
      auto* item = new QTableWidgetItem(QString::fromStdString(texts[column]));
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      table->setItem(row, column, item);
    }
  }
}

QTableWidget* newScheduleTable(QWidget* parent) {
  auto* table = new QTableWidget(0, 4, parent);
  table->setHorizontalHeaderLabels({"Name", "Days", "Start", "End"});
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  return table;
}

// Keeps the cell's order, so row i of the schedule table and events_[i] are the same event.
std::vector<console::CRecordingEvent> eventsOf(const MovieControllerCell* cell) {
  std::vector<console::CRecordingEvent> events;
  for (const auto& d : cell->scheduledRecordings()) events.emplace_back(d);
  return events;
}

// A folder chooser that can create folders, starting at the field's folder.
void chooseFolder(QWidget* parent, QLineEdit* field, const QString& title) {
  // An empty result means the dialog was cancelled; the field then keeps its text.
  const QString folder = QFileDialog::getExistingDirectory(parent, title, field->text(), QFileDialog::ShowDirsOnly);
  if (!folder.isEmpty()) field->setText(folder);
}

// Used for every recording name the sheets and the editor send: file-unusable characters go first,
// then control characters.
std::string cleanName(const QString& text) { return stripControlCharacters(stringByRemovingUnusableFileCharacters(text.toStdString())); }

// A row of buttons: left ones, a stretch, right ones.
QHBoxLayout* buttonRow(std::initializer_list<QWidget*> left, std::initializer_list<QWidget*> right) {
  auto* row = new QHBoxLayout;
  for (QWidget* w : left) row->addWidget(w);
  row->addStretch(1);
  for (QWidget* w : right) row->addWidget(w);
  return row;
}

// The old form's three folders (each with its chooser) and its two movie kinds.
void addOldFolderRows(QFormLayout* form, QWidget* owner, QLineEdit* (&folders)[3], QCheckBox*& createReference,
                      QCheckBox*& createSelfContained) {
  // Order fixed by the callers: index 0 elementary files, 1 self-contained movie, 2 reference
  // movie.
  const char* const kFolderLabels[] = {"Elementary A/V files:", "Self-contained movie:", "Reference movie:"};
  for (int i = 0; i < 3; ++i) {
    // Writes into the caller's array through the reference, so the owner's folders_ point at these
    // fields.
    QLineEdit* field = folders[i] = new QLineEdit(owner);
    auto* select = button("Select…", owner);
    auto* row = new QHBoxLayout;
    row->addWidget(field, 1);
    row->addWidget(select);
    form->addRow(kFolderLabels[i], row);
    // Each button captures its own field, so it opens and fills only the folder of its row.
    QObject::connect(select, &QPushButton::clicked, owner, [owner, field] { chooseFolder(owner, field, "Select Folder"); });
  }
  createReference = new QCheckBox("Elementary A/V Files + Reference Movie", owner);
  createSelfContained = new QCheckBox("Self-contained Movie", owner);
  form->addRow(createReference);
  form->addRow(createSelfContained);
}

// The schedule part of a settings sheet: its caption, table and buttons.
void addScheduleSection(QVBoxLayout* layout, QWidget* owner, QTableWidget* table, QWidget* add, QWidget* remove) {
  layout->addWidget(new QLabel("Scheduled recordings:", owner));
  layout->addWidget(table, 1);
  layout->addLayout(buttonRow({add, remove}, {}));
}

}  // namespace

// ---- Destinations table ---------------------------------------------------------------------

DestinationsTableView::DestinationsTableView(MovieControllerCell* cell, QWidget* parent) : QWidget(parent), cell_(cell) {
  view_ = new QTableWidget(0, console::DestinationsTable::kColumnCount, this);
  QStringList headers;
  for (const char* h : kDestinationHeaders) headers << h;
  view_->setHorizontalHeaderLabels(headers);
  // The folder takes the room; the check-box columns are as wide as their titles.
  view_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Set after the general rule so only column 0 stretches; the other columns keep the width of
  // their titles.
  view_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  auto* add = button("+", this);
  auto* remove = button("−", this);
  add->setObjectName("addDestination");
  remove->setObjectName("removeDestination");
  // The model changes first; reload then brings the widgets in line with it.
  connect(add, &QPushButton::clicked, this, [this] {
    table_.addRow();
    reload();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    table_.removeRow(view_->currentRow());
    reload();
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_, 1);
  layout->addLayout(buttonRow({add, remove}, {}));
}

void DestinationsTableView::setDestinations(const PlistArray& destinations) {
  // Replaces the whole model; reload keeps the existing cell widgets when the row count is
  // unchanged.
  table_ = console::DestinationsTable(destinations);
  reload();
}

// Null when the row has no field yet; reload takes that to mean the field must be made.
QLineEdit* DestinationsTableView::folderField(int row) const { return qobject_cast<QLineEdit*>(view_->cellWidget(row, 0)); }

QCheckBox* DestinationsTableView::kindBox(int row, int column) const {
  QWidget* w = view_->cellWidget(row, column);
  // Each box sits inside a centering holder widget, so it is found as the holder's child.
  return w ? w->findChild<QCheckBox*>() : nullptr;
}

void DestinationsTableView::reload() {
  const int rows = table_.numberOfRows();
  // When the count changed the table is cleared and resized first; the loop below makes widgets
  // for every row that lacks them and refreshes the values of all rows.
  if (view_->rowCount() != rows) {
    view_->clearContents();
    view_->setRowCount(rows);
  }
  for (int row = 0; row < rows; ++row) {
    QLineEdit* field = folderField(row);
    if (!field) {
      field = new QLineEdit(view_);
      field->setFrame(false);
      // Typing selects the row, so the remove button acts on the row being edited.
      connect(field, &QLineEdit::textEdited, this, [this, row] { view_->selectRow(row); });
      connect(field, &QLineEdit::editingFinished, this, [this, field, row] {
        // editingFinished comes on Enter and on focus loss; the modified flag lets each change
        // reach the model and the cell only once.
        if (!field->isModified()) return;
        field->setModified(false);
        table_.setObjectValue(PlistValue(field->text().toStdString()), "folderPath", row);
        cell_->validateCapturePath(field->text().toStdString());
      });
      view_->setCellWidget(row, 0, field);
    }
    // A field holding an unsent edit keeps its text, so a reload while typing does not wipe it.
    if (!field->isModified()) field->setText(QString::fromStdString(*table_.objectValue("folderPath", row).string()));
    for (int column = 1; column < console::DestinationsTable::kColumnCount; ++column) {
      QCheckBox* box = kindBox(row, column);
      if (!box) {
        auto* holder = new QWidget(view_);
        auto* l = new QHBoxLayout(holder);
        l->setContentsMargins(0, 0, 0, 0);
        l->setAlignment(Qt::AlignCenter);
        box = new QCheckBox(holder);
        l->addWidget(box);
        const std::string key = console::DestinationsTable::kColumns[column];
        // The key is copied into the handler; after writing the click into the model, reload shows
        // the model's state in the boxes.
        connect(box, &QCheckBox::clicked, this, [this, key, row](bool on) {
          table_.setObjectValue(PlistValue(on), key, row);
          reload();
        });
        view_->setCellWidget(row, column, holder);
      }
      // Blocks the box's signals while the model value is written in.
      const QSignalBlocker block(box);
      box->setChecked(table_.objectValue(console::DestinationsTable::kColumns[column], row).toBool());
    }
  }
}

// Finishes only the first modified field found; emitting editingFinished runs the handler in
// reload, which clears the flag, stores the path and sends it for validation. True tells the
// caller to wait for that answer.
bool DestinationsTableView::endEditing() {
  for (int row = 0; row < table_.numberOfRows(); ++row) {
    QLineEdit* field = folderField(row);
    if (field && field->isModified()) {
      emit field->editingFinished();
      return true;
    }
  }
  return false;
}

// ---- Sheet base -----------------------------------------------------------------------------

CellSheet::CellSheet(MovieControllerCell* cell, QWidget* parent) : QDialog(parent), cell_(cell) {
  // Blocks input to the parent window only, not the whole application.
  setWindowModality(Qt::WindowModal);
  status_ = new QLabel(this);
  status_->setWordWrap(true);
  status_->hide();
  ok_ = button("OK", this);
  // The only default button, so Enter in a field presses OK.
  ok_->setDefault(true);
}

// Empty while the status is hidden, which includes while the sheet itself is not shown.
const QString CellSheet::statusText() const { return status_->isVisible() ? status_->text() : QString(); }

void CellSheet::setStatus(const QString& text, bool problem) {
  status_->setText(text);
  status_->setStyleSheet(problem ? "color: #c00000" : "");
  // An empty text hides the line, which is how callers clear a status.
  status_->setVisible(!text.isEmpty());
}

MovieControllerCell::SettingsDone CellSheet::waitForAnswer(std::function<void()> accepted) {
  waiting_ = true;
  ok_->setEnabled(false);
  setStatus("Waiting for the recorder…", false);
  // alive_ dies with the sheet, so a late answer after the sheet is deleted returns before
  // touching this.
  std::weak_ptr<bool> alive = alive_;
  return [this, alive, accepted = std::move(accepted)](const SettingOutcome& outcome) {
    if (alive.expired()) return;
    stopWaiting();
    switch (outcome.result) {
      case SettingOutcome::Accepted:
        setStatus("", false);
        accepted();
        break;
      case SettingOutcome::Refused:
        setStatus(QString::fromStdString(outcome.meaning), true);
        break;
      case SettingOutcome::NotAnswered:
        // Shows only the command's first word: "abc def" gives "Not done: abc (…)"; with no space
        // find returns npos and the whole command is shown.
        setStatus(QString::fromStdString(fmt::format("Not done: {} ({}).",
                                                     outcome.command.substr(0, outcome.command.find(' ')), outcome.meaning)),
                  true);
        break;
    }
  };
}

// Leaves the status text as it is; callers clear it themselves where needed.
void CellSheet::stopWaiting() {
  waiting_ = false;
  ok_->setEnabled(true);
}

// ---- Sheets with a schedule -----------------------------------------------------------------

ScheduleSheet::ScheduleSheet(MovieControllerCell* cell, bool oldEditor, QWidget* parent)
    : CellSheet(cell, parent), oldEditor_(oldEditor), schedule_(newScheduleTable(this)) {
  // A double-click on any column opens that row's event.
  connect(schedule_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { editEventAtRow(row); });
}

// editor_ is parented to the sheet's parent, not to the sheet, so the sheet deletes it here; the
// QPointer is null if it is already gone.
ScheduleSheet::~ScheduleSheet() { delete editor_; }

void ScheduleSheet::reloadSchedule() {
  events_ = eventsOf(cell_);
  fillScheduleTable(schedule_, events_);
  // While the cell reports the schedule controls as disabled, the table and every listed button
  // are disabled together.
  const bool enabled = cell_->oldScheduleControlsEnabled();
  schedule_->setEnabled(enabled);
  for (QWidget* w : scheduleButtons_) w->setEnabled(enabled);
}

void ScheduleSheet::editEventAtRow(int row) {
  // Rows outside the list, such as -1 for no row, are ignored.
  if (row >= 0 && row < static_cast<int>(events_.size())) editEvent(events_[static_cast<std::size_t>(row)]);
}

void ScheduleSheet::editEvent(const console::CRecordingEvent& event) {
  // The sheet steps aside while the editor is open; a previous editor is deleted before the new
  // one replaces it.
  hide();
  delete editor_;
  // The callback may run after the sheet is gone; the guarded pointer becomes null then.
  QPointer<ScheduleSheet> self(this);
  editor_ = new EventEditor(cell_, oldEditor_, event, parentWidget(), [self] {
    if (!self) return;
    self->open();
    // The schedule is read again; the sheet's table follows.
    self->cell_->settingsButtonPushed();
  });
  editor_->open();
}

void ScheduleSheet::removeSelectedEvent() {
  const int row = schedule_->currentRow();
  if (row < 0 || row >= static_cast<int>(events_.size())) return;
  // Removal is by the event's uuid, then the table is rebuilt from what the cell holds.
  cell_->removeScheduledRecording(events_[static_cast<std::size_t>(row)].uuid());
  reloadSchedule();
}

// ---- Settings sheet (version 200 and later) -------------------------------------------------

CellSettingsSheet::CellSettingsSheet(MovieControllerCell* cell, QWidget* parent) : ScheduleSheet(cell, false, parent) {
  setWindowTitle("Recording Settings");
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  destinations_ = new DestinationsTableView(cell, this);
  duration_ = new QLineEdit(this);
  duration_->setPlaceholderText("01:00:00:00");
  auto* addEvent = button("+", this);
  auto* removeEvent = button("−", this);
  addEvent->setObjectName("addEvent");
  removeEvent->setObjectName("removeEvent");
  auto* cancel = button("Cancel", this);

  auto* form = new QFormLayout;
  form->addRow("Movie duration:", duration_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(new QLabel("Destinations:", this));
  layout->addWidget(destinations_, 2);
  layout->addLayout(form);
  addScheduleSection(layout, this, schedule_, addEvent, removeEvent);
  // Both schedule buttons follow reloadSchedule's enabled state.
  scheduleButtons_ = {addEvent, removeEvent};
  layout->addWidget(status_);
  layout->addLayout(buttonRow({}, {cancel, ok_}));
  resize(560, 480);

  connect(ok_, &QPushButton::clicked, this, [this] { okSettingsDialogButtonPushedV2(); });
  connect(cancel, &QPushButton::clicked, this, [this] { hide(); });
  connect(addEvent, &QPushButton::clicked, this, [this] { addRemoveScheduledRecordings(0); });
  connect(removeEvent, &QPushButton::clicked, this, [this] { addRemoveScheduledRecordings(1); });
}

// The schedule is reloaded before the visibility check, so a call while the sheet is open
// refreshes only the table and keeps typed values.
void CellSettingsSheet::display() {
  reloadSchedule();
  if (isVisible()) return;  // already open: only the schedule is read again
  const auto& server = cell_->serverInfo();
  // Without server info the title stays blank.
  title_->setText(server ? QString::fromStdString(server->serverName()) : QString());
  destinations_->setDestinations(cell_->settings().destinations());
  duration_->setText(durationText(cell_->settings().referenceMovieDuration()));
  setStatus("", false);
  // Ends any wait left over from an earlier showing, so OK starts enabled.
  stopWaiting();
  open();
}

void CellSettingsSheet::okSettingsDialogButtonPushedV2() {
  // Clicks during a wait are dropped; the method is also reached from capturePathValidated, not
  // only from the button.
  if (waiting_) return;
  if (destinations_->endEditing()) {
    // OK again once the recorder has validated the folder.
    closeSettingsPanelAfterDestinationValidation_ = true;
    setStatus("Checking the folder with the recorder…", false);
    return;
  }
  // Cleared so a later validation does not press OK again by itself.
  closeSettingsPanelAfterDestinationValidation_ = false;
  std::string error;
  // A duration the formatter cannot parse shows its error in red and nothing is sent.
  const auto duration = CTimeCodeFormatter().getObjectValue(duration_->text().toStdString(), &error);
  if (!duration) {
    setStatus(QString::fromStdString(error), true);
    return;
  }
  auto done = waitForAnswer([this] { hide(); });
  // When the cell reports a problem instead, the wait is undone and the problem shown as an alert,
  // leaving the sheet open with OK enabled.
  if (auto problem = cell_->okSettingsDialogButtonPushedV2(destinations_->table(), *duration, std::move(done))) {
    stopWaiting();
    setStatus("", false);
    platform::presentAlert({problem->title, problem->text, {"OK"}, 0});
  }
}

void CellSettingsSheet::capturePathValidated() {
  // While the event editor is shown, the validation belongs to its folder edit, not to the
  // sheet's.
  if (editor_ && editor_->isVisible()) {
    editor_->capturePathValidated();
    return;
  }
  if (closeSettingsPanelAfterDestinationValidation_) okSettingsDialogButtonPushedV2();
}

// A refusal drops the pending OK and its status, so the user must press OK again after correcting
// the folder.
void CellSettingsSheet::capturePathRefused() {
  if (editor_) editor_->capturePathRefused();
  closeSettingsPanelAfterDestinationValidation_ = false;
  setStatus("", false);
}

void CellSettingsSheet::addRemoveScheduledRecordings(int segment) {
  if (segment == 0) {
    console::CRecordingEvent event;
    // A new event records every day under a fixed name and starts with the cell's current
    // destinations; entries that are not dictionaries are skipped.
    for (int d = 0; d < 7; ++d) event.event().setShouldRecord(true, d);
    event.event().setRecordingName("RecName");
    std::vector<capture::RecordingDestination> destinations;
    for (const PlistValue& v : cell_->settings().destinations())
      if (v.dictionary()) destinations.emplace_back(*v.dictionary());
    event.event().setDestinations(destinations);
    editEvent(event);
    return;
  }
  removeSelectedEvent();
}

// ---- Old settings sheet ---------------------------------------------------------------------

OldCellSettingsSheet::OldCellSettingsSheet(MovieControllerCell* cell, QWidget* parent) : ScheduleSheet(cell, true, parent) {
  setWindowTitle("Recording Settings");
  name_ = new QLineEdit(this);
  auto* form = new QFormLayout;
  form->addRow("Recording name:", name_);
  addOldFolderRows(form, this, folders_, createReference_, createSelfContained_);
  duration_ = new QLineEdit(this);
  form->addRow("Movie duration:", duration_);
  addEvent_ = button("Add", this);
  deleteEvent_ = button("Delete", this);
  auto* hide = button("Hide", this);
  auto* cancel = button("Cancel", this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  addScheduleSection(layout, this, schedule_, addEvent_, deleteEvent_);
  // Only Add follows reloadSchedule; Delete is handled by enableScheduleControls, which also needs
  // a selected row.
  scheduleButtons_ = {addEvent_};
  layout->addWidget(status_);
  layout->addLayout(buttonRow({hide}, {cancel, ok_}));
  resize(560, 520);

  connect(ok_, &QPushButton::clicked, this, [this] { okSettingsDialogButtonPushed(); });
  // The local button named hide shadows the member function in this constructor, hence
  // QDialog::hide; Hide and Cancel both put the sheet away without sending anything.
  connect(hide, &QPushButton::clicked, this, [this] { QDialog::hide(); });
  connect(cancel, &QPushButton::clicked, this, [this] { QDialog::hide(); });
  connect(addEvent_, &QPushButton::clicked, this, [this] { addEventButtonPushed(); });
  connect(deleteEvent_, &QPushButton::clicked, this, [this] { deleteEventButtonPushed(); });
  connect(schedule_, &QTableWidget::itemSelectionChanged, this, [this] { enableScheduleControls(); });
}

void OldCellSettingsSheet::display() {
  reloadSchedule();
  enableScheduleControls();
  if (isVisible()) return;
  const auto& s = cell_->settings();
  name_->setText(QString::fromStdString(s.recordingName()));
  const std::string folders[] = {s.rawRecordingFolderPath(), s.selfContainedRecordingFolderPath(), s.referenceMovieFolderPath()};
  // Only non-empty settings replace a folder field, so an empty setting leaves the field's earlier
  // text.
  for (int i = 0; i < 3; ++i)
    if (!folders[i].empty()) folders_[i]->setText(QString::fromStdString(folders[i]));
  createReference_->setChecked(cell_->createReferenceMovie());
  createSelfContained_->setChecked(cell_->createSelfContainedMovie());
  duration_->setText(durationText(s.referenceMovieDuration()));
  setStatus("", false);
  stopWaiting();
  open();
}

void OldCellSettingsSheet::enableScheduleControls() {
  // Delete needs both the cell's permission and a selected row.
  deleteEvent_->setEnabled(cell_->oldScheduleControlsEnabled() && schedule_->currentRow() >= 0);
}

void OldCellSettingsSheet::okSettingsDialogButtonPushed() {
  if (waiting_) return;
  std::string error;
  const auto duration = CTimeCodeFormatter().getObjectValue(duration_->text().toStdString(), &error);
  if (!duration) {
    setStatus(QString::fromStdString(error), true);
    return;
  }
  MovieControllerCell::OldSheetFields f;
  // Folders are sent as typed; only the name is cleaned.
  f.recordingName = cleanName(name_->text());
  f.rawFolder = folders_[0]->text().toStdString();
  f.selfContainedFolder = folders_[1]->text().toStdString();
  f.referenceFolder = folders_[2]->text().toStdString();
  f.duration = *duration;
  f.createReference = createReference_->isChecked();
  f.createSelfContained = createSelfContained_->isChecked();
  auto done = waitForAnswer([this] { QDialog::hide(); });
  if (auto problem = cell_->okSettingsDialogButtonPushed(f, std::move(done))) {
    stopWaiting();
    setStatus("", false);
    // The cell's problem text is shown under a fixed title; the sheet stays open.
    platform::presentAlert({"Destination Error", *problem, {"OK"}, 0});
  }
}

// The new event takes the sheet's folders and movie kinds as currently shown, even if not yet
// sent, and records every day.
void OldCellSettingsSheet::addEventButtonPushed() {
  console::CRecordingEvent event;
  for (int d = 0; d < 7; ++d) event.event().setShouldRecord(true, d);
  event.event().setRecordingName("Recording Name");
  event.setElementaryAudioVideoFolder(folders_[0]->text().toStdString());
  event.setSelfContainedMovieFolder(folders_[1]->text().toStdString());
  event.setReferenceMovieFolder(folders_[2]->text().toStdString());
  event.setCreateReferenceMovie(createReference_->isChecked());
  event.setCreateSelfContainedMovie(createSelfContained_->isChecked());
  editEvent(event);
}

// ---- Event editors --------------------------------------------------------------------------

EventEditor::EventEditor(MovieControllerCell* cell, bool oldEditor, console::CRecordingEvent event, QWidget* parent,
                         std::function<void()> closed)
    : CellSheet(cell, parent), old_(oldEditor), event_(std::move(event)), closed_(std::move(closed)) {
  setWindowTitle(oldEditor ? "Scheduled Recording" : "Scheduled Recording Event");
  tabs_ = new QTabWidget(this);
  auto* weekly = new QWidget(tabs_);
  auto* dayRow = new QHBoxLayout(weekly);
  for (int d = 0; d < 7; ++d) {
    days_[d] = new QCheckBox(kDayLetters[d], weekly);
    dayRow->addWidget(days_[d]);
  }
  auto* all = button("All", weekly);
  dayRow->addWidget(all);
  dayRow->addStretch(1);
  // Flips each box separately rather than checking all: with M and T checked, a click leaves those
  // two off and the other five on.
  connect(all, &QPushButton::clicked, this, [this] {
    for (auto* box : days_) box->setChecked(!box->isChecked());
  });
  auto* dated = new QWidget(tabs_);
  auto* dateRow = new QHBoxLayout(dated);
  date_ = new QDateEdit(dated);
  date_->setCalendarPopup(true);
  dateRow->addWidget(date_);
  dateRow->addStretch(1);
  tabs_->addTab(weekly, "Weekly");
  tabs_->addTab(dated, "Date");

  // Start, duration and end all use the same time-of-day picker with seconds.
  auto picker = [this] {
    auto* t = new QTimeEdit(this);
    t->setDisplayFormat("HH:mm:ss");
    return t;
  };
  start_ = picker();
  duration_ = picker();
  end_ = picker();
  name_ = new QLineEdit(this);
  auto* form = new QFormLayout;
  form->addRow("Start:", start_);
  form->addRow("Duration:", duration_);
  form->addRow("End:", end_);
  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(name_, 1);
  // Only the newer editor has automatic naming; autoName_ stays null in the old one, which fields
  // and setFields check.
  if (!old_) {
    autoName_ = new QCheckBox("Auto name", this);
    nameRow->addWidget(autoName_);
    // Turning it on saves the typed name in savedName_ and shows "<< Auto >>" read-only; turning
    // it off restores the saved name.
    connect(autoName_, &QCheckBox::toggled, this, [this](bool on) {
      if (on) savedName_ = name_->text().toStdString();
      name_->setText(on ? "<< Auto >>" : QString::fromStdString(savedName_));
      name_->setReadOnly(on);
    });
  }
  form->addRow("Name:", nameRow);
  // The old editor gets the three folders and movie kinds, the newer one the destinations table;
  // whichever is unused stays null.
  if (old_) {
    addOldFolderRows(form, this, folders_, createReference_, createSelfContained_);
  } else {
    destinations_ = new DestinationsTableView(cell, this);
  }
  auto* cancel = button("Cancel", this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(form);
  if (destinations_) layout->addWidget(destinations_, 1);
  layout->addWidget(status_);
  layout->addLayout(buttonRow({}, {cancel, ok_}));
  resize(520, old_ ? 420 : 480);

  // textEdited fires only on user input, so the setText that writes the cleaned name does not call
  // this again.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    const QString cleaned = QString::fromStdString(cleanName(text));
    if (cleaned != text) name_->setText(cleaned);
  });
  // Start or duration move the end; the end moves the duration.
  auto startOrDuration = [this] {
    // Setting a picker here emits timeChanged; the flag stops the other handler from recomputing
    // back, and lets setFields load all three times unchanged.
    if (updatingPickers_) return;
    auto f = fields();
    console::startOrDurationChanged(f);
    updatingPickers_ = true;
    end_->setTime(console::pickerTimeFor(f.end));
    updatingPickers_ = false;
  };
  connect(start_, &QTimeEdit::timeChanged, this, startOrDuration);
  connect(duration_, &QTimeEdit::timeChanged, this, startOrDuration);
  connect(end_, &QTimeEdit::timeChanged, this, [this] {
    if (updatingPickers_) return;
    auto f = fields();
    console::endChanged(f);
    updatingPickers_ = true;
    duration_->setTime(console::pickerTimeFor(f.duration));
    updatingPickers_ = false;
  });
  connect(ok_, &QPushButton::clicked, this, [this] { okButtonPushed(); });
  connect(cancel, &QPushButton::clicked, this, [this] { cancelButtonPushed(); });
  // Runs after the connections are made; setFields raises updatingPickers_ so the loaded times are
  // not recomputed.
  setFields(console::editorFieldsFor(event_));
}

console::EventEditorFields EventEditor::fields() const {
  console::EventEditorFields f;
  // Tab 1 is the single-date form; any other tab means weekdays.
  f.oneDate = tabs_->currentIndex() == 1;
  f.date = date_->date();
  for (int d = 0; d < 7; ++d) f.days[static_cast<std::size_t>(d)] = days_[d]->isChecked();
  // Times of day as the pickers show them.
  f.start = console::secondsOfDay(start_->time());
  f.duration = console::secondsOfDay(duration_->time());
  f.end = console::secondsOfDay(end_->time());
  // Always false in the old editor, where the box does not exist.
  f.autoName = autoName_ && autoName_->isChecked();
  // With automatic naming on, the name reported is the one saved before switching, not the "<<
  // Auto >>" shown in the field.
  f.name = f.autoName ? savedName_ : cleanName(name_->text());
  if (old_) {
    f.rawStreamsFolder = folders_[0]->text().toStdString();
    f.selfContainedFolder = folders_[1]->text().toStdString();
    f.referenceFolder = folders_[2]->text().toStdString();
    f.createReference = createReference_->isChecked();
    f.createSelfContained = createSelfContained_->isChecked();
  } else {
    f.destinations = destinations_->table().destinations();
  }
  return f;
}

void EventEditor::setFields(const console::EventEditorFields& f) {
  updatingPickers_ = true;
  tabs_->setCurrentIndex(f.oneDate ? 1 : 0);
  // An invalid date shows today instead.
  date_->setDate(f.date.isValid() ? f.date : QDate::currentDate());
  for (int d = 0; d < 7; ++d) days_[d]->setChecked(f.days[static_cast<std::size_t>(d)]);
  start_->setTime(console::pickerTimeFor(f.start));
  duration_->setTime(console::pickerTimeFor(f.duration));
  end_->setTime(console::pickerTimeFor(f.end));
  updatingPickers_ = false;
  // savedName_ and the field get f.name before the box is set, so a toggle to on saves that same
  // name and then shows the auto text.
  savedName_ = f.name;
  name_->setText(QString::fromStdString(f.name));
  if (autoName_) autoName_->setChecked(f.autoName);
  if (old_) {
    folders_[0]->setText(QString::fromStdString(f.rawStreamsFolder));
    folders_[1]->setText(QString::fromStdString(f.selfContainedFolder));
    folders_[2]->setText(QString::fromStdString(f.referenceFolder));
    createReference_->setChecked(f.createReference);
    createSelfContained_->setChecked(f.createSelfContained);
  } else {
    destinations_->setDestinations(f.destinations);
  }
}

void EventEditor::okButtonPushed() {
  if (waiting_) return;
  const auto f = fields();
  if (old_) {
    // A non-empty warning blocks the send; leading newlines are stripped before it is shown.
    std::string warning = console::oldEditorWarning(f);
    if (!warning.empty()) {
      while (!warning.empty() && warning.front() == '\n') warning.erase(0, 1);
      platform::presentAlert({"Warning!", warning, {"Modify"}, 0});
      return;
    }
    console::updateEventFromOldEditor(event_, f);
  } else {
    // As in the settings sheet, an open folder edit is sent for validation first and OK is pressed
    // again once it is accepted.
    if (destinations_->endEditing()) {
      closeEventPanelAfterDestinationValidation_ = true;
      setStatus("Checking the folder with the recorder…", false);
      return;
    }
    closeEventPanelAfterDestinationValidation_ = false;
    // A problem found in the fields is shown with its own title, text and button, and nothing is
    // sent.
    if (auto problem = console::newerEditorProblem(f)) {
      platform::presentAlert({problem->title, problem->text, {problem->button}, 0});
      return;
    }
    console::updateEventFromNewerEditor(event_, f);
  }
  // event_ now holds the edited values; acceptance closes the editor through finish.
  cell_->sendScheduledRecording(event_, waitForAnswer([this] { finish(); }));
}

void EventEditor::capturePathValidated() {
  // Only an OK that was held back for validation continues; other validations are ignored.
  if (closeEventPanelAfterDestinationValidation_) okButtonPushed();
}

void EventEditor::cancelButtonPushed() { finish(); }

// Hides before running closed_, which for a schedule sheet reopens the sheet and has the cell read
// the schedule again.
void EventEditor::finish() {
  hide();
  if (closed_) closed_();
}
