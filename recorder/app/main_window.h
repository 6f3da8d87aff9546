#pragma once
// The recorder's main window: a thin view over the main controller. It shows the look the
// controller keeps (MainWindowState) and hands every button press to the controller's roads.
#include <QMainWindow>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace app {

class LumaphoreController;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(LumaphoreController& controller, QWidget* parent = nullptr);
  ~MainWindow() override;

  QPushButton* recordButton() const { return recordButton_; }
  QPushButton* pauseButton() const { return pauseButton_; }
  QPushButton* stopButton() const { return stopButton_; }
  QPushButton* imageCaptureButton() const { return imageCaptureButton_; }
  QPushButton* scheduleButton() const { return scheduleButton_; }
  QLineEdit* recordingNameField() const { return recordingNameField_; }
  QCheckBox* autoCheckBox() const { return autoCheckBox_; }
  QLabel* elapsedTimeCodeField() const { return elapsedTimeCodeField_; }
  QLabel* droppedFramesField() const { return droppedFramesField_; }
  QLabel* previewView() const { return previewView_; }

  // Shows the controller's current look.
  void refresh();

 signals:
  void quitRequested();
  // The File menu's schedule file items.
  void importScheduleRequested();
  void exportScheduleRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  LumaphoreController* controller_;
  QWidget* captureBackgroundView_ = nullptr;
  QLabel* previewView_ = nullptr;
  QPushButton* recordButton_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QPushButton* imageCaptureButton_ = nullptr;
  QPushButton* scheduleButton_ = nullptr;
  QLineEdit* recordingNameField_ = nullptr;
  QCheckBox* autoCheckBox_ = nullptr;
  QLabel* elapsedTimeCodeFieldLabel_ = nullptr;
  QLabel* elapsedTimeCodeField_ = nullptr;
  QLabel* remainingRecordingTimeLabel_ = nullptr;
  QLabel* remainingRecordingTimeTextField_ = nullptr;
  QLabel* deviceTimeCodeField_ = nullptr;
  QLabel* remainingDiskTimeField_ = nullptr;
  QLabel* droppedFramesField_ = nullptr;
  QProgressBar* loopProgressIndicator_ = nullptr;
  QProgressBar* vuMeters_[4] = {};
  bool closed_ = false;
};

}  // namespace app
