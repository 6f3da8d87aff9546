/*
 * The batch-capture window: a deck row, a table over the shared list, a row of controls and three
 * sheets. Once built, it registers as the status receiver, so the main window's refresh drives
 * updateVtrStatus and deviceCurrentTimeCodeString. Those enable or disable controls by transport
 * state and keep the table's formatter at the deck's rate. Key presses come in through
 * routeKeyEvent and handleKey and become deck commands or marks. Each record edit goes through
 * editRecord, with one sheet open at a time. The jog/shuttle slider position maps to shuttle
 * speeds, which are sent only when they change by a tenth.
 */
#include "recorder/tape/ui/batch_capture_controller.h"

#include "platform/ui/close_shortcut.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/timecode/deck_status.h"
#include "recorder/timecode/timing_utilities.h"

namespace tape {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Segment indices of vtrControl_, in the order of its labels; vtrControlSegmentPushed maps a
// pushed index through these.
enum VtrSegment { kEjectSegment, kRewindSegment, kStopSegment, kPlaySegment, kFastForwardSegment };

}  // namespace

BatchCaptureController::BatchCaptureController(BatchCaptureList& list, BatchCaptureDeck& deck, QWidget* parent)
    : QWidget(parent, Qt::Window), list_(list), deck_(deck) {
  setWindowTitle(tr("Batch Capture"));
  platform::addCloseShortcut(this);
  auto* column = new QVBoxLayout(this);

  // The deck: its state, its time code and the jog/shuttle control.
  auto* deckRow = new QHBoxLayout;
  vtrStatusTextField_ = new QLabel(this);
  vtrStatusTextField_->setMinimumWidth(140);
  vtrDeviceCurrentField_ = new QLabel(this);
  vtrDeviceCurrentField_->setMinimumWidth(110);
  QFont mono = vtrDeviceCurrentField_->font();
  mono.setStyleHint(QFont::Monospace);
  mono.setFamily(QStringLiteral("Monospace"));
  vtrDeviceCurrentField_->setFont(mono);
  // The slider's range is -1 to 1, so jogShuttleSliderAction's position divided by the maximum is
  // the raw value. Setting the controller lets the slider report drag start and stop here.
  jogShuttleSlider_ = new JogShuttleSliderCell(this);
  jogShuttleSlider_->setDoubleRange(-1.0, 1.0);
  jogShuttleSlider_->setController(this);
  jogShuttleSlider_->setMinimumWidth(220);
  // Starts at -1, the same value updateVtrStatus gives it when the deck leaves shuttle.
  jogShuttleStatusView_ = new JogShuttleStatusView(this, -1);
  jogShuttleStatusView_->setFixedSize(60, 20);
  deckRow->addWidget(new QLabel(tr("Deck:"), this));
  deckRow->addWidget(vtrStatusTextField_);
  deckRow->addWidget(new QLabel(tr("Time Code:"), this));
  deckRow->addWidget(vtrDeviceCurrentField_);
  deckRow->addStretch(1);
  deckRow->addWidget(new QLabel(tr("Shuttle:"), this));
  deckRow->addWidget(jogShuttleSlider_);
  deckRow->addWidget(jogShuttleStatusView_);
  column->addLayout(deckRow);

  // The list.
  model_ = new BatchCaptureTableModel(list_, this);
  table_ = new BatchCaptureCustomTableView(this);
  table_->setModel(model_);
  // The recording name takes the room; status, reel and times are as wide as what they hold.
  table_->horizontalHeader()->setStretchLastSection(false);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(BatchCaptureTableModel::NameColumn, QHeaderView::Stretch);
  // The table reports each clicked row so that resetRecordSatus knows which record to reset.
  table_->setLastClickedRow = [this](int row) { setLastClickedRow(row); };
  // Reset is offered only while the deck reports "IDLE". resetRecordSatus checks this again
  // itself.
  table_->resetAllowed = [this] { return vtrStatusText_ == "IDLE"; };
  connect(table_, &BatchCaptureCustomTableView::resetRecordStatusRequested, this, [this] { resetRecordSatus(); });
  connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) { doubleClick(index.row()); });
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { tableViewSelectionDidChange(); });
  // A reload re-checks the remove segment, just as a selection change does.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { tableViewSelectionDidChange(); });
  column->addWidget(table_, 1);

  // The controls.
  auto* controlRow = new QHBoxLayout;
  // The label order must match VtrSegment.
  vtrControl_ = new SegmentedControl({tr("Eject"), tr("Rewind"), tr("Stop"), tr("Play"), tr("Fast Forward")}, this);
  inOutMarkControl_ = new SegmentedControl({tr("Mark In"), tr("Mark Out")}, this);
  gotoButton_ = new QPushButton(tr("Go To…"), this);
  vtrSettingsButton_ = new QPushButton(tr("VTR Settings…"), this);
  // Segment 0 adds a record and segment 1 removes the selected one. Segment 1 stays disabled until
  // exactly one row is selected.
  batchCaptureControl_ = new SegmentedControl({tr("+"), tr("−")}, this);
  abortCaptureButton_ = new QPushButton(tr("Abort"), this);
  captureButton_ = new QPushButton(tr("Capture"), this);
  // No button takes focus or acts as default, so Return or Space typed in the window does not
  // press one of them.
  for (QPushButton* b : {gotoButton_, vtrSettingsButton_, abortCaptureButton_, captureButton_}) {
    b->setAutoDefault(false);
    b->setFocusPolicy(Qt::NoFocus);
  }
  controlRow->addWidget(vtrControl_);
  controlRow->addSpacing(12);
  controlRow->addWidget(inOutMarkControl_);
  controlRow->addWidget(gotoButton_);
  controlRow->addWidget(vtrSettingsButton_);
  controlRow->addStretch(1);
  controlRow->addWidget(batchCaptureControl_);
  controlRow->addSpacing(12);
  controlRow->addWidget(abortCaptureButton_);
  controlRow->addWidget(captureButton_);
  column->addLayout(controlRow);

  connect(vtrControl_, &SegmentedControl::segmentPushed, this, [this](int s) { vtrControlSegmentPushed(s); });
  connect(inOutMarkControl_, &SegmentedControl::segmentPushed, this, [this](int s) { markSegmentPushed(s); });
  connect(batchCaptureControl_, &SegmentedControl::segmentPushed, this,
          [this](int s) { batchRecordSegmentedPushed(s); });
  connect(gotoButton_, &QPushButton::clicked, this, [this] { gotoTCPushed(); });
  connect(vtrSettingsButton_, &QPushButton::clicked, this, [this] { vtrSettingsButtonPushed(); });
  connect(captureButton_, &QPushButton::clicked, this, [this] { capturePushed(); });
  connect(abortCaptureButton_, &QPushButton::clicked, this, [this] { abortCapturePushed(); });
  connect(jogShuttleSlider_, &JogShuttleSliderCell::userMoved, this, [this] { jogShuttleSliderAction(); });

  // The sheets.
  batchRecordWindow_ = new BatchRecordSheet(this);
  gotoTCWindow_ = new GotoTimeCodeSheet(this);
  connect(gotoTCWindow_->gotoButton(), &QPushButton::clicked, this, [this] { validGotoTC(); });
  connect(gotoTCWindow_->cancelButton(), &QPushButton::clicked, this, [this] { cancelGotoTCPushed(); });
  vtrSettingsWindow_ = new VtrSettingsSheet(this);
  connect(vtrSettingsWindow_->okButton(), &QPushButton::clicked, this, [this] { okVTRSettingsButtonPushed(); });
  connect(vtrSettingsWindow_->cancelButton(), &QPushButton::clicked, this, [this] { cancelVTRSettingsButtonPushed(); });

  // The formatter starts at the deck's rate. deviceCurrentTimeCodeString switches it when the deck
  // reports another rate.
  const TimeCodeRate rate = deck_.timeCodeRate();
  model_->formatter().setFramesPerSecond(rate.framesPerSecond);
  model_->formatter().setDropFrame(rate.dropFrame);
  // Shows zero time code in that format until the first refresh brings the deck's own.
  vtrDeviceCurrentField_->setText(qs(model_->formatter().stringForObjectValue(0.0)));
  batchCaptureControl_->setSegmentEnabled(1, false);
  tableViewSelectionDidChange();
  // Takes the deck's status now instead of waiting for the next refresh.
  updateVtrStatus(deck_.vtrStatusString());
  resize(920, 420);
  // Registered only after every widget the forwarded calls touch exists.
  setBatchCaptureStatusReceiver(this);
}

