/*
 * Shows the scheduled recording events from ScheduledEvents in a five-column table and edits one
 * event at a time in a window-modal sheet. Add and Edit run editEvent, which works in this order:
 * updateDisplay loads the event into the sheet, the sheet runs modally, and OK is accepted only
 * after validateUserInterface has checked a scratch event built by updateEvent. Only then does
 * updateEvent write the sheet into the caller's event. Destinations are edited on the copy in
 * temporaryDestinations_, so Cancel leaves the event untouched. The events table is rebuilt
 * whenever kScheduleEventsChangedNotification is posted.
 */
#include "recorder/automation/ui/scheduling_window_controller.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/automation/scheduling/scheduler.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace automation {
namespace {

constexpr double kSecondsPerDay = 86400.0;
// This is the text shown in place of a name, both in the table and in the disabled name field, for
// events with automatic naming.
const char* const kAutoName = "<<auto>>";
const char* const kUntitledRecording = "Untitled Recording";

// Each refusal beeps and then shows an alert with a single OK button. The sheet stays open behind
// it.
void refuse(const std::string& message) {
  scheduleBeep();
  platform::Alert alert;
  alert.title = "Lumaphore";
  alert.message = message;
  alert.buttons = {"OK"};
  platform::presentAlert(alert);
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The date is stored as the start of the chosen day in local time, in seconds since 1970.
platform::PlistDate localMidnight(const QDate& day) {
  return platform::PlistDate{static_cast<double>(day.startOfDay(Qt::LocalTime).toMSecsSinceEpoch()) / 1000.0};
}

QDate localDay(platform::PlistDate date) {
  // The date is rounded to whole milliseconds and read back in local time, which reverses
  // localMidnight for the date picker.
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0)), Qt::LocalTime)
      .date();
}

// The table is indexed by destinations-table column: the folder path, an empty entry for the
// column holding the Choose button, then the four flags. Its order must follow the column
// enumerators and the header labels.
const char* const kDestinationKeys[] = {"folderPath", "", "isHighResValue", "isHighResReferenceValue", "isProxyValue",
                                        "isProxyReferenceValue"};

}  // namespace

CSchedulingWindowController::CSchedulingWindowController(ScheduledEvents& events, CScheduler* scheduler,
                                                         CSchedulingWindowController_Delegate* delegate,
                                                         QWidget* parent)
    : QWidget(parent), events_(events), scheduler_(scheduler), delegate_(delegate ? delegate : &defaultDelegate_) {
  setWindowTitle(QStringLiteral("Scheduled Recordings"));
  // This is the folder picker used by the Choose buttons. It opens over the sheet, and cancelling
  // yields no value.
  folderChooser_ = [this](const std::string& start) -> std::optional<std::string> {
    platform::ModalGate::Guard gate;
    const QString folder = QFileDialog::getExistingDirectory(eventSheetWindow_, QStringLiteral("Select Folder"), q(start),
                                                             QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return std::nullopt;
    return folder.toStdString();
  };
  buildWindow();
  // Both tables must exist before reloadEvents, because updateSelectionControls reads the
  // destination table's widgets as well.
  buildSheet();
  // The observer captures this. The destructor removes it so that a later notification cannot
  // reach a destroyed window.
  observerToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      kScheduleEventsChangedNotification, [this](const platform::Notification&) { reloadEvents(); }, this);
  reloadEvents();
}

CSchedulingWindowController::~CSchedulingWindowController() {
  platform::NotificationCenter::defaultCenter().removeObserver(observerToken_);
}

