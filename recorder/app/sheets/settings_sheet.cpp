/*
 * Runs the modal settings dialog over the controller's live RecordingSettings object, which it
 * holds by reference and shares with the controller and the capture engine (SeqGrab). The
 * constructor only builds the four tabs; settingsButtonPushed fills every control from the
 * settings and opens the sheet, and OK validates and writes the rest back. While controls are
 * filled from the settings, filling_ is set so their signal handlers do nothing. Destinations are
 * edited in edited_, a list of copies that only OK hands to the settings. Each time-code change
 * stops the grabber's current time-code source, updates the settings, then starts the source
 * again.
 */
#include "recorder/app/sheets/settings_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/codec.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/values/take_checks.h"
#include "recorder/timecode/serial_vtr.h"

namespace app {

namespace {

// QString::fromStdString reads the bytes as UTF-8; every text taken from the settings passes
// through here.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// One-button alert; callers pass Critical only for unusable folders.
void alertOK(const std::string& title, const std::string& message,
             platform::AlertStyle style = platform::AlertStyle::Warning) {
  platform::presentAlert({title, message, {"OK"}, 0, style});
}

// "3 hours 6 minutes 35 seconds" of a whole number of seconds.
std::string spokenDuration(double seconds) {
  // The fraction is dropped before splitting, so 59.9 gives "0 hours 0 minutes 59 seconds"; 11195
  // gives 3 hours (10800), 6 minutes (360) and 35 seconds.
  const auto s = static_cast<long long>(seconds);
  return fmt::format("{} hours {} minutes {} seconds", s / 3600, (s % 3600) / 60, s % 60);
}

// A source's index in kSources is its tag: the value stored as the time-code source and kept as
// item data in the source combo.
struct SourceRow {
  const char* title;
  const char* firstLabel;
  // serial shows the port combo, audio the device and channel combos with the Channel label, vitc
  // the Use VITC box, and startStop the start/stop box; startStop also decides whether the grabber
  // may start and stop with time code.
  bool serial, audio, vitc, startStop;
  const char* dipSwitches;
};
// The controls each time-code source shows, by tag.
constexpr SourceRow kSources[] = {
    {"Computer Clock", "", false, false, false, false, ""},
    {"Serial Deck (RS-422)", "Serial Port:", true, false, true, true, "(Adrienne DIP Switches: 1111 0111)"},
    {"Video Device", "", false, false, false, true, ""},
    {"Reader Box (ASCII)", "Serial Port:", true, false, false, true, "(Adrienne DIP Switches: 1111 1001)"},
    {"Reader Box (Binary)", "Serial Port:", true, false, false, true, "(Adrienne DIP Switches: 1111 0001)"},
    {"Audio LTC", "Audio Device:", false, true, false, true, ""},
    {"Network Time-Code Device", "", false, false, false, true, ""},
    {"Local Time-Code Server", "", false, false, false, true, ""},
};

// First item of the port combo, selected when no listed port matches the saved name; OK stores
// this text as the port name when it stays chosen.
constexpr const char* kNoSerialPort = "<None>";

}  // namespace

// The tabs are added in the order General, Channels, Destinations, Time Code, which sets their
// indices. No values are loaded here; settingsButtonPushed must run before the sheet shows real
// settings.
SettingsSheet::SettingsSheet(LumaphoreController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller), settings_(controller.recordingSettings()) {
  setWindowTitle(tr("Settings"));
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  buildGeneralTab();
  buildChannelsTab();
  buildDestinationsTab();
  buildTimeCodeTab();
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QDialogButtonBox::Ok);
  cancel_ = buttons->addButton(QDialogButtonBox::Cancel);
  layout->addWidget(buttons);
  // OK goes to its own handler rather than accept(), so a failed check can keep the sheet open.
  connect(ok_, &QPushButton::clicked, this, [this] { okSettingsPanelButtonPushed(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { cancelSettingsPanelButtonPushed(); });
  resize(820, 440);
}

// ---- building

void SettingsSheet::buildGeneralTab() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  movieDuration_ = new QLineEdit(page);
  form->addRow(tr("Movie Duration (seconds):"), movieDuration_);
  updateHeader_ = new QCheckBox(tr("Update Movie Header After Capture"), page);
  loop_ = new QCheckBox(tr("Loop Recording"), page);
  dropFrame_ = new QCheckBox(tr("Drop Frame"), page);
  form->addRow(updateHeader_);
  form->addRow(loop_);
  form->addRow(dropFrame_);
  proxyFormat_ = new QComboBox(page);
  // The item order matters: index 0 maps to the "apco" code and index 1 to "mp4v", both when
  // filling and in OK.
  proxyFormat_->addItems({tr("ProRes 422 Proxy"), tr("MPEG-4")});
  form->addRow(tr("Proxy Format:"), proxyFormat_);
  auto* stillRow = new QHBoxLayout;
  stillFolder_ = new QLineEdit(page);
  stillFolderButton_ = new QPushButton(tr("Choose…"), page);
  stillRow->addWidget(stillFolder_, 1);
  stillRow->addWidget(stillFolderButton_);
  form->addRow(tr("Still Images Folder:"), stillRow);
  stillQuality_ = new QSlider(Qt::Horizontal, page);
  // The slider holds quality × 100; a stored 0.75 shows as 75, and OK divides by 100.
  stillQuality_->setRange(0, 100);
  form->addRow(tr("Still Image Quality:"), stillQuality_);
  tabs_->addTab(page, tr("General"));

  // Drop frame is saved to the defaults at once; OK also writes it again from the box.
  connect(dropFrame_, &QCheckBox::toggled, this, [this](bool on) {
    if (filling_) return;
    settings_.setDropFrame(on);
    saveSettings();
  });
  // Header update and looping exclude each other in the settings. The other box is reset from the
  // settings with its signals blocked, so its own handler does not run and undo the change. For
  // example, with looping on, checking this box leaves looping off and clears the Loop box
  // silently.
  connect(updateHeader_, &QCheckBox::toggled, this, [this](bool on) {
    if (filling_) return;
    settings_.setUpdateMovieHeaderAfterCapture(on);  // turns looping off when on
    const QSignalBlocker block(loop_);
    loop_->setChecked(settings_.looping());
    controller_.loopingOptionsChanged();
  });
  connect(loop_, &QCheckBox::toggled, this, [this](bool on) {
    if (filling_) return;
    settings_.setLooping(on);  // turns the header update off when on
    const QSignalBlocker block(updateHeader_);
    updateHeader_->setChecked(settings_.updateMovieHeaderAfterCapture());
    controller_.loopingOptionsChanged();
  });
  connect(stillFolderButton_, &QPushButton::clicked, this, [this] { imageCaptureSelectFolderButtonPushed(); });
}

void SettingsSheet::buildChannelsTab() {
  auto* page = new QWidget;
  auto* box = new QVBoxLayout(page);
  // Columns: a type letter, the channel summary, a Settings button and a Remove button.
  channels_ = new QTableWidget(0, 4, page);
  channels_->setHorizontalHeaderLabels({tr("Type"), tr("Summary"), tr("Settings"), tr("Remove")});
  // The summary takes the room; the other columns are as wide as what they hold.
  channels_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  channels_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  channels_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  channels_->setSelectionBehavior(QAbstractItemView::SelectRows);
  box->addWidget(channels_);
  auto* row = new QHBoxLayout;
  addVideo_ = new QPushButton(tr("Add Video"), page);
  addAudio_ = new QPushButton(tr("Add Audio"), page);
  row->addWidget(addVideo_);
  row->addWidget(addAudio_);
  row->addStretch(1);
  box->addLayout(row);
  tabs_->addTab(page, tr("Channels"));
  // After a successful add, the table is rebuilt and its last row selected; the lambda runs only
  // when the controller's add call returns true.
  auto afterAdding = [this] {
    reloadChannels();
    channels_->selectRow(channels_->rowCount() - 1);
    channels_->setFocus();
  };
  connect(addVideo_, &QPushButton::clicked, this, [this, afterAdding] {
    if (controller_.addVideoTrack()) afterAdding();
  });
  connect(addAudio_, &QPushButton::clicked, this, [this, afterAdding] {
    if (controller_.addAudioTrack()) afterAdding();
  });
}

void SettingsSheet::buildDestinationsTab() {
  auto* page = new QWidget;
  auto* box = new QVBoxLayout(page);
  // Column 0 holds the folder path; columns 1–4 hold check boxes for the kDestinationColumns keys
  // of the same index; column 5 holds the row's Folder… button.
  destinations_ = new QTableWidget(0, 6, page);
  destinations_->setHorizontalHeaderLabels(
      {tr("Folder"), tr("High Res"), tr("High Res Ref."), tr("Proxy"), tr("Proxy Ref."), QString()});
  // The folder takes the room the kind boxes and the Folder… button leave; a path too long for it
  // keeps its start and its last folders, and shows whole in its tool tip.
  destinations_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  destinations_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  destinations_->verticalHeader()->hide();
  destinations_->setTextElideMode(Qt::ElideMiddle);
  destinations_->setWordWrap(false);
  destinations_->setSelectionBehavior(QAbstractItemView::SelectRows);
  destinations_->setSelectionMode(QAbstractItemView::SingleSelection);
  destinations_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  box->addWidget(destinations_);
  auto* row = new QHBoxLayout;
  addDestination_ = new QPushButton(QStringLiteral("+"), page);
  removeDestination_ = new QPushButton(QStringLiteral("−"), page);
  // Enabled only while a row is selected; the selection handler below keeps this in step.
  removeDestination_->setEnabled(false);
  row->addWidget(addDestination_);
  row->addWidget(removeDestination_);
  row->addStretch(1);
  box->addLayout(row);
  tabs_->addTab(page, tr("Destinations"));
  // Segment 0 adds a destination and segment 1 removes the selected one.
  connect(addDestination_, &QPushButton::clicked, this, [this] { addRemoveRecordingFolderButtonPushed(0); });
  connect(removeDestination_, &QPushButton::clicked, this, [this] { addRemoveRecordingFolderButtonPushed(1); });
  connect(destinations_, &QTableWidget::itemSelectionChanged, this,
          [this] { removeDestination_->setEnabled(!destinations_->selectedItems().isEmpty()); });
  connect(destinations_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    // itemChanged also fires when reloadDestinations creates items, and filling_ blocks those.
    // Only the check-box columns 1–4 reach setDestinationValue. That call reloads the table, which
    // sets filling_ for itself.
    if (filling_ || item->column() < 1 || item->column() > 4) return;
    setDestinationValue(item->row(), kDestinationColumns[item->column()], item->checkState() == Qt::Checked);
  });
}

