/*
 * Builds the modal audio settings dialog on top of AudioSettingsModel: record device, input,
 * format, master gain and a scrolling stack of one strip per device channel; preview device,
 * output, quality, gain and play-while-recording; and the recorded sample kind. showPanel opens
 * the model, fills every control, starts the channel preview and routes the model's notifications
 * to changed(), then runs the dialog and undoes those steps in reverse once it returns. Each user
 * action stops the preview where the write needs it, writes through the model, then re-reads the
 * model, so controls show what the channel took rather than what was asked. While pop-ups and
 * sliders are refilled, mUpdating is raised so the guarded signal handlers ignore those changes.
 * Strips share the panel's model and read its channel map to find where their gain and level sit.
 */
#include "recorder/app/audio/audio_settings_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/log_sink.h"
#include "platform/media/grabber.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/audio/metering_view.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/engine/sg_audio.h"

namespace app {

namespace media = platform::media;
namespace prop = platform::media::prop;
using media::status::ok;

namespace {

// Seconds between level readings; the first reading after a restart waits twice this, 0.1 s.
constexpr double kMeterInterval = 0.05;
// Pixel height of the visible strip area; the container grows past it for many channels and then
// scrolls.
constexpr int kMinChannelAreaHeight = 204;

// When no item carries `data`, findData gives -1 and the pop-up is left with no current item.
void selectItemWithData(QComboBox* popUp, const QVariant& data) {
  const int i = popUp->findData(data);
  popUp->setCurrentIndex(i);
}

// Only a QStandardItemModel (QComboBox's default model) exposes per-item enabling; any other model
// leaves the item as it is.
void setItemEnabled(QComboBox* popUp, int index, bool enabled) {
  if (auto* model = qobject_cast<QStandardItemModel*>(popUp->model()))
    if (auto* item = model->item(index)) item->setEnabled(enabled);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel strip

DeviceChannelStrip::DeviceChannelStrip(SGAudioSettings& parent, int channelNumber, QWidget* container)
    : QWidget(container),
      mParent(parent),
      mChannelNumber(channelNumber),
      mDefaultLabel(media::kChannelLabelDiscrete0 + std::uint32_t(channelNumber)) {
  // A channel shown without a label (never enabled here) keeps the device's own name for it.
  if (const auto label = parent.model().labelOf(channelNumber)) mDefaultLabel = *label;
  // One row per device channel: enable box, mute, solo, label, gain slider, gain text, level
  // meter.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 0, 4, 0);
  row->setSpacing(6);
  // The title is 1-based and zero-padded: device channel 0 shows "Channel 01", channel 11 "Channel
  // 12".
  mEnableButton = new QCheckBox(QString::fromStdString(fmt::format("Channel {:02d}", channelNumber + 1)), this);
  mMuteButton = new QPushButton("M", this);
  mSoloButton = new QPushButton("S", this);
  for (auto* b : {mMuteButton, mSoloButton}) {
    b->setCheckable(true);
    b->setFixedWidth(26);
  }
  mLabelPopUp = new QComboBox(this);
  mLabelPopUp->setFixedWidth(150);
  mGainSlider = new QSlider(Qt::Horizontal, this);
  // Slider steps are hundredths of linear gain, so 100 is unity and 200 is 2.0.
  mGainSlider->setRange(0, kGainMax);
  mGainSlider->setFixedWidth(100);
  mGainText = new QLabel(this);
  mGainText->setMinimumWidth(64);
  mMeteringView = new HorizontalMeteringView(this);
  mMeteringView->setHasClipIndicator(true);
  mMeteringView->setFixedSize(160, 14);
  for (QWidget* w : std::initializer_list<QWidget*>{mEnableButton, mMuteButton, mSoloButton, mLabelPopUp, mGainSlider,
                                                    mGainText, mMeteringView})
    row->addWidget(w);
  row->addStretch(1);
  // Strips are placed at this pitch by updateRecordDeviceChannelsBox, so the height must match it.
  setFixedHeight(kPitch);

  connect(mEnableButton, &QCheckBox::clicked, this, [this] { toggleChannelEnabled(); });
  connect(mMuteButton, &QPushButton::clicked, this, [this] { toggleChannelMuted(); });
  connect(mSoloButton, &QPushButton::clicked, this, [this] { toggleChannelSoloed(); });
  // activated fires only on a user choice, not on the setCurrentIndex calls of a refresh.
  connect(mLabelPopUp, &QComboBox::activated, this, [this] { setChannelLabel(); });
  // Refreshes set the slider with its signals blocked: every change seen here is the user's.
  connect(mGainSlider, &QSlider::valueChanged, this, [this] { setChannelGain(); });
}

// The meter timer's callbacks capture this strip, so the timer must be gone before the strip is.
DeviceChannelStrip::~DeviceChannelStrip() { stopMetering(); }

// The index of this strip's entry in the gain vector. Hardware gains are per device channel;
// channel gains follow the recorded channels, so the position in the channel map is used. With map
// {0, 3}, strip 3 gives 1 and strip 2 gives -1 (not recorded).
int DeviceChannelStrip::channelNumber() const {
  if (mParent.usingHardwareGainControls()) return mChannelNumber;
  const auto map = mParent.model().channelMap();
  const auto it = std::find(map.begin(), map.end(), mChannelNumber);
  return it == map.end() ? -1 : int(it - map.begin());
}

bool DeviceChannelStrip::isEnabled() const { return mEnableButton->isChecked(); }
void DeviceChannelStrip::setEnabled(bool on) { mEnableButton->setChecked(on); }
bool DeviceChannelStrip::isMuted() const { return mMuteButton->isChecked(); }
bool DeviceChannelStrip::isSoloed() const { return mSoloButton->isChecked(); }
// With no current item the strip falls back to the label picked at construction: the layout's
// label, or Discrete plus the channel number.
std::uint32_t DeviceChannelStrip::channelLabel() const {
  return mLabelPopUp->currentIndex() < 0 ? mDefaultLabel : mLabelPopUp->currentData().toUInt();
}

// Disabled strips are ignored even when their solo button is down.
bool DeviceChannelStrip::anotherChannelIsSoloed() const {
  for (const auto& s : mParent.recDeviceChannelStrips())
    if (s.get() != this && s->isEnabled() && s->isSoloed()) return true;
  return false;
}

// clicked fires after the box has flipped, so enabledChannels() already holds the new set. An
// empty set means the user unchecked the last enabled channel, which is put back.
void DeviceChannelStrip::toggleChannelEnabled() {
  auto& model = mParent.model();
  const auto enabled = mParent.enabledChannels();
  if (enabled.empty()) {
    // A track of no channels cannot be recorded: the last enabled channel stays enabled.
    setEnabled(true);
    mParent.alert("At least one channel must stay enabled.");
    return;
  }
  // The map is written with the preview stopped and the preview restarted afterwards, whether or
  // not the write succeeded.
  mParent.stopChannelPreview();
  const auto st = model.setEnabledChannels(enabled);
  // The recorded format follows the new channel count only when the map was accepted.
  if (st == ok) mParent.updateOutputFormat();
  // Every strip's cached map position is dropped, since any attempt may have moved or removed
  // channels.
  for (const auto& s : mParent.recDeviceChannelStrips()) s->invalidateChannelMap();
  // On refusal the check boxes are reset from the map the channel still holds.
  if (st != ok) {
    // The channel keeps what it had: show that.
    const auto current = model.channelMap();
    for (const auto& s : mParent.recDeviceChannelStrips())
      s->setEnabled(std::find(current.begin(), current.end(), s->deviceChannel()) != current.end());
  }
  mParent.startChannelPreview();
  // All strips are redrawn because enabling one channel shifts the map positions of the others.
  for (const auto& s : mParent.recDeviceChannelStrips()) s->updateAllUI();
  mParent.updateOutputFormatText();
}

// Sends the labels of every enabled strip, not just this one; on refusal only this pop-up is reset
// from the layout.
void DeviceChannelStrip::setChannelLabel() {
  mParent.stopChannelPreview();
  const auto st = mParent.model().setLabels(mParent.enabledChannels());
  if (st == ok) mParent.updateOutputFormat();
  mParent.startChannelPreview();
  if (st != ok) updateChannelLabelPopUp();
  mParent.updateOutputFormatText();
}

// Rebuilds the whole gain vector from every enabled strip. Entries default to kGainUnchanged, so
// disabled strips and positions outside the settable count are left alone. Muted strips, and
// unsoloed strips while any enabled strip is soloed, get 0. Example: strips 0 and 1 enabled, 1
// soloed, sliders at 100 and 150 gives {0, 1.5}.
void DeviceChannelStrip::setChannelGain() {
  if (!isEnabled()) return;
  auto& model = mParent.model();
  const std::uint32_t cls = model.recordGainClass();
  const auto count = model.settableGainCount(cls);
  if (!count) return;
  std::vector<float> gains(*count, media::prop::kGainUnchanged);
  bool soloing = false;
  for (const auto& s : mParent.recDeviceChannelStrips())
    if (s->isEnabled() && s->isSoloed()) soloing = true;
  for (const auto& s : mParent.recDeviceChannelStrips()) {
    if (!s->isEnabled()) continue;
    const double value = s->mGainSlider->value() / double(kGainSteps);
    const int at = s->channelNumber();
    if (at >= 0 && std::size_t(at) < gains.size())
      gains[std::size_t(at)] = s->isMuted() || (soloing && !s->isSoloed()) ? 0.0f : float(value);
    s->mGainText->setText(mParent.gainText(value));
  }
  // On refusal only this strip's slider is put back to the channel's value.
  if (model.setChannelGains(cls, gains) != ok) updateGain();
}

// Disabled, or no readable gain at this strip's position, shows "N/A" with the slider off.
void DeviceChannelStrip::updateGain() {
  auto& model = mParent.model();
  const auto gains = model.channelGains(model.recordGainClass());
  const int at = channelNumber();
  const bool readable = gains && at >= 0 && std::size_t(at) < gains->size();
  if (!isEnabled() || !readable) {
    mGainSlider->setEnabled(false);
    mGainText->setText("N/A");
    return;
  }
  mGainSlider->setEnabled(true);
  // A muted or soloed strip's gain in the channel is not what its slider shows, so the slider
  // keeps the user's value for when mute or solo is lifted.
  if (isMuted() || isSoloed()) return;  // the slider keeps the value the user gave it
  float g = (*gains)[std::size_t(at)];
  // A gain that is infinite or not a number is shown as 0.
  if (!std::isfinite(g)) g = 0.0f;
  const QSignalBlocker block(mGainSlider);
  // Clamped to 0–2 then scaled: a gain of 0.754 gives 75, a gain of 3.0 gives 200. Signals are
  // blocked so this does not call setChannelGain.
  mGainSlider->setValue(int(std::lround(std::clamp(double(g), 0.0, kGainMax / double(kGainSteps)) * kGainSteps)));
  mGainText->setText(mParent.gainText(g));
}

// A disabled strip keeps whatever the pop-up held before.
void DeviceChannelStrip::updateChannelLabelPopUp() {
  if (!isEnabled()) return;
  auto& model = mParent.model();
  const QSignalBlocker block(mLabelPopUp);
  mLabelPopUp->clear();
  // Named labels come first, then one Discrete entry per device channel; a 4-channel device adds
  // Discrete 0 to 3.
  for (const auto& n : channelLabelNames()) mLabelPopUp->addItem(n.title, QVariant::fromValue(std::uint32_t(n.label)));
  const std::uint32_t deviceChannels = model.deviceChannelCount();
  for (std::uint32_t n = 0; n < deviceChannels; ++n)
    mLabelPopUp->addItem(QString::fromStdString(channelLabelTitle(media::kChannelLabelDiscrete0 + n)),
                         QVariant::fromValue(media::kChannelLabelDiscrete0 + n));
  // Cleared first, so a channel without a label in the record layout shows none and channelLabel()
  // falls back to mDefaultLabel.
  mLabelPopUp->setCurrentIndex(-1);
  if (const auto label = model.labelOf(mChannelNumber)) selectItemWithData(mLabelPopUp, QVariant::fromValue(*label));
}

// Metering is restarted with the map cache dropped, with one reading taken at once so the meter
// does not wait for the timer.
void DeviceChannelStrip::updateAllUI() {
  stopMetering();
  invalidateChannelMap();
  updateChannelLevel();
  mMeteringView->setDirty();
  startMetering();
  const bool on = isEnabled();
  // The enable box stays usable so a disabled channel can be turned back on.
  for (QWidget* w : std::initializer_list<QWidget*>{mMuteButton, mSoloButton, mLabelPopUp, mGainSlider})
    w->setEnabled(on);
  updateChannelLabelPopUp();
  updateGain();
}

// A one-shot timer at 0.1 s takes the first reading and then restarts the same timer at 0.05 s for
// the later ones. Both run in the modal-panel and event-tracking modes so meters keep moving while
// the dialog is modal or a slider is dragged.
void DeviceChannelStrip::startMetering() {
  stopMetering();
  mUpdateMeterTimer = std::make_unique<platform::Timer>();
  // The first reading comes a little later than the rest, when the preview has started.
  mUpdateMeterTimer->start(
      kMeterInterval * 2,
      [this] {
        updateChannelLevel();
        mUpdateMeterTimer->start(kMeterInterval, [this] { updateChannelLevel(); }, true,
                                 platform::RunLoopMode::ModalPanel | platform::RunLoopMode::EventTracking |
                                     platform::RunLoopMode::Default);
      },
      false, platform::RunLoopMode::ModalPanel | platform::RunLoopMode::EventTracking | platform::RunLoopMode::Default);
}

// The view is marked dirty even when no timer ran, so it redraws its idle state.
void DeviceChannelStrip::stopMetering() {
  if (mUpdateMeterTimer) {
    mUpdateMeterTimer->invalidate();
    mUpdateMeterTimer.reset();
  }
  mMeteringView->setDirty();
}

// The lowest float stands for silence: a disabled strip, a channel outside the map or an
// unreadable level all show it.
void DeviceChannelStrip::updateChannelLevel() {
  float average = std::numeric_limits<float>::lowest(), peak = std::numeric_limits<float>::lowest();
  {
    // mLevelsArray and mMyIndex are shared with invalidateChannelMap, which takes the same lock.
    std::lock_guard lock(mMutex);
    if (isEnabled()) {
      auto& model = mParent.model();
      // An empty cache means the map changed since the last reading, so this strip's map position
      // is looked up again. With an empty map the cache stays empty and the lookup repeats on
      // every reading.
      if (mLevelsArray.empty()) {
        const auto map = model.channelMap();
        const auto it = std::find(map.begin(), map.end(), mChannelNumber);
        mMyIndex = it == map.end() ? -1 : int(it - map.begin());
        mLevelsArray.assign(map.size(), 0.0f);
      }
      if (mMyIndex >= 0)
        if (const auto levels = model.levels(std::size_t(mMyIndex))) std::tie(average, peak) = *levels;
    }
  }
  // A level that is not a number is silence.
  if (std::isnan(average)) average = std::numeric_limits<float>::lowest();
  if (std::isnan(peak)) peak = std::numeric_limits<float>::lowest();
  mMeteringView->updateMeters({average, peak});
}

// The next updateChannelLevel recomputes this strip's position from the channel map.
void DeviceChannelStrip::invalidateChannelMap() {
  std::lock_guard lock(mMutex);
  mLevelsArray.clear();
  mMyIndex = -1;
}

// ---------------------------------------------------------------------------------------------
// Panel

SGAudioSettings::SGAudioSettings(capture::SGAudio& channel, capture::SeqGrab& engine, QWidget* parent)
    : QDialog(parent), x_model(channel, engine) {
  // Controls are built empty; showPanel fills them from the model.
  buildControls();
}

// Observing stops first so no notification reaches controls being destroyed; clearing the strips
// stops their meter timers before the preview stops.
SGAudioSettings::~SGAudioSettings() {
  x_model.stopObserving();
  mRecDeviceChannelStrips.clear();
  stopChannelPreview();
}

void SGAudioSettings::buildControls() {
  setModal(true);
  auto* top = new QVBoxLayout(this);

  auto* record = new QGroupBox("Record", this);
  auto* recordForm = new QFormLayout(record);
  mRecDevicesPopUp = new QComboBox(record);
  mRecDeviceInputsPopUp = new QComboBox(record);
  mRecDeviceFormatPopUp = new QComboBox(record);
  mRecMasterGainSlider = new QSlider(Qt::Horizontal, record);
  mRecMasterGainSlider->setRange(0, kGainMax);
  mRecMasterGainText = new QLabel(record);
  auto* recordGain = new QHBoxLayout;
  recordGain->addWidget(mRecMasterGainSlider, 1);
  recordGain->addWidget(mRecMasterGainText);
  mUseHardwareGainButton = new QCheckBox("Use hardware gain controls", record);
  recordForm->addRow("Device:", mRecDevicesPopUp);
  recordForm->addRow("Input:", mRecDeviceInputsPopUp);
  recordForm->addRow("Format:", mRecDeviceFormatPopUp);
  recordForm->addRow("Master Gain:", recordGain);
  recordForm->addRow("", mUseHardwareGainButton);
  mRecDeviceChannelsScrollView = new QScrollArea(record);
  mRecDeviceChannelsContainerView = new QWidget;
  mRecDeviceChannelsContainerView->setMinimumWidth(660);
  mRecDeviceChannelsScrollView->setWidget(mRecDeviceChannelsContainerView);
  mRecDeviceChannelsScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Width is the 660-pixel container plus the vertical scroll bar and both frame edges; height is
  // the strip area plus both frame edges, so exactly kMinChannelAreaHeight pixels of strips show.
  mRecDeviceChannelsScrollView->setFixedSize(
      660 + mRecDeviceChannelsScrollView->verticalScrollBar()->sizeHint().width() + 2 * mRecDeviceChannelsScrollView->frameWidth(),
      kMinChannelAreaHeight + 2 * mRecDeviceChannelsScrollView->frameWidth());
  recordForm->addRow(mRecDeviceChannelsScrollView);
  top->addWidget(record);

  auto* preview = new QGroupBox("Preview", this);
  auto* previewForm = new QFormLayout(preview);
  mPrevDevicesPopUp = new QComboBox(preview);
  mPrevDeviceOutputsPopUp = new QComboBox(preview);
  mPrevDeviceFormatPopUp = new QComboBox(preview);
  mPreviewFlagsPopUp = new QComboBox(preview);
  // The flag value is each item's data; updatePreviewDeviceControls selects the item by that
  // value.
  for (const auto& [title, flags] : {std::pair{"Normal", 0}, {"Fast", 1}, {"High Quality", 2}, {"All Data", 4}})
    mPreviewFlagsPopUp->addItem(title, flags);
  mPrevMasterGainSlider = new QSlider(Qt::Horizontal, preview);
  mPrevMasterGainSlider->setRange(0, kGainMax);
  mPrevMasterGainText = new QLabel(preview);
  auto* previewGain = new QHBoxLayout;
  previewGain->addWidget(mPrevMasterGainSlider, 1);
  previewGain->addWidget(mPrevMasterGainText);
  mHardPlaythruEnabledButton = new QCheckBox("Hardware play-through", preview);
  mPreviewWhileRecordingButton = new QCheckBox("Play while recording", preview);
  previewForm->addRow("Device:", mPrevDevicesPopUp);
  previewForm->addRow("Output:", mPrevDeviceOutputsPopUp);
  previewForm->addRow("Format:", mPrevDeviceFormatPopUp);
  previewForm->addRow("Quality:", mPreviewFlagsPopUp);
  previewForm->addRow("Master Gain:", previewGain);
  previewForm->addRow("", mHardPlaythruEnabledButton);
  previewForm->addRow("", mPreviewWhileRecordingButton);
  top->addWidget(preview);

  auto* output = new QGroupBox("Recorded Format", this);
  auto* outputForm = new QFormLayout(output);
  mOutputFormatButton = new QComboBox(output);
  // Items follow recordedSampleKinds() order, so a pop-up index is a kind index.
  for (const auto& k : recordedSampleKinds())
    mOutputFormatButton->addItem(QString::fromStdString(fmt::format("Linear PCM, {}-bit {}", k.bits,
                                                                    k.isFloat ? "Float" : "Integer")));
  mOutputFormatText = new QLabel(output);
  mShowGainAsDBButton = new QCheckBox("Show gain in dB", output);
  outputForm->addRow("Format:", mOutputFormatButton);
  outputForm->addRow("", mOutputFormatText);
  outputForm->addRow("", mShowGainAsDBButton);
  top->addWidget(output);

  auto* buttons = new QDialogButtonBox(this);
  mCancelButton = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  mOKButton = buttons->addButton("OK", QDialogButtonBox::AcceptRole);
  mOKButton->setDefault(true);
  top->addWidget(buttons);
  // closePanel decides between accept and reject; Cancel also restores the kept settings.
  connect(mCancelButton, &QPushButton::clicked, this, [this] { closePanel("Cancel"); });
  connect(mOKButton, &QPushButton::clicked, this, [this] { closePanel("OK"); });

  // Wraps a member handler so it is skipped while mUpdating is set; the forwarded arguments are
  // the signal's, here the activated item index.
  auto guarded = [this](auto fn) {
    return [this, fn](auto... args) {
      if (!mUpdating) (this->*fn)(args...);
    };
  };
  connect(mRecDevicesPopUp, &QComboBox::activated, this, guarded(&SGAudioSettings::selectRecordDevice));
  connect(mRecDeviceInputsPopUp, &QComboBox::activated, this, guarded(&SGAudioSettings::selectRecordInput));
  connect(mRecDeviceFormatPopUp, &QComboBox::activated, this, guarded(&SGAudioSettings::selectRecordDeviceFormat));
  connect(mPrevDevicesPopUp, &QComboBox::activated, this, guarded(&SGAudioSettings::selectPreviewDevice));
  connect(mPreviewFlagsPopUp, &QComboBox::activated, this, guarded(&SGAudioSettings::setPreviewFlags));
  connect(mOutputFormatButton, &QComboBox::activated, this, guarded(&SGAudioSettings::selectOutputFormat));
  // valueChanged also fires on setValue during a refresh, hence the mUpdating check.
  connect(mRecMasterGainSlider, &QSlider::valueChanged, this, [this] {
    if (!mUpdating) setRecordMasterGain();
  });
  connect(mPrevMasterGainSlider, &QSlider::valueChanged, this, [this] {
    if (!mUpdating) setPreviewMasterGain();
  });
  // clicked fires only on user clicks, so these handlers need no guard.
  connect(mUseHardwareGainButton, &QCheckBox::clicked, this, [this] { toggleUseHardwareGainControls(); });
  connect(mShowGainAsDBButton, &QCheckBox::clicked, this, [this] { toggleShowingGainAsDB(); });
  connect(mPreviewWhileRecordingButton, &QCheckBox::clicked, this, [this] { togglePlayWhileRecording(); });
  // The devices here have no play-through of their own.
  mHardPlaythruEnabledButton->setEnabled(false);
}

void SGAudioSettings::alert(const std::string& message) const {
  platform::Alert a;
  a.title = "Lumaphore";
  a.message = message;
  platform::presentAlert(a);
}

// The dB checkbox decides between "%.2f" and decibels for every gain text.
QString SGAudioSettings::gainText(double gain) const {
  return QString::fromStdString(gainTitle(gain, showingGainAsDecibels()));
}

bool SGAudioSettings::usingHardwareGainControls() const { return mUseHardwareGainButton->isChecked(); }
bool SGAudioSettings::showingGainAsDecibels() const { return mShowGainAsDBButton->isChecked(); }

int SGAudioSettings::enabledChannelsCount() const {
  return int(std::count_if(mRecDeviceChannelStrips.begin(), mRecDeviceChannelStrips.end(),
                           [](const auto& s) { return s->isEnabled(); }));
}

// In strip order, which is device-channel order; each enabled strip gives its device channel and
// current label.
std::vector<AudioSettingsModel::EnabledChannel> SGAudioSettings::enabledChannels() const {
  std::vector<AudioSettingsModel::EnabledChannel> out;
  for (const auto& s : mRecDeviceChannelStrips)
    if (s->isEnabled()) out.push_back({s->deviceChannel(), s->channelLabel()});
  return out;
}

// ---- opening and closing ----

int SGAudioSettings::showPanel() {
  // -1 when the channel is not an audio channel of the capture layer.
  if (!x_model.valid()) return -1;
  x_model.open();
  // The title counts from 1: position 0 shows "Channel 1".
  setWindowTitle(QString::fromStdString(fmt::format("Audio Settings (Channel {})", x_model.channelPosition() + 1)));
  // Controls are filled before the preview starts and before observing begins.
  updateAllControls();
  startChannelPreview();
  x_model.observe([this](AudioSettingsModel::Change change) { changed(change); });
  platform::ModalGate::Guard gate;
  // Returns once closePanel calls accept or reject, or the dialog is otherwise closed.
  const int result = exec();
  // Put back what opening changed.
  x_model.stopObserving();
  stopChannelPreview();
  for (auto& s : mRecDeviceChannelStrips) s->stopMetering();
  x_model.close();
  // 1 when accepted, 0 for any other way of closing.
  return result == QDialog::Accepted ? 1 : 0;
}

// The preview and meters stop before restoring, since the model's writes may be refused while the
// preview runs.
void SGAudioSettings::closePanel(const QString& buttonTitle) {
  stopChannelPreview();
  for (auto& s : mRecDeviceChannelStrips) s->stopMetering();
  bool accepted = true;
  if (buttonTitle == "Cancel") {
    accepted = false;
    const auto st = x_model.restoreSavedSettings();
    if (st != ok) alert(fmt::format("Trouble restoring settings after cancel ({})", st));
  }
  // The kept settings are dropped on both OK and Cancel.
  x_model.forgetSavedSettings();
  if (accepted)
    accept();
  else
    reject();
}

// ---- notifications ----

void SGAudioSettings::changed(AudioSettingsModel::Change change) {
  using Change = AudioSettingsModel::Change;
  // Each change refreshes only the controls it can affect.
  switch (change) {
    case Change::deviceList:
      updateRecordDevicesPopUp();
      updatePreviewDevicesPopUp();
      break;
    case Change::devicesCameOrWent:
      deviceListChanged();
      break;
    case Change::recordDeviceDied:
      // The name is the one recorded at the last device pop-up refresh.
      alert(fmt::format("Record device \"{}\" disappeared.", mSelectedRecordingDevice));
      updateRecordDeviceControls();
      break;
    case Change::recordDeviceHogged:
      updateRecordDevicesPopUp();
      break;
    case Change::recordFormat:
      updateRecordDeviceFormatPopUp();
      // A new record format can change the channel count, which rebuilds the strips.
      updateRecordDeviceChannelsBox();
      break;
    case Change::recordFormatList:
      updateRecordDeviceFormatPopUp();
      break;
    case Change::recordInput:
      updateRecordDeviceInputPopUp();
      break;
    case Change::previewDeviceDied:
      alert(fmt::format("Preview device \"{}\" disappeared.", mSelectedPreviewDevice));
      updatePreviewDeviceControls();
      break;
    case Change::previewDeviceHogged:
      updatePreviewDevicesPopUp();
      break;
    case Change::previewFormat:
    case Change::previewFormatList:
      updatePreviewDeviceFormatPopUp();
      break;
    case Change::previewOutput:
      updatePreviewDeviceOutputPopUp();
      break;
    case Change::outputFormat:
      updateOutputFormatText();
      break;
  }
}

// Checks whether the selected record device's UID is still in the engine's device list.
void SGAudioSettings::deviceListChanged() {
  updateRecordDevicesPopUp();
  updatePreviewDevicesPopUp();
  // The record device went away: say so and leave the panel usable with the devices that remain.
  const auto list = x_model.deviceList();
  // An unreadable list, or a UID already cleared by an earlier notice, ends here, so the alert is
  // given once per loss.
  if (!list || mSelectedRecordingUID.empty()) return;
  const bool present = std::any_of(list->begin(), list->end(), [&](const platform::PlistValue& d) {
    const auto* uid = d["uid "].string();
    return uid && *uid == mSelectedRecordingUID;
  });
  if (present) return;
  stopChannelPreview();
  alert(fmt::format("Record device \"{}\" disappeared.", mSelectedRecordingDevice));
  // Stays empty until a device pop-up refresh finds the current record device again.
  mSelectedRecordingUID.clear();
  updateRecordDeviceControls();
}

// ---- device pop-ups ----

void SGAudioSettings::updateDevicesPopUp(QComboBox* popUp, std::uint32_t propClass) {
  // Item data holds the list index, and the device UID sits under UserRole + 1 for the select
  // handlers. A failed read alerts and leaves the pop-up as it was.
  std::vector<AudioSettingsModel::Device> devices;
  const auto st = x_model.devices(propClass, devices);
  if (st != ok) {
    alert(fmt::format("Trouble updating device list (Error {})", st));
    return;
  }
  const std::string current = x_model.currentDeviceUID(propClass);
  const bool record = propClass == prop::classRecordDevice;
  mUpdating = true;
  popUp->clear();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    // A hogged device shows its holder, e.g. a device held by process 512 reads "<name> [hogged by
    // 512]".
    const std::string title = d.hoggedBy >= 0 ? fmt::format("{} [hogged by {}]", d.name, d.hoggedBy) : d.name;
    popUp->addItem(QString::fromStdString(title), qlonglong(i));
    const int at = popUp->count() - 1;
    popUp->setItemData(at, QString::fromStdString(d.uid), Qt::UserRole + 1);
    // Devices that are not alive stay listed but cannot be picked.
    if (!d.alive) setItemEnabled(popUp, at, false);
    if (d.uid == current) {
      popUp->setCurrentIndex(at);
      (record ? mSelectedRecordingDevice : mSelectedPreviewDevice) = d.name;
      if (record) mSelectedRecordingUID = current;
    }
  }
  mUpdating = false;
}

void SGAudioSettings::updateRecordDevicesPopUp() { updateDevicesPopUp(mRecDevicesPopUp, prop::classRecordDevice); }
void SGAudioSettings::updatePreviewDevicesPopUp() { updateDevicesPopUp(mPrevDevicesPopUp, prop::classPreviewDevice); }

// Picking the device already in use does nothing. On success the strips are rebuilt for the new
// device, only its first two channels are enabled, and the recorded format is taken from the
// device. The preview restarts and controls refresh either way.
void SGAudioSettings::selectRecordDevice(int item) {
  const std::string uid = mRecDevicesPopUp->itemData(item, Qt::UserRole + 1).toString().toStdString();
  if (uid.empty() || uid == x_model.currentDeviceUID(prop::classRecordDevice)) return;
  const auto st = x_model.selectRecordDevice(uid);
  if (st != ok) {
    alert(fmt::format("Trouble selecting the record device (Error {})", st));
  } else {
    mSelectedRecordingDevice = mRecDevicesPopUp->itemText(item).toStdString();
    mSelectedRecordingUID = uid;
    updateRecordDeviceChannelsBox();
    twoChannelsOnly();
    updateOutputFormat(true);
  }
  startChannelPreview();
  updateRecordDeviceControls();
}

// The new device is played at the slider's gain: a slider at 80 gives 0.8.
void SGAudioSettings::selectPreviewDevice(int item) {
  const std::string uid = mPrevDevicesPopUp->itemData(item, Qt::UserRole + 1).toString().toStdString();
  if (uid.empty()) return;
  const float gain = float(mPrevMasterGainSlider->value()) / kGainSteps;
  if (x_model.selectPreviewDevice(uid, gain) == ok)
    mSelectedPreviewDevice = mPrevDevicesPopUp->itemText(item).toStdString();
  updatePreviewDeviceControls();
}

// ---- inputs and outputs ----

// Fills an input (output) pop-up from the class's list of {identifier, description} entries and
// selects the current one; "None", disabled, when there is no selection. The list's read status.
media::Status SGAudioSettings::fillSelectionPopUp(QComboBox* popUp, std::uint32_t propClass, std::uint32_t listId,
                                                  std::uint32_t selectionId, const char* idKey, const char* textKey) {
  // A failed read still returns its status after the pop-up has been set to "None".
  mUpdating = true;
  popUp->clear();
  std::vector<AudioSettingsModel::Choice> choices;
  std::optional<std::uint32_t> current;
  const auto st = x_model.choices(propClass, listId, selectionId, idKey, textKey, choices, current);
  for (const auto& c : choices) {
    popUp->addItem(QString::fromStdString(c.text), qlonglong(c.id));
    if (current && std::int64_t(*current) == c.id) popUp->setCurrentIndex(popUp->count() - 1);
  }
  // No current selection, or no entries, leaves a single "None" item and the pop-up disabled.
  const bool none = !current || popUp->count() == 0;
  if (none) {
    popUp->clear();
    popUp->addItem("None");
  }
  popUp->setEnabled(!none);
  mUpdating = false;
  return st;
}

void SGAudioSettings::updateRecordDeviceInputPopUp() {
  const auto st = fillSelectionPopUp(mRecDeviceInputsPopUp, prop::classRecordDevice, prop::inputList,
                                     prop::inputSelection, "inID", "inds");
  if (st != ok) alert(fmt::format("Trouble updating input list (Error {})", st));
}

// On refusal the pop-up is refilled to show the input the channel kept.
void SGAudioSettings::selectRecordInput(int item) {
  if (x_model.selectInput(std::uint32_t(mRecDeviceInputsPopUp->itemData(item).toLongLong())) != ok)
    updateRecordDeviceInputPopUp();
}

// The read status is ignored for outputs; no alert is shown.
void SGAudioSettings::updatePreviewDeviceOutputPopUp() {
  fillSelectionPopUp(mPrevDeviceOutputsPopUp, prop::classPreviewDevice, prop::outputList, prop::outputSelection, "otID",
                     "otds");
  // One output only: nothing to choose.
  if (mPrevDeviceOutputsPopUp->count() < 2) mPrevDeviceOutputsPopUp->setEnabled(false);
}

// ---- formats ----

void SGAudioSettings::updateFormatPopUp(QComboBox* popUp, std::uint32_t propClass) {
  // Item data is the index in the full format list, not the pop-up row, because non-PCM entries
  // are skipped: a list {AAC, PCM 48 kHz} gives one item with data 1.
  mUpdating = true;
  popUp->clear();
  std::int32_t st = ok;
  const auto formats = x_model.formats(propClass, &st);
  const auto current = x_model.format(propClass);
  if (formats) {
    for (std::size_t i = 0; i < formats->size(); ++i) {
      const auto& f = (*formats)[i];
      if (f.formatID != media::fourCC("lpcm")) continue;  // only linear PCM is recorded
      popUp->addItem(QString::fromStdString(streamFormatTitle(f)), qlonglong(i));
      if (current && *current == f) popUp->setCurrentIndex(popUp->count() - 1);
    }
  }
  mUpdating = false;
  // A list that cannot be read now leaves the pop-up empty without an alert; other failures alert.
  if (!formats && st != media::status::propertyNotGettableNow)
    alert(fmt::format("Trouble updating format list (Error {})", st));
}

void SGAudioSettings::updateRecordDeviceFormatPopUp() { updateFormatPopUp(mRecDeviceFormatPopUp, prop::classRecordDevice); }
void SGAudioSettings::updatePreviewDeviceFormatPopUp() {
  updateFormatPopUp(mPrevDeviceFormatPopUp, prop::classPreviewDevice);
  // Kept disabled after every refresh, as the preview format is not chosen here.
  mPrevDeviceFormatPopUp->setEnabled(false);  // play-through follows the recorded format
}

// The list is read again and the index bounds-checked, since it may have changed after the pop-up
// was filled.
void SGAudioSettings::selectRecordDeviceFormat(int item) {
  const auto index = std::size_t(mRecDeviceFormatPopUp->itemData(item).toLongLong());
  const auto formats = x_model.formats(prop::classRecordDevice);
  if (!formats || index >= formats->size()) return;
  const auto st = x_model.selectRecordFormat(index);
  // On success the strips follow the new channel count and their checks follow the map the model
  // trimmed; the recorded format is taken from the device.
  if (st == ok) {
    updateRecordDeviceChannelsBox();
    const auto map = x_model.channelMap();
    for (const auto& s : mRecDeviceChannelStrips)
      s->setEnabled(std::find(map.begin(), map.end(), s->deviceChannel()) != map.end());
    updateOutputFormat(true);
  } else {
    alert(fmt::format("Trouble setting the record format (Error {})", st));
  }
  // The preview restarts and every format display refreshes whether or not the change was
  // accepted.
  startChannelPreview();
  updateRecordDeviceFormatPopUp();
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
  updateOutputFormatText();
  updateOutputFormatPopUp();
}

// The preview format pop-up is refreshed after each recorded-format change.
void SGAudioSettings::updateOutputFormat(bool fromDevice) {
  x_model.updateOutputFormat(fromDevice);
  updatePreviewDeviceFormatPopUp();
}

void SGAudioSettings::updateOutputFormatPopUp() {
  mUpdating = true;
  // A recorded format not in the kind list gives -1, leaving no item selected.
  mOutputFormatButton->setCurrentIndex(x_model.recordedKindIndex());
  mUpdating = false;
}

void SGAudioSettings::selectOutputFormat(int item) {
  // Indexes outside the kind list are ignored.
  if (item < 0 || std::size_t(item) >= recordedSampleKinds().size()) return;
  const auto st = x_model.selectRecordedKind(std::size_t(item));
  if (st != ok) alert(fmt::format("Trouble setting output format (Error {})", st));
  // The preview restarts and displays refresh even after a refused change.
  startChannelPreview();
  updateOutputFormatPopUp();
  updateOutputFormatText();
  updatePreviewDeviceFormatPopUp();
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

// An unreadable recorded format clears the text and alerts.
void SGAudioSettings::updateOutputFormatText() {
  const auto title = x_model.recordedFormatTitle();
  if (!title) {
    mOutputFormatText->setText(QString());
    alert(fmt::format("Trouble updating output format (Error {})", media::status::unsupportedFormat));
    return;
  }
  mOutputFormatText->setText(QString::fromStdString(*title));
}

// ---- gains ----

void SGAudioSettings::updateMasterGainSlider(QSlider* slider, QLabel* text, std::uint32_t propClass) {
  // A readable gain is clamped to 0–2 and scaled: 1.234 sets the slider to 123 with text from the
  // clamped value; a gain that is not finite shows as 0. An unreadable one disables the slider and
  // shows "N/A".
  mUpdating = true;
  if (const auto g = x_model.masterGain(propClass)) {
    slider->setEnabled(true);
    const double v = std::isfinite(*g) ? std::clamp(double(*g), 0.0, kGainMax / double(kGainSteps)) : 0.0;
    slider->setValue(int(std::lround(v * kGainSteps)));
    text->setText(gainText(v));
  } else {
    slider->setEnabled(false);
    text->setText("N/A");
  }
  mUpdating = false;
}

void SGAudioSettings::updateRecordDeviceMasterGainSlider() {
  updateMasterGainSlider(mRecMasterGainSlider, mRecMasterGainText, x_model.recordGainClass());
}
void SGAudioSettings::updatePreviewDeviceMasterGainSlider() {
  updateMasterGainSlider(mPrevMasterGainSlider, mPrevMasterGainText, prop::classPreviewDevice);
}

// On refusal the slider is reset from the channel; on success the text shows the asked-for gain
// without re-reading it.
void SGAudioSettings::setRecordMasterGain() {
  const float g = float(mRecMasterGainSlider->value()) / kGainSteps;
  if (x_model.setMasterGain(x_model.recordGainClass(), g) != ok)
    updateRecordDeviceMasterGainSlider();
  else
    mRecMasterGainText->setText(gainText(g));
}

void SGAudioSettings::setPreviewMasterGain() {
  const float g = float(mPrevMasterGainSlider->value()) / kGainSteps;
  if (x_model.setMasterGain(prop::classPreviewDevice, g) != ok)
    updatePreviewDeviceMasterGainSlider();
  else
    mPrevMasterGainText->setText(gainText(g));
}

// Only the gain texts change, but the sliders are re-read to redraw them.
void SGAudioSettings::toggleShowingGainAsDB() {
  updateRecordDeviceMasterGainSlider();
  updatePreviewDeviceMasterGainSlider();
  for (const auto& s : mRecDeviceChannelStrips) s->updateGain();
}

// The flag switches both the record gain class and each strip's gain index (device channel or map
// position), so the master slider and every strip are redrawn.
void SGAudioSettings::toggleUseHardwareGainControls() {
  x_model.setUsingHardwareGains(usingHardwareGainControls());
  updateRecordDeviceMasterGainSlider();
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

// ---- preview options ----

void SGAudioSettings::setPreviewFlags(int item) { x_model.setPreviewFlags(mPreviewFlagsPopUp->itemData(item).toInt()); }

void SGAudioSettings::togglePlayWhileRecording() {
  x_model.setPlayWhileRecording(mPreviewWhileRecordingButton->isChecked());
}

// ---- refreshing everything ----

void SGAudioSettings::updateAllControls() {
  updateRecordDeviceControls();
  updatePreviewDeviceControls();
  updateOutputFormatPopUp();
  updateOutputFormatText();
}

void SGAudioSettings::updateRecordDeviceControls() {
  updateRecordDevicesPopUp();
  updateRecordDeviceInputPopUp();
  updateRecordDeviceFormatPopUp();
  updateRecordDeviceMasterGainSlider();
  updateRecordDeviceChannelsBox();
}

void SGAudioSettings::updatePreviewDeviceControls() {
  updatePreviewDevicesPopUp();
  updatePreviewDeviceOutputPopUp();
  updatePreviewDeviceFormatPopUp();
  updatePreviewDeviceMasterGainSlider();
  // Raised so setting the quality pop-up and the checkbox does not reach the handlers.
  mUpdating = true;
  selectItemWithData(mPreviewFlagsPopUp, x_model.previewFlags());
  mPreviewWhileRecordingButton->setChecked(x_model.playsWhileRecording());
  mUpdating = false;
}

// Strips are rebuilt only when the record format's channel count differs from the strip count;
// otherwise the existing strips are just redrawn. Eight channels give a container of 8 × kPitch +
// 4 pixels, or 204 when that is smaller.
void SGAudioSettings::updateRecordDeviceChannelsBox() {
  const auto format = x_model.format(prop::classRecordDevice);
  if (!format) {
    alert(fmt::format("Trouble creating channel UI (Error {})", media::status::propertyNotSupported));
    return;
  }
  const auto channels = int(format->channelsPerFrame);
  if (int(mRecDeviceChannelStrips.size()) != channels) {
    // Destroying the old strips stops their meter timers.
    mRecDeviceChannelStrips.clear();
    const int height = std::max(DeviceChannelStrip::kPitch * channels + 4, kMinChannelAreaHeight);
    mRecDeviceChannelsContainerView->resize(mRecDeviceChannelsContainerView->minimumWidth(), height);
    mRecDeviceChannelsContainerView->setFixedHeight(height);
    // The new strip set is shown from the top.
    mRecDeviceChannelsScrollView->verticalScrollBar()->setValue(0);
    const auto map = x_model.channelMap();
    for (int c = 0; c < channels; ++c) {
      auto strip = std::make_unique<DeviceChannelStrip>(*this, c, mRecDeviceChannelsContainerView);
      strip->setGeometry(0, 2 + c * DeviceChannelStrip::kPitch, mRecDeviceChannelsContainerView->width(),
                         DeviceChannelStrip::kPitch);
      // A new strip's check mirrors whether its device channel is in the channel map.
      strip->setEnabled(std::find(map.begin(), map.end(), c) != map.end());
      strip->show();
      mRecDeviceChannelStrips.push_back(std::move(strip));
    }
  }
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

// Enables only the first two strips; a one-channel device keeps channel 0 alone. With no strips
// nothing is written.
void SGAudioSettings::twoChannelsOnly() {
  for (std::size_t i = 0; i < mRecDeviceChannelStrips.size(); ++i) mRecDeviceChannelStrips[i]->setEnabled(i < 2);
  const auto enabled = enabledChannels();
  if (enabled.empty()) return;
  x_model.setEnabledChannels(enabled);
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

// ---------------------------------------------------------------------------------------------

int openAudioSettingsPanel(capture::SeqGrab& engine, std::size_t audioChannelIndex, QWidget* parent) {
  // An index past the engine's audio channels gives -1 without opening anything.
  capture::SGAudio* channel = audioChannelIndex < engine.audioChannelsCount() ? engine.audioChannelAtIndex(audioChannelIndex) : nullptr;
  if (!channel) return -1;
  const auto status = engine.status();
  // Settings cannot change while the engine records or is in one of these recording-related
  // states.
  if (status == capture::kSeqGrabRecording || status == capture::kSeqGrabStopping || status == capture::kSeqGrabCueing ||
      status == capture::kSeqGrabGoingToTimeCode) {
    platform::Alert a;
    a.title = "Lumaphore";
    a.message = "The audio settings cannot be changed while recording.";
    platform::presentAlert(a);
    return -1;
  }
  // The dialog lives only for this call; its result is 1 for OK, 0 otherwise, -1 when the channel
  // cannot be shown.
  SGAudioSettings panel(*channel, engine, parent);
  return panel.showPanel();
}

void installAudioSettingsPanel() {
  // The runner finds the channel's index among the engine's audio channels by address; a grabber
  // that is not a SeqGrab, or a channel not in its list, opens nothing.
  capture::SGAudio::setSettingsPanelRunner([](capture::SGAudio& channel) {
    auto* engine = dynamic_cast<capture::SeqGrab*>(channel.grabber());
    if (!engine) return;
    for (std::size_t i = 0; i < engine->audioChannelsCount(); ++i)
      if (engine->audioChannelAtIndex(i) == &channel) {
        openAudioSettingsPanel(*engine, i);
        return;
      }
  });
}

}  // namespace app