void CSchedulingWindowController::keyPressEvent(QKeyEvent* event) {
  // Control-W closes the window; every other key goes to QWidget.
  if (event->key() == Qt::Key_W && (event->modifiers() & Qt::ControlModifier)) {
    event->accept();
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CSchedulingWindowController::buildWindow() {
  auto* layout = new QVBoxLayout(this);
  eventsTableView_ = new QTableWidget(0, 5, this);
  eventsTableView_->setObjectName(QStringLiteral("eventsTableView"));
  eventsTableView_->setHorizontalHeaderLabels({QStringLiteral("Days"), QStringLiteral("Start"), QStringLiteral("End"),
                                               QStringLiteral("Duration"), QStringLiteral("Recording Name")});
  eventsTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  eventsTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  eventsTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  eventsTableView_->horizontalHeader()->setStretchLastSection(true);
  eventsTableView_->verticalHeader()->hide();
  layout->addWidget(eventsTableView_);

  auto* buttons = new QHBoxLayout;
  addEventButton_ = new QToolButton(this);
  addEventButton_->setText(QStringLiteral("+"));
  removeEventButton_ = new QToolButton(this);
  removeEventButton_->setText(QStringLiteral("−"));
  editEventButton_ = new QPushButton(QStringLiteral("Edit…"), this);
  buttons->addWidget(addEventButton_);
  buttons->addWidget(removeEventButton_);
  buttons->addStretch();
  buttons->addWidget(editEventButton_);
  layout->addLayout(buttons);
  resize(640, 360);

  // Segment 0 adds and segment 1 removes, matching addRemoveEventButtonPushed.
  connect(addEventButton_, &QToolButton::clicked, this, [this] { addRemoveEventButtonPushed(0); });
  connect(removeEventButton_, &QToolButton::clicked, this, [this] { addRemoveEventButtonPushed(1); });
  connect(editEventButton_, &QPushButton::clicked, this, [this] { editEventButtonPushed(); });
  // A double-click on any cell edits the current row, the same as the Edit button.
  connect(eventsTableView_, &QTableWidget::cellDoubleClicked, this, [this](int, int) { editEventButtonPushed(); });
  connect(eventsTableView_, &QTableWidget::itemSelectionChanged, this, [this] { updateSelectionControls(); });
}

void CSchedulingWindowController::buildSheet() {
  // The sheet is built once and reused for every add and edit; updateDisplay refills it each time.
  eventSheetWindow_ = new QDialog(this, Qt::Sheet);
  eventSheetWindow_->setObjectName(QStringLiteral("eventSheetWindow"));
  eventSheetWindow_->setWindowModality(Qt::WindowModal);
  eventSheetWindow_->setWindowTitle(QStringLiteral("Scheduled Recording"));
  auto* layout = new QVBoxLayout(eventSheetWindow_);

  tabView_ = new QTabWidget(eventSheetWindow_);
  auto* dateTab = new QWidget;
  auto* dateLayout = new QHBoxLayout(dateTab);
  datePicker_ = new QDateEdit(QDate::currentDate(), dateTab);
  datePicker_->setCalendarPopup(true);
  datePicker_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  dateLayout->addWidget(new QLabel(QStringLiteral("Date:"), dateTab));
  dateLayout->addWidget(datePicker_);
  dateLayout->addStretch();
  tabView_->addTab(dateTab, QStringLiteral("One Date"));

  auto* weekTab = new QWidget;
  auto* weekLayout = new QHBoxLayout(weekTab);
  const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Box index 0 is Sunday through 6 for Saturday. This is the same day index passed to
  // shouldRecordOnDay and setShouldRecord.
  for (int day = 0; day < 7; ++day) {
    dayCheckBoxes_[static_cast<std::size_t>(day)] = new QCheckBox(QString::fromLatin1(names[day]), weekTab);
    weekLayout->addWidget(dayCheckBoxes_[static_cast<std::size_t>(day)]);
  }
  toggleAllButton_ = new QPushButton(QStringLiteral("Toggle All"), weekTab);
  weekLayout->addWidget(toggleAllButton_);
  tabView_->addTab(weekTab, QStringLiteral("Weekly"));
  layout->addWidget(tabView_);

  auto makePicker = [this](const QString& label, QHBoxLayout* row) {
    auto* picker = new QTimeEdit(eventSheetWindow_);
    picker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    // The pickers wrap at midnight, and each shows seconds since midnight from 0 to 86399.
    picker->setWrapping(true);
    row->addWidget(new QLabel(label, eventSheetWindow_));
    row->addWidget(picker);
    return picker;
  };
  auto* times = new QHBoxLayout;
  startTimePicker_ = makePicker(QStringLiteral("Start:"), times);
  endTimePicker_ = makePicker(QStringLiteral("End:"), times);
  durationPicker_ = makePicker(QStringLiteral("Duration:"), times);
  layout->addLayout(times);

  auto* naming = new QHBoxLayout;
  autoNameFileCheckBox_ = new QCheckBox(QStringLiteral("Automatic name"), eventSheetWindow_);
  recordingNameField_ = new QLineEdit(eventSheetWindow_);
  naming->addWidget(autoNameFileCheckBox_);
  naming->addWidget(recordingNameField_);
  layout->addLayout(naming);

  destinationsTableView_ = new QTableWidget(0, 6, eventSheetWindow_);
  destinationsTableView_->setHorizontalHeaderLabels({QStringLiteral("Folder"), QString(), QStringLiteral("Full"),
                                                     QStringLiteral("Full Ref."), QStringLiteral("Proxy"),
                                                     QStringLiteral("Proxy Ref.")});
  destinationsTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  destinationsTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  destinationsTableView_->verticalHeader()->hide();
  destinationsTableView_->horizontalHeader()->setSectionResizeMode(FolderColumn, QHeaderView::Stretch);
  layout->addWidget(destinationsTableView_);
  auto* destinationButtons = new QHBoxLayout;
  addDestinationButton_ = new QToolButton(eventSheetWindow_);
  addDestinationButton_->setText(QStringLiteral("+"));
  removeDestinationButton_ = new QToolButton(eventSheetWindow_);
  removeDestinationButton_->setText(QStringLiteral("−"));
  destinationButtons->addWidget(addDestinationButton_);
  destinationButtons->addWidget(removeDestinationButton_);
  destinationButtons->addStretch();
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), eventSheetWindow_);
  okButton_ = new QPushButton(QStringLiteral("OK"), eventSheetWindow_);
  okButton_->setDefault(true);
  destinationButtons->addWidget(cancelButton_);
  destinationButtons->addWidget(okButton_);
  layout->addLayout(destinationButtons);
  eventSheetWindow_->resize(720, 420);

  connect(toggleAllButton_, &QPushButton::clicked, this, [this] { toggleAll(); });
  // A change to start or duration recomputes end, and a change to end recomputes duration. Start
  // is never derived.
  connect(startTimePicker_, &QTimeEdit::timeChanged, this, [this] { startPickerChanged(); });
  connect(endTimePicker_, &QTimeEdit::timeChanged, this, [this] { endPickerChanged(); });
  connect(durationPicker_, &QTimeEdit::timeChanged, this, [this] { durationPickerChanged(); });
  // The clicked signal fires only on a user click, so setChecked in updateDisplay does not
  // overwrite the loaded name.
  connect(autoNameFileCheckBox_, &QCheckBox::clicked, this, [this] { autoNameFileCheckBoxChanged(); });
  connect(addDestinationButton_, &QToolButton::clicked, this, [this] { addRemoveDestinationButtonPushed(0); });
  connect(removeDestinationButton_, &QToolButton::clicked, this, [this] { addRemoveDestinationButtonPushed(1); });
  connect(okButton_, &QPushButton::clicked, this, [this] { okButtonPushed(); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelButtonPushed(); });
  connect(destinationsTableView_, &QTableWidget::cellChanged, this,
          [this](int row, int column) { destinationItemChanged(row, column); });
  connect(destinationsTableView_, &QTableWidget::itemSelectionChanged, this, [this] { updateSelectionControls(); });
}

