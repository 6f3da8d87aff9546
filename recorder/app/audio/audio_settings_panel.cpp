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
#include <cstring>
#include <limits>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/audio_device_watcher.h"
#include "platform/media/descriptions.h"
#include "platform/media/grabber.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/audio/metering_view.h"
#include "recorder/capture/media_components.h"
#include "recorder/capture/seq_grab.h"
#include "recorder/capture/sg_audio.h"

namespace app {

namespace media = platform::media;
namespace prop = platform::media::prop;
using media::status::ok;

namespace {

// Gain sliders run from 0.00 to 2.00 (+6 dB) in hundredths.
constexpr int kGainSteps = 100;
constexpr int kGainMax = 200;
constexpr double kMeterInterval = 0.05;
constexpr int kMinChannelAreaHeight = 204;

struct LabelName {
  std::int32_t label;
  const char* title;
};
constexpr LabelName kLabelNames[] = {
    {-1, "Unknown"},
    {1, "Left"},
    {2, "Right"},
    {3, "Center"},
    {4, "LFE Screen"},
    {5, "Left Surround"},
    {6, "Right Surround"},
    {7, "Left Center"},
    {8, "Right Center"},
    {9, "Center Surround"},
    {10, "Left Surround Direct"},
    {11, "Right Surround Direct"},
    {12, "Top Center Surround"},
    {13, "Vertical Height Left"},
    {14, "Vertical Height Center"},
    {15, "Vertical Height Right"},
    {16, "Top Back Left"},
    {17, "Top Back Center"},
    {18, "Top Back Right"},
    {33, "Rear Surround Left"},
    {34, "Rear Surround Right"},
    {35, "Left Wide"},
    {36, "Right Wide"},
    {37, "LFE 2"},
    {42, "Mono"},
    {44, "Center Surround Direct"},
};

template <typename T>
std::optional<T> getValue(media::AudioChannel& c, std::uint32_t cls, std::uint32_t id) {
  T v{};
  std::size_t used = 0;
  if (c.getProperty(cls, id, sizeof v, &v, &used) != ok || used != sizeof v) return std::nullopt;
  return v;
}

template <typename T>
std::optional<std::vector<T>> getArray(media::AudioChannel& c, std::uint32_t cls, std::uint32_t id,
                                       media::Status* error = nullptr) {
  std::size_t used = 0;
  media::Status st = c.getProperty(cls, id, 0, nullptr, &used);
  if (st == media::status::propertySizeWrong || (st == ok && used == 0)) st = ok;  // size asked
  std::vector<T> out(used / sizeof(T));
  if (st == ok && !out.empty()) st = c.getProperty(cls, id, out.size() * sizeof(T), out.data(), &used);
  if (error) *error = st;
  if (st != ok) return std::nullopt;
  out.resize(std::min(out.size(), used / sizeof(T)));
  return out;
}

std::optional<media::ChannelLayout> getLayout(media::AudioChannel& c, std::uint32_t cls) {
  auto bytes = getArray<std::uint8_t>(c, cls, prop::channelLayout);
  media::ChannelLayout layout;
  if (!bytes || !media::ChannelLayout::fromBytes(bytes->data(), bytes->size(), layout)) return std::nullopt;
  return layout;
}

bool canSet(media::AudioChannel& c, std::uint32_t cls, std::uint32_t id, std::uint32_t* size = nullptr) {
  std::uint32_t flags = 0;
  return c.getPropertyInfo(cls, id, nullptr, size, &flags) == ok && (flags & prop::flagCanSetNow);
}

std::string sampleKindTitle(const media::StreamFormat& f) {
  if (f.formatFlags & media::formatflag::isFloat) return fmt::format("{}-bit Float", f.bitsPerChannel);
  return fmt::format("{}-bit Integer", f.bitsPerChannel);
}

std::string streamFormatTitle(const media::StreamFormat& f) {
  return fmt::format("{:g} Hz, {}, {} {}", f.sampleRate, sampleKindTitle(f), f.channelsPerFrame,
                     f.channelsPerFrame == 1 ? "channel" : "channels");
}

// The recorded sample kinds: linear PCM only (the movie writer sizes samples by bytes per frame).
struct SampleKind {
  std::uint32_t bits;
  bool isFloat;
};
constexpr SampleKind kOutputKinds[] = {{16, false}, {24, false}, {32, false}, {32, true}};

// A recorded format the movie can hold: interleaved packed PCM, float as 32 or 64 bits, whole bytes.
media::StreamFormat movieSafe(double rate, std::uint32_t channels, std::uint32_t bits, bool isFloat) {
  if (isFloat) bits = bits > 32 ? 64 : 32;
  bits = (bits + 7) / 8 * 8;
  return media::linearPCM(rate, channels, bits, isFloat);
}

void selectItemWithData(QComboBox* popUp, const QVariant& data) {
  const int i = popUp->findData(data);
  popUp->setCurrentIndex(i);
}

void setItemEnabled(QComboBox* popUp, int index, bool enabled) {
  if (auto* model = qobject_cast<QStandardItemModel*>(popUp->model()))
    if (auto* item = model->item(index)) item->setEnabled(enabled);
}

}  // namespace

std::string channelLabelTitle(std::uint32_t label) {
  if (label >= media::kChannelLabelDiscrete0 && label < media::kChannelLabelDiscrete0 + 0x10000)
    return fmt::format("Discrete {}", label - media::kChannelLabelDiscrete0);
  for (const auto& n : kLabelNames)
    if (static_cast<std::uint32_t>(n.label) == label) return n.title;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Channel strip

DeviceChannelStrip::DeviceChannelStrip(SGAudioSettings& parent, int channelNumber, QWidget* container)
    : QWidget(container),
      mParent(parent),
      mChannelNumber(channelNumber),
      mDefaultLabel(media::kChannelLabelDiscrete0 + std::uint32_t(channelNumber)) {
  // A channel shown without a label (never enabled here) keeps the device's own name for it.
  const auto map = parent.mediaChannel().channelMap();
  const auto it = std::find(map.begin(), map.end(), channelNumber);
  const auto layout = getLayout(parent.mediaChannel(), prop::classRecordDevice);
  if (it != map.end() && layout && std::size_t(it - map.begin()) < layout->descriptions.size())
    mDefaultLabel = layout->descriptions[std::size_t(it - map.begin())].label;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 0, 4, 0);
  row->setSpacing(6);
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
  setFixedHeight(kPitch);

  connect(mEnableButton, &QCheckBox::clicked, this, [this] { toggleChannelEnabled(); });
  connect(mMuteButton, &QPushButton::clicked, this, [this] { toggleChannelMuted(); });
  connect(mSoloButton, &QPushButton::clicked, this, [this] { toggleChannelSoloed(); });
  connect(mLabelPopUp, &QComboBox::activated, this, [this] { setChannelLabel(); });
  // Refreshes set the slider with its signals blocked: every change seen here is the user's.
  connect(mGainSlider, &QSlider::valueChanged, this, [this] { setChannelGain(); });
}

DeviceChannelStrip::~DeviceChannelStrip() { stopMetering(); }

int DeviceChannelStrip::channelNumber() const {
  if (mParent.usingHardwareGainControls()) return mChannelNumber;
  const auto map = mParent.mediaChannel().channelMap();
  const auto it = std::find(map.begin(), map.end(), mChannelNumber);
  return it == map.end() ? -1 : int(it - map.begin());
}

bool DeviceChannelStrip::isEnabled() const { return mEnableButton->isChecked(); }
void DeviceChannelStrip::setEnabled(bool on) { mEnableButton->setChecked(on); }
bool DeviceChannelStrip::isMuted() const { return mMuteButton->isChecked(); }
bool DeviceChannelStrip::isSoloed() const { return mSoloButton->isChecked(); }
std::uint32_t DeviceChannelStrip::channelLabel() const {
  return mLabelPopUp->currentIndex() < 0 ? mDefaultLabel : mLabelPopUp->currentData().toUInt();
}

bool DeviceChannelStrip::anotherChannelIsSoloed() const {
  for (const auto& s : mParent.recDeviceChannelStrips())
    if (s.get() != this && s->isEnabled() && s->isSoloed()) return true;
  return false;
}

namespace {
// The layout of the enabled strips: described by channels, one description per enabled strip
// carrying its label.
media::ChannelLayout enabledLayout(const std::vector<std::unique_ptr<DeviceChannelStrip>>& strips,
                                   std::vector<std::int32_t>* map) {
  media::ChannelLayout layout;
  for (const auto& s : strips) {
    if (!s->isEnabled()) continue;
    if (map) map->push_back(s->deviceChannel());
    media::ChannelDescription d;
    d.label = s->channelLabel();
    layout.descriptions.push_back(d);
  }
  return layout;
}
}  // namespace

void DeviceChannelStrip::toggleChannelEnabled() {
  std::vector<std::int32_t> map;
  const auto layout = enabledLayout(mParent.recDeviceChannelStrips(), &map);
  if (map.empty()) {
    // A track of no channels cannot be recorded: the last enabled channel stays enabled.
    setEnabled(true);
    mParent.alert("At least one channel must stay enabled.");
    return;
  }
  mParent.stopChannelPreview();
  auto st = mParent.setSGAudioProperty(prop::classRecordDevice, prop::channelMap, map.size() * 4, map.data());
  if (st == ok) {
    const auto bytes = layout.toBytes();
    st = mParent.setSGAudioProperty(prop::classRecordDevice, prop::channelLayout, bytes.size(), bytes.data());
  }
  if (st == ok) mParent.updateOutputFormat();
  for (const auto& s : mParent.recDeviceChannelStrips()) s->invalidateChannelMap();
  if (st != ok) {
    // The channel keeps what it had: show that.
    const auto current = mParent.mediaChannel().channelMap();
    for (const auto& s : mParent.recDeviceChannelStrips())
      s->setEnabled(std::find(current.begin(), current.end(), s->deviceChannel()) != current.end());
  }
  mParent.startChannelPreview();
  for (const auto& s : mParent.recDeviceChannelStrips()) s->updateAllUI();
  mParent.updateOutputFormatText();
}

void DeviceChannelStrip::setChannelLabel() {
  const auto layout = enabledLayout(mParent.recDeviceChannelStrips(), nullptr);
  const auto bytes = layout.toBytes();
  mParent.stopChannelPreview();
  const auto st = mParent.setSGAudioProperty(prop::classRecordDevice, prop::channelLayout, bytes.size(), bytes.data());
  if (st == ok) mParent.updateOutputFormat();
  mParent.startChannelPreview();
  if (st != ok) updateChannelLabelPopUp();
  mParent.updateOutputFormatText();
}

void DeviceChannelStrip::setChannelGain() {
  if (!isEnabled()) return;
  auto& chan = mParent.mediaChannel();
  const std::uint32_t cls = mParent.usingHardwareGainControls() ? prop::classRecordDevice : prop::classChannel;
  std::uint32_t size = 0;
  if (!canSet(chan, cls, prop::perChannelGain, &size) || size < 4) return;
  std::vector<float> gains(size / 4, media::prop::kGainUnchanged);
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
  if (mParent.setSGAudioProperty(cls, prop::perChannelGain, gains.size() * 4, gains.data()) != ok) updateGain();
}

void DeviceChannelStrip::updateGain() {
  auto& chan = mParent.mediaChannel();
  const std::uint32_t cls = mParent.usingHardwareGainControls() ? prop::classRecordDevice : prop::classChannel;
  const auto gains = getArray<float>(chan, cls, prop::perChannelGain);
  const int at = channelNumber();
  const bool readable = gains && at >= 0 && std::size_t(at) < gains->size();
  if (!isEnabled() || !readable) {
    mGainSlider->setEnabled(false);
    mGainText->setText("N/A");
    return;
  }
  mGainSlider->setEnabled(true);
  if (isMuted() || isSoloed()) return;  // the slider keeps the value the user gave it
  float g = (*gains)[std::size_t(at)];
  if (!std::isfinite(g)) g = 0.0f;
  const QSignalBlocker block(mGainSlider);
  mGainSlider->setValue(int(std::lround(std::clamp(double(g), 0.0, kGainMax / double(kGainSteps)) * kGainSteps)));
  mGainText->setText(mParent.gainText(g));
}

void DeviceChannelStrip::updateChannelLabelPopUp() {
  if (!isEnabled()) return;
  auto& chan = mParent.mediaChannel();
  const QSignalBlocker block(mLabelPopUp);
  mLabelPopUp->clear();
  for (const auto& n : kLabelNames) mLabelPopUp->addItem(n.title, QVariant::fromValue(std::uint32_t(n.label)));
  const std::uint32_t deviceChannels = chan.deviceFormat().channelsPerFrame;
  for (std::uint32_t n = 0; n < deviceChannels; ++n)
    mLabelPopUp->addItem(QString::fromStdString(channelLabelTitle(media::kChannelLabelDiscrete0 + n)),
                         QVariant::fromValue(media::kChannelLabelDiscrete0 + n));
  mLabelPopUp->setCurrentIndex(-1);
  const auto map = chan.channelMap();
  const auto it = std::find(map.begin(), map.end(), mChannelNumber);
  const auto layout = getLayout(chan, prop::classRecordDevice);
  if (it == map.end() || !layout) return;
  const auto position = std::size_t(it - map.begin());
  if (position < layout->descriptions.size())
    selectItemWithData(mLabelPopUp, QVariant::fromValue(layout->descriptions[position].label));
}

void DeviceChannelStrip::updateAllUI() {
  stopMetering();
  invalidateChannelMap();
  updateChannelLevel();
  mMeteringView->setDirty();
  startMetering();
  const bool on = isEnabled();
  for (QWidget* w : std::initializer_list<QWidget*>{mMuteButton, mSoloButton, mLabelPopUp, mGainSlider})
    w->setEnabled(on);
  updateChannelLabelPopUp();
  updateGain();
}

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

void DeviceChannelStrip::stopMetering() {
  if (mUpdateMeterTimer) {
    mUpdateMeterTimer->invalidate();
    mUpdateMeterTimer.reset();
  }
  mMeteringView->setDirty();
}

void DeviceChannelStrip::updateChannelLevel() {
  float average = std::numeric_limits<float>::lowest(), peak = std::numeric_limits<float>::lowest();
  {
    std::lock_guard lock(mMutex);
    if (isEnabled()) {
      auto& chan = mParent.mediaChannel();
      if (mLevelsArray.empty()) {
        const auto map = chan.channelMap();
        const auto it = std::find(map.begin(), map.end(), mChannelNumber);
        mMyIndex = it == map.end() ? -1 : int(it - map.begin());
        mLevelsArray.assign(map.size(), 0.0f);
      }
      const auto averages = getArray<float>(chan, prop::classRecordDevice, prop::averagePowerLevels);
      const auto peaks = getArray<float>(chan, prop::classRecordDevice, prop::peakHoldLevels);
      const auto at = std::size_t(mMyIndex);
      if (mMyIndex >= 0 && averages && peaks && at < averages->size() && at < peaks->size()) {
        average = (*averages)[at];
        peak = (*peaks)[at];
      }
    }
  }
  // A level that is not a number is silence.
  if (std::isnan(average)) average = std::numeric_limits<float>::lowest();
  if (std::isnan(peak)) peak = std::numeric_limits<float>::lowest();
  mMeteringView->updateMeters({average, peak});
}

void DeviceChannelStrip::invalidateChannelMap() {
  std::lock_guard lock(mMutex);
  mLevelsArray.clear();
  mMyIndex = -1;
}

// ---------------------------------------------------------------------------------------------
// Panel

SGAudioSettings::SGAudioSettings(capture::SGAudio& channel, capture::SeqGrab& engine, QWidget* parent)
    : QDialog(parent), mChan(channel), mEngine(engine), mMedia(nullptr) {
  if (auto* component = dynamic_cast<capture::MediaChannelComponent*>(channel.chanComponent()))
    mMedia = dynamic_cast<media::AudioChannel*>(&component->channel());
  buildControls();
}

SGAudioSettings::~SGAudioSettings() {
  stopObserving();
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
  for (const auto& k : kOutputKinds)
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
  connect(mCancelButton, &QPushButton::clicked, this, [this] { closePanel("Cancel"); });
  connect(mOKButton, &QPushButton::clicked, this, [this] { closePanel("OK"); });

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
  connect(mRecMasterGainSlider, &QSlider::valueChanged, this, [this] {
    if (!mUpdating) setRecordMasterGain();
  });
  connect(mPrevMasterGainSlider, &QSlider::valueChanged, this, [this] {
    if (!mUpdating) setPreviewMasterGain();
  });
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

QString SGAudioSettings::gainText(double gain) const {
  if (!std::isfinite(gain)) gain = 0.0;
  if (showingGainAsDecibels()) {
    const double db = decibelsFromGain(gain);
    return std::isfinite(db) ? QString::fromStdString(fmt::format("{:.2f} dB", db)) : QStringLiteral("-inf dB");
  }
  return QString::fromStdString(fmt::format("{:.2f}", gain));
}

bool SGAudioSettings::usingHardwareGainControls() const { return mUseHardwareGainButton->isChecked(); }
bool SGAudioSettings::showingGainAsDecibels() const { return mShowGainAsDBButton->isChecked(); }
std::uint32_t SGAudioSettings::recordGainClass() const {
  return usingHardwareGainControls() ? prop::classRecordDevice : prop::classChannel;
}

int SGAudioSettings::enabledChannelsCount() const {
  return int(std::count_if(mRecDeviceChannelStrips.begin(), mRecDeviceChannelStrips.end(),
                           [](const auto& s) { return s->isEnabled(); }));
}

std::int32_t SGAudioSettings::setSGAudioProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                                 const void* address) {
  auto st = mMedia->setProperty(propClass, propId, size, address);
  if (st == media::status::deviceBusy && mPreviewing) {
    stopChannelPreview();
    st = mMedia->setProperty(propClass, propId, size, address);
    startChannelPreview();
  }
  return st;
}

// ---- the panel's own preview ----

void SGAudioSettings::startChannelPreview() {
  if (mPreviewing || !mMedia) return;
  auto& grabber = mEngine.grabber();
  if (grabber.isRunning()) return;
  // Only this channel runs.
  mOtherUsages.clear();
  for (const auto& c : mEngine.channels()) {
    mOtherUsages.push_back(c->usage());
    if (c.get() != &mChan) c->setUsage(0);
  }
  const auto st = grabber.startPreview();
  if (st != ok) {
    platform::writeToLog(fmt::format("The audio settings could not preview the channel ({})", st), true);
    for (std::size_t i = 0; i < mEngine.channels().size() && i < mOtherUsages.size(); ++i)
      mEngine.channels()[i]->setUsage(mOtherUsages[i]);
    return;
  }
  mPreviewing = true;
  mPreviewTimer = platform::Timer::scheduled(
      0.05, [this] { mEngine.grabber().idle(); }, true,
      platform::RunLoopMode::ModalPanel | platform::RunLoopMode::EventTracking | platform::RunLoopMode::Default);
}

void SGAudioSettings::stopChannelPreview() {
  if (mPreviewTimer) {
    mPreviewTimer->invalidate();
    mPreviewTimer.reset();
  }
  if (!mPreviewing) return;
  mEngine.grabber().stop();
  for (std::size_t i = 0; i < mEngine.channels().size() && i < mOtherUsages.size(); ++i)
    if (mEngine.channels()[i].get() != &mChan) mEngine.channels()[i]->setUsage(mOtherUsages[i]);
  mPreviewing = false;
}

// ---- opening and closing ----

int SGAudioSettings::showPanel() {
  if (!mMedia) return -1;
  // 1. The engine stops; a preview is restarted after.
  mGrabberWasPreviewing = mEngine.status() == capture::kSeqGrabPreviewing;
  if (mGrabberWasPreviewing) mEngine.stopPreviewing();
  if (mEngine.grabber().isRunning()) mEngine.grabber().stop();
  // 2. The settings Cancel puts back.
  mSavedSettings = mMedia->channelSettings();
  // 3. Level metering on where it was off.
  const auto recMetering = getValue<std::uint8_t>(*mMedia, prop::classRecordDevice, prop::levelMetering).value_or(0);
  const auto chanMetering = getValue<std::uint8_t>(*mMedia, prop::classChannel, prop::levelMetering).value_or(0);
  const std::uint8_t on = 1;
  if (!recMetering) mMedia->setProperty(prop::classRecordDevice, prop::levelMetering, 1, &on);
  if (!chanMetering) mMedia->setProperty(prop::classChannel, prop::levelMetering, 1, &on);
  // 4. The title names the channel's place in the engine.
  std::size_t position = 0;
  for (std::size_t i = 0; i < mEngine.audioChannelsCount(); ++i)
    if (mEngine.audioChannelAtIndex(i) == &mChan) position = i;
  setWindowTitle(QString::fromStdString(fmt::format("Audio Settings (Channel {})", position + 1)));
  // 5. Refresh, preview, observe and run.
  updateAllControls();
  startChannelPreview();
  observeChannel();
  platform::ModalGate::Guard gate;
  const int result = exec();
  // 6. Put back what opening changed.
  stopObserving();
  stopChannelPreview();
  for (auto& s : mRecDeviceChannelStrips) s->stopMetering();
  const std::uint8_t off = 0;
  if (!recMetering) mMedia->setProperty(prop::classRecordDevice, prop::levelMetering, 1, &off);
  if (!chanMetering) mMedia->setProperty(prop::classChannel, prop::levelMetering, 1, &off);
  if (mGrabberWasPreviewing) mEngine.startPreviewing();
  return result == QDialog::Accepted ? 1 : 0;
}

void SGAudioSettings::closePanel(const QString& buttonTitle) {
  stopChannelPreview();
  for (auto& s : mRecDeviceChannelStrips) s->stopMetering();
  bool accepted = true;
  if (buttonTitle == "Cancel") {
    accepted = false;
    const auto st = mMedia->setChannelSettings(mSavedSettings.data(), mSavedSettings.size());
    if (st != ok) alert(fmt::format("Trouble restoring settings after cancel ({})", st));
    mChan.getChannelsCount();
  }
  mSavedSettings.clear();
  if (accepted)
    accept();
  else
    reject();
}

// ---- notifications ----

void SGAudioSettings::observeChannel() {
  auto& center = platform::NotificationCenter::defaultCenter();
  const void* owner = this;
  const void* sender = static_cast<const void*>(&mChan);
  auto on = [&](const char* name, std::function<void()> fn) {
    center.addObserver(name, [fn](const platform::Notification&) { fn(); }, owner, sender);
  };
  on("SGAudioDeviceListChangedNotification", [this] {
    updateRecordDevicesPopUp();
    updatePreviewDevicesPopUp();
  });
  on("SGAudioRecordDeviceDiedNotification", [this] {
    alert(fmt::format("Record device \"{}\" disappeared.", mSelectedRecordingDevice));
    updateRecordDeviceControls();
  });
  on("SGAudioRecordDeviceHoggedChangedNotification", [this] { updateRecordDevicesPopUp(); });
  on("SGAudioRecordDeviceStreamFormatChangedNotification", [this] {
    updateRecordDeviceFormatPopUp();
    updateRecordDeviceChannelsBox();
  });
  on("SGAudioRecordDeviceStreamFormatListChangedNotification", [this] { updateRecordDeviceFormatPopUp(); });
  on("SGAudioRecordDeviceInputSelectionNotification", [this] { updateRecordDeviceInputPopUp(); });
  on("SGAudioRecordDeviceInputListChangedNotification", [this] { updateRecordDeviceInputPopUp(); });
  on("SGAudioPreviewDeviceDiedNotification", [this] {
    alert(fmt::format("Preview device \"{}\" disappeared.", mSelectedPreviewDevice));
    updatePreviewDeviceControls();
  });
  on("SGAudioPreviewDeviceHoggedChangedNotification", [this] { updatePreviewDevicesPopUp(); });
  on("SGAudioPreviewDeviceStreamFormatChangedNotification", [this] { updatePreviewDeviceFormatPopUp(); });
  on("SGAudioPreviewDeviceStreamFormatListChangedNotification", [this] { updatePreviewDeviceFormatPopUp(); });
  on("SGAudioPreviewDeviceOutputSelectionChangedNotification", [this] { updatePreviewDeviceOutputPopUp(); });
  on("SGAudioPreviewDeviceOutputListChangedNotification", [this] { updatePreviewDeviceOutputPopUp(); });
  on("SGAudioOutputStreamFormatChangedNotification", [this] { updateOutputFormatText(); });
  // Devices that come and go (cards, USB interfaces, sound servers).
  mWatcher = media::AudioDeviceWatcher::shared();
  mWatcherObserver = mWatcher->addObserver([this] { deviceListChanged(); });
}

void SGAudioSettings::stopObserving() {
  platform::NotificationCenter::defaultCenter().removeObservers(this);
  if (mWatcher) {
    mWatcher->removeObserver(mWatcherObserver);
    mWatcher.reset();
  }
}

void SGAudioSettings::deviceListChanged() {
  updateRecordDevicesPopUp();
  updatePreviewDevicesPopUp();
  // The record device went away: say so and leave the panel usable with the devices that remain.
  const auto list = deviceList();
  if (!list || mSelectedRecordingUID.empty()) return;
  const bool present = std::any_of(list->begin(), list->end(), [&](const platform::PlistValue& d) {
    const auto* uid = d["uid "].string();
    return uid && *uid == mSelectedRecordingUID;
  });
  if (present) return;
  stopChannelPreview();
  alert(fmt::format("Record device \"{}\" disappeared.", mSelectedRecordingDevice));
  mSelectedRecordingUID.clear();
  updateRecordDeviceControls();
}

// ---- device pop-ups ----

std::optional<platform::PlistArray> SGAudioSettings::deviceList() const {
  platform::PlistValue value;
  if (mMedia->getPropertyObject(prop::classChannel, prop::deviceList, &value) != ok || !value.array())
    return std::nullopt;
  return *value.array();
}

std::string SGAudioSettings::currentDeviceUID(std::uint32_t propClass) const {
  platform::PlistValue value;
  if (mMedia->getPropertyObject(propClass, prop::deviceUID, &value) != ok || !value.string()) return {};
  return *value.string();
}

void SGAudioSettings::updateDevicesPopUp(QComboBox* popUp, std::uint32_t propClass) {
  platform::PlistValue listValue;
  const auto st = mMedia->getPropertyObject(prop::classChannel, prop::deviceList, &listValue);
  if (st != ok || !listValue.array()) {
    alert(fmt::format("Trouble updating device list (Error {})", st != ok ? st : media::status::paramErr));
    return;
  }
  const std::string current = currentDeviceUID(propClass);
  const bool record = propClass == prop::classRecordDevice;
  mUpdating = true;
  popUp->clear();
  const auto& list = *listValue.array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    const auto can = d[record ? "rec " : "prev"].boolean();
    if (can && !*can) continue;
    const std::string name = d["name"].string() ? *d["name"].string() : std::string();
    const std::int64_t hog = d["hogg"].integer().value_or(-1);
    const std::string title = hog >= 0 ? fmt::format("{} [hogged by {}]", name, hog) : name;
    popUp->addItem(QString::fromStdString(title), qlonglong(i));
    const int at = popUp->count() - 1;
    popUp->setItemData(at, QString::fromStdString(d["uid "].string() ? *d["uid "].string() : ""), Qt::UserRole + 1);
    if (const auto alive = d["aliv"].boolean(); alive && !*alive) setItemEnabled(popUp, at, false);
    if (d["uid "].string() && *d["uid "].string() == current) {
      popUp->setCurrentIndex(at);
      (record ? mSelectedRecordingDevice : mSelectedPreviewDevice) = name;
      if (record) mSelectedRecordingUID = current;
    }
  }
  mUpdating = false;
}

