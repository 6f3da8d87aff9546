#pragma once
// The timed-recording sheet, opened by the Record button while recording: the running recording
// stops after a duration, or at an end time. OK stores the mode and the duration in the user
// defaults and gives the engine the length to record; Cancel changes nothing.
#include <QDialog>

class QDateTimeEdit;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace app {

class LumaphoreController;

inline constexpr const char* kTimedRecordingModeIndexKey = "TimedRecordingModeIndex 0";
inline constexpr const char* kTimedRecordingDurationKey = "TimedRecordingDuration 0";

class TimedRecordingSheet : public QDialog {
  Q_OBJECT
 public:
  explicit TimedRecordingSheet(LumaphoreController& controller, QWidget* parent = nullptr);

  QRadioButton* durationModeButton() const { return durationMode_; }
  QRadioButton* endTimeModeButton() const { return endTimeMode_; }
  QLineEdit* durationTimeTextField() const { return durationField_; }
  QDateTimeEdit* endTimeDatePicker() const { return endTimePicker_; }
  QPushButton* okButton() const { return okButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

  // Fills the controls from the defaults (the end time a minute from now) and shows the sheet on
  // its window.
  void timedRecordingButtonPushed();
  void timedRecordingRadioButtonMatrixChanged();
  // Refuses a length not above 0 and an end time not later than now, with an alert, keeping the
  // sheet open.
  void okTimedRecordingPanelButtonPushed();
  void cancelTimedRecordingPanelButtonPushed();

 private:
  LumaphoreController& controller_;
  QRadioButton* durationMode_ = nullptr;
  QRadioButton* endTimeMode_ = nullptr;
  QLineEdit* durationField_ = nullptr;
  QDateTimeEdit* endTimePicker_ = nullptr;
  QPushButton* okButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace app
