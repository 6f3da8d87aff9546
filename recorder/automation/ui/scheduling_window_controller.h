#pragma once
// The window that edits the schedule: a table of the scheduled recordings with add, remove and
// edit controls, and a window-modal sheet that edits one event (one date or weekdays, start, end
// and duration pickers, automatic naming or a recording name, and the event's own destinations).
// Accepted additions, edits and removals are saved to the user defaults at once.
#include "recorder/automation/scheduling/scheduled_events.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QDateEdit;
class QDialog;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimeEdit;
class QToolButton;

namespace automation {

class CScheduler;

// What a new event starts from: the main controller's naming and the recording settings'
// destinations.
class CSchedulingWindowController_Delegate {
 public:
  virtual ~CSchedulingWindowController_Delegate() = default;
  virtual bool autoNameFile() const { return false; }
  virtual std::string recordingName() const { return "Untitled Recording"; }
  virtual std::vector<capture::RecordingDestination> destinations() const { return {capture::RecordingDestination()}; }
};

class CSchedulingWindowController : public QWidget {
  Q_OBJECT

 public:
  // The destination table's columns, by the destination's key-value identifiers.
  enum DestinationColumn { FolderColumn, ChooseColumn, HighResColumn, HighResReferenceColumn, ProxyColumn, ProxyReferenceColumn };

  explicit CSchedulingWindowController(ScheduledEvents& events, CScheduler* scheduler = nullptr,
                                       CSchedulingWindowController_Delegate* delegate = nullptr,
                                       QWidget* parent = nullptr);
  ~CSchedulingWindowController() override;

  ScheduledEvents& scheduledEvents() { return events_; }
  const std::vector<capture::RecordingDestination>& temporaryDestinations() const { return temporaryDestinations_; }
  void setTemporaryDestinations(const std::vector<capture::RecordingDestination>& destinations);

  // Actions. Segment 0 adds, 1 removes.
  void addRemoveEventButtonPushed(int segment);
  void editEventButtonPushed();
  void okButtonPushed();
  void cancelButtonPushed();
  void startPickerChanged();
  void endPickerChanged();
  void durationPickerChanged();
  void autoNameFileCheckBoxChanged();
  void toggleAll();
  void selectDestinationFolderButtonPushed(int row);
  void addRemoveDestinationButtonPushed(int segment);

  // Runs the sheet for the event; on OK copies the sheet into it and returns true.
  bool editEvent(CRecordingEvent& event);
  void updateDisplay(const CRecordingEvent& event);
  void updateEvent(CRecordingEvent& event) const;
  // Checks the sheet; refuses with a beep and an alert.
  bool validateUserInterface();
  void reloadEvents();

  // How the folder button asks for a folder (a folder panel by default); none when cancelled.
  void setFolderChooser(std::function<std::optional<std::string>(const std::string& startFolder)> chooser) {
    folderChooser_ = std::move(chooser);
  }

  // Widgets, for the application and for tests.
  QTableWidget* eventsTableView() const { return eventsTableView_; }
  QToolButton* addEventButton() const { return addEventButton_; }
  QToolButton* removeEventButton() const { return removeEventButton_; }
  QPushButton* editEventButton() const { return editEventButton_; }
  QDialog* eventSheetWindow() const { return eventSheetWindow_; }
  QTabWidget* tabView() const { return tabView_; }
  QDateEdit* datePicker() const { return datePicker_; }
  QCheckBox* dayCheckBox(int day) const { return dayCheckBoxes_[static_cast<std::size_t>(day)]; }
  QTimeEdit* startTimePicker() const { return startTimePicker_; }
  QTimeEdit* endTimePicker() const { return endTimePicker_; }
  QTimeEdit* durationPicker() const { return durationPicker_; }
  QCheckBox* autoNameFileCheckBox() const { return autoNameFileCheckBox_; }
  QLineEdit* recordingNameField() const { return recordingNameField_; }
  QTableWidget* destinationsTableView() const { return destinationsTableView_; }
  QToolButton* addDestinationButton() const { return addDestinationButton_; }
  QToolButton* removeDestinationButton() const { return removeDestinationButton_; }
  QPushButton* okButton() const { return okButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 protected:
  // Ctrl+W closes the window (Command-W on the Mac).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void buildWindow();
  void buildSheet();
  void reloadDestinations();
  void destinationItemChanged(int row, int column);
  void updateSelectionControls();
  static double pickerSeconds(const QTimeEdit* picker);
  static void setPickerSeconds(QTimeEdit* picker, double seconds);

  ScheduledEvents& events_;
  CScheduler* scheduler_;
  CSchedulingWindowController_Delegate* delegate_;
  CSchedulingWindowController_Delegate defaultDelegate_;
  std::function<std::optional<std::string>(const std::string&)> folderChooser_;
  std::uint64_t observerToken_ = 0;

  bool result_ = false;
  int rowEdited_ = 0;
  std::vector<capture::RecordingDestination> temporaryDestinations_;
  bool reloadingDestinations_ = false;

  QTableWidget* eventsTableView_ = nullptr;
  QToolButton* addEventButton_ = nullptr;
  QToolButton* removeEventButton_ = nullptr;
  QPushButton* editEventButton_ = nullptr;
  QDialog* eventSheetWindow_ = nullptr;
  QTabWidget* tabView_ = nullptr;
  QDateEdit* datePicker_ = nullptr;
  std::array<QCheckBox*, 7> dayCheckBoxes_{};
  QPushButton* toggleAllButton_ = nullptr;
  QTimeEdit* startTimePicker_ = nullptr;
  QTimeEdit* endTimePicker_ = nullptr;
  QTimeEdit* durationPicker_ = nullptr;
  QCheckBox* autoNameFileCheckBox_ = nullptr;
  QLineEdit* recordingNameField_ = nullptr;
  QTableWidget* destinationsTableView_ = nullptr;
  QToolButton* addDestinationButton_ = nullptr;
  QToolButton* removeDestinationButton_ = nullptr;
  QPushButton* okButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

// The application's Import and Export menu actions for schedule files: a file panel, then the
// schedule's read or write. The import is read, parsed and checked off the main thread (the
// window and the recorder keep answering), its refusal or success told in an alert unless "Should
// Report Dropped Frames" is on; while an import runs or waits the import only beeps. An export
// that cannot be written is told in an alert and the log.
void importXMLEvents(QWidget* parent, ScheduledEvents& events);
void exportXMLEvents(QWidget* parent, ScheduledEvents& events);

}  // namespace automation