BatchCaptureController::~BatchCaptureController() {
  // Clears the registration only if it still points here, so a window registered later is not
  // unhooked.
  if (batchCaptureStatusReceiver() == this) setBatchCaptureStatusReceiver(nullptr);
}

// ---- from the application

void BatchCaptureController::updateVtrStatus(const std::string& statusText) {
  // The stored text also gates Space (play or stop on "PLAYING") and record reset (on "IDLE").
  if (statusText != vtrStatusText_) {
    vtrStatusText_ = statusText;
    vtrStatusTextField_->setText(qs(statusText));
  }
  // Ready enables capture, transport, Go To and marks and disables Abort; Capturing does the
  // reverse; Unchanged leaves them alone. handleKey checks vtrControl_, so keys are off during a
  // capture.
  switch (deck_.transportState()) {
    case DeckTransportState::Ready:
    case DeckTransportState::Capturing: {
      const bool ready = deck_.transportState() == DeckTransportState::Ready;
      abortCaptureButton_->setEnabled(!ready);
      for (QWidget* w : std::initializer_list<QWidget*>{captureButton_, vtrControl_, gotoButton_, inOutMarkControl_})
        w->setEnabled(ready);
      break;
    }
    case DeckTransportState::Unchanged: break;
  }
  const std::int32_t code = deck_.vtrStatusCode();
  // Any change of status code other than into shuttle springs the slider back to zero and clears
  // its status. For example, a deck that stops on its own while shuttling leaves no stale speed on
  // the slider.
  if (code != previousSerialVTRStatus_ && code != kDeckShuttle) {
    returnJogSliderValueToZero();
    // The deck no longer shuttles at the speed last sent: the next move of the slider is sent
    // whatever that speed was.
    lastSentVRTSpeed_ = 0.0f;
    jogShuttleStatusView_->setStatus(-1);
  }
  previousSerialVTRStatus_ = code;
}

