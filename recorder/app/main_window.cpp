/*
 * Builds the recorder's main window, with its preview and four level meters, the name field, the
 * counters, the disk time and transport buttons, and a menu bar, and keeps it in step with
 * LumaphoreController. Clicks and menu picks become controller calls or emitted signals. The
 * controller answers through the window-state observer, whose every call runs refresh(), which
 * repaints each control from windowState() and revalidates the menus. The constructor also
 * installs the controller hooks for the timed-recording sheet and audio settings, the process-wide
 * video settings dialog runner and the preview observer; detachFromController() removes them
 * again. Sheets, the metadata window and preferences are created on first use, parented to the
 * window and reused after that.
 */
#include "recorder/app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QActionGroup>
#include <QApplication>
#include <QFileDialog>
#include <QPainter>
#include <QStyle>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QValidator>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

#include "recorder/app/formatters.h"
#include "recorder/app/lumaphore_application.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/app/audio/audio_settings_panel.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/app/metadata/metadata_window.h"
#include "recorder/app/sheets/preferences_window.h"
#include "recorder/app/sheets/settings_sheet.h"
#include "recorder/app/sheets/timed_recording_sheet.h"
#include "recorder/app/sheets/video_settings_dialog.h"
#include "recorder/app/views/small_views.h"
#include "recorder/app/views/vu_meter_view.h"
#include "recorder/automation/scheduling/globals.h"
#include "recorder/tape/batch_capture_list.h"
#include "recorder/capture/values/recording_name.h"

namespace app {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The preview quality menu's items and their values.
constexpr std::pair<const char*, int> kPreviewQualities[] = {
    {"Minimum", 0}, {"Low", 0x100}, {"Normal", 0x200}, {"High", 0x300}, {"Maximum", 0x3FF}};
// This title stands for rate 0 both when picked (videoPreviewFrameRateChanged) and when ticked
// (tickPreviewMenus); the other titles are parsed as numbers.
constexpr const char* kDeviceNative = "Device Native";
constexpr const char* kPreviewRates[] = {kDeviceNative, "1", "5", "10", "15", "25", "30"};

// The name field takes no name longer than the recording-name rule allows (the extension that the
// record road drops not counted); the other faults of a name are told when Record is pressed.
class RecordingNameLengthValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Only TooLong is refused while typing. Returning Invalid makes QLineEdit drop the edit and emit
  // inputRejected, which the constructor turns into a status bar message.
  State validate(QString& input, int&) const override {
    const std::string name = capture::withoutPathExtension(input.toStdString());
    return capture::recordingNameProblem(name) == capture::RecordingNameProblem::TooLong ? Invalid : Acceptable;
  }
};

// Counters background heights for looping (with the loop progress) and not: at least these, and
// as tall as the counters need in the system's font.
constexpr int kCountersHeightLooping = 75;
constexpr int kCountersHeight = 65;
// The loop progress bar has a fixed height and is shown only while looping; refresh() picks the
// taller counters height then.
constexpr int kLoopProgressHeight = 8;
}  // namespace

// Draws a 64×64 icon for the three transport names: a red disc for Record, two orange bars for
// Pause, a dark square for Stop. Any other name gives a null pixmap, which updateApplicationIcon()
// takes as "keep the current icon".
QPixmap applicationIconImage(const std::string& name) {
  if (name != "Record Stop" && name != "Record Record" && name != "Record Pause") return {};
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(40, 40, 40), 3));
  p.setBrush(QColor(235, 235, 225));
  p.drawEllipse(QRectF(3, 3, 58, 58));
  p.setPen(Qt::NoPen);
  if (name == "Record Record") {
    p.setBrush(QColor(220, 0, 0));
    p.drawEllipse(QRectF(16, 16, 32, 32));
  } else if (name == "Record Pause") {
    p.setBrush(QColor(220, 120, 0));
    p.drawRect(QRectF(19, 17, 10, 30));
    p.drawRect(QRectF(35, 17, 10, 30));
  } else {
    p.setBrush(QColor(60, 60, 60));
    p.drawRect(QRectF(19, 19, 26, 26));
  }
  return pixmap;
}

