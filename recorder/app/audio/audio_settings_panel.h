#pragma once
// The audio settings panel of one audio channel (SGAudioSettings) and its channel strips
// (DeviceChannelStrip): the widgets over an AudioSettingsModel, which reads and changes the
// channel. The panel shows and changes the channel's record device, input, stream format and
// gains, the preview (play-through) device, and the recorded format, which is always linear PCM.
// While it is up the engine is stopped and the channel previews alone, so meters and play-through
// work; Cancel puts back the settings the channel had when the panel opened.
//
// The main window's audio "Settings" button calls openAudioSettingsPanel().
#include <QDialog>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "recorder/app/audio/audio_settings_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QWidget;

namespace app {

class HorizontalMeteringView;
class SGAudioSettings;

// Runs the panel for the engine's audio channel at `audioChannelIndex` (0-based) and returns when
// it closes: 1 after OK, 0 after Cancel, -1 when it was not opened (no such channel, or the
// engine is recording: applying the panel restarts the channels, which would end the take; the
// user is told why).
int openAudioSettingsPanel(capture::SeqGrab& engine, std::size_t audioChannelIndex, QWidget* parent = nullptr);
// Makes SGAudio::showSettingsDialog() run the panel for its channel.
void installAudioSettingsPanel();

class DeviceChannelStrip : public QWidget {
  Q_OBJECT
 public:
  // Strip height and the strips' pitch in the channel area.
  static constexpr int kPitch = 25;

  DeviceChannelStrip(SGAudioSettings& parent, int channelNumber, QWidget* container);
  ~DeviceChannelStrip() override;

  // The device channel this strip shows (0-based).
  int deviceChannel() const { return mChannelNumber; }
  // The entry of the gain arrays this strip owns: the device channel with hardware gain
  // controls, else its position in the channel map (-1 when not in it).
  int channelNumber() const;
  bool isEnabled() const;
  void setEnabled(bool on);  // the check box only
  bool isMuted() const;
  bool isSoloed() const;
  std::uint32_t channelLabel() const;
  bool anotherChannelIsSoloed() const;

  void toggleChannelEnabled();
  void toggleChannelMuted() { setChannelGain(); }
  void toggleChannelSoloed() { setChannelGain(); }
  void setChannelLabel();
  void setChannelGain();

  void updateChannelLabelPopUp();
  void updateGain();
  void updateAllUI();

  void startMetering();
  void stopMetering();
  // Reads the strip's levels (one locked snapshot of average and peak) and gives them to the meter.
  void updateChannelLevel();
  void invalidateChannelMap();

  QCheckBox* enableButton() const { return mEnableButton; }
  QPushButton* muteButton() const { return mMuteButton; }
  QPushButton* soloButton() const { return mSoloButton; }
  QComboBox* labelPopUp() const { return mLabelPopUp; }
  QSlider* gainSlider() const { return mGainSlider; }
  QLabel* gainText() const { return mGainText; }
  HorizontalMeteringView* meteringView() const { return mMeteringView; }

 private:
  SGAudioSettings& mParent;
  int mChannelNumber;
  std::uint32_t mDefaultLabel;
  QCheckBox* mEnableButton;
  QPushButton* mMuteButton;
  QPushButton* mSoloButton;
  QComboBox* mLabelPopUp;
  QSlider* mGainSlider;
  QLabel* mGainText;
  HorizontalMeteringView* mMeteringView;
  std::mutex mMutex;  // guards the level buffer and the strip's position in the map
  std::vector<float> mLevelsArray;
  int mMyIndex = -1;
  std::unique_ptr<platform::Timer> mUpdateMeterTimer;
};

class SGAudioSettings : public QDialog {
  Q_OBJECT
 public:
  SGAudioSettings(capture::SGAudio& channel, capture::SeqGrab& engine, QWidget* parent = nullptr);
  ~SGAudioSettings() override;

  // Stops the engine, runs the panel modally, and restarts the engine as it was. 1 after OK,
  // 0 after Cancel.
  int showPanel();
  // "Cancel" restores the saved settings; any other button keeps the changes.
  void closePanel(const QString& buttonTitle);

  // Device and format actions.
  void selectRecordDevice(int item);
  void selectRecordInput(int item);
  void selectRecordDeviceFormat(int item);
  void selectPreviewDevice(int item);
  void setPreviewFlags(int item);
  void togglePlayWhileRecording();
  void toggleShowingGainAsDB();
  void toggleUseHardwareGainControls();
  void setRecordMasterGain();
  void setPreviewMasterGain();
  void selectOutputFormat(int item);
  void twoChannelsOnly();

  // Refreshes.
  void updateAllControls();
  void updateRecordDeviceControls();
  void updatePreviewDeviceControls();
  void updateRecordDevicesPopUp();
  void updatePreviewDevicesPopUp();
  void updateRecordDeviceInputPopUp();
  void updatePreviewDeviceOutputPopUp();
  void updateRecordDeviceFormatPopUp();
  void updatePreviewDeviceFormatPopUp();
  void updateRecordDeviceMasterGainSlider();
  void updatePreviewDeviceMasterGainSlider();
  void updateOutputFormatText();
  void updateOutputFormatPopUp();
  void updateRecordDeviceChannelsBox();
  // The channel's recorded format after a change of channels: the record device's format with
  // the channel map's count, movie-safe, keeping the recorded sample kind unless `fromDevice`.
  void updateOutputFormat(bool fromDevice = false);