void BatchCaptureController::deviceCurrentTimeCodeString(const std::string& text, double currentTimeCode) {
  const TimeCodeRate rate = deck_.timeCodeRate();
  TimeCodeFormatter& formatter = model_->formatter();
  // When the deck answers with another rate or drop-frame flag, for example 29.97 drop frame after
  // the formatter started at 25, the formatter switches and the whole table reloads so every point
  // is shown in the deck's numbering.
  if (formatter.framesPerSecond() != rate.framesPerSecond || formatter.dropFrame() != rate.dropFrame) {
    formatter.setFramesPerSecond(rate.framesPerSecond);
    formatter.setDropFrame(rate.dropFrame);
    model_->reload();
  }
  vtrDeviceCurrentField_->setText(qs(text));
  currentTimeCode_ = currentTimeCode;
}

void BatchCaptureController::reloadBatchCaptureRecordTableView() { model_->reload(); }

// Only key presses aimed at a widget in this window are considered. The result tells the caller
// whether handleKey consumed the event.
bool BatchCaptureController::routeKeyEvent(QObject* receiver, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(receiver);
  if (!widget || widget->window() != this) return false;
  return handleKey(static_cast<const QKeyEvent&>(*event));
}

bool BatchCaptureController::handleKey(const QKeyEvent& event) {
  // Keys do nothing while the transport controls are disabled (during a capture) or while the
  // window is not active.
  if (!vtrControl_->isEnabled() || !isActiveWindow()) return false;
  const KeyDownInfo key = KeyDownInfo::fromEvent(event);
  const BatchCaptureRecordPtr record = selectedRecord();
  const char16_t c = key.character;
  // With Cmd and no Alt, E ejects and N adds a record; other Cmd keys pass through.
  if (key.cmdKeyDown && !key.altKeyDown) {
    if (c == u'e') return deck_.vtrEjectButtonPushed(), true;
    if (c == u'n') return addARecord(), true;
    return false;
  }
  // The blank key toggles transport: stop while the status reads "PLAYING", otherwise play.
  if (key.blank) {
    if (vtrStatusText_ == "PLAYING") deck_.vtrStopButtonPushed();
    else deck_.vtrPlayButtonPushed();
    return true;
  }
  if (key.altKeyDown && !key.cmdKeyDown) {
    // Alt-X sets the selected record to the range pointAt(0.0) to pointAt(1.0), that is one second
    // from zero at the point rate (00:00:01:00 at 25 fps).
    if (c == u'x') {
      if (!record) return false;
      record->setInPoint(pointAt(0.0));
      record->setOutPoint(pointAt(1.0));
      reloadBatchCaptureRecordTableView();
      return true;
    }
    // Alt-I and Alt-O set the in or out point to the same values. The key is consumed and the
    // table reloaded even when no record is selected.
    if (c == u'i' || c == u'o') {
      if (record) {
        if (c == u'i') record->setInPoint(pointAt(0.0));
        else record->setOutPoint(pointAt(1.0));
      }
      reloadBatchCaptureRecordTableView();
      return true;
    }
    return false;
  }
  if (!key.plain()) return false;
  // Shift-I or Shift-O sends the deck to the selected record's point. A record without that point
  // still consumes the key.
  if (key.shiftKeyDown) {
    if (c != u'i' && c != u'o') return false;
    if (!record) return false;
    const auto& point = c == u'i' ? record->inPoint() : record->outPoint();
    if (point) deck_.goToTC(*point);
    return true;
  }
  switch (c) {
    case u'i': markIN(); return true;
    case u'o': markOUT(); return true;
    case u'j': deck_.vtrRewindButtonPushed(); return true;
    case u'k': deck_.vtrStopButtonPushed(); return true;
    case u'l': deck_.vtrFastForwardButtonPushed(); return true;
    case 0x7F: removeABatchCaptureRecord(); return true;
    default: break;
  }
  // The arrow keys step the deck one frame back or forward.
  if (key.leftArrow) return deck_.goToPreviousFrame(), true;
  if (key.rightArrow) return deck_.goToNextFrame(), true;
  return false;
}