void SettingsSheet::buildTimeCodeTab() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  timeCodeSource_ = new QComboBox(page);
  // The tag is stored as item data, so findData can map a stored source back to its row even if
  // items are later reordered.
  for (int tag = 0; tag < int(std::size(kSources)); ++tag) timeCodeSource_->addItem(tr(kSources[tag].title), tag);
  form->addRow(tr("Time Code Source:"), timeCodeSource_);
  firstLabel_ = new QLabel(page);
  serialPort_ = new QComboBox(page);
  audioDevice_ = new QComboBox(page);
  // The port combo and the device combo share one form row; the source's SourceRow decides which
  // one is visible, and sources with neither leave only the label.
  auto* first = new QHBoxLayout;
  first->addWidget(serialPort_, 1);
  first->addWidget(audioDevice_, 1);
  form->addRow(firstLabel_, first);
  secondLabel_ = new QLabel(tr("Channel:"), page);
  audioChannel_ = new QComboBox(page);
  form->addRow(secondLabel_, audioChannel_);
  dipSwitch_ = new QLabel(page);
  form->addRow(dipSwitch_);
  offset_ = new QLineEdit(page);
  form->addRow(tr("Offset (frames):"), offset_);
  useVITC_ = new QCheckBox(tr("Use VITC"), page);
  startStop_ = new QCheckBox(tr("Start and Stop Recording with Time Code"), page);
  form->addRow(useVITC_);
  form->addRow(startStop_);
  tabs_->addTab(page, tr("Time Code"));

  // Changes made while filling_ is set are ignored; settingsButtonPushed calls the source handler
  // itself once.
  connect(timeCodeSource_, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) timeCodeSourcePopUpButtonChanged();
  });
  connect(serialPort_, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) timeCodeSerialPortPopUpButtonChanged();
  });
  connect(audioDevice_, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) timeCodeAudioDevicePopUpButtonChanged();
  });
  connect(audioChannel_, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) timeCodeAudioChannelPopUpButtonChanged();
  });
  connect(useVITC_, &QCheckBox::toggled, this, [this](bool on) {
    if (filling_) return;
    settings_.setUseVITC(on);
    // The VITC choice reaches the settings and, when the grabber has a serial VTR controller, that
    // controller as well.
    if (auto* grabber = controller_.grabber(); grabber && grabber->serialVTRController())
      grabber->serialVTRController()->setUseVITC(on);
  });
  connect(startStop_, &QCheckBox::toggled, this, [this](bool on) {
    if (filling_) return;
    settings_.setStartStopRecordingWithTimecode(on);
    if (auto* grabber = controller_.grabber()) grabber->setStartStopRecordingWithTimecode(on);
  });
}