  // Used by the strips.
  AudioSettingsModel& model() { return x_model; }
  const std::vector<std::unique_ptr<DeviceChannelStrip>>& recDeviceChannelStrips() const { return mRecDeviceChannelStrips; }
  int enabledChannelsCount() const;
  bool usingHardwareGainControls() const;
  bool showingGainAsDecibels() const;
  void startChannelPreview() { x_model.startPreview(); }
  void stopChannelPreview() { x_model.stopPreview(); }
  bool isPreviewing() const { return x_model.isPreviewing(); }
  // The enabled strips' device channels and labels.
  std::vector<AudioSettingsModel::EnabledChannel> enabledChannels() const;
  // The gain text: "%.2f" of a linear gain, or its decibels with " dB".
  QString gainText(double gain) const;
  // Tells the user what went wrong (every alert of the panel is titled "Lumaphore").
  void alert(const std::string& message) const;

  // Controls, for the tests.
  QComboBox* recDevicesPopUp() const { return mRecDevicesPopUp; }
  QComboBox* recDeviceInputsPopUp() const { return mRecDeviceInputsPopUp; }
  QComboBox* recDeviceFormatPopUp() const { return mRecDeviceFormatPopUp; }
  QSlider* recMasterGainSlider() const { return mRecMasterGainSlider; }
  QLabel* recMasterGainText() const { return mRecMasterGainText; }
  QCheckBox* useHardwareGainButton() const { return mUseHardwareGainButton; }
  QComboBox* prevDevicesPopUp() const { return mPrevDevicesPopUp; }
  QComboBox* prevDeviceOutputsPopUp() const { return mPrevDeviceOutputsPopUp; }
  QComboBox* prevDeviceFormatPopUp() const { return mPrevDeviceFormatPopUp; }
  QComboBox* previewFlagsPopUp() const { return mPreviewFlagsPopUp; }
  QSlider* prevMasterGainSlider() const { return mPrevMasterGainSlider; }
  QCheckBox* hardPlaythruEnabledButton() const { return mHardPlaythruEnabledButton; }
  QCheckBox* previewWhileRecordingButton() const { return mPreviewWhileRecordingButton; }
  QCheckBox* showGainAsDBButton() const { return mShowGainAsDBButton; }
  QComboBox* outputFormatPopUp() const { return mOutputFormatButton; }
  QLabel* outputFormatText() const { return mOutputFormatText; }
  QWidget* channelsContainer() const { return mRecDeviceChannelsContainerView; }
  QPushButton* okButton() const { return mOKButton; }
  QPushButton* cancelButton() const { return mCancelButton; }

 private:
  void buildControls();
  void changed(AudioSettingsModel::Change change);
  void deviceListChanged();
  void updateDevicesPopUp(QComboBox* popUp, std::uint32_t propClass);
  std::int32_t fillSelectionPopUp(QComboBox* popUp, std::uint32_t propClass, std::uint32_t listId,
                                  std::uint32_t selectionId, const char* idKey, const char* textKey);
  void updateFormatPopUp(QComboBox* popUp, std::uint32_t propClass);
  void updateMasterGainSlider(QSlider* slider, QLabel* text, std::uint32_t propClass);

  AudioSettingsModel x_model;
  std::vector<std::unique_ptr<DeviceChannelStrip>> mRecDeviceChannelStrips;
  std::string mSelectedRecordingDevice, mSelectedPreviewDevice;
  std::string mSelectedRecordingUID;
  bool mUpdating = false;  // controls are being refilled: their signals are not actions

  QComboBox* mRecDevicesPopUp;
  QComboBox* mRecDeviceInputsPopUp;
  QComboBox* mRecDeviceFormatPopUp;
  QSlider* mRecMasterGainSlider;
  QLabel* mRecMasterGainText;
  QCheckBox* mUseHardwareGainButton;
  QScrollArea* mRecDeviceChannelsScrollView;
  QWidget* mRecDeviceChannelsContainerView;
  QComboBox* mPrevDevicesPopUp;
  QComboBox* mPrevDeviceOutputsPopUp;
  QComboBox* mPrevDeviceFormatPopUp;
  QComboBox* mPreviewFlagsPopUp;
  QSlider* mPrevMasterGainSlider;
  QLabel* mPrevMasterGainText;
  QCheckBox* mHardPlaythruEnabledButton;
  QCheckBox* mPreviewWhileRecordingButton;
  QCheckBox* mShowGainAsDBButton;
  QComboBox* mOutputFormatButton;
  QLabel* mOutputFormatText;
  QPushButton* mOKButton;
  QPushButton* mCancelButton;
};

}  // namespace app