void CSchedulingWindowController::reloadEvents() {
  const auto& events = events_.events();
  // All rows are rebuilt in events_ order, so a table row number is the index into events_ used by
  // remove and edit.
  eventsTableView_->setRowCount(static_cast<int>(events.size()));
  for (int row = 0; row < static_cast<int>(events.size()); ++row) {
    const auto& e = events[static_cast<std::size_t>(row)];
    const std::string name = e.autoNameFile() ? kAutoName : e.recordingName().value_or(std::string());
    const QString texts[] = {q(e.daysString()), q(e.startTimeString()), q(e.endTimeString()), q(e.durationString()), q(name)};
    for (int column = 0; column < 5; ++column) eventsTableView_->setItem(row, column, new QTableWidgetItem(texts[column]));
  }
  updateSelectionControls();
}

void CSchedulingWindowController::updateSelectionControls() {
  // Remove and Edit are enabled only when a row is current and actually selected.
  removeEventButton_->setEnabled(eventsTableView_->currentRow() >= 0 && !eventsTableView_->selectedItems().isEmpty());
  editEventButton_->setEnabled(removeEventButton_->isEnabled());
  removeDestinationButton_->setEnabled(destinationsTableView_->currentRow() >= 0 &&
                                       !destinationsTableView_->selectedItems().isEmpty());
}

