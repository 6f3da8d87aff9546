/*
 * Runs the sheet that limits a running recording. timedRecordingButtonPushed fills the controls
 * from the user defaults and opens the sheet. The radio buttons switch which of the duration field
 * and the end-time picker can be edited. OK turns the choice into a total length in seconds for
 * the controller. The mode and a valid duration are written back to the defaults only after the
 * input passes its checks; an invalid entry raises a warning alert and leaves the sheet open.
 */
#include "recorder/app/sheets/timed_recording_sheet.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <chrono>
#include <cmath>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller.h"

namespace app {

namespace {

// The time point is converted to milliseconds since the epoch, so any finer part of the
// controller's time is dropped.
QDateTime toQDateTime(std::chrono::system_clock::time_point t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

void refuse(const std::string& message) {
  platform::presentAlert({"Timed Recording Error", message, {"OK"}, 0, platform::AlertStyle::Warning});
}

}  // namespace

TimedRecordingSheet::TimedRecordingSheet(LumaphoreController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setWindowTitle(tr("Timed Recording"));
  setWindowModality(Qt::WindowModal);
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(tr("Stop the recording:"), this), 0, 0, 1, 2);
  durationMode_ = new QRadioButton(tr("After a duration (seconds):"), this);
  endTimeMode_ = new QRadioButton(tr("At the end time:"), this);
  durationField_ = new QLineEdit(this);
  endTimePicker_ = new QDateTimeEdit(this);
  endTimePicker_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  grid->addWidget(durationMode_, 1, 0);
  grid->addWidget(durationField_, 1, 1);
  grid->addWidget(endTimeMode_, 2, 0);
  grid->addWidget(endTimePicker_, 2, 1);
  auto* buttons = new QDialogButtonBox(this);
  okButton_ = buttons->addButton(QDialogButtonBox::Ok);
  cancelButton_ = buttons->addButton(QDialogButtonBox::Cancel);
  grid->addWidget(buttons, 3, 0, 1, 2);
  // Only one button is wired because the two are auto-exclusive siblings: checking either one
  // toggles durationMode_, and the enabled states follow.
  connect(durationMode_, &QRadioButton::toggled, this, [this] { timedRecordingRadioButtonMatrixChanged(); });
  connect(okButton_, &QPushButton::clicked, this, [this] { okTimedRecordingPanelButtonPushed(); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelTimedRecordingPanelButtonPushed(); });
}

void TimedRecordingSheet::timedRecordingButtonPushed() {
  platform::UserDefaults& defaults = controller_.defaults();
  const bool endTime = defaults.integerForKey(kTimedRecordingModeIndexKey) == 1;
  (endTime ? endTimeMode_ : durationMode_)->setChecked(true);
  // This is called directly because setChecked emits toggled only on a change; reopening with the
  // mode already checked would otherwise leave the enabled fields unrefreshed.
  timedRecordingRadioButtonMatrixChanged();
  // A minute ahead: an end time that has already passed is never offered.
  endTimePicker_->setDateTime(toQDateTime(controller_.now() + std::chrono::minutes(1)));
  durationField_->setText(QString::fromStdString(platform::formatDouble(defaults.doubleForKey(kTimedRecordingDurationKey))));
  open();
}

void TimedRecordingSheet::timedRecordingRadioButtonMatrixChanged() {
  const bool byDuration = durationMode_->isChecked();
  durationField_->setEnabled(byDuration);
  endTimePicker_->setEnabled(!byDuration);
}

void TimedRecordingSheet::okTimedRecordingPanelButtonPushed() {
  const bool byDuration = durationMode_->isChecked();
  // The duration is parsed in both modes, so a valid duration typed before switching to the end
  // time is still saved below.
  const std::optional<double> duration = platform::parseFiniteDouble(durationField_->text().trimmed().toStdString());
  double captureSeconds = 0.0;
  if (byDuration) {
    if (!duration || *duration <= 0) {
      refuse("The duration must be a number of seconds greater than zero.");
      return;
    }
    captureSeconds = *duration;
  } else {
    const auto now = controller_.now();
    const double left =
        std::chrono::duration<double>(std::chrono::milliseconds(endTimePicker_->dateTime().toMSecsSinceEpoch()) -
                                      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()))
            .count();
    // The test is written negated so that a NaN difference is refused too.
    if (!(left > 0)) {
      refuse("The end time must be later than the current time.");
      return;
    }
    // The length counts from the start of the recording: with 30 s already recorded and the end
    // time 90 s away, the controller is given 120 s.
    captureSeconds = left + controller_.recordedSeconds();
  }
  platform::UserDefaults& defaults = controller_.defaults();
  defaults.setInteger(kTimedRecordingModeIndexKey, byDuration ? 0 : 1);
  // Only a positive duration is stored, so the defaults never hold one that the duration mode
  // would refuse.
  if (duration && *duration > 0) defaults.setDouble(kTimedRecordingDurationKey, *duration);
  defaults.synchronize();
  // The sheet closes even when the controller turns the length down; the refusal is only logged.
  if (!controller_.setTimedRecordingDuration(captureSeconds))
    platform::writeToLog("Timed recording ignored: no recording is running.");
  accept();
}

void TimedRecordingSheet::cancelTimedRecordingPanelButtonPushed() { reject(); }

}  // namespace app