MainWindow::MainWindow(LumaphoreController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(&controller) {
  setWindowTitle(qs(platform::mainBundleInfo().name()));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  // The preview on its background (black, red while recording), the four level meters beside it.
  auto* pictureRow = new QHBoxLayout;
  // The preview label sits inside the coloured background view, so the black or red shows around a
  // picture scaled to its own proportions.
  captureBackgroundView_ = new CColorCustomView(central);
  auto* previewLayout = new QVBoxLayout(captureBackgroundView_);
  previewView_ = new QLabel(captureBackgroundView_);
  previewView_->setMinimumSize(240, 135);
  previewView_->setAlignment(Qt::AlignCenter);
  previewLayout->addWidget(previewView_);
  pictureRow->addWidget(captureBackgroundView_, 1);
  // vuMeters_ holds exactly four meters; refresh() feeds them meters[0] to meters[3] in this
  // order.
  for (auto*& meter : vuMeters_) {
    meter = new CVuMeterView(central);
    meter->setMinimumSize(12, 135);
    pictureRow->addWidget(meter);
  }
  layout->addLayout(pictureRow, 1);

  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel(tr("Name:"), central));
  recordingNameField_ = new QLineEdit(central);
  // The validator is parented to the field and is deleted with it.
  recordingNameField_->setValidator(new RecordingNameLengthValidator(recordingNameField_));
  // The message names the TooLong problem and stays in the status bar for 10 000 ms.
  connect(recordingNameField_, &QLineEdit::inputRejected, this, [this] {
    statusBar()->showMessage(
        qs(capture::recordingNameProblemText(capture::RecordingNameProblem::TooLong)), 10000);
  });
  nameRow->addWidget(recordingNameField_, 1);
  autoCheckBox_ = new QCheckBox(tr("auto"), central);
  nameRow->addWidget(autoCheckBox_);
  layout->addLayout(nameRow);

  // The counters on their rounded background, labels on the left and values right-aligned in one
  // column; the maker's logo takes the time left's row when there is no timed recording.
  countersBackgroundView_ = new CountersBackgroundView(central);
  auto* counters = new QGridLayout(countersBackgroundView_);
  counters->setContentsMargins(10, 4, 10, 4);
  counters->setVerticalSpacing(0);
  elapsedTimeCodeFieldLabel_ = new QLabel(countersBackgroundView_);
  elapsedTimeCodeField_ = new QLabel(countersBackgroundView_);
  // One monospaced, bold font, 4 points above the default, serves the elapsed and remaining
  // values, so their digits keep a steady width as they count.
  QFont counterFont = elapsedTimeCodeField_->font();
  counterFont.setFamily(QStringLiteral("Monospace"));
  counterFont.setPointSize(counterFont.pointSize() + 4);
  counterFont.setBold(true);
  elapsedTimeCodeField_->setFont(counterFont);
  remainingRecordingTimeLabel_ = new QLabel(tr("Time Left:"), countersBackgroundView_);
  remainingRecordingTimeTextField_ = new QLabel(countersBackgroundView_);
  remainingRecordingTimeTextField_->setFont(counterFont);
  quorvanLogoImageView_ = new QLabel(QStringLiteral("QUORVAN"), countersBackgroundView_);
  QFont logoFont = quorvanLogoImageView_->font();
  logoFont.setBold(true);
  logoFont.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  quorvanLogoImageView_->setFont(logoFont);
  quorvanLogoImageView_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  deviceTimeCodeField_ = new QLabel(countersBackgroundView_);
  remainingDiskTimeField_ = new QLabel(countersBackgroundView_);
  for (QLabel* value : {elapsedTimeCodeField_, remainingRecordingTimeTextField_, deviceTimeCodeField_})
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  counters->addWidget(elapsedTimeCodeFieldLabel_, 0, 0);
  counters->addWidget(elapsedTimeCodeField_, 0, 1);
  counters->addWidget(remainingRecordingTimeLabel_, 1, 0);
  counters->addWidget(remainingRecordingTimeTextField_, 1, 1);
  // The logo takes the same row as the Time Left pair, spanning both columns; refresh() shows one
  // or the other by remainingVisible.
  counters->addWidget(quorvanLogoImageView_, 1, 0, 1, 2);
  counters->addWidget(new QLabel(tr("Time Code:"), countersBackgroundView_), 2, 0);
  counters->addWidget(deviceTimeCodeField_, 2, 1);
  loopProgressIndicator_ = new GrayProgressView(countersBackgroundView_);
  loopProgressIndicator_->setFixedHeight(kLoopProgressHeight);
  counters->addWidget(loopProgressIndicator_, 3, 0, 1, 2);
  // Column 1 takes all the extra width, pushing the right-aligned values to the edge.
  counters->setColumnStretch(1, 1);
  // This is only the starting height; refresh() recomputes it from the looping state and the
  // layout's needs.
  countersBackgroundView_->setFixedHeight(kCountersHeight);
  layout->addWidget(countersBackgroundView_);

  // The recording time left on disk beside the destination image, which pops up the destinations.
  auto* diskRow = new QHBoxLayout;
  destinationImageView_ = new RevealInFinderCustomImageView(central);
  destinationImageView_->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(24, 24));
  destinationImageView_->setToolTip(tr("Destinations"));
  // The window is the image view's delegate; filesOrFoldersDestination() below passes on the
  // controller's destination paths.
  destinationImageView_->setDelegate(this);
  diskRow->addWidget(destinationImageView_);
  diskRow->addWidget(new QLabel(tr("Disk Time:"), central));
  diskRow->addWidget(remainingDiskTimeField_, 1);
  droppedFramesField_ = new QLabel(central);
  diskRow->addWidget(droppedFramesField_);
  layout->addLayout(diskRow);

  auto* buttons = new QHBoxLayout;
  recordButton_ = new QPushButton(tr("Record"), central);
  pauseButton_ = new QPushButton(tr("Pause"), central);
  stopButton_ = new QPushButton(tr("Stop"), central);
  imageCaptureButton_ = new QPushButton(tr("Still"), central);
  scheduleButton_ = new QPushButton(tr("Schedule"), central);
  settingsButton_ = new QPushButton(tr("Settings…"), central);
  metadataButton_ = new QPushButton(tr("Metadata…"), central);
  for (auto* b : {recordButton_, pauseButton_, stopButton_, imageCaptureButton_, scheduleButton_, settingsButton_,
                  metadataButton_})
    buttons->addWidget(b);
  layout->addLayout(buttons);
  setCentralWidget(central);

  auto* fileMenu = menuBar()->addMenu(tr("&File"));
  // The schedule items are kept so validateMenus() can turn off Import while a schedule import is
  // running.
  importScheduleItem_ = fileMenu->addAction(tr("Import Schedule…"), this, [this] { emit importScheduleRequested(); });
  exportScheduleItem_ = fileMenu->addAction(tr("Export Schedule…"), this, [this] { emit exportScheduleRequested(); });
  fileMenu->addSeparator();
  const std::pair<const char*, BatchListMenuItem> batchListItems[] = {
      {"Import XML Batch List…", BatchListMenuItem::ImportXML},
      {"Import Tab-Delimited Batch List…", BatchListMenuItem::ImportTabDelimited},
      {"Export XML Batch List…", BatchListMenuItem::ExportXML},
      {"Clear Batch List", BatchListMenuItem::Clear},
  };
  for (const auto& [title, item] : batchListItems) {
    // The enum is copied into the lambda by init-capture. Only the two import items are collected,
    // for validateMenus() to disable during a batch list import.
    QAction* action = fileMenu->addAction(tr(title), this, [this, item = item] { emit batchListRequested(item); });
    if (item == BatchListMenuItem::ImportXML || item == BatchListMenuItem::ImportTabDelimited)
      importBatchListItems_.push_back(action);
  }
  fileMenu->addSeparator();
  fileMenu->addAction(tr("Import XML Metadata…"), this, [this] { importXMLMetadata(); });
  fileMenu->addAction(tr("Export XML Metadata…"), this, [this] { exportXMLMetadata(); });
  fileMenu->addSeparator();
  preferencesItem_ = fileMenu->addAction(tr("Preferences…"), QKeySequence::Preferences, this, [this] { showPreferencePanel(); });
  fileMenu->addSeparator();
  quitItem_ = fileMenu->addAction(tr("&Quit"), QKeySequence::Quit, this, [this] { emit quitRequested(); });
  // The Dock menu: no key equivalents, a check mark on the transport state.
  dockMenu_ = menuBar()->addMenu(tr("&Recording"));
  // The field's text is handed over first, so the take uses exactly what the field shows, even
  // text that refresh() wrote without a textEdited signal.
  dockMenuRecordItem_ = dockMenu_->addAction(tr("Record"), this, [this] {
    controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    controller_->dockMenuRecordAction();
  });
  dockMenuStopItem_ = dockMenu_->addAction(tr("Stop"), this, [this] { controller_->dockMenuStopAction(); });
  // Checkable so validateMenus() can tick Record while recording and Stop otherwise.
  for (auto* item : {dockMenuRecordItem_, dockMenuStopItem_}) item->setCheckable(true);
  // The preview menus: one ticked item each.
  auto* previewMenu = menuBar()->addMenu(tr("&Preview"));
  previewQualityMenu_ = previewMenu->addMenu(tr("Quality"));
  // A QActionGroup is exclusive by default, so only one quality stays ticked; tickPreviewMenus()
  // sets which one from the controller's value.
  auto* qualities = new QActionGroup(this);
  for (const auto& [title, value] : kPreviewQualities) {
    QAction* item = previewQualityMenu_->addAction(tr(title));
    // The item's data carries the quality value, which is read back when it is picked and when
    // items are ticked.
    item->setData(value);
    item->setCheckable(true);
    qualities->addAction(item);
  }
  // The menu's triggered signal reports whichever item was picked, so one connection serves all
  // five.
  connect(previewQualityMenu_, &QMenu::triggered, this, [this](QAction* item) { videoPreviewQualityChanged(item); });
  previewFrameRateMenu_ = previewMenu->addMenu(tr("Frame Rate"));
  auto* rates = new QActionGroup(this);
  // Rate items carry no data: their titles are parsed, with Device Native mapped to 0.
  for (const char* title : kPreviewRates) {
    QAction* item = previewFrameRateMenu_->addAction(QString::fromLatin1(title));
    item->setCheckable(true);
    rates->addAction(item);
  }
  connect(previewFrameRateMenu_, &QMenu::triggered, this, [this](QAction* item) { videoPreviewFrameRateChanged(item); });
  auto* windowMenu = menuBar()->addMenu(tr("&Window"));
  windowMenu->addAction(tr("Batch Capture…"), this, [this] { emit batchListRequested(BatchListMenuItem::OpenWindow); });
  auto* helpMenu = menuBar()->addMenu(tr("&Help"));
  aboutItem_ = helpMenu->addAction(tr("About %1").arg(qs(platform::mainBundleInfo().name())), this, [] {
    if (auto* application = LumaphoreApplication::instance()) application->orderFrontStandardAboutPanel();
  });
  helpItem_ = helpMenu->addAction(tr("%1 Help").arg(qs(platform::mainBundleInfo().name())), this,
                                  [] { LumaphoreApplication::showHelp(); });
  helpMenu->addSeparator();
  helpMenu->addAction(tr("Contact Support…"), this, [] {
    if (auto* application = LumaphoreApplication::instance()) application->contactSupport();
  });
  helpMenu->addAction(tr("Search Knowledge Base"), this, [] {
    if (auto* application = LumaphoreApplication::instance()) application->searchKnowledgeBase();
  });
  // Every top menu revalidates just before it opens, so its enabled states are those of that
  // moment rather than of the last refresh().
  for (QMenu* menu : {fileMenu, dockMenu_, previewMenu, windowMenu, helpMenu})
    connect(menu, &QMenu::aboutToShow, this, [this] { validateMenus(); });

  // As with the Dock menu's Record item, the field's text is pushed before the press, so the take
  // uses what the field shows.
  connect(recordButton_, &QPushButton::clicked, this, [this] {
    controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    controller_->recordButtonPushed();
  });
  connect(pauseButton_, &QPushButton::clicked, this, [this] { controller_->pauseButtonPushed(); });
  connect(stopButton_, &QPushButton::clicked, this, [this] { controller_->stopButtonPushed(); });
  connect(imageCaptureButton_, &QPushButton::clicked, this, [this] { controller_->frameCaptureButtonPushed(); });
  connect(scheduleButton_, &QPushButton::clicked, this, [this] { controller_->schedulingButtonPushed(); });
  connect(settingsButton_, &QPushButton::clicked, this, [this] { settingsButtonPushed(); });
  connect(metadataButton_, &QPushButton::clicked, this, [this] { metadataButtonPushed(); });
  // Turning auto-naming off first passes the field's current text, so the controller holds the
  // manual name before auto-naming ends.
  connect(autoCheckBox_, &QCheckBox::toggled, this, [this](bool on) {
    if (!on) controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    controller_->setAutoNaming(on);
  });
  connect(recordingNameField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_->setRecordingNameFieldText(text.toStdString()); });

  // The Record button while recording opens the timed-recording sheet; the video channel's
  // Settings button opens the capture layer's dialog.
  controller_->hooks().openTimedRecordingSheet = [this] { timedRecordingButtonPushed(); };
  // The runner is process-wide and static; detachFromController() clears it.
  platform::media::Channel::setSettingsDialogRunner(platform::media::kVideoChannelType, &VideoSettingsDialog::run);
  // The audio channel's Settings button opens the audio settings panel: 0 after OK.
  controller_->hooks().showAudioSettingsPanel = [this](capture::SGAudio& channel) -> std::int32_t {
    capture::SeqGrab* engine = controller_->grabber();
    for (std::size_t i = 0; engine && i < engine->audioChannelsCount(); ++i)
      if (engine->audioChannelAtIndex(i) == &channel)
        return openAudioSettingsPanel(*engine, i, this) == 1 ? 0 : platform::media::status::userCanceled;
    return platform::media::status::paramErr;
  };
  // The transport state as an icon in the tray, where the desktop offers one, with the Dock menu.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setContextMenu(dockMenu_);
    trayIcon_->setToolTip(windowTitle());
    trayIcon_->show();
  }
  controller_->setWindowStateObserver([this] { refresh(); });
  // The preview, scaled into the view in its own proportions.
  controller_->previewTarget().setObserver([this](const QImage& image) {
    previewView_->setPixmap(
        QPixmap::fromImage(image).scaled(previewView_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  });
  // The first refresh makes the controls match the controller before its first notification.
  refresh();
}

// Detaching keeps the controller from calling into a destroyed window through its observers and
// hooks.
MainWindow::~MainWindow() { detachFromController(); }

// Clears each hook, observer and the static runner. controller_ itself is kept, so a second call,
// such as the destructor's after closeEvent(), simply clears them again.
void MainWindow::detachFromController() {
  if (!controller_) return;
  controller_->setWindowStateObserver({});
  controller_->previewTarget().setObserver({});
  controller_->hooks().openTimedRecordingSheet = nullptr;
  controller_->hooks().showAudioSettingsPanel = nullptr;
  platform::media::Channel::setSettingsDialogRunner(platform::media::kVideoChannelType, nullptr);
}

// With no controller the image view gets an empty list.
std::vector<std::string> MainWindow::filesOrFoldersDestination() {
  return controller_ ? controller_->filesOrFoldersDestination() : std::vector<std::string>{};
}

void MainWindow::timedRecordingButtonPushed() {
  if (!controller_) return;
  // The sheet is created once, parented to the window, and reused.
  if (!timedRecordingSheet_) timedRecordingSheet_ = new TimedRecordingSheet(*controller_, this);
  timedRecordingSheet_->timedRecordingButtonPushed();
}

void MainWindow::settingsButtonPushed() {
  if (!controller_) return;
  // The settings sheet is created once on first use and reused after that.
  if (!settingsSheet_) settingsSheet_ = new SettingsSheet(*controller_, this);
  settingsSheet_->settingsButtonPushed();
}

void MainWindow::metadataButtonPushed() {
  if (!controller_) return;
  if (!metadataWindow_) {
    metadataWindow_ = new MetadataWindowController(controller_->metadataController(), controller_, this);
    // The keyset is selected only when the window is first made; later shows keep whatever keyset
    // the window then holds.
    metadataWindow_->selectKeysetWithName(controller_->recordingSettings().selectedMetadataSetName());
  }
  metadataWindow_->show();
  metadataWindow_->raise();
}

void MainWindow::importXMLMetadata() {
  if (!controller_) return;
  QString path;
  {
    const platform::ModalGate::Guard modal;
    path = QFileDialog::getOpenFileName(this, tr("Select an XML metadata file"), QString(), tr("XML files (*.xml)"));
  }
  // A cancelled dialog returns an empty path, and nothing is imported.
  if (path.isEmpty()) return;
  controller_->importXMLMetadataFileAtPath(path.toStdString());
  // An open metadata window reloads its keyset so it shows the imported values.
  if (metadataWindow_) metadataWindow_->keysetPopUpButtonChanged();
}

void MainWindow::exportXMLMetadata() {
  if (!controller_) return;
  QString path;
  {
    const platform::ModalGate::Guard modal;
    path = QFileDialog::getSaveFileName(this, tr("Select the destination XML file"), QString(), tr("XML files (*.xml)"));
  }
  if (path.isEmpty()) return;
  // The match is case-sensitive, so "a.XML" is saved as "a.XML.xml".
  if (!path.endsWith(QLatin1String(".xml"))) path += QLatin1String(".xml");
  controller_->exportXMLMetadataFileAtPath(path.toStdString());
}

void MainWindow::showPreferencePanel() {
  // Does nothing when the controller refuses the command, the same test validateMenus() uses for
  // the menu item.
  if (!controller_ || !controller_->validateMenuItem(MenuCommand::ShowPreferencePanel)) return;
  if (!preferences_) preferences_ = new PreferenceController(*controller_, this);
  preferences_->show();
  preferences_->raise();
}

void MainWindow::videoPreviewFrameRateChanged(QAction* item) {
  if (!controller_ || !item) return;
  const QString title = item->text();
  // "Device Native" gives 0, and "25" gives 25.0. The value is saved as a double and synchronized
  // at once. The ticks then follow the controller's stored value, not the item that was picked.
  const float rate = title == QLatin1String(kDeviceNative) ? 0.0f : title.toFloat();
  controller_->setVideoPreviewFrameRate(rate);
  controller_->defaults().setDouble(kPreviewFrameRateKey, rate);
  controller_->defaults().synchronize();
  tickPreviewMenus();
}

void MainWindow::videoPreviewQualityChanged(QAction* item) {
  if (!controller_ || !item) return;
  // The picked item's data goes both to the controller and to the saved defaults before the menus
  // are re-ticked.
  controller_->setVideoPreviewQuality(item->data().toInt());
  controller_->defaults().setInteger(kPreviewQualityKey, item->data().toInt());
  controller_->defaults().synchronize();
  tickPreviewMenus();
}

// Ticks follow the controller. Frame rates are compared within 0.001 because they are stored as
// floats, and 0 ticks Device Native, so a stored rate of 12 ticks no item at all.
void MainWindow::tickPreviewMenus() {
  for (QAction* item : previewQualityMenu_->actions())
    item->setChecked(item->data().toInt() == controller_->videoPreviewQuality());
  const float rate = controller_->videoPreviewFrameRate();
  for (QAction* item : previewFrameRateMenu_->actions()) {
    const QString title = item->text();
    item->setChecked(title == QLatin1String(kDeviceNative) ? rate == 0.0f : std::abs(title.toFloat() - rate) < 0.001f);
  }
}

void MainWindow::updateApplicationIcon() {
  // An unchanged name returns at once. A name without an image leaves both the icon and shownIcon_
  // as they were, so the next valid name is still compared against the last icon shown.
  const std::string& name = controller_->windowState().dockIcon;
  if (name == shownIcon_) return;
  const QPixmap image = applicationIconImage(name);
  if (image.isNull()) return;  // the icon changes only to an image that exists
  shownIcon_ = name;
  setWindowIcon(QIcon(image));
  if (trayIcon_) trayIcon_->setIcon(QIcon(image));
}

void MainWindow::refresh() {
  if (!controller_) return;
  const MainWindowState& s = controller_->windowState();
  recordButton_->setEnabled(s.recordEnabled);
  recordButton_->setText(s.recordShowsStopwatch ? tr("Timed…") : tr("Record"));
  pauseButton_->setEnabled(s.pauseEnabled);
  stopButton_->setEnabled(s.stopEnabled);
  imageCaptureButton_->setEnabled(s.stillEnabled);
  {
    // The blocker keeps toggled from firing, which would otherwise push the name text and call
    // setAutoNaming() back into the controller.
    const QSignalBlocker block(autoCheckBox_);
    autoCheckBox_->setChecked(s.autoNaming);
  }
  recordingNameField_->setEnabled(!s.autoNaming);
  // The text is not overwritten while the user is typing in the field, nor when it already
  // matches.
  if (recordingNameField_->text() != qs(s.nameFieldText) && !recordingNameField_->hasFocus())
    recordingNameField_->setText(qs(s.nameFieldText));
  const QColor background = s.captureBackgroundRed ? QColor::fromRgbF(0.9f, 0.0f, 0.0f, 1.0f) : QColor(Qt::black);
  // The background view is repainted only when its colour actually changes.
  if (captureBackgroundView_->currentColor() != background) {
    captureBackgroundView_->setCurrentColor(background);
    captureBackgroundView_->update();
  }
  elapsedTimeCodeFieldLabel_->setText(qs(s.elapsedLabel));
  elapsedTimeCodeField_->setText(qs(controller_->elapsedText(s.elapsedSeconds)));
  remainingRecordingTimeLabel_->setVisible(s.remainingVisible);
  remainingRecordingTimeTextField_->setVisible(s.remainingVisible);
  quorvanLogoImageView_->setVisible(!s.remainingVisible);
  settingsButton_->setEnabled(s.settingsEnabled);
  remainingRecordingTimeTextField_->setText(qs(controller_->durationText(s.remainingSeconds)));
  // Without a video channel nothing new comes: the last picture and time code would stand frozen.
  const bool video = controller_->numVideoChannels() > 0;
  if (!video && !previewView_->pixmap().isNull()) previewView_->clear();
  deviceTimeCodeField_->setText(video ? qs(s.deviceTimeCode) : QString());
  // The recording time left on disk, coloured by how much is left.
  const std::optional<double> diskSeconds =
      s.remainingDiskSeconds ? std::optional<double>(static_cast<double>(*s.remainingDiskSeconds)) : std::nullopt;
  // A missing disk time passes through as nullopt. When the formatter gives no colour, the field
  // keeps the colour it had before, since its own palette is modified; selectedKnob asks for the
  // style's highlight colour.
  const AttributedString diskTime = CDiskTimeFormatter().attributedStringForObjectValue(diskSeconds, {});
  remainingDiskTimeField_->setText(qs(diskTime.string));
  QPalette diskPalette = remainingDiskTimeField_->palette();
  if (const auto& c = diskTime.attributes.foregroundColor)
    diskPalette.setColor(QPalette::WindowText, c->selectedKnob ? palette().color(QPalette::Highlight)
                                                               : QColor::fromRgbF(float(c->red), float(c->green),
                                                                                  float(c->blue), float(c->alpha)));
  remainingDiskTimeField_->setPalette(diskPalette);
  loopProgressIndicator_->setVisible(s.looping);
  loopProgressIndicator_->setDoubleValue(s.loopProgress);
  // The layout is invalidated first so its minimum reflects the labels just shown or hidden. The
  // height is the larger of the floor and that minimum: when looping, a layout needing 82 gets 82,
  // one needing 60 gets 75.
  countersBackgroundView_->layout()->invalidate();
  countersBackgroundView_->setFixedHeight(std::max(s.looping ? kCountersHeightLooping : kCountersHeight,
                                                   countersBackgroundView_->layout()->minimumSize().height()));
  // The four meters take the four state levels by index.
  for (int i = 0; i < 4; ++i) vuMeters_[i]->setDoubleValue(s.meters[i]);
  droppedFramesField_->setText(qs(controller_->droppedFramesAsString()));
  QPalette dp = droppedFramesField_->palette();
  // The dropped frames count turns red when the controller asks for it, black otherwise.
  dp.setColor(QPalette::WindowText, controller_->droppedFramesRed() ? Qt::red : Qt::black);
  droppedFramesField_->setPalette(dp);
  updateApplicationIcon();
  tickPreviewMenus();
  validateMenus();
}

void MainWindow::validateMenus() {
  if (!controller_) return;
  const bool recording = controller_->isRecording();
  // Commands aimed at the controller.
  dockMenuRecordItem_->setEnabled(controller_->validateMenuItem(MenuCommand::DockMenuRecord));
  dockMenuStopItem_->setEnabled(controller_->validateMenuItem(MenuCommand::DockMenuStop));
  // The ticks mirror the transport state, whatever the enabled states are.
  dockMenuRecordItem_->setChecked(recording);
  dockMenuStopItem_->setChecked(!recording);
  preferencesItem_->setEnabled(controller_->validateMenuItem(MenuCommand::ShowPreferencePanel));
  // Every other item of the menu bar, submenus and their items included (the preview menus, the
  // batch list, the metadata and schedule files …), is aimed at the application (the same rule
  // when the program runs without one): while recording only Stop is left enabled.
  const LumaphoreApplication* application = LumaphoreApplication::instance();
  const bool others = application ? application->validateMenuItem(MenuCommand::Other)
                                  : validateMenuCommand(MenuCommand::Other, recording);
  // Recurses into submenus; the three controller items are skipped, so the states set above stand.
  const std::function<void(QMenu*)> validate = [&](QMenu* menu) {
    for (QAction* item : menu->actions()) {
      if (item->isSeparator() || item == dockMenuRecordItem_ || item == dockMenuStopItem_ || item == preferencesItem_)
        continue;
      item->setEnabled(others);
      if (item->menu()) validate(item->menu());
    }
  };
  for (QAction* top : menuBar()->actions())
    if (QMenu* menu = top->menu()) validate(menu);
  // A list's import runs off the main thread: its item waits while one runs or waits.
  if (automation::gScheduledEvents && automation::gScheduledEvents->importing()) importScheduleItem_->setEnabled(false);
  if (controller_->batchCaptureList().importing())
    for (QAction* item : importBatchListItems_) item->setEnabled(false);
}

// closed_ makes any close after the accepted one simply accept. Before detaching, the name text is
// saved and windowWillClose() is called; closed() is emitted after the event is accepted.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (!closed_ && controller_) {
    // Closing the main window quits: while recording the quit question comes first, and "No"
    // keeps the window open with the take running.
    if (!controller_->applicationShouldTerminate()) {
      event->ignore();
      return;
    }
    closed_ = true;
    controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    detachFromController();
    controller_->windowWillClose();
    event->accept();
    emit closed();
    return;
  }
  event->accept();
}

}  // namespace app