void CSchedulingWindowController::setTemporaryDestinations(const std::vector<capture::RecordingDestination>& destinations) {
  temporaryDestinations_.clear();
  // Each destination is copied, so editing in the sheet does not touch the event's own
  // destinations before OK.
  for (const auto& d : destinations) temporaryDestinations_.push_back(d.copy());
  reloadDestinations();
}

// ---- the events table ----

void CSchedulingWindowController::addRemoveEventButtonPushed(int segment) {
  if (segment == 0) {
    // A rowEdited_ of -1 tells validateUserInterface that this is a new event. The capacity limit
    // then applies, and overlap is checked against every row.
    rowEdited_ = -1;
    CRecordingEvent event;
    // A new event records on all seven days and has no date, so its sheet opens on the Weekly tab.
    // Its naming and destinations come from the delegate.
    for (int day = 0; day < 7; ++day) event.setShouldRecord(true, day);
    event.setAutoNameFile(delegate_->autoNameFile());
    event.setRecordingName(delegate_->recordingName());
    event.setDestinations(delegate_->destinations());
    if (!editEvent(event)) return;
    // An event that passes the sheet but fails isValid only beeps and is not stored.
    if (!event.isValid()) {
      scheduleBeep();
      return;
    }
    // A new event reaches the user defaults at once.
    events_.append(std::move(event));
    events_.saveSchedulingEventsToPreferences();
    return;
  }
  const int row = eventsTableView_->currentRow();
  // A row that is current but not selected removes nothing.
  if (row < 0 || row >= static_cast<int>(events_.size()) || eventsTableView_->selectedItems().isEmpty()) return;
  events_.removeAt(static_cast<std::size_t>(row));
  events_.saveSchedulingEventsToPreferences();
}

void CSchedulingWindowController::editEventButtonPushed() {
  const int row = eventsTableView_->currentRow();
  if (row < 0 || row >= static_cast<int>(events_.size())) return;
  // Setting rowEdited_ lets validation skip this row in the overlap check and skip the capacity
  // limit.
  rowEdited_ = row;
  CRecordingEvent event = events_.events()[static_cast<std::size_t>(row)].copy();
  const std::string uuid = event.uuid();
  if (!editEvent(event)) return;
  // The result is written back by uuid rather than by row. If no event with that uuid is listed
  // any more, the edit is dropped, though the change is still announced and saved.
  if (auto* listed = events_.eventWithUuid(uuid)) *listed = std::move(event);
  events_.announceChange();
  events_.saveSchedulingEventsToPreferences();
  if (scheduler_) {
    const auto current = scheduler_->currentEvent();
    // The scheduler is told only when the edited event is the one it currently holds.
    if (current && current->uuid() == uuid) scheduler_->updateCurrentEvent();
  }
}

bool CSchedulingWindowController::editEvent(CRecordingEvent& event) {
  updateDisplay(event);
  // result_ is reset before the sheet runs. A sheet closed other than by OK, for example by
  // Escape, counts as cancelled.
  result_ = false;
  {
    platform::ModalGate::Guard gate;
    eventSheetWindow_->exec();
  }
  // The caller's event changes only after an accepted OK.
  if (result_) updateEvent(event);
  return result_;
}

// ---- the sheet ----

double CSchedulingWindowController::pickerSeconds(const QTimeEdit* picker) {
  return static_cast<double>(QTime(0, 0).secsTo(picker->time()));
}

void CSchedulingWindowController::setPickerSeconds(QTimeEdit* picker, double seconds) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  // The value is floored and wrapped into one day, so -30 becomes 86370 (23:59:30), 90000 becomes
  // 3600 (01:00:00), and a non-finite value becomes midnight.
  double wrapped = std::fmod(std::floor(seconds), kSecondsPerDay);
  if (wrapped < 0) wrapped += kSecondsPerDay;
  picker->setTime(QTime(0, 0).addSecs(static_cast<int>(wrapped)));
}

