/*
 * Builds and drives the on-screen panel of one MovieControllerCell. It holds source and input
 * pop-ups, a draggable preview, counters and meters, transport buttons, a context menu and a row
 * of deck controls. User actions are forwarded to the cell. The cell reports changes through
 * cellDisplayChanged, which queues one refresh that pulls every displayed value back from the
 * cell. The rebuilding_ flag is set while the pop-ups are refilled, so that handlers ignore the
 * signals caused by that refill. A services-changed notification rebuilds the source list.
 * Settings sheets are created lazily, one of each kind, and deleted with the panel.
 */
#include "console/ui/cell_widget.h"

#include "console/application_delegate.h"
#include "console/ui/settings_sheets.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/system_sound.h"
#include "platform/ui/text_fit.h"
#include "recorder/app/views/small_views.h"
#include "recorder/app/views/vu_meter_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDrag>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <cmath>

namespace {

// Auto-default is off, so pressing Return in a line edit does not click the button. The minimum
// width fits the label, and the height stays fixed.
QPushButton* smallButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  b->setMinimumWidth(platform::buttonWidthShowing(b, {text}));
  b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return b;
}

}  // namespace

// ---- Preview drag ---------------------------------------------------------------------------

QMimeData* NSDraggableImageView::fillPasteboard() const {
  // The cell's recording-settings XML goes in under the console's own type. When the cell has
  // none, the drag carries empty data.
  auto* mime = new QMimeData;
  if (auto xml = cell_->fillPasteboardForDraggingImageView())
    mime->setData(MovieControllerCell::kRecordingSettingsPasteboardType, QByteArray::fromStdString(*xml));
  return mime;
}

void NSDraggableImageView::mousePressEvent(QMouseEvent* event) {
  // A click does nothing by itself; it may begin a drag.
  pressed_ = event->button() == Qt::LeftButton;
  pressedAt_ = event->position().toPoint();
}

