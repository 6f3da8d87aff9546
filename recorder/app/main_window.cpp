#include "recorder/app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "recorder/app/formatters.h"
#include "recorder/app/lumaphore_application.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/views/small_views.h"
#include "recorder/app/views/vu_meter_view.h"

namespace app {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

MainWindow::MainWindow(LumaphoreController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(&controller) {
  setWindowTitle(qs(platform::mainBundleInfo().name()));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  // The preview on its background (black, red while recording), the four level meters beside it.
  auto* pictureRow = new QHBoxLayout;
  captureBackgroundView_ = new CColorCustomView(central);
  auto* previewLayout = new QVBoxLayout(captureBackgroundView_);
  previewView_ = new QLabel(captureBackgroundView_);
  previewView_->setMinimumSize(240, 135);
  previewView_->setAlignment(Qt::AlignCenter);
  previewLayout->addWidget(previewView_);
  pictureRow->addWidget(captureBackgroundView_, 1);
  for (auto*& meter : vuMeters_) {
    meter = new CVuMeterView(central);
    meter->setMinimumSize(12, 135);
    pictureRow->addWidget(meter);
  }
  layout->addLayout(pictureRow, 1);

  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel(tr("Name:"), central));
  recordingNameField_ = new QLineEdit(central);
  nameRow->addWidget(recordingNameField_, 1);
  autoCheckBox_ = new QCheckBox(tr("auto"), central);
  nameRow->addWidget(autoCheckBox_);
  layout->addLayout(nameRow);

  auto* counters = new QGridLayout;
  elapsedTimeCodeFieldLabel_ = new QLabel(central);
  elapsedTimeCodeField_ = new QLabel(central);
  remainingRecordingTimeLabel_ = new QLabel(tr("Time Left:"), central);
  remainingRecordingTimeTextField_ = new QLabel(central);
  deviceTimeCodeField_ = new QLabel(central);
  remainingDiskTimeField_ = new QLabel(central);
  droppedFramesField_ = new QLabel(central);
  counters->addWidget(elapsedTimeCodeFieldLabel_, 0, 0);
  counters->addWidget(elapsedTimeCodeField_, 0, 1);
  counters->addWidget(remainingRecordingTimeLabel_, 1, 0);
  counters->addWidget(remainingRecordingTimeTextField_, 1, 1);
  counters->addWidget(new QLabel(tr("Time Code:"), central), 2, 0);
  counters->addWidget(deviceTimeCodeField_, 2, 1);
  counters->addWidget(new QLabel(tr("Disk Time:"), central), 3, 0);
  counters->addWidget(remainingDiskTimeField_, 3, 1);
  counters->addWidget(droppedFramesField_, 4, 0, 1, 2);
  loopProgressIndicator_ = new GrayProgressView(central);
  counters->addWidget(loopProgressIndicator_, 5, 0, 1, 2);
  layout->addLayout(counters);

  auto* buttons = new QHBoxLayout;
  recordButton_ = new QPushButton(tr("Record"), central);
  pauseButton_ = new QPushButton(tr("Pause"), central);
  stopButton_ = new QPushButton(tr("Stop"), central);
  imageCaptureButton_ = new QPushButton(tr("Still"), central);
  scheduleButton_ = new QPushButton(tr("Schedule"), central);
  for (auto* b : {recordButton_, pauseButton_, stopButton_, imageCaptureButton_, scheduleButton_}) buttons->addWidget(b);
  layout->addLayout(buttons);
  setCentralWidget(central);

  auto* fileMenu = menuBar()->addMenu(tr("&File"));
  importScheduleItem_ = fileMenu->addAction(tr("Import Schedule…"), this, [this] { emit importScheduleRequested(); });
  exportScheduleItem_ = fileMenu->addAction(tr("Export Schedule…"), this, [this] { emit exportScheduleRequested(); });
  fileMenu->addSeparator();
  quitItem_ = fileMenu->addAction(tr("&Quit"), QKeySequence::Quit, this, [this] { emit quitRequested(); });
  // The Dock menu: no key equivalents, a check mark on the transport state.
  dockMenu_ = menuBar()->addMenu(tr("&Recording"));
  dockMenuRecordItem_ = dockMenu_->addAction(tr("Record"), this, [this] {
    controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    controller_->dockMenuRecordAction();
  });
  dockMenuStopItem_ = dockMenu_->addAction(tr("Stop"), this, [this] { controller_->dockMenuStopAction(); });
  for (auto* item : {dockMenuRecordItem_, dockMenuStopItem_}) item->setCheckable(true);
  auto* helpMenu = menuBar()->addMenu(tr("&Help"));
  aboutItem_ = helpMenu->addAction(tr("About %1").arg(qs(platform::mainBundleInfo().name())), this, [] {
    if (auto* application = LumaphoreApplication::instance()) application->orderFrontStandardAboutPanel();
  });
  helpItem_ = helpMenu->addAction(tr("%1 Help").arg(qs(platform::mainBundleInfo().name())), this, [] {
    if (auto* application = LumaphoreApplication::instance()) application->showHelp();
  });
  helpMenu->addSeparator();
  helpMenu->addAction(tr("Contact Support…"), this, [] {
    if (auto* application = LumaphoreApplication::instance()) application->contactSupport();
  });
  helpMenu->addAction(tr("Search Knowledge Base"), this, [] {
    if (auto* application = LumaphoreApplication::instance()) application->searchKnowledgeBase();
  });
  for (QMenu* menu : {fileMenu, dockMenu_, helpMenu}) connect(menu, &QMenu::aboutToShow, this, [this] { validateMenus(); });

  connect(recordButton_, &QPushButton::clicked, this, [this] {
    controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    controller_->recordButtonPushed();
  });
  connect(pauseButton_, &QPushButton::clicked, this, [this] { controller_->pauseButtonPushed(); });
  connect(stopButton_, &QPushButton::clicked, this, [this] { controller_->stopButtonPushed(); });
  connect(imageCaptureButton_, &QPushButton::clicked, this, [this] { controller_->frameCaptureButtonPushed(); });
  connect(scheduleButton_, &QPushButton::clicked, this, [this] { controller_->schedulingButtonPushed(); });
  connect(autoCheckBox_, &QCheckBox::toggled, this, [this](bool on) {
    if (!on) controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    controller_->setAutoNaming(on);
  });
  connect(recordingNameField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_->setRecordingNameFieldText(text.toStdString()); });