void SGAudioSettings::updateRecordDevicesPopUp() { updateDevicesPopUp(mRecDevicesPopUp, prop::classRecordDevice); }
void SGAudioSettings::updatePreviewDevicesPopUp() { updateDevicesPopUp(mPrevDevicesPopUp, prop::classPreviewDevice); }

void SGAudioSettings::selectRecordDevice(int item) {
  const std::string uid = mRecDevicesPopUp->itemData(item, Qt::UserRole + 1).toString().toStdString();
  if (uid.empty() || uid == currentDeviceUID(prop::classRecordDevice)) return;
  stopChannelPreview();
  const auto st = mMedia->setPropertyObject(prop::classRecordDevice, prop::deviceUID, platform::PlistValue(uid));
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

void SGAudioSettings::selectPreviewDevice(int item) {
  const std::string uid = mPrevDevicesPopUp->itemData(item, Qt::UserRole + 1).toString().toStdString();
  if (uid.empty()) return;
  stopChannelPreview();
  auto st = mMedia->setPropertyObject(prop::classPreviewDevice, prop::deviceUID, platform::PlistValue(uid));
  if (st == ok) {
    mSelectedPreviewDevice = mPrevDevicesPopUp->itemText(item).toStdString();
    const float gain = float(mPrevMasterGainSlider->value()) / kGainSteps;
    mMedia->setProperty(prop::classPreviewDevice, prop::masterGain, sizeof gain, &gain);
  }
  startChannelPreview();
  updatePreviewDeviceControls();
}

// ---- inputs and outputs ----

// Fills an input (output) pop-up from the class's list of {identifier, description} entries and
// selects the current one; "None", disabled, when there is no selection. The list's read status.
media::Status SGAudioSettings::fillSelectionPopUp(QComboBox* popUp, std::uint32_t propClass, std::uint32_t listId,
                                                  std::uint32_t selectionId, const char* idKey, const char* textKey) {
  mUpdating = true;
  popUp->clear();
  platform::PlistValue value;
  const auto st = mMedia->getPropertyObject(propClass, listId, &value);
  const auto current = getValue<std::uint32_t>(*mMedia, propClass, selectionId);
  if (st == ok && value.array())
    for (const auto& entry : *value.array()) {
      const auto id = entry[idKey].integer();
      const auto* text = entry[textKey].string();
      if (!id || !text) continue;
      popUp->addItem(QString::fromStdString(*text), qlonglong(*id));
      if (current && std::int64_t(*current) == *id) popUp->setCurrentIndex(popUp->count() - 1);
    }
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

void SGAudioSettings::selectRecordInput(int item) {
  const std::uint32_t input = std::uint32_t(mRecDeviceInputsPopUp->itemData(item).toLongLong());
  if (setSGAudioProperty(prop::classRecordDevice, prop::inputSelection, sizeof input, &input) != ok)
    updateRecordDeviceInputPopUp();
}

void SGAudioSettings::updatePreviewDeviceOutputPopUp() {
  fillSelectionPopUp(mPrevDeviceOutputsPopUp, prop::classPreviewDevice, prop::outputList, prop::outputSelection, "otID",
                     "otds");
  // One output only: nothing to choose.
  if (mPrevDeviceOutputsPopUp->count() < 2) mPrevDeviceOutputsPopUp->setEnabled(false);
}

// ---- formats ----

void SGAudioSettings::updateFormatPopUp(QComboBox* popUp, std::uint32_t propClass) {
  mUpdating = true;
  popUp->clear();
  media::Status st = ok;
  const auto formats = getArray<media::StreamFormat>(*mMedia, propClass, prop::streamFormatList, &st);
  const auto current = getValue<media::StreamFormat>(*mMedia, propClass, prop::streamFormat);
  if (formats) {
    for (std::size_t i = 0; i < formats->size(); ++i) {
      const auto& f = (*formats)[i];
      if (f.formatID != media::fourCC("lpcm")) continue;  // only linear PCM is recorded
      popUp->addItem(QString::fromStdString(streamFormatTitle(f)), qlonglong(i));
      if (current && *current == f) popUp->setCurrentIndex(popUp->count() - 1);
    }
  }
  mUpdating = false;
  if (!formats && st != media::status::propertyNotGettableNow)
    alert(fmt::format("Trouble updating format list (Error {})", st));
}

void SGAudioSettings::updateRecordDeviceFormatPopUp() { updateFormatPopUp(mRecDeviceFormatPopUp, prop::classRecordDevice); }
void SGAudioSettings::updatePreviewDeviceFormatPopUp() {
  updateFormatPopUp(mPrevDeviceFormatPopUp, prop::classPreviewDevice);
  mPrevDeviceFormatPopUp->setEnabled(false);  // play-through follows the recorded format
}

void SGAudioSettings::selectRecordDeviceFormat(int item) {
  const auto formats = getArray<media::StreamFormat>(*mMedia, prop::classRecordDevice, prop::streamFormatList);
  const auto index = std::size_t(mRecDeviceFormatPopUp->itemData(item).toLongLong());
  if (!formats || index >= formats->size()) return;
  const auto f = (*formats)[index];
  stopChannelPreview();
  const auto st = mMedia->setProperty(prop::classRecordDevice, prop::streamFormat, sizeof f, &f);
  if (st == ok) {
    updateRecordDeviceChannelsBox();
    // Channels beyond the new count left the map; the map keeps at least one channel.
    std::vector<std::int32_t> map;
    for (auto v : mMedia->channelMap())
      if (v >= 0) map.push_back(v);
    if (map.empty()) map.push_back(0);
    mMedia->setProperty(prop::classRecordDevice, prop::channelMap, map.size() * 4, map.data());
    for (const auto& s : mRecDeviceChannelStrips)
      s->setEnabled(std::find(map.begin(), map.end(), s->deviceChannel()) != map.end());
    updateOutputFormat(true);
  } else {
    alert(fmt::format("Trouble setting the record format (Error {})", st));
  }
  startChannelPreview();
  updateRecordDeviceFormatPopUp();
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
  updateOutputFormatText();
  updateOutputFormatPopUp();
}

void SGAudioSettings::updateOutputFormat(bool fromDevice) {
  const auto device = mMedia->deviceFormat();
  const auto current = mMedia->outputFormat();
  const auto channels = std::uint32_t(std::max<std::size_t>(1, mMedia->channelMap().size()));
  const auto& kind = fromDevice || current.bitsPerChannel == 0 ? device : current;
  const auto out = movieSafe(device.sampleRate, channels, kind.bitsPerChannel,
                             kind.formatFlags & media::formatflag::isFloat);
  if (!(out == current)) mMedia->setProperty(prop::classChannel, prop::streamFormat, sizeof out, &out);
  // The channel's layout follows the record device's.
  if (auto layout = getLayout(*mMedia, prop::classRecordDevice)) {
    const auto bytes = layout->toBytes();
    mMedia->setProperty(prop::classChannel, prop::channelLayout, bytes.size(), bytes.data());
  }
  mChan.getChannelsCount();
  updatePreviewDeviceFormatPopUp();
}

void SGAudioSettings::updateOutputFormatPopUp() {
  const auto f = mMedia->outputFormat();
  mUpdating = true;
  mOutputFormatButton->setCurrentIndex(-1);
  for (std::size_t i = 0; i < std::size(kOutputKinds); ++i)
    if (kOutputKinds[i].bits == f.bitsPerChannel && kOutputKinds[i].isFloat == bool(f.formatFlags & media::formatflag::isFloat))
      mOutputFormatButton->setCurrentIndex(int(i));
  mUpdating = false;
}

void SGAudioSettings::selectOutputFormat(int item) {
  if (item < 0 || std::size_t(item) >= std::size(kOutputKinds)) return;
  const auto device = mMedia->deviceFormat();
  const auto channels = std::uint32_t(std::max<std::size_t>(1, mMedia->channelMap().size()));
  const auto out = movieSafe(device.sampleRate, channels, kOutputKinds[item].bits, kOutputKinds[item].isFloat);
  stopChannelPreview();
  const auto st = mMedia->setProperty(prop::classChannel, prop::streamFormat, sizeof out, &out);
  if (st != ok) alert(fmt::format("Trouble setting output format (Error {})", st));
  mChan.getChannelsCount();
  startChannelPreview();
  updateOutputFormatPopUp();
  updateOutputFormatText();
  updatePreviewDeviceFormatPopUp();
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

void SGAudioSettings::updateOutputFormatText() {
  auto bytes = getArray<std::uint8_t>(*mMedia, prop::classChannel, prop::soundDescription);
  std::optional<media::SoundDescription> d;
  if (bytes) d = media::SoundDescription::fromBytes(*bytes);
  const auto stream = d ? d->streamDescription() : std::nullopt;
  if (!stream) {
    mOutputFormatText->setText(QString());
    alert(fmt::format("Trouble updating output format (Error {})", media::status::unsupportedFormat));
    return;
  }
  media::StreamFormat f;
  f.sampleRate = stream->sampleRate;
  f.formatFlags = stream->formatFlags;
  f.channelsPerFrame = stream->channelsPerFrame;
  f.bitsPerChannel = stream->bytesPerFrame && stream->channelsPerFrame
                         ? stream->bytesPerFrame / stream->channelsPerFrame * 8
                         : stream->bitsPerChannel;
  if (stream->bitsPerChannel) f.bitsPerChannel = stream->bitsPerChannel;
  mOutputFormatText->setText(QString::fromStdString("Linear PCM, " + streamFormatTitle(f)));
}

// ---- gains ----

void SGAudioSettings::updateMasterGainSlider(QSlider* slider, QLabel* text, std::uint32_t propClass) {
  mUpdating = true;
  if (const auto g = getValue<float>(*mMedia, propClass, prop::masterGain)) {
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
  updateMasterGainSlider(mRecMasterGainSlider, mRecMasterGainText, recordGainClass());
}
void SGAudioSettings::updatePreviewDeviceMasterGainSlider() {
  updateMasterGainSlider(mPrevMasterGainSlider, mPrevMasterGainText, prop::classPreviewDevice);
}

void SGAudioSettings::setRecordMasterGain() {
  const float g = float(mRecMasterGainSlider->value()) / kGainSteps;
  if (setSGAudioProperty(recordGainClass(), prop::masterGain, sizeof g, &g) != ok)
    updateRecordDeviceMasterGainSlider();
  else
    mRecMasterGainText->setText(gainText(g));
}

void SGAudioSettings::setPreviewMasterGain() {
  const float g = float(mPrevMasterGainSlider->value()) / kGainSteps;
  if (setSGAudioProperty(prop::classPreviewDevice, prop::masterGain, sizeof g, &g) != ok)
    updatePreviewDeviceMasterGainSlider();
  else
    mPrevMasterGainText->setText(gainText(g));
}

void SGAudioSettings::toggleShowingGainAsDB() {
  updateRecordDeviceMasterGainSlider();
  updatePreviewDeviceMasterGainSlider();
  for (const auto& s : mRecDeviceChannelStrips) s->updateGain();
}

void SGAudioSettings::toggleUseHardwareGainControls() {
  updateRecordDeviceMasterGainSlider();
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

// ---- preview options ----

void SGAudioSettings::setPreviewFlags(int item) {
  stopChannelPreview();
  mChan.setPreviewFlags(mPreviewFlagsPopUp->itemData(item).toInt());
  startChannelPreview();
}

void SGAudioSettings::togglePlayWhileRecording() {
  std::int32_t usage = mChan.usage();
  if (mPreviewWhileRecordingButton->isChecked())
    usage |= media::usage::playDuringRecord;
  else
    usage &= ~media::usage::playDuringRecord;
  // While the panel previews, the usage it restores afterwards is the one to change.
  for (std::size_t i = 0; i < mEngine.channels().size() && i < mOtherUsages.size(); ++i)
    if (mEngine.channels()[i].get() == &mChan) mOtherUsages[i] = usage;
  mChan.setUsage(usage);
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
  mUpdating = true;
  selectItemWithData(mPreviewFlagsPopUp, mChan.previewFlags());
  mPreviewWhileRecordingButton->setChecked(mChan.usage() & media::usage::playDuringRecord);
  mUpdating = false;
}

void SGAudioSettings::updateRecordDeviceChannelsBox() {
  const auto format = getValue<media::StreamFormat>(*mMedia, prop::classRecordDevice, prop::streamFormat);
  if (!format) {
    alert(fmt::format("Trouble creating channel UI (Error {})", media::status::propertyNotSupported));
    return;
  }
  const auto channels = int(format->channelsPerFrame);
  if (int(mRecDeviceChannelStrips.size()) != channels) {
    mRecDeviceChannelStrips.clear();
    const int height = std::max(DeviceChannelStrip::kPitch * channels + 4, kMinChannelAreaHeight);
    mRecDeviceChannelsContainerView->resize(mRecDeviceChannelsContainerView->minimumWidth(), height);
    mRecDeviceChannelsContainerView->setFixedHeight(height);
    mRecDeviceChannelsScrollView->verticalScrollBar()->setValue(0);
    const auto map = mMedia->channelMap();
    for (int c = 0; c < channels; ++c) {
      auto strip = std::make_unique<DeviceChannelStrip>(*this, c, mRecDeviceChannelsContainerView);
      strip->setGeometry(0, 2 + c * DeviceChannelStrip::kPitch, mRecDeviceChannelsContainerView->width(),
                         DeviceChannelStrip::kPitch);
      strip->setEnabled(std::find(map.begin(), map.end(), c) != map.end());
      strip->show();
      mRecDeviceChannelStrips.push_back(std::move(strip));
    }
  }
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

void SGAudioSettings::twoChannelsOnly() {
  for (std::size_t i = 0; i < mRecDeviceChannelStrips.size(); ++i) mRecDeviceChannelStrips[i]->setEnabled(i < 2);
  std::vector<std::int32_t> map;
  const auto layout = enabledLayout(mRecDeviceChannelStrips, &map);
  if (map.empty()) return;
  mMedia->setProperty(prop::classRecordDevice, prop::channelMap, map.size() * 4, map.data());
  const auto bytes = layout.toBytes();
  mMedia->setProperty(prop::classRecordDevice, prop::channelLayout, bytes.size(), bytes.data());
  for (const auto& s : mRecDeviceChannelStrips) s->updateAllUI();
}

// ---------------------------------------------------------------------------------------------

int openAudioSettingsPanel(capture::SeqGrab& engine, std::size_t audioChannelIndex, QWidget* parent) {
  capture::SGAudio* channel = audioChannelIndex < engine.audioChannelsCount() ? engine.audioChannelAtIndex(audioChannelIndex) : nullptr;
  if (!channel) return -1;
  const auto status = engine.status();
  if (status == capture::kSeqGrabRecording || status == capture::kSeqGrabStopping || status == capture::kSeqGrabCueing ||
      status == capture::kSeqGrabGoingToTimeCode) {
    platform::Alert a;
    a.title = "Lumaphore";
    a.message = "The audio settings cannot be changed while recording.";
    platform::presentAlert(a);
    return -1;
  }
  SGAudioSettings panel(*channel, engine, parent);
  return panel.showPanel();
}

void installAudioSettingsPanel() {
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
