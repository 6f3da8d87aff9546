#pragma once
// The recorder's main window: a thin view over the main controller. It shows the look the
// controller keeps (MainWindowState) and hands every button press to the controller's roads.
#include <QMainWindow>

class CColorCustomView;
class CVuMeterView;
class GrayProgressView;
class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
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
  // Level meters 1 to 4 (index 0 to 3): the engine's levels of audio channels 1 to 4.
  CVuMeterView* vuMeter(int index) const { return vuMeters_[index]; }
  // The Dock menu ("Record", "Stop"), a menu of this window on this system, and the application's
  // commands of the menu bar.
  QMenu* dockMenu() const { return dockMenu_; }
  QAction* dockMenuRecordItem() const { return dockMenuRecordItem_; }
  QAction* dockMenuStopItem() const { return dockMenuStopItem_; }
  QAction* quitItem() const { return quitItem_; }

  // Shows the controller's current look.
  void refresh();
  // Enables the menu items as the controller and the application validate them, and sets the
  // Dock menu's check marks (Record while recording, Stop otherwise).
  void validateMenus();

 signals:
  void quitRequested();
  // The window has closed after the quit question was answered yes and the controller's
  // window-close tear-down ran: on this system that quits the application.
  void closed();
  // The File menu's schedule file items.
  void importScheduleRequested();
  void exportScheduleRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  LumaphoreController* controller_;
  CColorCustomView* captureBackgroundView_ = nullptr;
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
  GrayProgressView* loopProgressIndicator_ = nullptr;
  CVuMeterView* vuMeters_[4] = {};
  QMenu* dockMenu_ = nullptr;
  QAction* dockMenuRecordItem_ = nullptr;
  QAction* dockMenuStopItem_ = nullptr;
  QAction* quitItem_ = nullptr;
  QAction* importScheduleItem_ = nullptr;
  QAction* exportScheduleItem_ = nullptr;
  QAction* aboutItem_ = nullptr;
  QAction* helpItem_ = nullptr;
  bool closed_ = false;
};

}  // namespace app
