#include "console/ui/cell_widget.h"

#include "console/application_delegate.h"
#include "platform/foundation/notification_center.h"
#include "recorder/app/views/sample_ci_view.h"
#include "recorder/app/views/small_views.h"
#include "recorder/app/views/vu_meter_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <fmt/format.h>

CellWidget::CellWidget(MovieControllerCell* cell, ApplicationDelegate* app, QWidget* parent)
    : CellView(parent), cell_(cell), app_(app) {
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);

  stateFrame_ = new CColorCustomView(this);
  auto* inner = new QWidget(stateFrame_);
  inner->setAutoFillBackground(true);
  auto* frameLayout = new QVBoxLayout(stateFrame_);
  frameLayout->setContentsMargins(3, 3, 3, 3);
  frameLayout->addWidget(inner);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(2, 2, 2, 2);
  outer->addWidget(stateFrame_);

  sourcePopUp_ = new QComboBox(inner);
  inputPopUp_ = new QComboBox(inner);
  sourceLabel_ = new QLabel(inner);
  preview_ = new SampleCIView(inner);
  preview_->setMinimumSize(128, 96);
  timeCode_ = new QLabel("00:00:00:00", inner);
  QFont big = timeCode_->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  timeCode_->setFont(big);
  elapsed_ = new QLabel("00:00:00:00", inner);
  recordingName_ = new QLabel(inner);
  droppedFrames_ = new QLabel(inner);
  droppedFrames_->setStyleSheet("color: #c00000");
  remainingDisk_ = new QLabel(inner);
  connectionProblem_ = new QLabel(inner);
  connectionProblem_->setStyleSheet("color: #c00000; font-weight: bold");
  connectionProblem_->hide();
  record_ = new QPushButton("Rec", inner);
  pause_ = new QPushButton("Pause", inner);
  stop_ = new QPushButton("Stop", inner);
  gang_ = new QCheckBox("Gang", inner);

  auto* meters = new QHBoxLayout;
  meters->setSpacing(2);
  for (auto*& m : meters_) {
    m = new CVuMeterView(inner);
    m->setThresholds(0.9, 0.8);
    m->setFixedWidth(8);
    meters->addWidget(m);
  }

  auto* top = new QHBoxLayout;
  top->addWidget(sourcePopUp_, 2);
  top->addWidget(inputPopUp_, 1);
  auto* counters = new QVBoxLayout;
  counters->setSpacing(1);
  counters->addWidget(sourceLabel_);
  counters->addWidget(connectionProblem_);
  counters->addWidget(timeCode_);
  counters->addWidget(elapsed_);
  counters->addWidget(recordingName_);
  counters->addWidget(droppedFrames_);
  counters->addWidget(remainingDisk_);
  counters->addStretch(1);
  auto* middle = new QHBoxLayout;
  middle->addWidget(preview_, 3);
  middle->addLayout(meters);
  middle->addLayout(counters, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(record_);
  buttons->addWidget(pause_);
  buttons->addWidget(stop_);
  buttons->addStretch(1);
  buttons->addWidget(gang_);
  auto* layout = new QVBoxLayout(inner);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(3);
  layout->addLayout(top);
  layout->addLayout(middle, 1);
  layout->addLayout(buttons);

  connect(sourcePopUp_, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { sourceChanged(i); });
  connect(inputPopUp_, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { inputChanged(i); });
  connect(record_, &QPushButton::clicked, this, [this] { cell_->recordButtonPushed(); });
  connect(pause_, &QPushButton::clicked, this, [this] { cell_->pauseButtonPushed(); });
  connect(stop_, &QPushButton::clicked, this, [this] { cell_->stopButtonPushed(); });
  connect(gang_, &QCheckBox::toggled, this, [this](bool on) {
    if (!rebuilding_) cell_->setGangMember(on);
  });

  cell_->setDisplay(this);
  servicesToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      ApplicationDelegate::kServicesChanged, [this](const platform::Notification&) { updateSourcePopUpButton(); }, this);
  updateSourcePopUpButton();
  rebuildInputPopUp();
  setCellContentEnable(cell_->contentEnabled());
  refresh();
}

CellWidget::~CellWidget() {
  platform::NotificationCenter::defaultCenter().removeObservers(this);
}