void CSchedulingWindowController::updateDisplay(const CRecordingEvent& event) {
  // A dated event selects One Date and clears the day boxes. An undated event selects Weekly and
  // shows its days.
  if (event.date()) {
    tabView_->setCurrentIndex(0);
    for (auto* box : dayCheckBoxes_) box->setChecked(false);
    datePicker_->setDate(localDay(*event.date()));
  } else {
    tabView_->setCurrentIndex(1);
    for (int day = 0; day < 7; ++day) dayCheckBoxes_[static_cast<std::size_t>(day)]->setChecked(event.shouldRecordOnDay(day));
  }
  {
    // Signals are blocked so that setting start does not recompute end from the previous event's
    // duration before the event's own end and duration are set.
    const QSignalBlocker b1(startTimePicker_), b2(endTimePicker_), b3(durationPicker_);
    setPickerSeconds(startTimePicker_, event.startTime());
    setPickerSeconds(endTimePicker_, event.endTime());
    setPickerSeconds(durationPicker_, event.duration());
  }
  autoNameFileCheckBox_->setChecked(event.autoNameFile());
  if (event.autoNameFile()) {
    recordingNameField_->setText(QString::fromLatin1(kAutoName));
    recordingNameField_->setEnabled(false);
  } else {
    recordingNameField_->setText(q(event.recordingName().value_or(std::string())));
    recordingNameField_->setEnabled(true);
  }
  // Destinations are loaded last, through a copy, which also refreshes the destinations table.
  setTemporaryDestinations(event.destinations());
}

void CSchedulingWindowController::updateEvent(CRecordingEvent& event) const {
  // The visible tab decides the kind of event. One Date stores local midnight and clears all seven
  // day flags. Weekly clears the date and takes the boxes.
  if (tabView_->currentIndex() == 0) {
    event.setDate(localMidnight(datePicker_->date()));
    for (int day = 0; day < 7; ++day) event.setShouldRecord(false, day);
  } else {
    event.setDate(std::nullopt);
    for (int day = 0; day < 7; ++day) event.setShouldRecord(dayCheckBoxes_[static_cast<std::size_t>(day)]->isChecked(), day);
  }
  double duration = pickerSeconds(durationPicker_);
  if (duration < 0) duration += kSecondsPerDay;
  event.setStartTime(pickerSeconds(startTimePicker_));
  event.setEndTime(pickerSeconds(endTimePicker_));
  event.setDuration(duration);
  event.setAutoNameFile(autoNameFileCheckBox_->isChecked());
  // The name is taken from the field even with automatic naming, when the field holds "<<auto>>".
  event.setRecordingName(recordingNameField_->text().toStdString());
  event.setDestinations(temporaryDestinations_);
  // The already-scheduled flag is cleared on every write from the sheet.
  event.setAlreadyScheduled(false);
}

bool CSchedulingWindowController::validateUserInterface() {
  // Validation runs on a scratch event filled from the sheet, so a refused OK changes nothing.
  CRecordingEvent event;
  updateEvent(event);
  // Checks run in order, and the first one that fails shows its message and keeps the sheet open.
  if (event.duration() < kMinimumEventDuration) {
    refuse("The event cannot be shorter than 10 seconds.");
    return false;
  }
  if (event.duration() > kMaximumEventDuration) {
    refuse("The event cannot be longer than 12 hours.");
    return false;
  }
  // Refused here, with the sheet still open, rather than dropped after it closes.
  if (!event.autoNameFile() && recordingNameField_->text().trimmed().isEmpty()) {
    refuse("The recording name cannot be empty.");
    return false;
  }
  // The check every door applies to an event (its name, its destinations).
  if (const auto refusal = events_.refusalOf(event)) {
    refuse("The event cannot be scheduled: " + *refusal + ".");
    return false;
  }
  const auto& events = events_.events();
  // The capacity limit stops only new events; an edit never adds a row.
  if (rowEdited_ < 0 && events.size() >= kMaximumScheduledEvents) {
    refuse(QString("The schedule cannot hold more than %1 events.")
               .arg(static_cast<qulonglong>(kMaximumScheduledEvents))
               .toStdString());
    return false;
  }
  for (int row = 0; row < static_cast<int>(events.size()); ++row) {
    // The edited event is not compared with its own earlier version.
    if (row == rowEdited_) continue;
    if (event.isOverlappingEvent(events[static_cast<std::size_t>(row)])) {
      refuse("The current event overlaps an existing event");
      return false;
    }
  }
  return true;
}

