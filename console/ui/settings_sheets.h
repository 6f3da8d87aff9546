#pragma once
// The sheets a cell opens on the main window: the recording settings of a recorder of protocol
// version 200 and later (destinations, duration, its schedule) and of an older one (folders, movie
// kinds, duration, its schedule), the two event editors, and the destinations table both the
// newer sheet and the newer editor use. A sheet sends its settings and stays open until the
// recorder has answered; a refusal or a missing answer is shown in the sheet.
#include "console/destinations_table.h"
#include "console/movie_controller_cell.h"
#include "console/recording_event.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;
class QTimeEdit;
class EventEditor;

// The editable table of destinations: a folder field and four kind boxes per row.
class DestinationsTableView : public QWidget {
 public:
  explicit DestinationsTableView(MovieControllerCell* cell, QWidget* parent = nullptr);
  void setDestinations(const platform::PlistArray& destinations);
  const console::DestinationsTable& table() const { return table_; }
  // Ends a folder edit still under way (its path goes to the recorder for validation); true when
  // there was one.
  bool endEditing();
  QTableWidget* tableWidget() const { return view_; }
  // Test and layout access: the folder field and a kind box of a row.
  QLineEdit* folderField(int row) const;
  QCheckBox* kindBox(int row, int column) const;

 private:
  void reload();

  MovieControllerCell* cell_;
  console::DestinationsTable table_;
  QTableWidget* view_;
};

// Base of the sheets and editors: a status line for the recorder's answers and a wait for them.
class CellSheet : public QDialog {
 public:
  CellSheet(MovieControllerCell* cell, QWidget* parent);
  const QString statusText() const;
  bool waitingForRecorder() const { return waiting_; }

 protected:
  // The completion of settings sent to the recorder: on acceptance runs accepted; a refusal or a
  // missing answer is shown and the sheet stays open. The sheet waits (OK disabled) until then.
  MovieControllerCell::SettingsDone waitForAnswer(std::function<void()> accepted);
  void stopWaiting();
  void setStatus(const QString& text, bool problem);

  MovieControllerCell* cell_;
  QLabel* status_;
  QPushButton* ok_;
  bool waiting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A settings sheet with the recorder's schedule: a table of its events, each edited in an event
// editor (the sheet is put away while the editor is open and shown again after it).
class ScheduleSheet : public CellSheet {
 public:
  ScheduleSheet(MovieControllerCell* cell, bool oldEditor, QWidget* parent);
  ~ScheduleSheet() override;
  QTableWidget* scheduleTable() const { return schedule_; }
  EventEditor* eventEditor() const { return editor_; }
  // Edits the event of a row.
  void editEventAtRow(int row);

 protected:
  // The table from the events the cell last read.
  void reloadSchedule();
  // Edits an event (a new one, or one of the table).
  void editEvent(const console::CRecordingEvent& event);
  // Removes the selected event (from the table at once).
  void removeSelectedEvent();

  bool oldEditor_;
  QTableWidget* schedule_;
  std::vector<QWidget*> scheduleButtons_;  // enabled while the recorder has schedule words
  std::vector<console::CRecordingEvent> events_;
  QPointer<EventEditor> editor_;
};

// The settings of a recorder of version 200 and later.
class CellSettingsSheet : public ScheduleSheet {
 public:
  CellSettingsSheet(MovieControllerCell* cell, QWidget* parent);
  // Fills the sheet from the cell's settings and schedule and shows it.
  void display();
  void okSettingsDialogButtonPushedV2();
  void capturePathValidated();
  void capturePathRefused();
  // The schedule: segment 0 adds an event, 1 removes the selected one; a row edits its event.
  void addRemoveScheduledRecordings(int segment);

  DestinationsTableView* destinations() const { return destinations_; }
  QLineEdit* durationField() const { return duration_; }

 private:
  QLabel* title_;
  DestinationsTableView* destinations_;
  QLineEdit* duration_;
  bool closeSettingsPanelAfterDestinationValidation_ = false;
};

// The settings of a recorder below version 200.
class OldCellSettingsSheet : public ScheduleSheet {
 public:
  OldCellSettingsSheet(MovieControllerCell* cell, QWidget* parent);
  void display();
  void okSettingsDialogButtonPushed();
  void addEventButtonPushed();
  void deleteEventButtonPushed() { removeSelectedEvent(); }

  QLineEdit* nameField() const { return name_; }
  QLineEdit* folderField(int i) const { return folders_[i]; }
  QCheckBox* referenceBox() const { return createReference_; }
  QCheckBox* selfContainedBox() const { return createSelfContained_; }
  QLineEdit* durationField() const { return duration_; }

 private:
  void enableScheduleControls();

  QLineEdit* name_;
  QLineEdit* folders_[3];  // elementary streams, self-contained movie, reference movie
  QCheckBox* createReference_;
  QCheckBox* createSelfContained_;
  QLineEdit* duration_;
  QPushButton* addEvent_;
  QPushButton* deleteEvent_;
};

// The editor of one scheduled recording: weekdays or a date, start, duration and end, the name,
// and either destinations and automatic naming (version 200 and later) or the old folders.
class EventEditor : public CellSheet {
 public:
  // closed runs when the editor is put away (after OK was accepted or after Cancel).
  EventEditor(MovieControllerCell* cell, bool oldEditor, console::CRecordingEvent event, QWidget* parent,
              std::function<void()> closed);
  void okButtonPushed();
  void cancelButtonPushed();
  void capturePathValidated();
  void capturePathRefused() { closeEventPanelAfterDestinationValidation_ = false; }

  // What the editor holds now.
  console::EventEditorFields fields() const;
  void setFields(const console::EventEditorFields& fields);
  const console::CRecordingEvent& event() const { return event_; }
  // Tab 0 weekdays, 1 date.
  QTabWidget* tabs() const { return tabs_; }
  QCheckBox* dayBox(int day) const { return days_[day]; }
  QDateEdit* dateField() const { return date_; }
  QTimeEdit* startPicker() const { return start_; }
  QTimeEdit* durationPicker() const { return duration_; }
  QTimeEdit* endPicker() const { return end_; }
  QLineEdit* nameField() const { return name_; }
  QCheckBox* autoNameBox() const { return autoName_; }
  DestinationsTableView* destinations() const { return destinations_; }

 private:
  void finish();

  bool old_;
  console::CRecordingEvent event_;
  std::function<void()> closed_;
  QTabWidget* tabs_;
  QCheckBox* days_[7];
  QDateEdit* date_;
  QTimeEdit* start_;
  QTimeEdit* duration_;
  QTimeEdit* end_;
  QLineEdit* name_;
  QCheckBox* autoName_ = nullptr;
  DestinationsTableView* destinations_ = nullptr;
  QLineEdit* folders_[3] = {};  // elementary streams, self-contained movie, reference movie
  QCheckBox* createReference_ = nullptr;
  QCheckBox* createSelfContained_ = nullptr;
  std::string savedName_;
  bool closeEventPanelAfterDestinationValidation_ = false;
  bool updatingPickers_ = false;
};
