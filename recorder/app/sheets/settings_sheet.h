#pragma once
// The settings sheet of the main window: the planned movie length, header update and looping,
// proxy format and stills (General); the engine's capture channels (Channels); the destinations
// (Destinations); the time-code source with its port or audio input, offset, VITC and start and
// stop with time code (Time Code).
//
// The time-code controls, the drop-frame, header-update, loop, VITC and start/stop boxes act at
// once, as they are changed. The rest is stored when the sheet is confirmed: the destinations
// are edited as a copy that OK gives the settings, so Cancel leaves them as they were.
#include <QDialog>

#include <functional>
#include <optional>
#include <string>

#include "recorder/capture/values/recording_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTabWidget;
class QTableWidget;

namespace app {

class LumaphoreController;

class SettingsSheet : public QDialog {
  Q_OBJECT
 public:
  // Chooses a folder: the panel's title and the folder it starts at; nothing when cancelled.
  using FolderChooser = std::function<std::optional<std::string>(const std::string& title, const std::string& start)>;

  explicit SettingsSheet(LumaphoreController& controller, QWidget* parent = nullptr);

  // The folder panel (a file dialog unless replaced, as tests do).
  void setFolderChooser(FolderChooser chooser) { folderChooser_ = std::move(chooser); }

  // ---- controls ----
  QTabWidget* settingsTabView() const { return tabs_; }
  QLineEdit* movieDurationField() const { return movieDuration_; }
  QCheckBox* updateMovieDurationCheckBox() const { return updateHeader_; }
  QCheckBox* loopCheckBox() const { return loop_; }
  QCheckBox* dropFrameCheckBox() const { return dropFrame_; }
  QComboBox* proxyFormatPopUpButton() const { return proxyFormat_; }
  QComboBox* timeCodeSourcePopUpButton() const { return timeCodeSource_; }
  QLabel* timeCodeFirstPopUpButtonLabel() const { return firstLabel_; }
  QLabel* timeCodeSecondPopUpButtonLabel() const { return secondLabel_; }
  QComboBox* timeCodeSerialPortPopUpButton() const { return serialPort_; }
  QComboBox* timeCodeAudioDevicePopUpButton() const { return audioDevice_; }
  QComboBox* timeCodeAudioChannelPopUpButton() const { return audioChannel_; }
  QLabel* dipSwitchSettingsTextField() const { return dipSwitch_; }
  QCheckBox* useVITCCheckBox() const { return useVITC_; }
  QCheckBox* startStopRecordingWithTimecodeCheckBox() const { return startStop_; }
  QLineEdit* timeCodeOffsetTextField() const { return offset_; }
  QLineEdit* imageCaptureDestinationPath() const { return stillFolder_; }
  QPushButton* imageCaptureSelectFolderButton() const { return stillFolderButton_; }
  QSlider* imageCaptureQualitySlider() const { return stillQuality_; }
  QTableWidget* audioVideoChannelsTableView() const { return channels_; }
  QTableWidget* destinationsTableView() const { return destinations_; }
  QPushButton* addDestinationButton() const { return addDestination_; }
  QPushButton* removeDestinationButton() const { return removeDestination_; }
  QPushButton* addVideoButton() const { return addVideo_; }
  QPushButton* addAudioButton() const { return addAudio_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The destinations being edited.
  const capture::DestinationList& editedDestinations() const { return edited_; }

  // The destinations table's columns: the destination property each shows.
  static constexpr const char* kDestinationColumns[] = {"folderPath", "isHighResValue", "isHighResReferenceValue",
                                                        "isProxyValue", "isProxyReferenceValue"};

  // ---- actions ----
  void settingsButtonPushed();
  void okSettingsPanelButtonPushed();
  void cancelSettingsPanelButtonPushed();
  void timeCodeSourcePopUpButtonChanged();
  void timeCodeSerialPortPopUpButtonChanged();
  void timeCodeAudioDevicePopUpButtonChanged();
  void timeCodeAudioChannelPopUpButtonChanged();
  void imageCaptureSelectFolderButtonPushed();
  // Channels: the row's settings dialog, or its removal.
  void doChannelSettings(int row);
  void removeChannel(int row);
  // Destinations: the row's folder panel; add (append a default destination) and remove the
  // selected row; set one property of a row (the proxy flag is kept on one destination at most).
  void selectRecordingFolderButtonPushed(int row);
  void addRemoveRecordingFolderButtonPushed(int segment);
  void setDestinationValue(int row, const std::string& column, bool on);

  void fillTimeCodeSerialPortsPopUpButtonWithSelectedPortName(const std::string& name);
  void fillTimeCodeAudioDevicesPopUpButtonWithSelectedDeviceName(const std::string& name);
  void fillTimeCodeAudioChannelsPopUpButtonForDeviceAtIndex(int device, int selectedChannel);

  void reloadChannels();
  void reloadDestinations();

 private:
  void buildGeneralTab();
  void buildChannelsTab();
  void buildDestinationsTab();
  void buildTimeCodeTab();
  void saveSettings();
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& start);

  LumaphoreController& controller_;
  capture::RecordingSettings& settings_;
  capture::DestinationList edited_;
  FolderChooser folderChooser_;
  bool filling_ = false;  // the controls are being set from the settings: no action runs

  QTabWidget* tabs_ = nullptr;
  QLineEdit* movieDuration_ = nullptr;
  QCheckBox* updateHeader_ = nullptr;
  QCheckBox* loop_ = nullptr;
  QCheckBox* dropFrame_ = nullptr;
  QComboBox* proxyFormat_ = nullptr;
  QLineEdit* stillFolder_ = nullptr;
  QPushButton* stillFolderButton_ = nullptr;
  QSlider* stillQuality_ = nullptr;
  QTableWidget* channels_ = nullptr;
  QPushButton* addVideo_ = nullptr;
  QPushButton* addAudio_ = nullptr;
  QTableWidget* destinations_ = nullptr;
  QPushButton* addDestination_ = nullptr;
  QPushButton* removeDestination_ = nullptr;
  QComboBox* timeCodeSource_ = nullptr;
  QLabel* firstLabel_ = nullptr;
  QLabel* secondLabel_ = nullptr;
  QComboBox* serialPort_ = nullptr;
  QComboBox* audioDevice_ = nullptr;
  QComboBox* audioChannel_ = nullptr;
  QLabel* dipSwitch_ = nullptr;
  QCheckBox* useVITC_ = nullptr;
  QCheckBox* startStop_ = nullptr;
  QLineEdit* offset_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace app