void CSchedulingWindowController::okButtonPushed() {
  if (!validateUserInterface()) return;
  result_ = true;
  eventSheetWindow_->accept();
}

void CSchedulingWindowController::cancelButtonPushed() {
  result_ = false;
  eventSheetWindow_->reject();
}

void CSchedulingWindowController::startPickerChanged() {
  const QSignalBlocker block(endTimePicker_);
  // End is start plus duration, wrapped: a start of 23:00 with 02:00 gives 90000, shown as 01:00.
  // Blocking end keeps endPickerChanged from recomputing duration.
  setPickerSeconds(endTimePicker_, pickerSeconds(startTimePicker_) + pickerSeconds(durationPicker_));
}

void CSchedulingWindowController::durationPickerChanged() { startPickerChanged(); }

void CSchedulingWindowController::endPickerChanged() {
  const QSignalBlocker block(durationPicker_);
  // Duration is end minus start, wrapped: 01:00 minus 23:00 is 3600 - 82800 = -79200, and adding
  // 86400 gives 7200 (02:00).
  setPickerSeconds(durationPicker_, pickerSeconds(endTimePicker_) - pickerSeconds(startTimePicker_));
}

void CSchedulingWindowController::autoNameFileCheckBoxChanged() {
  if (autoNameFileCheckBox_->isChecked()) {
    recordingNameField_->setText(QString::fromLatin1(kAutoName));
    recordingNameField_->setEnabled(false);
  } else {
    // Unchecking always puts the placeholder name in the field, not any name the event held
    // before.
    recordingNameField_->setText(QString::fromLatin1(kUntitledRecording));
    recordingNameField_->setEnabled(true);
  }
}

void CSchedulingWindowController::toggleAll() {
  // Each box is inverted on its own, so Monday and Friday checked becomes every day except those
  // two.
  for (auto* box : dayCheckBoxes_) box->setChecked(!box->isChecked());
}

// ---- destinations of the sheet ----

void CSchedulingWindowController::reloadDestinations() {
  // The flag keeps the cellChanged signals raised by setItem from writing back into
  // temporaryDestinations_ while the table is rebuilt.
  reloadingDestinations_ = true;
  destinationsTableView_->setRowCount(static_cast<int>(temporaryDestinations_.size()));
  for (int row = 0; row < static_cast<int>(temporaryDestinations_.size()); ++row) {
    const auto& d = temporaryDestinations_[static_cast<std::size_t>(row)];
    destinationsTableView_->setItem(row, FolderColumn, new QTableWidgetItem(q(d.folderPath())));
    auto* choose = new QPushButton(QStringLiteral("Choose…"));
    // The button captures its row number. Every change of rows rebuilds all buttons, so the
    // captured row stays correct.
    connect(choose, &QPushButton::clicked, this, [this, row] { selectDestinationFolderButtonPushed(row); });
    destinationsTableView_->setCellWidget(row, ChooseColumn, choose);
    // The four flag columns are checkable items whose states are read through kDestinationKeys.
    for (int column = HighResColumn; column <= ProxyReferenceColumn; ++column) {
      auto* item = new QTableWidgetItem;
      item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      item->setCheckState(d.valueForKey(kDestinationKeys[column]).toBool() ? Qt::Checked : Qt::Unchecked);
      destinationsTableView_->setItem(row, column, item);
    }
  }
  reloadingDestinations_ = false;
  updateSelectionControls();
}