// ---- opening and closing

void SettingsSheet::settingsButtonPushed() {
  // Every setter below fires signals, and filling_ keeps the handlers from writing back to the
  // settings or restarting the grabber.
  filling_ = true;
  movieDuration_->setText(qs(platform::formatDouble(settings_.movieDuration())));
  dropFrame_->setChecked(settings_.dropFrame());
  // The ProRes proxy only where it can be encoded.
  const bool proRes = platform::media::canEncode(capture::fourCC("apco"));
  if (auto* model = qobject_cast<QStandardItemModel*>(proxyFormat_->model()))
    model->item(0)->setEnabled(proRes);
  // Index 0 is chosen only when the code can be encoded and is the stored one. A stored "apco"
  // that cannot be encoded falls back to MPEG-4, which OK will then store.
  proxyFormat_->setCurrentIndex(proRes && settings_.proxyCodecType() == capture::fourCC("apco") ? 0 : 1);
  updateHeader_->setChecked(settings_.updateMovieHeaderAfterCapture());
  loop_->setChecked(settings_.looping());
  useVITC_->setChecked(settings_.useVITC());
  startStop_->setChecked(settings_.startStopRecordingWithTimecode());
  stillFolder_->setText(qs(settings_.JPEGDestinationPath()));
  // Rounds to the nearest slider step: 0.755 gives 75.5, which becomes 76.
  stillQuality_->setValue(static_cast<int>(std::lround(settings_.JPEGQuality() * 100.0)));
  offset_->setText(qs(platform::formatDouble(settings_.timeCodeOffsetInFrames())));
  const int sourceIndex = timeCodeSource_->findData(settings_.timeCodeSource());
  // A stored tag that no item carries falls back to the first source, Computer Clock.
  timeCodeSource_->setCurrentIndex(sourceIndex >= 0 ? sourceIndex : 0);
  // filling_ is cleared for this one call, so the handler stores the shown source, sets which
  // controls are visible and restarts the grabber's time-code source. An unknown stored tag is
  // therefore replaced by 0 in the settings.
  filling_ = false;
  timeCodeSourcePopUpButtonChanged();
  filling_ = true;
  // The fill helpers save and restore filling_ themselves, so it stays set across all three fills.
  fillTimeCodeSerialPortsPopUpButtonWithSelectedPortName(settings_.vtrSerialPortName());
  const std::string device = settings_.timeCodeAudioDeviceName().value_or("");
  fillTimeCodeAudioDevicesPopUpButtonWithSelectedDeviceName(device);
  const auto* reader = controller_.grabber() ? controller_.grabber()->audioLTCReader() : nullptr;
  // A negative index from the reader, meaning the name was not found, falls back to device 0; with
  // no reader, device 0 is used too.
  const int deviceIndex = reader ? std::max(0, reader->deviceIndexWithName(device)) : 0;
  fillTimeCodeAudioChannelsPopUpButtonForDeviceAtIndex(deviceIndex, settings_.timeCodeAudioChannelIndex());
  filling_ = false;
  // The destinations are edited as copies until OK.
  edited_.clear();
  for (const auto& d : settings_.destinationsArray())
    if (d) edited_.push_back(std::make_shared<capture::RecordingDestination>(*d));
  reloadChannels();
  reloadDestinations();
  // open() shows the window-modal sheet and returns at once; OK and Cancel finish the work later.
  open();
}

