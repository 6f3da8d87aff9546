#pragma once
// The video channel's settings dialog: device, input, codec, picture size and frame rate of the
// capture layer's video channel. OK applies the choices to the channel; Cancel changes nothing.
#include <QDialog>

#include "platform/media/grabber.h"

class QComboBox;
class QSpinBox;

namespace app {

class VideoSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit VideoSettingsDialog(platform::media::VideoChannel& channel, QWidget* parent = nullptr);

  QComboBox* deviceMenu() const { return device_; }
  QComboBox* inputMenu() const { return input_; }
  QComboBox* codecMenu() const { return codec_; }
  QComboBox* rateMenu() const { return rate_; }
  QSpinBox* widthField() const { return width_; }
  QSpinBox* heightField() const { return height_; }

  // Gives the channel the chosen device, input and format: ok, or the channel's refusal (nothing
  // is changed when the device cannot be chosen).
  platform::media::Status apply();

  // Shows the dialog for the channel and applies it when confirmed: ok, userCanceled, or the
  // channel's refusal. Installed as the capture layer's video settings dialog.
  static platform::media::Status run(platform::media::Channel& channel);

 private:
  void fillInputs();
  // Shows the size and rate the chosen codec fixes, and leaves free only what it does not.
  void showCodecFormat();

  platform::media::VideoChannel& channel_;
  std::vector<platform::media::DeviceInfo> devices_;
  QComboBox* device_ = nullptr;
  QComboBox* input_ = nullptr;
  QComboBox* codec_ = nullptr;
  QComboBox* rate_ = nullptr;
  QSpinBox* width_ = nullptr;
  QSpinBox* height_ = nullptr;
};

}  // namespace app