void NSDraggableImageView::mouseMoveEvent(QMouseEvent* event) {
  // A drag begins only after the pointer moves at least the platform's drag distance (Manhattan)
  // while the left button is held. Clearing pressed_ allows only one drag per press.
  if (!pressed_ || (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
  pressed_ = false;
  auto* drag = new QDrag(this);
  drag->setMimeData(fillPasteboard());
  // The drag image is the preview scaled to the view's size, keeping its aspect ratio. With no
  // image, the drag has none.
  if (!image().isNull()) drag->setPixmap(QPixmap::fromImage(image().scaled(size(), Qt::KeepAspectRatio)));
  drag->exec(Qt::CopyAction);
}

// ---- Cell panel -----------------------------------------------------------------------------

CellWidget::CellWidget(MovieControllerCell* cell, ApplicationDelegate* app, QWidget* parent)
    : CellView(parent), cell_(cell), app_(app) {
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);

  // stateFrame_'s 3-pixel margin leaves its own colour showing as a border around inner. refresh
  // sets that colour from the recording state.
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
  preview_ = new NSDraggableImageView(cell_, inner);
  // Small enough that small cells keep the counters and meters beside it.
  preview_->setMinimumSize(80, 45);
  timeCode_ = new QLabel("00:00:00:00", inner);
  QFont big = timeCode_->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  timeCode_->setFont(big);
  elapsed_ = new QLabel("00:00:00:00", inner);
  recordingName_ = new QLineEdit(inner);
  recordingName_->setPlaceholderText("Recording Name");
  autoRecName_ = new QCheckBox("Auto", inner);
  nameRefusal_ = new QLabel(inner);
  nameRefusal_->setStyleSheet("color: #c00000");
  nameRefusal_->setWordWrap(true);
  nameRefusal_->hide();
  droppedFrames_ = new QLabel(inner);
  droppedFrames_->setStyleSheet("color: #c00000");
  remainingDisk_ = new QLabel(inner);
  connectionProblem_ = new QLabel(inner);
  connectionProblem_->setStyleSheet("color: #c00000; font-weight: bold");
  connectionProblem_->hide();
  record_ = smallButton("Rec", inner);
  pause_ = smallButton("Pause", inner);
  stop_ = smallButton("Stop", inner);
  camera_ = smallButton("Still", inner);
  settings_ = smallButton("Settings…", inner);
  gang_ = new QCheckBox("Gang", inner);
  const std::pair<QWidget*, const char*> names[] = {
      {sourcePopUp_, "source"}, {inputPopUp_, "input"}, {recordingName_, "recordingName"}, {autoRecName_, "autoRecName"},
      {nameRefusal_, "nameRefusal"}, {record_, "record"}, {pause_, "pause"}, {stop_, "stop"}, {camera_, "still"},
      {settings_, "settings"}, {gang_, "gang"}, {preview_, "preview"}};
  for (const auto& [widget, name] : names) widget->setObjectName(name);

  auto* meters = new QHBoxLayout;
  meters->setSpacing(2);
  // The meters are made in the constructor only; refresh sets each one from cell_->level(i).
  for (auto*& m : meters_) {
    m = new CVuMeterView(inner);
    m->setThresholds(0.9, 0.8);
    m->setFixedWidth(7);
    meters->addWidget(m);
  }

  auto* top = new QHBoxLayout;
  top->addWidget(sourcePopUp_, 2);
  top->addWidget(inputPopUp_, 1);
  top->addWidget(settings_);
  auto* counters = new QVBoxLayout;
  counters->setSpacing(0);
  counters->addWidget(sourceLabel_);
  counters->addWidget(connectionProblem_);
  counters->addWidget(timeCode_);
  counters->addWidget(elapsed_);
  counters->addWidget(droppedFrames_);
  counters->addWidget(remainingDisk_);
  counters->addStretch(1);
  auto* middle = new QHBoxLayout;
  middle->addWidget(preview_, 3);
  middle->addLayout(meters);
  middle->addLayout(counters, 2);
  auto* name = new QHBoxLayout;
  name->addWidget(recordingName_, 1);
  name->addWidget(autoRecName_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(record_);
  buttons->addWidget(pause_);
  buttons->addWidget(stop_);
  buttons->addWidget(camera_);
  buttons->addStretch(1);
  buttons->addWidget(gang_);
  auto* layout = new QVBoxLayout(inner);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->setSpacing(2);
  layout->addLayout(top);
  layout->addLayout(middle, 1);
  layout->addLayout(name);
  layout->addWidget(nameRefusal_);
  layout->addLayout(buttons);
  // This must run before the next line, since it creates vtrControlsView_.
  buildDeckControls(inner);
  layout->addWidget(vtrControlsView_);

  // activated fires only on user choices, not when the code sets the index. The handlers still
  // check rebuilding_.
  connect(sourcePopUp_, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { sourceChanged(i); });
  connect(inputPopUp_, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { inputChanged(i); });
  connect(record_, &QPushButton::clicked, this, [this] { cell_->recordButtonPushed(); });
  connect(pause_, &QPushButton::clicked, this, [this] { cell_->pauseButtonPushed(); });
  connect(stop_, &QPushButton::clicked, this, [this] { cell_->stopButtonPushed(); });
  connect(camera_, &QPushButton::clicked, this, [this] {
    cell_->cameraButtonPushed();
    platform::playGrabSound();
  });
  connect(settings_, &QPushButton::clicked, this, [this] { cell_->settingsButtonPushed(); });
  // The cell's menu: the transport and still buttons' actions.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  // Each menu item clicks its button, so the still item also plays the grab sound. refresh enables
  // the items in step with the buttons.
  recMenuItem_ = addAction("Record", [this] { record_->click(); });
  pauseMenuItem_ = addAction("Pause", [this] { pause_->click(); });
  stopMenuItem_ = addAction("Stop", [this] { stop_->click(); });
  captureMenuItem_ = addAction("Capture Still", [this] { camera_->click(); });
  // clicked fires only on user clicks, so refresh's setChecked does not call back into the cell.
  connect(autoRecName_, &QCheckBox::clicked, this, [this](bool on) {
    cell_->setAutoRecNameSwitch(on);
    refresh();
  });
  // The cell returns the cleaned name. When it differs, the text is replaced and the cursor is
  // kept but clamped: a cursor at 5 in a name cleaned to 3 characters ends at 3.
  connect(recordingName_, &QLineEdit::textEdited, this, [this](const QString& text) {
    const int cursor = recordingName_->cursorPosition();
    const QString cleaned = QString::fromStdString(cell_->recordingNameFieldChanged(text.toStdString()));
    if (cleaned != text) {
      recordingName_->setText(cleaned);
      recordingName_->setCursorPosition(std::min<int>(cursor, static_cast<int>(cleaned.size())));
    }
  });
  // Only modified text is sent. Clearing the flag stops a second editingFinished, such as Return
  // followed by focus loss, from sending it again.
  connect(recordingName_, &QLineEdit::editingFinished, this, [this] {
    if (recordingName_->isModified()) cell_->recordingNameEditingEnded(recordingName_->text().toStdString());
    recordingName_->setModified(false);
    cell_->setRecordingNameEditing(false);
  });
  // toggled also fires on setChecked. rebuilding_ keeps updateSourcePopUpButton's own setChecked
  // from being written back as a user choice.
  connect(gang_, &QCheckBox::toggled, this, [this](bool on) {
    if (!rebuilding_) cell_->setGangMember(on);
  });

  cell_->setDisplay(this);
  // The observer is keyed by this, so the destructor's removeObservers(this) drops it.
  servicesToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      ApplicationDelegate::kServicesChanged, [this](const platform::Notification&) { updateSourcePopUpButton(); }, this);
  updateSourcePopUpButton();
  rebuildInputPopUp();
  setShowVTRControls(app_->showVTRControls());
  setCellContentEnable(cell_->contentEnabled());
  refresh();
}

CellWidget::~CellWidget() {
  // The cell may be gone already (a grid that shrank): the window detaches the cells it keeps.
  platform::NotificationCenter::defaultCenter().removeObservers(this);
  // Both sheets are parented to the window, not to this panel, so they are deleted here
  // explicitly.
  delete sheet_;
  delete oldSheet_;
}

// Creates vtrControlsView_ and all its controls as direct children. refreshDeckControls enables or
// disables each direct child widget.
void CellWidget::buildDeckControls(QWidget* parent) {
  vtrControlsView_ = new QWidget(parent);
  auto* deck = new QHBoxLayout(vtrControlsView_);
  deck->setContentsMargins(0, 0, 0, 0);
  deck->setSpacing(1);
  const char* const kTransport[] = {"⏏", "◀◀", "■", "▶", "▶▶"};
  for (int i = 0; i < 5; ++i) {
    vtrSegments_[i] = smallButton(kTransport[i], vtrControlsView_);
    vtrSegments_[i]->setObjectName(QString("vtr%1").arg(i));
    vtrSegments_[i]->setFixedWidth(platform::buttonWidthShowing(vtrSegments_[i], {kTransport[i]}));
    deck->addWidget(vtrSegments_[i]);
    // The index of the segment, 0 to 4, is what the cell receives.
    connect(vtrSegments_[i], &QPushButton::clicked, this, [this, i] { cell_->vtrSegmentedControlAction(i); });
  }
  vtrStandByOff_ = smallButton("SB Off", vtrControlsView_);
  deck->addWidget(vtrStandByOff_);
  connect(vtrStandByOff_, &QPushButton::clicked, this, [this] { cell_->vtrStandByOffButtonPushed(); });
  const char* const kMarks[] = {"In", "Out", "Start"};
  for (int i = 0; i < 3; ++i) {
    vtrMarks_[i] = smallButton(kMarks[i], vtrControlsView_);
    vtrMarks_[i]->setObjectName(QString("vtrMark%1").arg(i));
    // The third mark reads "Start" or "Stop" by the deck's capture.
    vtrMarks_[i]->setFixedWidth(i == 2 ? platform::buttonWidthShowing(vtrMarks_[i], {"Start", "Stop"}) : platform::buttonWidthShowing(vtrMarks_[i], {kMarks[i]}));
    deck->addWidget(vtrMarks_[i]);
    connect(vtrMarks_[i], &QPushButton::clicked, this, [this, i] { cell_->vtrMarkInMarkOutSegmentedControlAction(i); });
  }
  vtrStandByOff_->setObjectName("vtrStandByOff");
  vtrStandByOff_->setFixedWidth(platform::buttonWidthShowing(vtrStandByOff_, {"SB Off"}));
  vtrInPoint_ = new QLineEdit(vtrControlsView_);
  vtrOutPoint_ = new QLineEdit(vtrControlsView_);
  vtrInPoint_->setObjectName("vtrInPoint");
  vtrOutPoint_->setObjectName("vtrOutPoint");
  for (QLineEdit* field : {vtrInPoint_, vtrOutPoint_}) {
    field->setPlaceholderText("00:00:00:00");
    // The width fits a drop-frame time code, so either separator fits.
    field->setFixedWidth(platform::fieldWidthShowing(field, "00:00:00;00"));
    deck->addWidget(field);
  }
  // Only Return sends a point; leaving the field sends nothing. refreshDeckControls leaves a
  // focused field alone.
  connect(vtrInPoint_, &QLineEdit::returnPressed, this, [this] { cell_->vtrInPointTextFieldAction(vtrInPoint_->text().toStdString()); });
  connect(vtrOutPoint_, &QLineEdit::returnPressed, this,
          [this] { cell_->vtrOutPointTextFieldAction(vtrOutPoint_->text().toStdString()); });
  jogShuttleSlider_ = new JogShuttleSliderCell(vtrControlsView_);
  jogShuttleSlider_->setObjectName("jogShuttle");
  jogShuttleSlider_->setMinimumWidth(60);
  // With this as controller, the slider calls userStoppedDraggingSlider when released.
  jogShuttleSlider_->setController(this);
  deck->addWidget(jogShuttleSlider_, 1);
  // Nothing lit until the slider is used.
  jogShuttleStatusView_ = new JogShuttleStatusView(vtrControlsView_, -1);
  jogShuttleStatusView_->setObjectName("jogShuttleStatus");
  jogShuttleStatusView_->setFixedWidth(40);
  deck->addWidget(jogShuttleStatusView_);
  vtrStatus_ = new QLabel(vtrControlsView_);
  deck->addWidget(vtrStatus_);
  // Each user move sends the value along with the slider's maximum, and the status view follows
  // the slider's status.
  connect(jogShuttleSlider_, &JogShuttleSliderCell::userMoved, this, [this](double value) {
    cell_->jogShuttleSliderAction(value, jogShuttleSlider_->maxValue());
    jogShuttleStatusView_->setStatus(jogShuttleSlider_->status());
  });
}

void CellWidget::userStoppedDraggingSlider(JogShuttleSliderCell*) {
  // The release is handled on the next event-loop pass, not inside the slider's own call.
  QTimer::singleShot(0, this, [this] { jogShuttleReleased(); });
}

void CellWidget::jogShuttleReleased() {
  // Only when the cell reports that the release stopped the deck is the slider recentred and its
  // status set to 0.
  if (cell_->userStoppedDraggingSlider(jogShuttleSlider_->doubleValue(), jogShuttleSlider_->minValue(),
                                       jogShuttleSlider_->maxValue())) {
    // Back to the middle; the zero speed was sent.
    if (jogShuttleSlider_->doubleValue() != 0.0) jogShuttleSlider_->animateToValue(0.0);
    jogShuttleStatusView_->setStatus(0);
  }
}

void CellWidget::setShowVTRControls(bool on) { vtrControlsView_->setVisible(on); }

void CellWidget::vtrStatusChanged() { refreshDeckControls(); }

void CellWidget::refreshDeckControls() {
  // The deck row is usable only while connected and while the cell allows deck control.
  const bool enabled = cell_->isConnected() && cell_->vtrControlsEnabled();
  for (QObject* child : vtrControlsView_->children())
    if (auto* w = qobject_cast<QWidget*>(child)) w->setEnabled(enabled);
  const auto& server = cell_->serverInfo();
  vtrStatus_->setText(server ? QString::fromStdString(server->vtrStatusString()) : QString());
  vtrMarks_[2]->setText(QString::fromStdString(cell_->vtrStartStopCaptureLabelString()));
  // A focused field is not overwritten, so a point being typed is kept.
  if (server && !vtrInPoint_->hasFocus()) vtrInPoint_->setText(QString::fromStdString(server->vtrInPoint()));
  if (server && !vtrOutPoint_->hasFocus()) vtrOutPoint_->setText(QString::fromStdString(server->vtrOutPoint()));
  // Anything but a shuttling deck puts the slider back to the middle.
  if (cell_->serialVTRStatus() != 8 && !jogShuttleSlider_->isSliderDown() && !jogShuttleSlider_->isAnimating() &&
      jogShuttleSlider_->doubleValue() != 0.0) {
    jogShuttleSlider_->setDoubleValue(0.0);
    jogShuttleStatusView_->setStatus(-1);
  }
}

void CellWidget::updateSourcePopUpButton() {
  // popUpServers_ runs parallel to the pop-up's indexes. Index 0 is None, index 1 is a separator,
  // and each separator has a null entry, so a server is found by its index.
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
    // Unnamed servers are left out.
    if (s->serverName().empty()) continue;
    // A separator is placed where a Bonjour-found server follows user-added ones.
    if (manualSeen && !s->isServerAddedByUser()) {
      sourcePopUp_->insertSeparator(sourcePopUp_->count());
      popUpServers_.push_back(nullptr);
      manualSeen = false;
    }
    if (s->isServerAddedByUser()) manualSeen = true;
    QString title = QString::fromStdString(s->serverName());
    const int existing = sourcePopUp_->findText(title);
    // For a name already listed, both entries get their channel: two "Studio" servers on channels
    // 1 and 2 show as "Studio (Ch 1)" and "Studio (Ch 2)".
    if (existing >= 0) {
      sourcePopUp_->setItemText(existing, QString::fromStdString(fmt::format(
                                              "{} (Ch {})", s->serverName(), popUpServers_[static_cast<std::size_t>(existing)]->channelNumber())));
      title = QString::fromStdString(fmt::format("{} (Ch {})", s->serverName(), s->channelNumber()));
    }
    sourcePopUp_->addItem(title);
    popUpServers_.push_back(s);
    // An absent server stays listed but cannot be chosen.
    if (!s->isPresent()) sourcePopUp_->setItemData(sourcePopUp_->count() - 1, 0, Qt::UserRole - 1);  // disabled
    // Matching is by pointer. With no match, selected stays 0 (None).
    if (s == cell_->serverInfo()) selected = sourcePopUp_->count() - 1;
  }
  sourcePopUp_->setCurrentIndex(selected);
  sourceLabel_->setText(selected > 0 ? sourcePopUp_->itemText(selected) : QString());
  gang_->setChecked(cell_->settings().gangMember());
  rebuilding_ = false;
}