// ---- the list

void BatchCaptureController::addBatchCaptureRecord(BatchCaptureRecordPtr record) { list_.add(std::move(record)); }

void BatchCaptureController::deleteBatchCaptureRecord(const BatchCaptureRecord* record) { list_.removeRecord(record); }

void BatchCaptureController::removeAllBatchCaptureRecords() {
  // The count is taken before the loop, so index 0 is removed exactly as many times as there were
  // records.
  const std::size_t count = list_.size();
  for (std::size_t i = 0; i < count; ++i) list_.remove(0);
}

void BatchCaptureController::removeBatchCaptureRecordAtIndex(std::size_t index) { list_.remove(index); }

void BatchCaptureController::replaceBatchCaptureAtIndex(std::size_t index, BatchCaptureRecordPtr record) {
  list_.replace(index, std::move(record));
}

void BatchCaptureController::saveBatchCaptureArrayToPreferences() { list_.save(); }

void BatchCaptureController::batchCaptureArrayFromPreferences() { list_.load(); }

// ---- actions

void BatchCaptureController::batchRecordSegmentedPushed(int segment) {
  if (segment == 0) addARecord();
  else if (segment == 1) removeABatchCaptureRecord();
}

void BatchCaptureController::addARecord() {
  auto record = std::make_shared<BatchCaptureRecord>();
  // recordCount_ counts confirmed additions: the first record is "Untitled", then "Untitled 1",
  // "Untitled 2". The reel copies the last record's reel, or is numbered the same way when the
  // list is empty.
  record->setRecordingName(recordCount_ < 1 ? std::string("Untitled") : fmt::format("Untitled {}", recordCount_));
  if (!list_.items().empty()) record->setReelName(list_.items().back()->reelName());
  else
    record->setReelName(recordCount_ < 1 ? std::string("Untitled Reel")
                                         : fmt::format("Untitled Reel {}", recordCount_));
  record->setInPoint(deck_.deckTimeCodePoint(0.0));
  record->setOutPoint(deck_.deckTimeCodePoint(10.0));
  // The record joins the list only when the sheet is confirmed, and recordCount_ advances only
  // then. The list is saved either way.
  editRecord(record, [this, record](bool confirmed) {
    if (confirmed) {
      list_.add(record);
      table_->clearSelection();
      reloadBatchCaptureRecordTableView();
      ++recordCount_;
    }
    saveBatchCaptureArrayToPreferences();
  });
}