void SettingsSheet::okSettingsPanelButtonPushed() {
  // 1: the planned length, above 0 and within what a movie header holds.
  const std::optional<double> typed = platform::parseFiniteDouble(movieDuration_->text().trimmed().toStdString());
  // Text that does not parse as a finite number counts as 0 and takes the default path.
  double duration = typed.value_or(0.0);
  if (duration <= 0) {
    alertOK("Movie Duration Error",
            "The movie duration cannot be zero. It has been reset to the default value (1 hour).");
    duration = capture::RecordingSettings::kDefaultMovieDuration;
  } else if (duration > capture::RecordingSettings::kMaxMovieDuration) {
    duration = capture::RecordingSettings::kMaxMovieDuration;
    alertOK("Movie Duration Error", fmt::format("The movie duration cannot be greater than {}. It has been changed "
                                                "to that value.",
                                                spokenDuration(duration)));
  }
  // The field is rewritten with the corrected value, which stays visible even if the duplicate
  // check below keeps the sheet open.
  movieDuration_->setText(qs(platform::formatDouble(duration)));
  // 2: no two destinations may receive files of the same name.
  capture::RecordingSettings check;
  check.setDestinationsArray(edited_);
  if (check.checkForDuplicateDestinations(controller_.defaults())) {
    alertOK("Duplicate Destination Error",
            "The same path is referenced for two or more destinations. Please correct this and try again.");
    return;
  }
  capture::SeqGrab* grabber = controller_.grabber();
  // 3: a channel set that cannot be recorded is told, and stored all the same.
  if (grabber && !grabber->validateTracksConfiguration())
    alertOK("Tracks Configuration Error",
            "You need to make sure you have only one video track and at least one audio track. Recording will be "
            "disabled.");
  // 4.
  settings_.setMovieDuration(duration);
  if (grabber) {
    // The engine's audio/video settings are stored only when it returns some.
    if (const auto bytes = grabber->settings()) settings_.setAudioVideoSettings(platform::PlistData{*bytes});
    settings_.setVideoDeviceName(grabber->videoDeviceName());
  }
  settings_.setDropFrame(dropFrame_->isChecked());
  // An offset that does not parse is stored as 0 frames, and the same value goes to the grabber
  // below.
  const double offset = platform::parseFiniteDouble(offset_->text().trimmed().toStdString()).value_or(0.0);
  settings_.setTimeCodeOffsetInFrames(offset);
  settings_.setProxyCodecType(proxyFormat_->currentIndex() == 0 ? capture::fourCC("apco") : capture::fourCC("mp4v"));
  settings_.setUpdateMovieHeaderAfterCapture(updateHeader_->isChecked());
  settings_.setLooping(loop_->isChecked());
  settings_.setJPEGQuality(stillQuality_->value() / 100.0);
  const std::string stills = stillFolder_->text().toStdString();
  // The still-image path is stored even when the folder check fails; the user is only warned.
  if (capture::checkDestinationFolder(stills) != capture::FolderCheck::Usable)
    alertOK("JPEG Capture Folder Error!",
            "The folder you selected for JPEG captures is not writable. You will not be able to capture JPEG frames "
            "to it.",
            platform::AlertStyle::Critical);
  settings_.setJPEGDestinationPath(stills);
  settings_.setDestinationsArray(edited_);
  // 5-6.
  controller_.updateDropFrameWithMacClock();
  // A device name is stored only when one is selected; a channel index of -1, meaning an empty
  // combo, is stored as 0.
  if (audioDevice_->currentIndex() >= 0) settings_.setTimeCodeAudioDeviceName(audioDevice_->currentText().toStdString());
  settings_.setTimeCodeAudioChannelIndex(std::max(0, audioChannel_->currentIndex()));
  // When no port is picked, the "<None>" text itself is stored.
  settings_.setVtrSerialPortName(serialPort_->currentText().toStdString());
  // 7.
  if (grabber) grabber->setTimeCodeOffsetInFrames(offset);
  // The dialog closes before the controller is told, so the follow-up calls run with the sheet
  // already accepted.
  accept();
  controller_.destinationsChanged();  // saves the settings and shows the new look
  controller_.updateRecordButtonState();
  if (grabber) grabber->updateTimeCodeSettings();
}