std::string CellWidget::sourceTitle() const { return sourcePopUp_->currentText().toStdString(); }

void CellWidget::sourceChanged(int index) {
  // rebuilding_ blocks the signals of a refill, and the index must fall inside popUpServers_.
  if (rebuilding_ || index < 0 || static_cast<std::size_t>(index) >= popUpServers_.size()) return;
  const auto server = popUpServers_[static_cast<std::size_t>(index)];
  sourceLabel_->setText(server ? sourcePopUp_->itemText(index) : QString());
  // The choice is saved as name and channel. None clears the preferred name. The preference is
  // saved before the connection is updated.
  if (server)
    cell_->settings().setPreferredSource(server->serverName(), server->channelNumber());
  else
    cell_->settings().setPreferredSourceName(std::string());
  cell_->settings().saveToPreferences();
  cell_->updateConnection(server);
}

void CellWidget::inputChanged(int index) {
  if (rebuilding_ || index < 0) return;
  cell_->settings().setInputIndex(index);
  cell_->settings().saveToPreferences();
  auto server = cell_->serverInfo();
  // Disconnecting, then reconnecting to the same server, puts the new input into use.
  cell_->disconnectFromServer();
  cell_->updateConnection(server);
}

void CellWidget::rebuildInputPopUp() {
  rebuilding_ = true;
  inputPopUp_->clear();
  for (const auto& name : cell_->inputNames()) inputPopUp_->addItem(QString::fromStdString(name));
  // The saved index is clamped to the last input: index 4 with three inputs selects index 2.
  if (inputPopUp_->count() > 0) inputPopUp_->setCurrentIndex(std::min(cell_->settings().inputIndex(), inputPopUp_->count() - 1));
  rebuilding_ = false;
}