void CSchedulingWindowController::destinationItemChanged(int row, int column) {
  // Changes during a reload, or for a row that no longer exists, are ignored.
  if (reloadingDestinations_ || row < 0 || row >= static_cast<int>(temporaryDestinations_.size())) return;
  auto& d = temporaryDestinations_[static_cast<std::size_t>(row)];
  const QTableWidgetItem* item = destinationsTableView_->item(row, column);
  if (!item) return;
  // The folder cell is editable, so typed text becomes the path directly without the writability
  // check that Choose applies.
  if (column == FolderColumn) {
    d.setFolderPath(item->text().toStdString());
    return;
  }
  // The Choose column holds only a button, so it is ignored.
  if (column < HighResColumn) return;
  const bool on = item->checkState() == Qt::Checked;
  d.setValueForKey(kDestinationKeys[column], platform::PlistValue(on));
  if (column == ProxyColumn && on) {
    // One proxy per recording: the other rows lose theirs.
    reloadingDestinations_ = true;
    for (int other = 0; other < static_cast<int>(temporaryDestinations_.size()); ++other) {
      if (other == row) continue;
      temporaryDestinations_[static_cast<std::size_t>(other)].setValueForKey("isProxyValue", platform::PlistValue(false));
      if (auto* box = destinationsTableView_->item(other, ProxyColumn)) box->setCheckState(Qt::Unchecked);
    }
    reloadingDestinations_ = false;
  }
}

void CSchedulingWindowController::selectDestinationFolderButtonPushed(int row) {
  if (row < 0 || row >= static_cast<int>(temporaryDestinations_.size())) return;
  auto& d = temporaryDestinations_[static_cast<std::size_t>(row)];
  const auto folder = folderChooser_(d.folderPath());
  if (!folder) return;
  // The chosen path must be a directory that is writable. Otherwise a critical alert is shown and
  // the old path is kept.
  if (!QFileInfo(q(*folder)).isDir() || !QFileInfo(q(*folder)).isWritable()) {
    platform::Alert alert;
    alert.title = "Destination Folder Error!";
    alert.message = "The folder you selected is not writable. You will not be able to record to it.";
    alert.buttons = {"OK"};
    alert.style = platform::AlertStyle::Critical;
    platform::presentAlert(alert);
    return;
  }
  d.setFolderPath(*folder);
  reloadDestinations();
}

void CSchedulingWindowController::addRemoveDestinationButtonPushed(int segment) {
  if (segment == 0) {
    // A new destination is added with default values and its folder empty.
    temporaryDestinations_.emplace_back();
  } else {
    const int row = destinationsTableView_->currentRow();
    // Without a current row nothing is removed.
    if (row < 0 || row >= static_cast<int>(temporaryDestinations_.size())) return;
    temporaryDestinations_.erase(temporaryDestinations_.begin() + row);
  }
  reloadDestinations();
}

// ---- menu actions ----

void importXMLEvents(QWidget* parent, ScheduledEvents& events) {
  // One import at a time from the menu (its item is disabled meanwhile).
  if (events.importing()) {
    // A second import while one is running only beeps.
    scheduleBeep();
    return;
  }
  QString path;
  {
    platform::ModalGate::Guard gate;
    path = QFileDialog::getOpenFileName(parent, QStringLiteral("Select an XML schedule file"), QString(),
                                        QStringLiteral("XML (*.xml)"));
  }
  // A cancelled file panel leaves the schedule unchanged.
  if (path.isEmpty()) return;
  const bool silent = platform::UserDefaults::standard()->boolForKey("Should Report Dropped Frames");
  events.importXMLFileAtPathInBackground(path.toStdString(), silent);
}

void exportXMLEvents(QWidget* parent, ScheduledEvents& events) {
  QString path;
  {
    platform::ModalGate::Guard gate;
    path = QFileDialog::getSaveFileName(parent, QStringLiteral("Select the destination XML file"), QString(),
                                        QStringLiteral("XML (*.xml)"));
  }
  if (path.isEmpty()) return;
  // The ".xml" ending is added only when missing, ignoring case: "plan" becomes "plan.xml", and
  // "Plan.XML" is kept.
  if (!path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) path += QStringLiteral(".xml");
  std::string error;
  if (events.writeSchedulingEventsToXMLFile(path.toStdString(), &error)) return;
  // A failed write is both logged and shown, with the writer's error text.
  platform::writeProblemToLogf("XML Export Error: {}", error);
  platform::Alert alert;
  alert.title = "XML Export Error";
  alert.message = "The schedule could not be written: " + error;
  alert.buttons = {"OK"};
  platform::presentAlert(alert);
}

}  // namespace automation