void SettingsSheet::cancelSettingsPanelButtonPushed() {
  // Only the destination copies are dropped; the controls that acted at once, such as loop, drop
  // frame, VITC and the time-code choices, keep their effect.
  edited_.clear();
  reject();
}

// Writes the whole settings object to the controller's defaults; the drop-frame box is the only
// caller here.
void SettingsSheet::saveSettings() { settings_.saveSettings(controller_.defaults()); }

std::optional<std::string> SettingsSheet::chooseFolder(const std::string& title, const std::string& start) {
  // A chooser set with setFolderChooser takes precedence. Otherwise the native panel runs while a
  // ModalGate guard is alive, and an empty result is treated as cancelled.
  if (folderChooser_) return folderChooser_(title, start);
  const platform::ModalGate::Guard modal;
  const QString folder = QFileDialog::getExistingDirectory(this, qs(title), qs(start));
  if (folder.isEmpty()) return std::nullopt;
  return folder.toStdString();
}

void SettingsSheet::imageCaptureSelectFolderButtonPushed() {
  const auto folder = chooseFolder("Select the Folder for Still Images", settings_.JPEGDestinationPath());
  if (!folder) return;
  stillFolder_->setText(qs(*folder));
  // The folder reaches the settings at once; OK stores the field's text again later.
  settings_.setJPEGDestinationPath(*folder);
}