void CellWidget::updateSourcePopUpButton() {
  rebuilding_ = true;
  sourcePopUp_->clear();
  popUpServers_.clear();
  sourcePopUp_->addItem("None");
  popUpServers_.push_back(nullptr);
  sourcePopUp_->insertSeparator(1);
  popUpServers_.push_back(nullptr);
  const auto& servers = app_->serversArray();
  bool manualSeen = false;
  int selected = 0;
  for (const auto& s : servers) {
    if (s->serverName().empty()) continue;
    if (manualSeen && !s->isServerAddedByUser()) {
      sourcePopUp_->insertSeparator(sourcePopUp_->count());
      popUpServers_.push_back(nullptr);
      manualSeen = false;
    }
    if (s->isServerAddedByUser()) manualSeen = true;
    QString title = QString::fromStdString(s->serverName());
    const int existing = sourcePopUp_->findText(title);
    if (existing >= 0) {
      sourcePopUp_->setItemText(existing, QString::fromStdString(fmt::format(
                                              "{} (Ch {})", s->serverName(), popUpServers_[static_cast<std::size_t>(existing)]->channelNumber())));
      title = QString::fromStdString(fmt::format("{} (Ch {})", s->serverName(), s->channelNumber()));
    }
    sourcePopUp_->addItem(title);
    popUpServers_.push_back(s);
    if (!s->isPresent()) sourcePopUp_->setItemData(sourcePopUp_->count() - 1, 0, Qt::UserRole - 1);  // disabled
    if (s == cell_->serverInfo()) selected = sourcePopUp_->count() - 1;
  }
  sourcePopUp_->setCurrentIndex(selected);
  sourceLabel_->setText(selected > 0 ? sourcePopUp_->itemText(selected) : QString());
  gang_->setChecked(cell_->settings().gangMember());
  rebuilding_ = false;
}

std::string CellWidget::sourceTitle() const { return sourcePopUp_->currentText().toStdString(); }

void CellWidget::sourceChanged(int index) {
  if (rebuilding_ || index < 0 || static_cast<std::size_t>(index) >= popUpServers_.size()) return;
  const auto server = popUpServers_[static_cast<std::size_t>(index)];
  sourceLabel_->setText(server ? sourcePopUp_->itemText(index) : QString());
  cell_->settings().setPreferredSourceName(server ? server->serverName() : std::string());
  cell_->settings().saveToPreferences();
  cell_->updateConnection(server);
}

void CellWidget::inputChanged(int index) {
  if (rebuilding_ || index < 0) return;
  cell_->settings().setInputIndex(index);
  cell_->settings().saveToPreferences();
  auto server = cell_->serverInfo();
  cell_->disconnectFromServer();
  cell_->updateConnection(server);
}

void CellWidget::rebuildInputPopUp() {
  rebuilding_ = true;
  inputPopUp_->clear();
  for (const auto& name : cell_->inputNames()) inputPopUp_->addItem(QString::fromStdString(name));
  if (inputPopUp_->count() > 0) inputPopUp_->setCurrentIndex(std::min(cell_->settings().inputIndex(), inputPopUp_->count() - 1));
  rebuilding_ = false;
}

void CellWidget::setCellContentEnable(bool on) {
  inputPopUp_->setEnabled(on);
  if (!on) {
    inputPopUp_->clear();
    record_->setEnabled(false);
    pause_->setEnabled(false);
    stop_->setEnabled(false);
  }
  cellDisplayChanged();
}

void CellWidget::cellDisplayChanged() {
  // Replies arrive up to a hundred times a second: the panel is redrawn once per event-loop pass.
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    refresh();
  });
}

void CellWidget::refresh() {
  timeCode_->setText(QString::fromStdString(cell_->timeCodeText()));
  elapsed_->setText(QString::fromStdString(cell_->elapsedText()));
  recordingName_->setText(QString::fromStdString(cell_->recordingNameText()));
  droppedFrames_->setVisible(!cell_->droppedFramesHidden());
  droppedFrames_->setText(QString::fromStdString(cell_->droppedFramesText()));
  remainingDisk_->setText(QString::fromStdString(cell_->remainingDiskText()));
  for (int i = 0; i < 4; ++i) meters_[i]->setDoubleValue(cell_->level(i));
  if (cell_->previewImage().cacheKey() != preview_->image().cacheKey()) preview_->setImage(cell_->previewImage());
  // A recorder that stopped answering, or refused the login, is named as such: its last values stay.
  const char* problem = cell_->notAnswering() ? "Not answering" : cell_->waitingForUser() ? "Login refused" : nullptr;
  connectionProblem_->setText(problem ? problem : "");
  connectionProblem_->setVisible(problem != nullptr);
  const bool connected = cell_->isConnected() && cell_->contentEnabled() && !problem;
  const int state = cell_->lmState();
  QColor color = Qt::black;
  if (connected && state == 2) color = QColor::fromRgbF(0.9f, 0.0f, 0.0f);
  if (connected && state == 1) color = QColor::fromRgbF(1.0f, 0.5f, 0.0f);
  stateFrame_->setCurrentColor(color);
  stateFrame_->update();
  record_->setEnabled(connected && state == 0);
  pause_->setEnabled(connected && (state == 1 || state == 2));
  stop_->setEnabled(connected && (state == 1 || state == 2));
}