// Acts only on a single selected row. Clearing the selection afterwards disables the remove
// segment again.
void BatchCaptureController::removeABatchCaptureRecord() {
  const int row = selectedRow();
  if (row < 0) return;
  list_.remove(static_cast<std::size_t>(row));
  table_->clearSelection();
  reloadBatchCaptureRecordTableView();
}

void BatchCaptureController::markSegmentPushed(int segment) {
  if (segment == 0) markIN();
  else if (segment == 1) markOUT();
}

void BatchCaptureController::markIN() {
  // Marks apply only to the single selected record; with none or several selected, nothing
  // happens.
  if (const auto record = selectedRecord()) {
    record->setInPoint(deck_.deckTimeCodePoint(0.0));
    reloadBatchCaptureRecordTableView();
  }
}

void BatchCaptureController::markOUT() {
  if (const auto record = selectedRecord()) {
    record->setOutPoint(deck_.deckTimeCodePoint(0.0));
    reloadBatchCaptureRecordTableView();
  }
}

void BatchCaptureController::vtrControlSegmentPushed(int segment) {
  switch (segment) {
    case kEjectSegment: return deck_.vtrEjectButtonPushed();
    case kRewindSegment: return deck_.vtrRewindButtonPushed();
    case kStopSegment: return deck_.vtrStopButtonPushed();
    case kPlaySegment: return deck_.vtrPlayButtonPushed();
    case kFastForwardSegment: return deck_.vtrFastForwardButtonPushed();
    // Indices outside VtrSegment are ignored.
    default: return;
  }
}

void BatchCaptureController::capturePushed() {
  // The table reloads after capture starts so that the states Capture set on the records show at
  // once.
  list_.capture(deck_);
  reloadBatchCaptureRecordTableView();
}

// Only the deck is told to stop. The controls change back when the next refresh reports Ready.
void BatchCaptureController::abortCapturePushed() { deck_.stopBatchCapture(); }

void BatchCaptureController::sortBatchCapture() { list_.sort(); }

void BatchCaptureController::gotoTCPushed() {
  if (sheetIsOpen()) return;
  gotoTCWindow_->open();
}

void BatchCaptureController::validGotoTC() {
  const std::string text = gotoTCWindow_->gotoTCField()->text().toStdString();
  // Read as a typed in or out point is (a ';' is drop frame); text that is no time code would
  // send the deck to 00:00:00:00.
  const TimeCodeRate rate = deck_.pointRate();
  std::string why;
  const auto point = capturePointFromText(text, rate.framesPerSecond, rate.dropFrame, &why);
  // On refusal, the text and the reason are logged, the window beeps, and the sheet stays open for
  // correction.
  if (!point) {
    platform::writeProblemToLogf("Go To refused: \"{}\" {}", text, why);
    QApplication::beep();
    return;
  }
  // The sheet closes before the deck is sent to the point.
  gotoTCWindow_->accept();
  deck_.goToTC(*point);
}

void BatchCaptureController::cancelGotoTCPushed() { gotoTCWindow_->reject(); }

void BatchCaptureController::vtrSettingsButtonPushed() {
  if (sheetIsOpen()) return;
  const platform::UserDefaults& defaults = deck_.defaults();
  // Stored offsets are clamped as 64-bit values to ±kMaxOffsetFrames before narrowing to int, so a
  // stored value beyond the int range cannot wrap.
  vtrSettingsWindow_->vtrInPointOffsetTextField()->setValue(static_cast<int>(
      std::clamp<std::int64_t>(defaults.integerForKey(kVTRInPointOffsetDefaultsKey),
                               -VtrSettingsSheet::kMaxOffsetFrames, VtrSettingsSheet::kMaxOffsetFrames)));
  vtrSettingsWindow_->vtrOutPointOffsetTextField()->setValue(static_cast<int>(
      std::clamp<std::int64_t>(defaults.integerForKey(kVTROutPointOffsetDefaultsKey),
                               -VtrSettingsSheet::kMaxOffsetFrames, VtrSettingsSheet::kMaxOffsetFrames)));
  vtrSettingsWindow_->open();
}