// ---- time code

void SettingsSheet::timeCodeSourcePopUpButtonChanged() {
  capture::SeqGrab* grabber = controller_.grabber();
  if (grabber) grabber->stopCurrentTimeCodeSource();
  // Item data that is not a number reads as 0, and a tag past the table is clamped, so 9 becomes
  // 7.
  const int tag = std::clamp(timeCodeSource_->currentData().toInt(), 0, int(std::size(kSources)) - 1);
  settings_.setTimeCodeSource(tag);
  const SourceRow& row = kSources[tag];
  firstLabel_->setText(tr(row.firstLabel));
  serialPort_->setVisible(row.serial);
  secondLabel_->setVisible(row.audio);
  audioDevice_->setVisible(row.audio);
  audioChannel_->setVisible(row.audio);
  useVITC_->setVisible(row.vitc);
  startStop_->setVisible(row.startStop);
  dipSwitch_->setText(tr(row.dipSwitches));
  // The drop-frame box is hidden every time this runs, whatever the source.
  dropFrame_->setVisible(false);
  // The computer clock never starts or stops a recording.
  if (grabber) grabber->setStartStopRecordingWithTimecode(row.startStop && settings_.startStopRecordingWithTimecode());
  if (grabber) grabber->startCurrentTimeCodeSource();
}

void SettingsSheet::timeCodeSerialPortPopUpButtonChanged() {
  capture::SeqGrab* grabber = controller_.grabber();
  if (grabber) grabber->stopCurrentTimeCodeSource();
  // The port name is also written to the defaults under "Serial Port Name" and synchronized at
  // once, besides the settings.
  controller_.defaults().setString("Serial Port Name", serialPort_->currentText().toStdString());
  controller_.defaults().synchronize();
  settings_.setVtrSerialPortName(serialPort_->currentText().toStdString());
  if (grabber) grabber->startCurrentTimeCodeSource();
}

void SettingsSheet::timeCodeAudioDevicePopUpButtonChanged() {
  // The channel list is rebuilt for the new device with channel 0 selected, without running the
  // channel handler once per item. The handler is then called once, so the grabber restarts a
  // single time.
  filling_ = true;
  fillTimeCodeAudioChannelsPopUpButtonForDeviceAtIndex(audioDevice_->currentIndex(), 0);
  filling_ = false;
  timeCodeAudioChannelPopUpButtonChanged();
}

void SettingsSheet::timeCodeAudioChannelPopUpButtonChanged() {
  capture::SeqGrab* grabber = controller_.grabber();
  if (grabber) grabber->stopCurrentTimeCodeSource();
  if (audioDevice_->currentIndex() >= 0) settings_.setTimeCodeAudioDeviceName(audioDevice_->currentText().toStdString());
  settings_.setTimeCodeAudioChannelIndex(std::max(0, audioChannel_->currentIndex()));
  if (grabber) grabber->startCurrentTimeCodeSource();
}