  controller_->setWindowStateObserver([this] { refresh(); });
  // The preview, scaled into the view in its own proportions.
  controller_->previewTarget().setObserver([this](const QImage& image) {
    previewView_->setPixmap(
        QPixmap::fromImage(image).scaled(previewView_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  });
  refresh();
}

MainWindow::~MainWindow() {
  if (controller_) {
    controller_->setWindowStateObserver({});
    controller_->previewTarget().setObserver({});
  }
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
    const QSignalBlocker block(autoCheckBox_);
    autoCheckBox_->setChecked(s.autoNaming);
  }
  recordingNameField_->setEnabled(!s.autoNaming);
  if (recordingNameField_->text() != qs(s.nameFieldText) && !recordingNameField_->hasFocus())
    recordingNameField_->setText(qs(s.nameFieldText));
  const QColor background = s.captureBackgroundRed ? QColor::fromRgbF(0.9f, 0.0f, 0.0f, 1.0f) : QColor(Qt::black);
  if (captureBackgroundView_->currentColor() != background) {
    captureBackgroundView_->setCurrentColor(background);
    captureBackgroundView_->update();
  }
  elapsedTimeCodeFieldLabel_->setText(qs(s.elapsedLabel));
  elapsedTimeCodeField_->setText(qs(controller_->elapsedText(s.elapsedSeconds)));
  remainingRecordingTimeLabel_->setVisible(s.remainingVisible);
  remainingRecordingTimeTextField_->setVisible(s.remainingVisible);
  remainingRecordingTimeTextField_->setText(qs(controller_->durationText(s.remainingSeconds)));
  deviceTimeCodeField_->setText(qs(s.deviceTimeCode));
  // The recording time left on disk, coloured by how much is left.
  const std::optional<double> diskSeconds =
      s.remainingDiskSeconds ? std::optional<double>(static_cast<double>(*s.remainingDiskSeconds)) : std::nullopt;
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
  for (int i = 0; i < 4; ++i) vuMeters_[i]->setDoubleValue(s.meters[i]);
  droppedFramesField_->setText(qs(controller_->droppedFramesAsString()));
  QPalette dp = droppedFramesField_->palette();
  dp.setColor(QPalette::WindowText, controller_->droppedFramesRed() ? Qt::red : Qt::black);
  droppedFramesField_->setPalette(dp);
  validateMenus();
}

void MainWindow::validateMenus() {
  if (!controller_) return;
  const bool recording = controller_->isRecording();
  // Commands aimed at the controller.
  dockMenuRecordItem_->setEnabled(controller_->validateMenuItem(MenuCommand::DockMenuRecord));
  dockMenuStopItem_->setEnabled(controller_->validateMenuItem(MenuCommand::DockMenuStop));
  dockMenuRecordItem_->setChecked(recording);
  dockMenuStopItem_->setChecked(!recording);
  // Commands aimed at the application (the same rule when the program runs without one).
  const LumaphoreApplication* application = LumaphoreApplication::instance();
  const bool others = application ? application->validateMenuItem(MenuCommand::Other)
                                  : validateMenuCommand(MenuCommand::Other, recording);
  for (QAction* item : {importScheduleItem_, exportScheduleItem_, quitItem_, aboutItem_, helpItem_})
    item->setEnabled(others);
}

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
    controller_->setWindowStateObserver({});
    controller_->previewTarget().setObserver({});
    controller_->windowWillClose();
    event->accept();
    emit closed();
    return;
  }
  event->accept();
}

}  // namespace app
