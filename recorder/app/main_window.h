#pragma once
// The recorder's main window: a thin view over the main controller. It shows the look the
// controller keeps (MainWindowState) and hands every button press to the controller's roads.
#include <QMainWindow>
#include <QPointer>
#include <vector>

#include "recorder/app/menu_commands.h"
#include "recorder/app/views/small_views.h"

class CColorCustomView;
class CVuMeterView;
class GrayProgressView;
class QActionGroup;
class QSystemTrayIcon;
class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QWidget;

namespace app {

class LumaphoreController;
class MetadataWindowController;
class PreferenceController;
class SettingsSheet;
class TimedRecordingSheet;

// The image of the application's icon for a transport state ("Record Stop", "Record Record",
// "Record Pause"); a null pixmap for any other name.
QPixmap applicationIconImage(const std::string& name);

class MainWindow : public QMainWindow, public RevealInFinderCustomImageView_Delegate {
  Q_OBJECT
 public:
  explicit MainWindow(LumaphoreController& controller, QWidget* parent = nullptr);
  ~MainWindow() override;

  QPushButton* recordButton() const { return recordButton_; }
  QPushButton* pauseButton() const { return pauseButton_; }
  QPushButton* stopButton() const { return stopButton_; }
  QPushButton* imageCaptureButton() const { return imageCaptureButton_; }
  QPushButton* scheduleButton() const { return scheduleButton_; }
  QPushButton* settingsButton() const { return settingsButton_; }
  QLabel* remainingRecordingTimeTextField() const { return remainingRecordingTimeTextField_; }
  QLabel* remainingRecordingTimeLabel() const { return remainingRecordingTimeLabel_; }
  QLabel* quorvanLogoImageView() const { return quorvanLogoImageView_; }
  QLabel* elapsedTimeCodeFieldLabel() const { return elapsedTimeCodeFieldLabel_; }
  QLabel* remainingDiskTimeField() const { return remainingDiskTimeField_; }
  QLabel* deviceTimeCodeField() const { return deviceTimeCodeField_; }
  GrayProgressView* loopProgressIndicator() const { return loopProgressIndicator_; }
  CountersBackgroundView* countersBackgroundView() const { return countersBackgroundView_; }
  RevealInFinderCustomImageView* destinationImageView() const { return destinationImageView_; }
  // The preview menus: quality items carry their value as data, rate items their rate in the
  // title ("Device Native" for the device's own).
  QMenu* previewQualityMenu() const { return previewQualityMenu_; }
  QMenu* previewFrameRateMenu() const { return previewFrameRateMenu_; }
  // The timed-recording sheet (made when the Record button first opens it).
  TimedRecordingSheet* timedRecordingSheet() const { return timedRecordingSheet_; }
  // The settings sheet (made when the Settings button first opens it).
  SettingsSheet* settingsSheet() const { return settingsSheet_; }
  void settingsButtonPushed();
  // The metadata window (made on first use and kept) and its button.
  QPushButton* metadataButton() const { return metadataButton_; }
  MetadataWindowController* metadataWindow() const { return metadataWindow_; }
  void metadataButtonPushed();
  // The File menu's metadata exchange: a file panel, then the controller's import or export.
  void importXMLMetadata();
  void exportXMLMetadata();
  // The preferences window (made on first use and kept).
  PreferenceController* preferenceController() const { return preferences_; }
  QAction* preferencesItem() const { return preferencesItem_; }
  void showPreferencePanel();
  // The tray icon where the desktop offers one.
  QSystemTrayIcon* trayIcon() const { return trayIcon_; }
  // The destination image's list: the controller's destination files or folders.
  std::vector<std::string> filesOrFoldersDestination() override;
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
  // Help ▸ "<name> Help": the operators' manual.
  QAction* helpItem() const { return helpItem_; }

  // Shows the controller's current look.
  void refresh();
  // Enables the menu items as the controller and the application validate them (while recording
  // only Stop), and sets the Dock menu's check marks (Record while recording, Stop otherwise).
  void validateMenus();
  // The preview menus' actions: apply the item and store it in the user defaults.
  void videoPreviewFrameRateChanged(QAction* item);
  void videoPreviewQualityChanged(QAction* item);
  // Opens the timed-recording sheet on this window.
  void timedRecordingButtonPushed();

 signals:
  void quitRequested();
  // The window has closed after the quit question was answered yes and the controller's
  // window-close tear-down ran: on this system that quits the application.
  void closed();
  // The File menu's schedule file items.
  void importScheduleRequested();
  void exportScheduleRequested();
  // Window ▸ Batch Capture… and the File menu's batch list items (the application acts on them).
  void batchListRequested(app::BatchListMenuItem item);


 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void tickPreviewMenus();
  void updateApplicationIcon();
  void detachFromController();

  LumaphoreController* controller_;
  CColorCustomView* captureBackgroundView_ = nullptr;
  QLabel* previewView_ = nullptr;
  QPushButton* recordButton_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QPushButton* imageCaptureButton_ = nullptr;
  QPushButton* scheduleButton_ = nullptr;
  QPushButton* settingsButton_ = nullptr;
  QLabel* quorvanLogoImageView_ = nullptr;
  CountersBackgroundView* countersBackgroundView_ = nullptr;
  RevealInFinderCustomImageView* destinationImageView_ = nullptr;
  QMenu* previewQualityMenu_ = nullptr;
  QMenu* previewFrameRateMenu_ = nullptr;
  TimedRecordingSheet* timedRecordingSheet_ = nullptr;  // a child of the window
  SettingsSheet* settingsSheet_ = nullptr;              // a child of the window
  PreferenceController* preferences_ = nullptr;         // a child of the window
  MetadataWindowController* metadataWindow_ = nullptr;  // a child of the window
  QPushButton* metadataButton_ = nullptr;
  QAction* preferencesItem_ = nullptr;
  QSystemTrayIcon* trayIcon_ = nullptr;
  std::string shownIcon_;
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
  std::vector<QAction*> importBatchListItems_;
  QAction* aboutItem_ = nullptr;
  QAction* helpItem_ = nullptr;
  bool closed_ = false;
};

}  // namespace app