void SettingsSheet::fillTimeCodeSerialPortsPopUpButtonWithSelectedPortName(const std::string& name) {
  // std::exchange keeps the caller's flag, so a fill inside settingsButtonPushed does not clear
  // the filling_ it depends on.
  const bool wasFilling = std::exchange(filling_, true);
  serialPort_->clear();
  serialPort_->addItem(QString::fromLatin1(kNoSerialPort));
  serialPort_->setCurrentIndex(0);
  for (const std::string& port : CSerialVTR::serialPortsArray()) {
    serialPort_->addItem(qs(port));
    // If the port list holds the same name twice, the later entry stays selected.
    if (port == name) serialPort_->setCurrentIndex(serialPort_->count() - 1);
  }
  filling_ = wasFilling;
}

void SettingsSheet::fillTimeCodeAudioDevicesPopUpButtonWithSelectedDeviceName(const std::string& name) {
  const bool wasFilling = std::exchange(filling_, true);
  audioDevice_->clear();
  const auto* reader = controller_.grabber() ? controller_.grabber()->audioLTCReader() : nullptr;
  if (reader)
    for (const std::string& device : reader->deviceNamesArray()) audioDevice_->addItem(qs(device));
  const int found = audioDevice_->findText(qs(name));
  // Selects the named device, else the first device, else -1 when no reader supplied any.
  audioDevice_->setCurrentIndex(found >= 0 ? found : (audioDevice_->count() ? 0 : -1));
  filling_ = wasFilling;
}

void SettingsSheet::fillTimeCodeAudioChannelsPopUpButtonForDeviceAtIndex(int device, int selectedChannel) {
  const bool wasFilling = std::exchange(filling_, true);
  audioChannel_->clear();
  const auto* reader = controller_.grabber() ? controller_.grabber()->audioLTCReader() : nullptr;
  // A device index of -1, meaning no device selected, leaves the channel list empty; with an empty
  // list the combo's index stays -1.
  if (reader && device >= 0)
    for (const std::string& channel : reader->channelNamesArrayForDeviceIndex(device)) audioChannel_->addItem(qs(channel));
  if (audioChannel_->count())
    audioChannel_->setCurrentIndex(selectedChannel >= 0 && selectedChannel < audioChannel_->count() ? selectedChannel : 0);
  filling_ = wasFilling;
}

// ---- channels

void SettingsSheet::reloadChannels() {
  // Dropping every row also deletes the old cell buttons; with no grabber the table stays empty.
  channels_->setRowCount(0);
  capture::SeqGrab* grabber = controller_.grabber();
  if (!grabber) return;
  const auto& list = grabber->channels();
  channels_->setRowCount(int(list.size()));
  for (int row = 0; row < int(list.size()); ++row) {
    const auto& channel = list[std::size_t(row)];
    channels_->setItem(row, 0, new QTableWidgetItem(channel->isAudioChannel() ? QStringLiteral("A") : QStringLiteral("V")));
    channels_->setItem(row, 1, new QTableWidgetItem(qs(channel->summaryString())));
    auto* settingsButton = new QPushButton(tr("Settings"));
    auto* removeButton = new QPushButton(tr("Remove"));
    // The row is captured by value. This holds because every channel change rebuilds the table and
    // its buttons.
    connect(settingsButton, &QPushButton::clicked, this, [this, row] { doChannelSettings(row); });
    connect(removeButton, &QPushButton::clicked, this, [this, row] { removeChannel(row); });
    channels_->setCellWidget(row, 2, settingsButton);
    channels_->setCellWidget(row, 3, removeButton);
  }
}

void SettingsSheet::doChannelSettings(int row) {
  if (row < 0) return;
  controller_.doChannelSettings(std::size_t(row));
  // The table is rebuilt here so the summary shows what the channel's settings dialog changed.
  reloadChannels();
}

void SettingsSheet::removeChannel(int row) {
  if (row < 0) return;
  controller_.removeChannel(std::size_t(row));
  // The table is rebuilt after the button that asked has finished its click.
  QMetaObject::invokeMethod(this, [this] { reloadChannels(); }, Qt::QueuedConnection);
}

// ---- destinations

