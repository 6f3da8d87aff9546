/*
 * Builds a form over a video channel's device, input, codec, picture size and frame rate, seeded
 * from the channel's current settings. The choices go back to the channel only through apply. run
 * is the entry point: it shows the dialog modally, applies the choices on OK and reports a refusal
 * in an alert. The device list is copied once at construction, so the input menu and apply both
 * index that snapshot. Codec entries carry their four-character code as item data, and choosing a
 * codec locks the size and rate fields that it fixes.
 */
#include "recorder/app/sheets/video_settings_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>

#include <optional>

#include "platform/foundation/run_loop.h"
#include "platform/media/bytes.h"
#include "platform/media/codec.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/capture/engine/codec_tables.h"

namespace app {

namespace pm = platform::media;

namespace {

// A frame-rate menu entry; the rate menu's indexes follow the order of kRates.
struct RateChoice {
  const char* title;
  pm::Rational rate;
};
constexpr RateChoice kRates[] = {{"23.976", {24000, 1001}}, {"24", {24, 1}},          {"25", {25, 1}},
                                 {"29.97", {30000, 1001}},  {"30", {30, 1}},          {"50", {50, 1}},
                                 {"59.94", {60000, 1001}},  {"60", {60, 1}}};

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString rateTitle(const pm::Rational& rate) {
  // Rates are compared by cross-multiplying, so 48000/2002 matches 24000/1001 and gets the title
  // 23.976.
  for (const auto& r : kRates)
    if (r.rate.num * rate.den == rate.num * r.rate.den) return QString::fromLatin1(r.title);
  // A rate outside the table is shown with three decimals, for example 15/1 as 15.000.
  return QString::number(double(rate.num) / rate.den, 'f', 3);
}

// What a codec fixes of its pictures, whatever size and rate are asked of it: both, the size
// only, or nothing.
struct FixedFormat {
  std::optional<QSize> size;
  std::optional<pm::Rational> rate;
};
FixedFormat fixedFormatOf(pm::FourCC code) {
  FixedFormat fixed;
  // The two requests differ in both size and rate, so whatever comes back the same for both is
  // taken as fixed by the codec.
  const auto a = pm::videoFormatFor(code, {25, 1}, 640, 480);
  const auto b = pm::videoFormatFor(code, {30000, 1001}, 800, 600);
  // A codec that cannot give a format for either request is treated as fixing nothing.
  if (!a || !b) return fixed;
  if (a->width == b->width && a->height == b->height) fixed.size = QSize(a->width, a->height);
  if (a->frameRate.num * b->frameRate.den == b->frameRate.num * a->frameRate.den) fixed.rate = a->frameRate;
  return fixed;
}

// A format's entry: the codec's name, and what tells apart codes the name alone does not (several
// are "Unknown Codec Type"): the picture size and rate it fixes and its four-character code.
QString formatTitle(pm::FourCC code) {
  const FixedFormat fixed = fixedFormatOf(code);
  QStringList details;
  if (fixed.size) details << QString("%1×%2").arg(fixed.size->width()).arg(fixed.size->height());
  if (fixed.rate) details << rateTitle(*fixed.rate) + " fps";
  details << "'" + qs(pm::fourCCString(code)) + "'";
  return qs(capture::nameOfCodecWithType(code)) + " (" + details.join(", ") + ")";
}

}  // namespace

VideoSettingsDialog::VideoSettingsDialog(pm::VideoChannel& channel, QWidget* parent)
    : QDialog(parent), channel_(channel), devices_(channel.deviceList()) {
  setWindowTitle(tr("Video Settings"));
  auto* form = new QFormLayout(this);
  device_ = new QComboBox(this);
  for (const auto& d : devices_) device_->addItem(qs(d.name), qs(d.uid));
  const int current = device_->findData(qs(channel.device().uid));
  // A current device that is no longer in the list falls back to the first entry.
  device_->setCurrentIndex(current >= 0 ? current : 0);
  form->addRow(tr("Device:"), device_);
  input_ = new QComboBox(this);
  form->addRow(tr("Input:"), input_);
  fillInputs();
  // The channel's input index is restored only when the new input menu has that many entries.
  if (channel.inputIndex() >= 0 && channel.inputIndex() < input_->count()) input_->setCurrentIndex(channel.inputIndex());
  // This is connected after the first fill, so the initial filling and selection do not trigger
  // it. A device change rebuilds the inputs from the copied list.
  connect(device_, &QComboBox::currentIndexChanged, this, [this] { fillInputs(); });

  const pm::VideoFormat& format = channel.format();
  codec_ = new QComboBox(this);
  for (const pm::FourCC code : pm::encodableCodecs()) codec_->addItem(formatTitle(code), code);
  const int codecIndex = codec_->findData(format.codec);
  if (codecIndex >= 0) codec_->setCurrentIndex(codecIndex);
  form->addRow(tr("Format:"), codec_);

  auto* size = new QHBoxLayout;
  width_ = new QSpinBox(this);
  height_ = new QSpinBox(this);
  for (QSpinBox* field : {width_, height_}) {
    // Both fields take even steps between 16 and 8192 pixels.
    field->setRange(16, 8192);
    field->setSingleStep(2);
  }
  // A format with no size yet offers 1920×1080.
  width_->setValue(format.width > 0 ? format.width : 1920);
  height_->setValue(format.height > 0 ? format.height : 1080);
  size->addWidget(width_);
  size->addWidget(new QLabel(QStringLiteral("×"), this));
  size->addWidget(height_);
  form->addRow(tr("Size:"), size);

  rate_ = new QComboBox(this);
  for (const auto& r : kRates) rate_->addItem(QString::fromLatin1(r.title));
  // Index 2 is the 25 entry, which stays selected when the channel's rate matches nothing in the
  // table.
  rate_->setCurrentIndex(2);
  for (int i = 0; i < int(std::size(kRates)); ++i)
    if (kRates[i].rate.num * format.frameRate.den == format.frameRate.num * kRates[i].rate.den) rate_->setCurrentIndex(i);
  form->addRow(tr("Frame Rate:"), rate_);
  // A codec with its own raster (DV, HDV, XDCAM, IMX) shows it, and the rate it fixes, in place
  // of fields that would not be used.
  connect(codec_, &QComboBox::currentIndexChanged, this, [this] { showCodecFormat(); });
  // This runs once here so that the codec selected at start already locks its fields.
  showCodecFormat();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

void VideoSettingsDialog::showCodecFormat() {
  const FixedFormat fixed = fixedFormatOf(static_cast<pm::FourCC>(codec_->currentData().toUInt()));
  if (fixed.size) {
    width_->setValue(fixed.size->width());
    height_->setValue(fixed.size->height());
  }
  // For a codec that fixes nothing, the fields stay enabled and keep their values.
  width_->setEnabled(!fixed.size);
  height_->setEnabled(!fixed.size);
  if (fixed.rate)
    for (int i = 0; i < int(std::size(kRates)); ++i)
      if (kRates[i].rate.num * fixed.rate->den == fixed.rate->num * kRates[i].rate.den) rate_->setCurrentIndex(i);
  rate_->setEnabled(!fixed.rate);
}

void VideoSettingsDialog::fillInputs() {
  input_->clear();
  const int index = device_->currentIndex();
  // When no device is selected (an empty list gives index -1), the input menu is left empty.
  if (index < 0 || index >= int(devices_.size())) return;
  for (const auto& name : devices_[std::size_t(index)].inputs) input_->addItem(qs(name));
  // A device without named inputs still gets one entry, so input index 0 can always be chosen.
  if (input_->count() == 0) input_->addItem(tr("Default"));
}

pm::Status VideoSettingsDialog::apply() {
  const std::string uid = device_->currentData().toString().toStdString();
  // An empty input menu gives -1, which is read as input 0.
  const int input = std::max(0, input_->currentIndex());
  // The device is selected again only when it or the input changed, or when the channel reports it
  // missing. A failure returns before the format is touched.
  if (uid != channel_.device().uid || input != channel_.inputIndex() || channel_.deviceMissing()) {
    if (const pm::Status err = channel_.selectDevice(uid, input); err != pm::status::ok) return err;
  }
  const auto codec = static_cast<pm::FourCC>(codec_->currentData().toUInt());
  // The index is clamped so that an unselected menu (-1) takes the first rate.
  const pm::Rational rate = kRates[std::clamp(rate_->currentIndex(), 0, int(std::size(kRates)) - 1)].rate;
  return channel_.setFormat(codec, rate, width_->value(), height_->value());
}

pm::Status VideoSettingsDialog::run(pm::Channel& channel) {
  auto* video = dynamic_cast<pm::VideoChannel*>(&channel);
  // Only a video channel has these settings; any other channel is refused with paramErr.
  if (!video) return pm::status::paramErr;
  VideoSettingsDialog dialog(*video);
  const platform::ModalGate::Guard modal;
  // Cancel returns without calling apply, so the channel is left as it was.
  if (dialog.exec() != QDialog::Accepted) return pm::status::userCanceled;
  const pm::Status err = dialog.apply();
  if (err != pm::status::ok)
    platform::presentAlert({"Lumaphore",
                            "The video device or format could not be used (error " + std::to_string(err) + ").",
                            {"OK"}, 0, platform::AlertStyle::Critical});
  return err;
}

}  // namespace app
