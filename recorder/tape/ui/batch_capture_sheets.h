#pragma once
// The sheets of the batch-capture window: the record sheet (name, reel, in and out points and
// duration, kept consistent as each is edited), the go-to-time-code sheet and the deck settings
// sheet with the in and out point offsets. Each is window-modal over the batch-capture window;
// the window's controller fills them and acts on their answer.
#include <QDialog>

#include "recorder/tape/batch_capture_record.h"
#include "recorder/timecode/time_code_formatter.h"

class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tape {

class BatchRecordSheet : public QDialog {
  Q_OBJECT
 public:
  explicit BatchRecordSheet(QWidget* parent = nullptr);

  // Shows the record's values; times at the rate its points are made at.
  void fill(const BatchCaptureRecord& record, TimeCodeRate rate);
  // Writes the sheet's values into the record: points at the rate, the stored duration, reel and
  // name.
  void writeBack(BatchCaptureRecord& record) const;

  // Finishing an edit: of the in point, out = in + duration; of the out point, duration =
  // out - in (across midnight when the out point is earlier on the clock and less than half a day
  // after); of the duration, out = in + duration (on the clock). Text that is not a time code is
  // put back. A point typed with ';' is a drop-frame point: the sheet's points then count in
  // drop-frame numbering, keeping their labels.
  void inPointEdited();
  void outPointEdited();
  void durationEdited();
  // Closes with success when the name is not empty; otherwise beeps and stays open.
  void okButtonPushed();
  void cancelButtonPushed();

  double inSeconds() const { return in_; }
  double outSeconds() const { return out_; }
  double durationSeconds() const { return duration_; }

  QLineEdit* recordingNameField() const { return name_; }
  QLineEdit* batchRecordReelNameTextField() const { return reel_; }
  QLineEdit* inPointBatchRecordTextField() const { return inField_; }
  QLineEdit* outPointBatchRecordTextField() const { return outField_; }
  QLineEdit* durationBatchRecordTextField() const { return durationField_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  bool read(QLineEdit* field, double& seconds) const;
  bool readPoint(QLineEdit* field, double& seconds);
  void useDropFrame();
  double onTheClock(double seconds) const;
  void show(QLineEdit* field, double seconds) const;
  void showTimes() const;

  TimeCodeRate rate_;
  TimeCodeFormatter formatter_;
  double in_ = 0.0, out_ = 0.0, duration_ = 0.0;
  QLineEdit* name_ = nullptr;
  QLineEdit* reel_ = nullptr;
  QLineEdit* inField_ = nullptr;
  QLineEdit* outField_ = nullptr;
  QLineEdit* durationField_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

class GotoTimeCodeSheet : public QDialog {
  Q_OBJECT
 public:
  explicit GotoTimeCodeSheet(QWidget* parent = nullptr);
  QLineEdit* gotoTCField() const { return field_; }
  QPushButton* gotoButton() const { return go_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QLineEdit* field_ = nullptr;
  QPushButton* go_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

class VtrSettingsSheet : public QDialog {
  Q_OBJECT
 public:
  explicit VtrSettingsSheet(QWidget* parent = nullptr);
  // Offsets in frames, within what the capture uses (±300).
  QSpinBox* vtrInPointOffsetTextField() const { return in_; }
  QSpinBox* vtrOutPointOffsetTextField() const { return out_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

  static constexpr int kMaxOffsetFrames = 300;

 private:
  QSpinBox* in_ = nullptr;
  QSpinBox* out_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace tape
