/*
 * Builds the three window-modal sheets of the batch-capture window and keeps the record sheet's
 * times consistent with one another. The record sheet holds its in point, out point and duration
 * as seconds in in_, out_ and duration_, and shows them through formatter_ at rate_. fill chooses
 * rate_ and loads the seconds, so it must run before any edit. Each edit handler reads one field,
 * works out the time that depends on it and redraws all three fields. writeBack copies the seconds
 * into a record at rate_. The go-to and deck settings sheets only lay out their fields and
 * buttons, and the caller reads their values.
 */
#include "recorder/tape/ui/batch_capture_sheets.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "platform/foundation/log_sink.h"

namespace tape {

namespace {

// The box belongs to the sheet. The two buttons are handed back through the references, and ok is
// made the default so that Return presses it.
QDialogButtonBox* okCancel(QDialog* sheet, QPushButton*& ok, QPushButton*& cancel, const QString& okTitle) {
  auto* buttons = new QDialogButtonBox(sheet);
  ok = buttons->addButton(okTitle, QDialogButtonBox::AcceptRole);
  cancel = buttons->addButton(QDialogButtonBox::Cancel);
  ok->setDefault(true);
  return buttons;
}

}  // namespace

// ---- record sheet

BatchRecordSheet::BatchRecordSheet(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Batch Capture Record"));
  // WindowModal blocks only the parent window, not the whole application.
  setWindowModality(Qt::WindowModal);
  auto* form = new QFormLayout(this);
  name_ = new QLineEdit(this);
  reel_ = new QLineEdit(this);
  inField_ = new QLineEdit(this);
  outField_ = new QLineEdit(this);
  durationField_ = new QLineEdit(this);
  form->addRow(tr("Name:"), name_);
  form->addRow(tr("Reel:"), reel_);
  form->addRow(tr("In Point:"), inField_);
  form->addRow(tr("Out Point:"), outField_);
  form->addRow(tr("Duration:"), durationField_);
  form->addRow(okCancel(this, ok_, cancel_, tr("OK")));
  connect(inField_, &QLineEdit::editingFinished, this, [this] { inPointEdited(); });
  connect(outField_, &QLineEdit::editingFinished, this, [this] { outPointEdited(); });
  connect(durationField_, &QLineEdit::editingFinished, this, [this] { durationEdited(); });
  connect(ok_, &QPushButton::clicked, this, [this] { okButtonPushed(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { cancelButtonPushed(); });
}

void BatchRecordSheet::fill(const BatchCaptureRecord& record, TimeCodeRate rate) {
  // A clip whose in point has a rate of its own (a point marked on the deck) is shown and written
  // back in its own numbering, so that confirming the sheet keeps the deck's labels.
  const auto& in = record.inPoint();
  // A point with a rate of its own, such as 29.97 drop-frame, keeps that rate. An absent in point,
  // or one whose rate is zero or below, falls back to the rate passed in.
  rate_ = in && in->framesPerSecond() > 0 ? TimeCodeRate{in->framesPerSecond(), in->dropFrame()} : rate;
  formatter_.setFramesPerSecond(rate_.framesPerSecond);
  formatter_.setDropFrame(rate_.dropFrame);
  name_->setText(QString::fromStdString(record.recordingName()));
  reel_->setText(QString::fromStdString(record.reelName()));
  in_ = record.inPointDouble();
  out_ = record.outPointDouble();
  // The stored duration is taken as it is and is not recomputed from in_ and out_.
  duration_ = record.duration();
  showTimes();
}

void BatchRecordSheet::writeBack(BatchCaptureRecord& record) const {
  record.setInPoint(TimeCodeRecordValue(in_, rate_.framesPerSecond, rate_.dropFrame));
  record.setOutPoint(TimeCodeRecordValue(out_, rate_.framesPerSecond, rate_.dropFrame));
  record.setDuration(duration_);
  record.setReelName(reel_->text().toStdString());
  record.setRecordingName(name_->text().toStdString());
}

bool BatchRecordSheet::read(QLineEdit* field, double& seconds) const {
  double value = 0.0;
  // On text that cannot be parsed, seconds is left untouched. The caller then beeps, and showTimes
  // puts back the last good value.
  if (!formatter_.getObjectValue(value, field->text().toStdString())) return false;
  seconds = value;
  return true;
}

bool BatchRecordSheet::readPoint(QLineEdit* field, double& seconds) {
  const std::string text = field->text().toStdString();
  std::string why;
  const auto point = capturePointFromText(text, rate_.framesPerSecond, rate_.dropFrame, &why);
  if (!point) {
    platform::writeProblemToLogf("The batch record's point \"{}\" {}", text, why);
    return false;
  }
  // The switch to drop-frame numbering comes before the new point is converted, so the other two
  // times are already renumbered when it is stored.
  if (point->dropFrame() && !rate_.dropFrame) useDropFrame();
  seconds = pointSeconds(*point);
  return true;
}

// The sheet's times as the same labels in drop-frame numbering.
void BatchRecordSheet::useDropFrame() {
  // The labels are formatted while the old numbering is still in force and are parsed again after
  // the switch. Doing it in the other order would change the labels.
  const std::string in = formatter_.stringForObjectValue(in_), out = formatter_.stringForObjectValue(out_),
                    duration = formatter_.stringForObjectValue(duration_);
  rate_.dropFrame = true;
  formatter_.setDropFrame(true);
  formatter_.getObjectValue(in_, in);
  formatter_.getObjectValue(out_, out);
  formatter_.getObjectValue(duration_, duration);
}

// Seconds past midnight come round to the next day's clock.
double BatchRecordSheet::onTheClock(double seconds) const {
  // Only one day is taken off. For example, an in point 10 s before the day's end plus a 20 s
  // duration gives an out point 10 s into the next day.
  const double day = daySeconds(rate_.framesPerSecond, rate_.dropFrame);
  return seconds >= day ? seconds - day : seconds;
}

void BatchRecordSheet::show(QLineEdit* field, double seconds) const {
  field->setText(QString::fromStdString(formatter_.stringForObjectValue(seconds)));
}

void BatchRecordSheet::showTimes() const {
  show(inField_, in_);
  show(outField_, out_);
  show(durationField_, duration_);
}

void BatchRecordSheet::inPointEdited() {
  // Editing the in point keeps the duration and moves the out point.
  if (readPoint(inField_, in_)) out_ = onTheClock(in_ + duration_);
  else QApplication::beep();
  // showTimes runs even after a failed read, so a bad field shows its previous value again.
  showTimes();
}

void BatchRecordSheet::outPointEdited() {
  // Editing the out point keeps the in point and recomputes the duration. For example, in 23:59:00
  // and out 00:01:00 give 120 s.
  if (readPoint(outField_, out_))
    duration_ = outPointSecondsAfter(in_, out_, daySeconds(rate_.framesPerSecond, rate_.dropFrame)) - in_;
  else QApplication::beep();
  showTimes();
}

void BatchRecordSheet::durationEdited() {
  if (read(durationField_, duration_)) out_ = onTheClock(in_ + duration_);
  else QApplication::beep();
  showTimes();
}

void BatchRecordSheet::okButtonPushed() {
  // The name is the only thing checked. Empty times are still accepted.
  if (name_->text().isEmpty()) {
    QApplication::beep();
    return;
  }
  accept();
}

void BatchRecordSheet::cancelButtonPushed() { reject(); }

// ---- go to

GotoTimeCodeSheet::GotoTimeCodeSheet(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Go To Time Code"));
  setWindowModality(Qt::WindowModal);
  auto* form = new QFormLayout(this);
  field_ = new QLineEdit(this);
  form->addRow(tr("Time Code:"), field_);
  form->addRow(okCancel(this, go_, cancel_, tr("Go")));
}

// ---- deck settings

VtrSettingsSheet::VtrSettingsSheet(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("VTR Settings"));
  setWindowModality(Qt::WindowModal);
  auto* form = new QFormLayout(this);
  // Both spin boxes are made the same way, limited to ±kMaxOffsetFrames and labelled in frames.
  for (QSpinBox** box : {&in_, &out_}) {
    *box = new QSpinBox(this);
    (*box)->setRange(-kMaxOffsetFrames, kMaxOffsetFrames);
    (*box)->setSuffix(tr(" frames"));
  }
  form->addRow(tr("In point offset:"), in_);
  form->addRow(tr("Out point offset:"), out_);
  form->addRow(okCancel(this, ok_, cancel_, tr("OK")));
}

}  // namespace tape