void SettingsSheet::reloadDestinations() {
  const bool wasFilling = std::exchange(filling_, true);
  const int selected = destinations_->currentRow();
  // Resizing keeps existing rows and their cell widgets and removes only rows past the new end, so
  // the selection is restored by row index, not by destination.
  destinations_->setRowCount(int(edited_.size()));
  for (int row = 0; row < int(edited_.size()); ++row) {
    const capture::RecordingDestination& d = *edited_[std::size_t(row)];
    auto* folder = new QTableWidgetItem(qs(d.folderPath()));
    folder->setToolTip(qs(d.folderPath()));
    destinations_->setItem(row, 0, folder);
    for (int column = 1; column <= 4; ++column) {
      auto* item = new QTableWidgetItem;
      item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      // Each box shows the destination's value for its column key, read as a bool.
      item->setCheckState(d.valueForKey(kDestinationColumns[column]).toBool() ? Qt::Checked : Qt::Unchecked);
      destinations_->setItem(row, column, item);
    }
    // Each row keeps its button: a new one on every reload would leave the old one on screen
    // until it is deleted, over the cells of the new layout.
    if (!destinations_->cellWidget(row, 5)) {
      auto* folderButton = new QPushButton(tr("Folder…"));
      // The button stays in its cell for the table's life. Rows are only added or cut at the end,
      // so the captured index always matches the row it sits in.
      connect(folderButton, &QPushButton::clicked, this, [this, row] { selectRecordingFolderButtonPushed(row); });
      destinations_->setCellWidget(row, 5, folderButton);
    }
  }
  if (selected >= 0 && selected < destinations_->rowCount()) destinations_->selectRow(selected);
  removeDestination_->setEnabled(!destinations_->selectedItems().isEmpty());
  // The rows' Folder… buttons go into their cells now, not at the table's corner until a later
  // layout (over the first row's path when the tab is shown before it).
  destinations_->doItemsLayout();
  filling_ = wasFilling;
}

void SettingsSheet::selectRecordingFolderButtonPushed(int row) {
  // Ignores rows beyond the edited list.
  if (row < 0 || row >= int(edited_.size())) return;
  capture::RecordingDestination& d = *edited_[std::size_t(row)];
  const auto folder = chooseFolder("Select Folder", d.folderPath());
  if (!folder) return;
  // The same folder check as every other door that sets a destination folder.
  if (const auto refusal = capture::destinationFolderRefusal(*folder)) {
    platform::writeProblemToLogf("Destination folder not taken: {}", *refusal);
    alertOK("Destination Folder Error!", "The folder you selected is not writable. You will not be able to record to it.",
            platform::AlertStyle::Critical);
    return;
  }
  d.setFolderPath(*folder);
  reloadDestinations();
}

void SettingsSheet::addRemoveRecordingFolderButtonPushed(int segment) {
  if (segment == 0) {
    // capture::kMaxDestinations caps the list; at the limit nothing is added.
    if (edited_.size() >= capture::kMaxDestinations) {
      alertOK("Destination Error!", fmt::format("A recording can have at most {} destinations.", capture::kMaxDestinations));
      return;
    }
    // The new destination is default-constructed, with no folder yet, and appears as the last row.
    edited_.push_back(std::make_shared<capture::RecordingDestination>());
  } else {
    const int row = destinations_->currentRow();
    // currentRow can remain set after the selection is cleared, so a removal also needs selected
    // items.
    if (row < 0 || row >= int(edited_.size()) || destinations_->selectedItems().isEmpty()) return;
    edited_.erase(edited_.begin() + row);
    destinations_->clearSelection();
  }
  reloadDestinations();
}

void SettingsSheet::setDestinationValue(int row, const std::string& column, bool on) {
  if (row < 0 || row >= int(edited_.size())) return;
  if (column == "isProxyValue" && on) {
    // It becomes the proxy destination, the only one.
    for (const auto& other : edited_) other->setIsProxyValue(false);
    edited_[std::size_t(row)]->setIsProxy(true);
  } else {
    // The change is tried on a copy, so a refused kind leaves the row as it was. The reload below
    // then unchecks the box the user just clicked.
    capture::RecordingDestination changed = *edited_[std::size_t(row)];
    changed.setValueForKey(column, on);
    // A second kind in one row is refused as at every other door: each kind is its own destination.
    if (const auto refusal = capture::destinationKindRefusal(changed)) {
      platform::writeProblemToLogf("Destination kind not taken: {}", *refusal);
      alertOK("Destination Error!", "A destination receives one kind of movie. Add a destination for each kind.");
    } else {
      *edited_[std::size_t(row)] = std::move(changed);
    }
  }
  // Rebuilding keeps every box in step with edited_, including boxes cleared by the proxy rule or
  // a refusal.
  reloadDestinations();
}

}  // namespace app
