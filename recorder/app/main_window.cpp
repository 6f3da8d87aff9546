#include "recorder/app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "recorder/app/lumaphore_controller.h"

namespace app {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

MainWindow::MainWindow(LumaphoreController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(&controller) {
  setWindowTitle(qs(platform::mainBundleInfo().name()));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  captureBackgroundView_ = new QWidget(central);
  captureBackgroundView_->setAutoFillBackground(true);
  auto* previewLayout = new QVBoxLayout(captureBackgroundView_);
  previewView_ = new QLabel(captureBackgroundView_);
  previewView_->setMinimumSize(240, 135);
  previewView_->setAlignment(Qt::AlignCenter);
  previewLayout->addWidget(previewView_);
  layout->addWidget(captureBackgroundView_, 1);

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
  loopProgressIndicator_ = new QProgressBar(central);
  loopProgressIndicator_->setRange(0, 100);
  loopProgressIndicator_->setTextVisible(false);
  counters->addWidget(loopProgressIndicator_, 5, 0, 1, 2);
  layout->addLayout(counters);

  auto* meters = new QHBoxLayout;
  for (auto*& meter : vuMeters_) {
    meter = new QProgressBar(central);
    meter->setRange(0, 1000);
    meter->setTextVisible(false);
    meter->setOrientation(Qt::Horizontal);
    meters->addWidget(meter);
  }
  layout->addLayout(meters);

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
  fileMenu->addAction(tr("Import Schedule…"), this, [this] { emit importScheduleRequested(); });
  fileMenu->addAction(tr("Export Schedule…"), this, [this] { emit exportScheduleRequested(); });
  fileMenu->addSeparator();
  fileMenu->addAction(tr("&Quit"), QKeySequence::Quit, this, [this] { emit quitRequested(); });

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
  refresh();
}

MainWindow::~MainWindow() {
  if (controller_) controller_->setWindowStateObserver({});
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
  QPalette palette = captureBackgroundView_->palette();
  palette.setColor(QPalette::Window, s.captureBackgroundRed ? QColor::fromRgbF(0.9f, 0.0f, 0.0f) : QColor(Qt::black));
  captureBackgroundView_->setPalette(palette);
  elapsedTimeCodeFieldLabel_->setText(qs(s.elapsedLabel));
  elapsedTimeCodeField_->setText(qs(controller_->durationText(s.elapsedSeconds)));
  remainingRecordingTimeLabel_->setVisible(s.remainingVisible);
  remainingRecordingTimeTextField_->setVisible(s.remainingVisible);
  remainingRecordingTimeTextField_->setText(qs(controller_->durationText(s.remainingSeconds)));
  deviceTimeCodeField_->setText(qs(s.deviceTimeCode));
  remainingDiskTimeField_->setText(s.remainingDiskSeconds ? QString::number(*s.remainingDiskSeconds) : QString());
  loopProgressIndicator_->setVisible(s.looping);
  loopProgressIndicator_->setValue(static_cast<int>(s.loopProgress));
  for (int i = 0; i < 4; ++i) vuMeters_[i]->setValue(static_cast<int>(s.meters[i] * 1000.0f));
  droppedFramesField_->setText(qs(controller_->droppedFramesAsString()));
  QPalette dp = droppedFramesField_->palette();
  dp.setColor(QPalette::WindowText, controller_->droppedFramesRed() ? Qt::red : Qt::black);
  droppedFramesField_->setPalette(dp);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!closed_ && controller_) {
    closed_ = true;
    controller_->setRecordingNameFieldText(recordingNameField_->text().toStdString());
    controller_->setWindowStateObserver({});
    controller_->windowWillClose();
  }
  event->accept();
}

}  // namespace app