void BatchCaptureController::okVTRSettingsButtonPushed() {
  // Text typed but not yet taken by a field counts.
  for (QSpinBox* box :
       {vtrSettingsWindow_->vtrInPointOffsetTextField(), vtrSettingsWindow_->vtrOutPointOffsetTextField()})
    box->interpretText();
  platform::UserDefaults& defaults = deck_.defaults();
  defaults.setInteger(kVTRInPointOffsetDefaultsKey, vtrSettingsWindow_->vtrInPointOffsetTextField()->value());
  defaults.setInteger(kVTROutPointOffsetDefaultsKey, vtrSettingsWindow_->vtrOutPointOffsetTextField()->value());
  // Writes the defaults out at once rather than waiting.
  defaults.synchronize();
  vtrSettingsWindow_->accept();
}

void BatchCaptureController::cancelVTRSettingsButtonPushed() { vtrSettingsWindow_->reject(); }

void BatchCaptureController::doubleClick(int row) {
  // Rows outside the list are ignored. The record is edited in place and the list is saved only on
  // confirmation.
  if (row < 0 || static_cast<std::size_t>(row) >= list_.size()) return;
  editRecord(list_.items()[static_cast<std::size_t>(row)], [this](bool confirmed) {
    if (!confirmed) return;
    reloadBatchCaptureRecordTableView();
    saveBatchCaptureArrayToPreferences();
  });
}

void BatchCaptureController::editRecord(const BatchCaptureRecordPtr& record, std::function<void(bool confirmed)> done) {
  // Refused while any sheet is open, so a second edit cannot rebind the same sheet.
  if (!record || sheetIsOpen()) return;
  editing_ = true;
  // Points kept as text are read at the deck's rate before they are shown to be edited.
  record->readLabels(list_.deckRate());
  // The sheet shows and takes points at the deck's point rate.
  batchRecordWindow_->fill(*record, deck_.pointRate());
  // One answer per showing of the sheet.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(batchRecordWindow_, &QDialog::finished, this, [this, record, done, connection](int result) {
    // Disconnects first, so a later showing of the sheet does not call this callback again. The
    // shared pointer keeps the connection alive inside its own lambda.
    QObject::disconnect(*connection);
    result_ = result == QDialog::Accepted;
    // Only an accepted sheet writes its fields into the record; a cancel leaves the record as it
    // was.
    if (result_) batchRecordWindow_->writeBack(*record);
    else editing_ = false;
    if (done) done(result_);
  });
  batchRecordWindow_->open();
}

void BatchCaptureController::resetRecordSatus() {
  if (vtrStatusText_ != "IDLE") return;
  // lastClickedRow_ comes from the table's click callback and is checked against the list's size
  // before it is used.
  if (lastClickedRow_ < 0 || static_cast<std::size_t>(lastClickedRow_) >= list_.size()) return;
  list_.items()[static_cast<std::size_t>(lastClickedRow_)]->setBatchRecordStatus(kBatchRecordNotCaptured);
}

void BatchCaptureController::tableViewSelectionDidChange() {
  // selectedRow gives -1 unless exactly one row is selected, so removing needs a single selection.
  batchCaptureControl_->setSegmentEnabled(1, selectedRow() >= 0);
}

// ---- the jog/shuttle slider

double BatchCaptureController::shuttleSpeedForPosition(double p) {
  const double a = std::fabs(p);
  // Piecewise: the inner half runs linearly up to play speed, and the outer half climbs steeply.
  // For example, 0.25 gives 0.5, 0.5 gives 1.0, 0.75 gives 16.5 and 1.0 gives 32. The sign of p is
  // kept.
  const double speed = a <= 0.5 ? 2.0 * a : 62.0 * a - 30.0;
  return p < 0 ? -speed : speed;
}

void BatchCaptureController::jogShuttleSliderAction() {
  const double max = jogShuttleSlider_->maxValue();
  // A zero maximum gives position 0 instead of dividing by zero.
  const double p = max != 0.0 ? jogShuttleSlider_->doubleValue() / max : 0.0;
  vtrSpeed_ = static_cast<float>(shuttleSpeedForPosition(p));
  sendVTRShuttleSpeed();
  jogShuttleStatusView_->setStatus(jogShuttleSlider_->status());
}