void CellWidget::setCellContentEnable(bool on) {
  inputPopUp_->setEnabled(on);
  autoRecName_->setEnabled(on);
  // The box is unchecked here; refresh checks it again from the cell.
  autoRecName_->setChecked(false);
  settings_->setEnabled(on && cell_->settingsButtonEnabled());
  recordingName_->setEnabled(on);
  if (!on) {
    // Disabling empties the input list and turns off the transport buttons. cellDisplayChanged
    // then queues a refresh that recomputes them.
    inputPopUp_->clear();
    record_->setEnabled(false);
    pause_->setEnabled(false);
    stop_->setEnabled(false);
    camera_->setEnabled(false);
  }
  cellDisplayChanged();
}

void CellWidget::cellDisplayChanged() {
  // Replies arrive up to a hundred times a second: the panel is redrawn once per event-loop pass.
  if (refreshQueued_) return;
  // The flag is cleared before refresh runs, so a change made during refresh queues one more pass.
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    refresh();
  });
}

void CellWidget::refresh() {
  timeCode_->setText(QString::fromStdString(cell_->timeCodeText()));
  elapsed_->setText(QString::fromStdString(cell_->elapsedText()));
  const bool autoName = cell_->autoRecName();
  autoRecName_->setChecked(autoName);
  if (autoName) {
    // Auto naming shows a marker and locks the field.
    recordingName_->setText("<<Auto>>");
    recordingName_->setEnabled(false);
  } else {
    recordingName_->setEnabled(cell_->contentEnabled());
    // The cell's name is copied in only while nobody is editing and when it differs, so typing is
    // not overwritten.
    if (!recordingName_->hasFocus() && !cell_->recordingNameEditing() && recordingName_->text() != QString::fromStdString(cell_->recordingNameText()))
      recordingName_->setText(QString::fromStdString(cell_->recordingNameText()));
  }
  nameRefusal_->setText(QString::fromStdString(cell_->recordingNameRefusal()));
  nameRefusal_->setVisible(!cell_->recordingNameRefusal().empty());
  droppedFrames_->setVisible(!cell_->droppedFramesHidden());
  droppedFrames_->setText(QString::fromStdString(cell_->droppedFramesText()));
  remainingDisk_->setText(QString::fromStdString(cell_->remainingDiskText()));
  for (int i = 0; i < 4; ++i) meters_[i]->setDoubleValue(cell_->level(i));
  // The image is set only when its cache key changed, so an unchanged preview is not redrawn.
  if (cell_->previewImage().cacheKey() != preview_->image().cacheKey()) preview_->setImage(cell_->previewImage());
  // A recorder that stopped answering, or refused the login, is named as such: its last values stay.
  const char* problem = cell_->notAnswering() ? "Not answering" : cell_->waitingForUser() ? "Login refused" : nullptr;
  connectionProblem_->setText(problem ? problem : "");
  connectionProblem_->setVisible(problem != nullptr);
  // A connection problem counts as not connected, so the buttons go off while the last values stay
  // shown.
  const bool connected = cell_->isConnected() && cell_->contentEnabled() && !problem;
  const int state = cell_->lmState();
  QColor color = Qt::black;
  // Border colour and buttons follow lmState. State 2 gives red and state 1 orange, while any
  // other state gives black. Record is enabled only in state 0, and pause, stop and still only in
  // states 1 and 2.
  if (connected && state == 2) color = QColor::fromRgbF(0.9f, 0.0f, 0.0f);
  if (connected && state == 1) color = QColor::fromRgbF(1.0f, 0.5f, 0.0f);
  stateFrame_->setCurrentColor(color);
  stateFrame_->update();
  record_->setEnabled(connected && state == 0);
  pause_->setEnabled(connected && (state == 1 || state == 2));
  stop_->setEnabled(connected && (state == 1 || state == 2));
  camera_->setEnabled(connected && (state == 1 || state == 2));
  recMenuItem_->setEnabled(record_->isEnabled());
  pauseMenuItem_->setEnabled(pause_->isEnabled());
  stopMenuItem_->setEnabled(stop_->isEnabled());
  captureMenuItem_->setEnabled(camera_->isEnabled());
  settings_->setEnabled(cell_->contentEnabled() && cell_->settingsButtonEnabled());
  refreshDeckControls();
}

// ---- Sheets ---------------------------------------------------------------------------------

void CellWidget::displaySettingsDialog(bool oldSheet) {
  // One sheet per cell; one already showing is refreshed with what the chain read.
  if (oldSheet) {
    // Each sheet is made on first use with the window as parent and is reused until the panel is
    // destroyed.
    if (!oldSheet_) oldSheet_ = new OldCellSettingsSheet(cell_, window());
    oldSheet_->display();
  } else {
    if (!sheet_) sheet_ = new CellSettingsSheet(cell_, window());
    sheet_->display();
  }
}

void CellWidget::capturePathValidated() {
  // Only the current-style sheet hears validation results; with no such sheet, the result is
  // dropped.
  if (sheet_) sheet_->capturePathValidated();
}

void CellWidget::capturePathRefused() {
  if (sheet_) sheet_->capturePathRefused();
}