void BatchCaptureController::sendVTRShuttleSpeed() {
  // Tenths of a play speed: smaller changes are not worth a command to the deck.
  if (std::lround(double(vtrSpeed_) * 10.0) == std::lround(double(lastSentVRTSpeed_) * 10.0)) return;
  // A negative speed is sent as reverse shuttle at its magnitude.
  if (vtrSpeed_ >= 0) deck_.vtrShuttleForward(vtrSpeed_);
  else deck_.vtrShuttleReverse(-vtrSpeed_);
  lastSentVRTSpeed_ = vtrSpeed_;
}

void BatchCaptureController::returnJogSliderValueToZero() {
  // Zero is clamped into the slider's range, and the slider animates only when it is not already
  // there. lastSentVRTSpeed_ is kept, so a following sendVTRShuttleSpeed sends a stop unless zero
  // was already sent.
  const double target = std::clamp(0.0, jogShuttleSlider_->minValue(), jogShuttleSlider_->maxValue());
  if (jogShuttleSlider_->doubleValue() != target) jogShuttleSlider_->animateToValue(target);
  previousJogShuttleValue_ = 0.0f;
  jogShuttleStatusView_->setStatus(0);
  vtrSpeed_ = 0.0f;
}

void BatchCaptureController::userStartedDraggingSlider(JogShuttleSliderCell*) {}

void BatchCaptureController::userStoppedDraggingSlider(JogShuttleSliderCell*) {
  // The detour through the thread pool back onto the main thread runs finishSliderRelease after
  // the current event. The weak pointer to alive_ skips it if the controller has been destroyed
  // meanwhile.
  std::weak_ptr<int> alive = alive_;
  QThreadPool::globalInstance()->start([this, alive] {
    platform::performOnMainThread([this, alive] {
      if (alive.lock()) finishSliderRelease();
    });
  });
}

void BatchCaptureController::finishSliderRelease() {
  const double value = jogShuttleSlider_->doubleValue();
  const double range = jogShuttleSlider_->maxValue() - jogShuttleSlider_->minValue();
  // The slider returns to zero when the defaults ask for it, or when it moved less than 2% of its
  // range since the last kept value. With the range -1 to 1 that is 0.04, so a release at 0.03
  // after 0 springs back and sends a stop.
  const bool returnToZero = deck_.defaults().boolForKey(kVTRShuttleReturnToZeroKey) ||
                            std::fabs(value - double(previousJogShuttleValue_)) < 0.02 * range;
  if (returnToZero) {
    returnJogSliderValueToZero();
    sendVTRShuttleSpeed();
  } else {
    // Otherwise the release position is kept and the deck goes on shuttling at the speed already
    // sent.
    previousJogShuttleValue_ = static_cast<float>(value);
  }
}

// ---- helpers

int BatchCaptureController::selectedRow() const {
  const QModelIndexList rows = table_->selectionModel()->selectedRows();
  if (rows.size() != 1) return -1;
  const int row = rows.front().row();
  // Rejects a row the selection still holds but the list no longer has.
  return row >= 0 && static_cast<std::size_t>(row) < list_.size() ? row : -1;
}

BatchCaptureRecordPtr BatchCaptureController::selectedRecord() const {
  const int row = selectedRow();
  return row < 0 ? nullptr : list_.items()[static_cast<std::size_t>(row)];
}

TimeCodeRecordValue BatchCaptureController::pointAt(double seconds) const {
  // Seconds become a point at the deck's point rate and drop-frame flag.
  const TimeCodeRate rate = deck_.pointRate();
  return TimeCodeRecordValue(seconds, rate.framesPerSecond, rate.dropFrame);
}

bool BatchCaptureController::sheetIsOpen() const {
  // Any one of the three sheets being visible blocks opening another.
  return batchRecordWindow_->isVisible() || gotoTCWindow_->isVisible() || vtrSettingsWindow_->isVisible();
}

void BatchCaptureController::closeEvent(QCloseEvent* event) {
  // The list is saved each time the window closes.
  saveBatchCaptureArrayToPreferences();
  event->accept();
}

}  // namespace tape
