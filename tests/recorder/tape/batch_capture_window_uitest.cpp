// The batch-capture window under offscreen Qt. Its own logic (keyboard control, the slider's
// speeds and release, sorting, the sheets, the context menu) is checked against a deck that
// records what the window asks of it; what reaches a deck (shuttle speeds, Capture, Abort) is
// checked with the real main controller and engine against the 9-pin deck simulator on a
// pseudo-terminal.
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "common/main_thread_watch.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/batch_capture_deck.h"
#include "recorder/app/batch_capture_window_owner.h"
#include "recorder/capture/values/recording_name.h"
#include "recorder/tape/deck_rig.h"
#include "recorder/tape/ui/batch_capture_controller.h"
#include "recorder/tape/ui/batch_list_panels.h"
#include "recorder/timecode/deck_status.h"

namespace fs = std::filesystem;
using tape::BatchCaptureController;
using tape::BatchCaptureRecord;
using tape::BatchCaptureRecordPtr;

namespace {

// A deck that keeps every request of the window as a line of text.
class RecordingDeck : public tape::BatchCaptureDeck {
 public:
  explicit RecordingDeck(std::shared_ptr<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

  std::string vtrStatusString() const override { return status; }
  bool vtrBatchCapture(const std::vector<BatchCaptureRecordPtr>& records) override {
    std::string names;
    for (const auto& r : records) names += " " + r->recordingName();
    calls.push_back("batch" + names);
    return true;
  }
  std::int32_t vtrStatusCode() const override { return code; }
  tape::DeckTransportState transportState() const override { return state; }
  void vtrEjectButtonPushed() override { calls.push_back("eject"); }
  void vtrRewindButtonPushed() override { calls.push_back("rewind"); }
  void vtrStopButtonPushed() override { calls.push_back("stop"); }
  void vtrPlayButtonPushed() override { calls.push_back("play"); }
  void vtrFastForwardButtonPushed() override { calls.push_back("fast forward"); }
  void stopBatchCapture() override { calls.push_back("abort"); }
  void vtrShuttleForward(double speed) override { calls.push_back(fmt::format("forward {:.2f}", speed)); }
  void vtrShuttleReverse(double speed) override { calls.push_back(fmt::format("reverse {:.2f}", speed)); }
  void goToTC(const TimeCodeRecordValue& value) override { calls.push_back("go to " + value.string()); }
  void goToNextFrame() override { calls.push_back("next frame"); }
  void goToPreviousFrame() override { calls.push_back("previous frame"); }
  TimeCodeRecordValue deckTimeCodePoint(double secondsLater) const override {
    return TimeCodeRecordValue(deckSeconds + secondsLater, 25.0, false);
  }
  tape::TimeCodeRate pointRate() const override { return {25.0, false}; }
  tape::TimeCodeRate timeCodeRate() const override { return {25.0, false}; }
  platform::UserDefaults& defaults() const override { return *defaults_; }

  std::string status = "IDLE";
  double deckSeconds = 0.0;  // the deck's time code
  std::int32_t code = kDeckIdle;
  tape::DeckTransportState state = tape::DeckTransportState::Ready;
  std::vector<std::string> calls;

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
};

TimeCodeRecordValue at(double seconds) { return TimeCodeRecordValue(seconds, 25.0, false); }

BatchCaptureRecordPtr record(const std::string& name, const std::string& reel, double in, double out) {
  auto r = std::make_shared<BatchCaptureRecord>();
  r->setRecordingName(name);
  r->setReelName(reel);
  r->setInPoint(at(in));
  r->setOutPoint(at(out));
  return r;
}

// The records stored for a list, once its saves are written (its file beside the defaults).
std::optional<platform::PlistArray> storedRecords(const tape::BatchCaptureList& list) {
  list.flush();
  auto value = platform::readPlistFile(list.storagePath());
  if (!value || !value->array()) return std::nullopt;
  return *value->array();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += (all.empty() ? "" : "; ") + l;
  return all;
}

// Moves the slider as the user's drag does (the slider's own positions are ten-thousandths).
void drag(JogShuttleSliderCell& slider, double value) { slider.setValue(static_cast<int>(std::lround(value * 10000))); }

void showActive(QWidget& window) {
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 10000));
}

class BatchWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<decktest::KeptLog>();
    platform::setLogSink(log);
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    dir = testsupport::makeTempDir("batch-window");
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
    // Points in list files are labels of the deck, which has answered at 25 frames a second.
    listContext.deckRate = tape::TimeCodeRate{25.0, false};
    list = std::make_unique<tape::BatchCaptureList>(defaults, [this] { return listContext; });
    deck = std::make_unique<RecordingDeck>(defaults);
    window = std::make_unique<BatchCaptureController>(*list, *deck);
  }
  void TearDown() override {
    window.reset();
    platform::setAlertPresenter(nullptr);
    platform::setLogSink(nullptr);
  }
  void select(int row) {
    window->batchCaptureTableView()->clearSelection();
    if (row >= 0) window->batchCaptureTableView()->selectRow(row);
  }

  tape::BatchListContext listContext;
  std::shared_ptr<decktest::KeptLog> log;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::string dir;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<tape::BatchCaptureList> list;
  std::unique_ptr<RecordingDeck> deck;
  std::unique_ptr<BatchCaptureController> window;
};

}  // namespace

TEST_F(BatchWindowTest, KeysDoWhatTheirTableSays) {
  showActive(*window);
  struct Case {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    int selectedRow;           // -1: none
    std::string deckStatus;
    bool handled;
    std::string calls;
    std::function<void(const BatchCaptureRecord&)> check;  // on the first record
  };
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  const auto inOut = [](double in, double out) {
    return [in, out](const BatchCaptureRecord& r) {
      EXPECT_DOUBLE_EQ(r.inPointDouble(), in);
      EXPECT_DOUBLE_EQ(r.outPointDouble(), out);
    };
  };
  const std::vector<Case> cases = {
      {"Ctrl-E ejects", Qt::Key_E, Qt::ControlModifier, "\x05", -1, "IDLE", true, "eject", {}},
      {"Space plays when not playing", Qt::Key_Space, none, " ", -1, "IDLE", true, "play", {}},
      {"Space stops while playing", Qt::Key_Space, none, " ", -1, "PLAYING", true, "stop", {}},
      {"Shift-I cues to the in point", Qt::Key_I, Qt::ShiftModifier, "I", 0, "IDLE", true, "go to 01:00:10:00", {}},
      {"Shift-O cues to the out point", Qt::Key_O, Qt::ShiftModifier, "O", 0, "IDLE", true, "go to 01:00:20:00", {}},
      {"Shift-I without a selection is not taken", Qt::Key_I, Qt::ShiftModifier, "I", -1, "IDLE", false, "", {}},
      {"Alt-I without a selection only reloads", Qt::Key_I, Qt::AltModifier, "i", -1, "IDLE", true, "",
       inOut(3610, 3620)},
      {"Alt-O without a selection only reloads", Qt::Key_O, Qt::AltModifier, "o", -1, "IDLE", true, "",
       inOut(3610, 3620)},
      {"Alt-X without a selection is not taken", Qt::Key_X, Qt::AltModifier, "x", -1, "IDLE", false, "",
       inOut(3610, 3620)},
      {"Alt-I sets the in point to 0", Qt::Key_I, Qt::AltModifier, "i", 0, "IDLE", true, "", inOut(0, 3620)},
      {"Alt-O sets the out point to 1 s", Qt::Key_O, Qt::AltModifier, "o", 0, "IDLE", true, "", inOut(3610, 1)},
      {"Alt-X sets 0 and 1 s", Qt::Key_X, Qt::AltModifier, "x", 0, "IDLE", true, "", inOut(0, 1)},
      {"I marks the in point at the deck", Qt::Key_I, none, "i", 0, "IDLE", true, "", inOut(3605, 3620)},
      {"O marks the out point at the deck", Qt::Key_O, none, "o", 0, "IDLE", true, "", inOut(3610, 3605)},
      {"I without a selection marks nothing", Qt::Key_I, none, "i", -1, "IDLE", true, "", inOut(3610, 3620)},
      {"J rewinds", Qt::Key_J, none, "j", -1, "IDLE", true, "rewind", {}},
      {"K stops", Qt::Key_K, none, "k", -1, "IDLE", true, "stop", {}},
      {"L fast forwards", Qt::Key_L, none, "l", -1, "IDLE", true, "fast forward", {}},
      {"Left steps a frame back", Qt::Key_Left, none, "", -1, "IDLE", true, "previous frame", {}},
      {"Right steps a frame forward", Qt::Key_Right, none, "", -1, "IDLE", true, "next frame", {}},
      {"Q is not a key of the window", Qt::Key_Q, none, "q", 0, "IDLE", false, "", {}},
      {"Ctrl-Q is left to the application", Qt::Key_Q, Qt::ControlModifier, "\x11", -1, "IDLE", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window->removeAllBatchCaptureRecords();
    window->addBatchCaptureRecord(record("Clip", "Reel", 3610, 3620));
    window->addBatchCaptureRecord(record("Other", "Reel", 3630, 3640));
    deck->status = c.deckStatus;
    window->updateVtrStatus(c.deckStatus);
    window->deviceCurrentTimeCodeString("01:00:05:00", 3605.0);
    deck->deckSeconds = 3605.0;
    select(c.selectedRow);
    deck->calls.clear();
    QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.text);
    EXPECT_EQ(window->routeKeyEvent(window->batchCaptureTableView(), &event), c.handled);
    EXPECT_EQ(joined(deck->calls), c.calls);
    ASSERT_EQ(list->size(), 2u);
    if (c.check) c.check(*list->items()[0]);
  }

  // Delete removes the selected record; Ctrl-N opens the record sheet for a new one.
  select(1);
  QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, "\x08");
  EXPECT_TRUE(window->handleKey(backspace));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->items()[0]->recordingName(), "Clip");
  QKeyEvent newRecord(QEvent::KeyPress, Qt::Key_N, Qt::ControlModifier, "\x0e");
  EXPECT_TRUE(window->handleKey(newRecord));
  EXPECT_TRUE(window->batchRecordWindow()->isVisible());
  // A key meant for the sheet is not the window's.
  QKeyEvent inSheet(QEvent::KeyPress, Qt::Key_L, Qt::NoModifier, "l");
  deck->calls.clear();
  EXPECT_FALSE(window->routeKeyEvent(window->batchRecordWindow()->recordingNameField(), &inSheet));
  window->batchRecordWindow()->cancelButton()->click();
  EXPECT_FALSE(window->batchRecordWindow()->isVisible());
  EXPECT_EQ(list->size(), 1u);

  // While a capture runs the transport is disabled and no key is taken.
  deck->state = tape::DeckTransportState::Capturing;
  window->updateVtrStatus("PLAYING");
  EXPECT_FALSE(window->vtrControl()->isEnabled());
  EXPECT_TRUE(window->abortCaptureButton()->isEnabled());
  EXPECT_FALSE(window->captureButton()->isEnabled());
  for (int key : {int(Qt::Key_Space), int(Qt::Key_L), int(Qt::Key_Right)}) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
    EXPECT_FALSE(window->handleKey(event)) << key;
  }
  EXPECT_TRUE(deck->calls.empty()) << joined(deck->calls);
}

TEST_F(BatchWindowTest, SliderSpeedsTheirRoundingAndTheRelease) {
  JogShuttleSliderCell& slider = *window->jogShuttleSlider();
  struct Move {
    double value;
    double speed;
    std::string sent;  // empty: nothing sent
    int indicator;
  };
  const std::vector<Move> moves = {
      {0.25, 0.5, "forward 0.50", 2},     // a quarter of the travel to the right
      {0.27, 0.54, "", 2},                // 5.4 tenths round to the 5 already sent
      {0.28, 0.56, "forward 0.56", 2},
      {0.75, 16.5, "forward 16.50", 2},   // three quarters
      {-0.25, -0.5, "reverse 0.50", 0},   // a quarter to the left; the indicator lights reverse below -0.5 only
      {-0.75, -16.5, "reverse 16.50", 1},
      {0.0, 0.0, "forward 0.00", 0},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.value);
    deck->calls.clear();
    drag(slider, m.value);
    EXPECT_NEAR(window->vtrSpeed(), m.speed, 1e-5);
    EXPECT_EQ(joined(deck->calls), m.sent);
    EXPECT_EQ(window->jogShuttleStatusView()->status(), m.indicator);
  }

  // Let go away from where it was last left: the deck keeps shuttling.
  drag(slider, 0.25);
  deck->calls.clear();
  window->userStoppedDraggingSlider(&slider);
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::fabs(window->previousJogShuttleValue() - 0.25f) < 1e-6; }, 10000));
  EXPECT_DOUBLE_EQ(slider.doubleValue(), 0.25);
  EXPECT_TRUE(deck->calls.empty());
  // Taken and let go again within 2 % of the range: back to zero and the shuttle stops.
  drag(slider, 0.26);
  deck->calls.clear();
  window->userStoppedDraggingSlider(&slider);
  ASSERT_TRUE(QTest::qWaitFor([&] { return slider.doubleValue() == 0.0 && !slider.isAnimating(); }, 10000));
  EXPECT_EQ(joined(deck->calls), "forward 0.00");
  EXPECT_EQ(window->vtrSpeed(), 0.0f);
  EXPECT_EQ(window->jogShuttleStatusView()->status(), 0);

  // With "VTRShutleReturnToZero" every release returns it.
  defaults->setBool(tape::kVTRShuttleReturnToZeroKey, true);
  drag(slider, -0.8);
  deck->calls.clear();
  window->userStoppedDraggingSlider(&slider);
  ASSERT_TRUE(QTest::qWaitFor([&] { return slider.doubleValue() == 0.0 && !slider.isAnimating(); }, 10000));
  EXPECT_EQ(joined(deck->calls), "forward 0.00");
  defaults->setBool(tape::kVTRShuttleReturnToZeroKey, false);

  // The deck leaves SHUTTLE (someone pressed Play): the slider returns and the indicator goes
  // dark; a later move to the same speed is sent again.
  deck->code = kDeckShuttle;
  window->updateVtrStatus("SHUTTLE");
  drag(slider, 0.25);
  deck->code = kDeckShuttle;
  window->updateVtrStatus("SHUTTLE");
  EXPECT_DOUBLE_EQ(slider.doubleValue(), 0.25);
  deck->code = kDeckPlaying;
  window->updateVtrStatus("PLAYING");
  ASSERT_TRUE(QTest::qWaitFor([&] { return slider.doubleValue() == 0.0 && !slider.isAnimating(); }, 10000));
  EXPECT_EQ(window->jogShuttleStatusView()->status(), -1);
  deck->calls.clear();
  drag(slider, 0.25);
  EXPECT_EQ(joined(deck->calls), "forward 0.50");
}

TEST_F(BatchWindowTest, SortingCaptureAndTheContextMenu) {
  window->addBatchCaptureRecord(record("b2", "reel B", 40, 50));
  window->addBatchCaptureRecord(record("a2", "Reel a", 30, 35));
  window->addBatchCaptureRecord(record("b1", "Reel b", 10, 20));
  window->addBatchCaptureRecord(record("a1", "reel A", 5, 8));
  window->sortBatchCapture();
  std::string order;
  for (const auto& r : window->arrangedBatchCaptureArray()) order += r->recordingName() + " ";
  EXPECT_EQ(order, "a1 a2 b1 b2 ");
  // The table shows the list in that order, time code at the engine's rate.
  auto* model = window->tableModel();
  EXPECT_EQ(model->rowCount(), 4);
  EXPECT_EQ(model->index(0, tape::BatchCaptureTableModel::NameColumn).data().toString(), "a1");
  EXPECT_EQ(model->index(0, tape::BatchCaptureTableModel::InColumn).data().toString(), "00:00:05:00");
  EXPECT_EQ(model->index(0, tape::BatchCaptureTableModel::DurationColumn).data().toString(), "00:00:03:00");

  // Capture with the deck not usable: the alert, nothing starts.
  deck->status = "<NOT CONNECTED>";
  window->updateVtrStatus(deck->status);
  window->capturePushed();
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "Warning");
  EXPECT_EQ(alerts->shown()[0].message, "The tape deck status is not connected or not in remote.");
  EXPECT_TRUE(deck->calls.empty());

  // Capture skips what is captured and queues the rest, in displayed order.
  deck->status = "IDLE";
  window->updateVtrStatus(deck->status);
  list->items()[1]->setBatchRecordStatus(tape::kBatchRecordCaptured);
  window->capturePushed();
  EXPECT_EQ(joined(deck->calls), "batch a1 b1 b2");
  EXPECT_EQ(list->items()[0]->batchRecordStatus(), tape::kBatchRecordWaiting);
  EXPECT_EQ(list->items()[1]->batchRecordStatus(), tape::kBatchRecordCaptured);

  // The context menu resets a record to "not captured", only while the deck is idle.
  auto* table = window->batchCaptureTableView();
  window->resize(900, 400);
  window->show();
  const QPoint onRow0(40, table->rowViewportPosition(0) + 2);
  deck->status = "PLAYING";
  window->updateVtrStatus(deck->status);
  QMenu* menu = table->menuForEvent(onRow0);
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(table->resetStatusItem()->isEnabled());
  EXPECT_EQ(table->menuForEvent(QPoint(40, table->viewport()->height() - 2)), nullptr);
  deck->status = "IDLE";
  window->updateVtrStatus(deck->status);
  ASSERT_NE(table->menuForEvent(onRow0), nullptr);
  EXPECT_TRUE(table->resetStatusItem()->isEnabled());
  table->resetStatusItem()->trigger();
  EXPECT_EQ(list->items()[0]->batchRecordStatus(), tape::kBatchRecordNotCaptured);

  // The segments: mark in at the deck's time code, remove only with a selection.
  window->deviceCurrentTimeCodeString("00:00:07:00", 7.0);
  deck->deckSeconds = 7.0;
  select(0);
  window->inOutMarkControl()->segment(0)->click();
  EXPECT_DOUBLE_EQ(list->items()[0]->inPointDouble(), 7.0);
  EXPECT_TRUE(window->batchCaptureControl()->isEnabledForSegment(1));
  window->batchCaptureControl()->segment(1)->click();
  EXPECT_EQ(list->size(), 3u);
  EXPECT_FALSE(window->batchCaptureControl()->isEnabledForSegment(1));

  // Closing the window saves the list.
  window->close();
  ASSERT_TRUE(storedRecords(*list));
  EXPECT_EQ(storedRecords(*list)->size(), 3u);

  // removeAllBatchCaptureRecords empties the list.
  window->removeAllBatchCaptureRecords();
  EXPECT_EQ(list->size(), 0u);
  EXPECT_EQ(model->rowCount(), 0);
}

TEST_F(BatchWindowTest, TheRecordSheetKeepsItsTimesTogetherAndTheSettingsSheetWritesTheOffsets) {
  window->deviceCurrentTimeCodeString("01:00:00:00", 3600.0);
  deck->deckSeconds = 3600.0;
  window->addARecord();
  auto* sheet = window->batchRecordWindow();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->recordingNameField()->text(), "Untitled");
  EXPECT_EQ(sheet->batchRecordReelNameTextField()->text(), "Untitled Reel");
  EXPECT_EQ(sheet->inPointBatchRecordTextField()->text(), "01:00:00:00");
  EXPECT_EQ(sheet->outPointBatchRecordTextField()->text(), "01:00:10:00");
  EXPECT_EQ(sheet->durationBatchRecordTextField()->text(), "00:00:10:00");
  struct Edit {
    QLineEdit* field;
    const char* text;
    const char* in;
    const char* out;
    const char* duration;
  };
  const std::vector<Edit> edits = {
      {sheet->durationBatchRecordTextField(), "00:00:20:00", "01:00:00:00", "01:00:20:00", "00:00:20:00"},
      {sheet->outPointBatchRecordTextField(), "01:00:30:12", "01:00:00:00", "01:00:30:12", "00:00:30:12"},
      {sheet->inPointBatchRecordTextField(), "01:00:05:00", "01:00:05:00", "01:00:35:12", "00:00:30:12"},
      {sheet->inPointBatchRecordTextField(), "soon", "01:00:05:00", "01:00:35:12", "00:00:30:12"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.text);
    e.field->setText(QString::fromLatin1(e.text));
    emit e.field->editingFinished();
    EXPECT_EQ(sheet->inPointBatchRecordTextField()->text(), e.in);
    EXPECT_EQ(sheet->outPointBatchRecordTextField()->text(), e.out);
    EXPECT_EQ(sheet->durationBatchRecordTextField()->text(), e.duration);
  }
  // An empty name is refused and the sheet stays; a name is taken.
  sheet->recordingNameField()->clear();
  sheet->okButton()->click();
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(list->size(), 0u);
  sheet->recordingNameField()->setText("Interview");
  sheet->okButton()->click();
  EXPECT_FALSE(sheet->isVisible());
  ASSERT_EQ(list->size(), 1u);
  const BatchCaptureRecord& added = *list->items()[0];
  EXPECT_EQ(added.recordingName(), "Interview");
  EXPECT_DOUBLE_EQ(added.inPointDouble(), 3605.0);
  EXPECT_DOUBLE_EQ(added.outPointDouble(), 3635.48);
  EXPECT_EQ(window->recordCount(), 1);
  // Adding saves the list at once.
  ASSERT_TRUE(storedRecords(*list));
  EXPECT_EQ(storedRecords(*list)->size(), 1u);
  // A double click edits a record in place; a confirmed edit is saved.
  window->doubleClick(0);
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->recordingNameField()->text(), "Interview");
  sheet->recordingNameField()->setText("Interview 2");
  sheet->okButton()->click();
  EXPECT_EQ(list->items()[0]->recordingName(), "Interview 2");
  const auto stored = storedRecords(*list);
  ASSERT_TRUE(stored && !stored->empty() && (*stored)[0].dictionary());
  const platform::PlistDictionary& first = *(*stored)[0].dictionary();
  ASSERT_TRUE(first["Recording Name"].string());
  EXPECT_EQ(*first["Recording Name"].string(), "Interview 2");
  // The next record follows on the same reel with a counted name.
  window->addARecord();
  EXPECT_EQ(sheet->recordingNameField()->text(), "Untitled 1");
  EXPECT_EQ(sheet->batchRecordReelNameTextField()->text(), "Untitled Reel");
  sheet->cancelButton()->click();
  EXPECT_EQ(list->size(), 1u);

  // The deck settings sheet shows and writes the two offsets, within ±300 frames.
  defaults->setInteger(tape::kVTRInPointOffsetDefaultsKey, 4);
  defaults->setInteger(tape::kVTROutPointOffsetDefaultsKey, 5000);
  window->vtrSettingsButtonPushed();
  auto* settings = window->vtrSettingsWindow();
  ASSERT_TRUE(settings->isVisible());
  EXPECT_EQ(settings->vtrInPointOffsetTextField()->value(), 4);
  EXPECT_EQ(settings->vtrOutPointOffsetTextField()->value(), 300);
  settings->vtrInPointOffsetTextField()->setValue(-12);
  settings->vtrOutPointOffsetTextField()->setValue(7);
  settings->okButton()->click();
  EXPECT_FALSE(settings->isVisible());
  platform::UserDefaults written("com.quorvanmedia.test", dir + "/prefs.plist");
  EXPECT_EQ(written.integerForKey("VTR In Point Offset"), -12);
  EXPECT_EQ(written.integerForKey("VTR Out Point Offset"), 7);
  window->vtrSettingsButtonPushed();
  settings->vtrInPointOffsetTextField()->setValue(99);
  settings->cancelButton()->click();
  EXPECT_EQ(defaults->integerForKey("VTR In Point Offset"), -12);

  // Go to: a time code cues the deck; text that is none keeps the sheet open.
  window->gotoTCPushed();
  auto* gotoSheet = window->gotoTCWindow();
  ASSERT_TRUE(gotoSheet->isVisible());
  deck->calls.clear();
  gotoSheet->gotoTCField()->setText("later");
  gotoSheet->gotoButton()->click();
  EXPECT_TRUE(gotoSheet->isVisible());
  gotoSheet->gotoTCField()->setText("1:00:42:10");
  gotoSheet->gotoButton()->click();
  EXPECT_FALSE(gotoSheet->isVisible());
  EXPECT_EQ(joined(deck->calls), "go to 01:00:42:10");
}

using testsupport::answerFilePanel;

// The clip sheet reads its points as a typed point is read: a ';' point is refused at 25 frames a
// second, and at 29.97 counted without drop frame it makes the sheet count in drop-frame numbering
// (the labels shown are kept). Across midnight the out point and the duration run on the clock.
TEST_F(BatchWindowTest, TheRecordSheetReadsItsPointsAsTypedPointsAreRead) {
  const auto point = [](int h, int m, int s, double rate) {
    TimeCodeRecordValue v;
    v.setHours(h);
    v.setMinutes(m);
    v.setSeconds(s);
    v.setFramesPerSecond(rate);
    return v;
  };
  struct Edit {
    int field;  // 0 in, 1 out, 2 duration
    const char *text, *in, *out, *duration;
  };
  const struct {
    double rate;
    std::vector<Edit> edits;
  } cases[] = {
      {25.0,
       {{0, "01:00:06;00", "01:00:00:00", "01:00:10:00", "00:00:10:00"},
        {0, "23:59:58:00", "23:59:58:00", "00:00:08:00", "00:00:10:00"},
        {1, "00:00:01:00", "23:59:58:00", "00:00:01:00", "00:00:03:00"},
        {2, "00:00:05:00", "23:59:58:00", "00:00:03:00", "00:00:05:00"}}},
      {29.97, {{0, "00:10:01;28", "00:10:01;28", "00:10:11;28", "00:00:10;00"}}},
  };
  auto* sheet = window->batchRecordWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    list->clear();
    auto clip = std::make_shared<BatchCaptureRecord>();
    clip->setRecordingName("Clip");
    clip->setInPoint(point(c.rate == 25.0 ? 1 : 0, c.rate == 25.0 ? 0 : 10, 0, c.rate));
    clip->setOutPoint(point(c.rate == 25.0 ? 1 : 0, c.rate == 25.0 ? 0 : 10, 10, c.rate));
    window->addBatchCaptureRecord(clip);
    window->doubleClick(0);
    ASSERT_TRUE(sheet->isVisible());
    QLineEdit* fields[] = {sheet->inPointBatchRecordTextField(), sheet->outPointBatchRecordTextField(),
                           sheet->durationBatchRecordTextField()};
    for (const Edit& e : c.edits) {
      SCOPED_TRACE(e.text);
      fields[e.field]->setText(QString::fromLatin1(e.text));
      emit fields[e.field]->editingFinished();
      EXPECT_EQ(fields[0]->text(), e.in);
      EXPECT_EQ(fields[1]->text(), e.out);
      EXPECT_EQ(fields[2]->text(), e.duration);
    }
    sheet->okButton()->click();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->items()[0]->inPoint()->string(), c.edits.back().in);
    EXPECT_EQ(list->items()[0]->outPoint()->string(), c.edits.back().out);
  }
}

TEST_F(BatchWindowTest, TheListFilesGoThroughTheirPanels) {
  window->addBatchCaptureRecord(record("Clip A", "Reel 1", 3600, 3610));
  window->addBatchCaptureRecord(record("Clip B", "Reel 2", 3620, 3625));
  answerFilePanel(dir + "/exported");
  ASSERT_TRUE(tape::exportXMLBatchList(window.get(), *list));
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(dir + "/exported.xml"); }, 60000));
  const auto lint = testsupport::runProgram("xmllint", {"--noout", dir + "/exported.xml"});
  if (testsupport::haveProgram("xmllint")) EXPECT_EQ(lint.exitCode, 0) << lint.err;

  // A cancelled panel changes nothing.
  window->removeAllBatchCaptureRecords();
  answerFilePanel("");
  EXPECT_FALSE(tape::importXMLBatchList(window.get(), *list, true));
  EXPECT_EQ(list->size(), 0u);
  answerFilePanel(dir + "/exported.xml");
  ASSERT_TRUE(tape::importXMLBatchList(window.get(), *list, true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list->importing(); }, 60000));
  ASSERT_EQ(window->tableModel()->rowCount(), 2);
  EXPECT_EQ(window->tableModel()->index(1, tape::BatchCaptureTableModel::NameColumn).data().toString(), "Clip B");
  EXPECT_EQ(window->tableModel()->index(1, tape::BatchCaptureTableModel::OutColumn).data().toString(), "01:00:25:00");

  // A tab-delimited list in Mac OS Roman (0x8E is "é") replaces the list.
  {
    std::ofstream out(dir + "/list.txt", std::ios::binary);
    out << "Name\tIn\tOut\tReel\rCaf\x8e\t01:00:00:00\t01:00:10:00\tReel 1\r";
  }
  answerFilePanel(dir + "/list.txt");
  ASSERT_TRUE(tape::importTabDelimitedBatchList(window.get(), *list, false));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list->importing(); }, 60000));
  ASSERT_EQ(window->tableModel()->rowCount(), 1);
  EXPECT_EQ(window->tableModel()->index(0, tape::BatchCaptureTableModel::NameColumn).data().toString(),
            QString::fromUtf8("Caf\u00e9"));
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "XML Import Success!");
}

namespace {

// A batch list file of `count` clips of 8 s on 100 reels, the last one's in label `lastIn` when given.
std::string batchListFile(int count, const std::string& lastIn = {}) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<batchcapturelist>\n";
  for (int i = 0; i < count; ++i) {
    const int second = 3600 + i * 10 % 80000;
    const std::string in = i == count - 1 && !lastIn.empty() ? lastIn : at(second).string();
    xml += fmt::format("<event><uuid>W{:06}</uuid><updatebehavior>replaceoradd</updatebehavior>"
                       "<recordingname>Clip {}</recordingname><reelname>Reel {}</reelname>"
                       "<tcin>{}</tcin><tcout>{}</tcout></event>\n",
                       i, i, i % 100, in, at(second + 8).string());
  }
  return xml + "</batchcapturelist>\n";
}

}  // namespace

// The menu's XML import is read and checked off the main thread, a second import is refused while
// it runs, and a refused file is told in an alert that names the reason and changes nothing, stored
// or shown. A list of 20,000 clips refused at its last clip leaves the main thread nothing to apply:
// from the panel's close it never works at once half as long as reading and checking that file take
// there alone (processor time in the same run; a figure in milliseconds would not hold on a loaded
// machine or under the sanitizer).
TEST_F(BatchWindowTest, AnXMLImportLeavesTheMainThreadFreeAndARefusalChangesNothing) {
  listContext.isValidRecordingName = [](const std::string& name) { return capture::isValidRecordingName(name); };
  const std::string big = dir + "/big.xml";
  const std::string bigList = batchListFile(20000);
  std::ofstream(big) << bigList;
  const std::string refusedAtTheEnd = dir + "/refused-at-the-end.xml";
  std::string refusedList = bigList;
  const std::string lastName = "<recordingname>Clip 19999</recordingname>";
  ASSERT_NE(refusedList.rfind(lastName), std::string::npos);
  refusedList.replace(refusedList.rfind(lastName), lastName.size(), "<recordingname>Clip/19999</recordingname>");
  std::ofstream(refusedAtTheEnd) << refusedList;
  const std::string badLabel = dir + "/bad-label.xml";
  std::ofstream(badLabel) << batchListFile(3, "25:61:00:00");
  const std::string notAList = dir + "/not-a-list.xml";
  std::ofstream(notAList) << "<?xml version=\"1.0\"?><schedule><event/></schedule>";

  answerFilePanel(big);
  ASSERT_TRUE(tape::importXMLBatchList(window.get(), *list, false));
  EXPECT_TRUE(list->importing());
  EXPECT_FALSE(tape::importXMLBatchList(window.get(), *list, false)) << "a second import waits for the first";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list->importing(); }, 120000));
  ASSERT_EQ(window->tableModel()->rowCount(), 20000);
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "XML Import Success!");
  const auto stored = storedRecords(*list);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 20000u);
  std::ifstream storedFile(list->storagePath(), std::ios::binary);
  const std::string storedBytes((std::istreambuf_iterator<char>(storedFile)), std::istreambuf_iterator<char>());

  const struct {
    std::string file, reason;
  } refusals[] = {
      {notAList, "root element != 'batchcapturelist'"},
      {refusedAtTheEnd, "batch record \"Clip/19999\" refused: its name is not a valid recording name"},
  };
  for (const auto& refusal : refusals) {
    answerFilePanel(refusal.file);
    ASSERT_TRUE(tape::importXMLBatchList(window.get(), *list, false));
    // Watched from the panel's close: what the panel itself costs the main thread is not the import's.
    testsupport::MainThreadWatch watch;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->importing(); }, 60000));
    if (refusal.file == refusedAtTheEnd) {
      const double longest = watch.longestBusyMilliseconds();
      tape::ListIdentifiers identifiers;
      for (const auto& item : list->items()) identifiers.push_back(item->uuid());
      tape::BatchListImport onMainThread;
      const double readAndCheck = testsupport::processorMillisecondsOf(
          [&] { onMainThread = tape::prepareBatchListImport(refusedList, identifiers, listContext); });
      EXPECT_FALSE(onMainThread.accepted);
      EXPECT_LT(longest, readAndCheck / 2) << "the longest stretch " << longest << " ms; reading and checking on the main "
                                       << "thread " << readAndCheck << " ms";
    }
    ASSERT_EQ(alerts->shown().back().title, "XML Import Error") << refusal.file;
    EXPECT_NE(alerts->shown().back().message.find(refusal.reason), std::string::npos) << alerts->shown().back().message;
    EXPECT_EQ(window->tableModel()->rowCount(), 20000);
    list->flush();
    std::ifstream again(list->storagePath(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), storedBytes);
  }
  // A clip whose label is no time code does not refuse its list: the list is taken whole (its three
  // clips replace those of the same identifiers), that clip without the point.
  answerFilePanel(badLabel);
  ASSERT_TRUE(tape::importXMLBatchList(window.get(), *list, false));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list->importing(); }, 60000));
  EXPECT_EQ(alerts->shown().back().title, "XML Import Success!");
  EXPECT_EQ(window->tableModel()->rowCount(), 20000);
  ASSERT_EQ(list->items()[2]->recordingName(), "Clip 2");
  EXPECT_FALSE(list->items()[2]->inPoint());
  EXPECT_TRUE(list->items()[1]->inPoint());
  EXPECT_EQ(alerts->shownCount(), 4u);
}

// The table shows a point as its own label, whatever rate its time code counts at (here 25), and a
// point a list kept as text as written until a deck answers, then as read at the deck's rate and
// in its numbering.
TEST_F(BatchWindowTest, TheTableShowsPointsAsLabelsOfTheDeck) {
  using Model = tape::BatchCaptureTableModel;
  listContext.deckRate.reset();
  ASSERT_TRUE(list->importXMLData("<batchcapturelist><event><uuid>A</uuid><recordingname>A</recordingname>"
                                  "<tcin>00:59:58:15</tcin><tcout>01:00:01:15</tcout></event></batchcapturelist>",
                                  true));
  const auto shown = [&](int column) {
    return window->tableModel()->data(window->tableModel()->index(0, column), Qt::DisplayRole).toString().toStdString();
  };
  EXPECT_EQ(shown(Model::InColumn), "00:59:58:15");
  EXPECT_EQ(shown(Model::OutColumn), "01:00:01:15");
  EXPECT_EQ(shown(Model::DurationColumn), "");
  listContext.deckRate = tape::TimeCodeRate{30000.0 / 1001.0, true};
  EXPECT_EQ(shown(Model::InColumn), "00:59:58;15");
  EXPECT_EQ(shown(Model::OutColumn), "01:00:01;15");
  // 90 frames at 29.97, shown at the time code's 25.
  EXPECT_EQ(shown(Model::DurationColumn), "00:00:03:00");
  EXPECT_TRUE(list->items()[0]->inLabel()) << "shown as read, kept as written until it is used";
}

// ---- against the deck simulator, with the real main controller and engine

namespace {

class BatchWindowDeckTest : public tapetest::DeckRig {
 protected:
  void SetUp() override {
    tapetest::DeckRig::SetUp();
    if (HasFatalFailure()) return;
    deckHost = std::make_unique<app::ControllerBatchCaptureDeck>(*controller);
    window = std::make_unique<BatchCaptureController>(controller->batchCaptureList(), *deckHost);
    window->removeAllBatchCaptureRecords();
    // The main window's refresh reaches the batch window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->vtrStatusText() == "IDLE"; }, 20000));
  }
  void TearDown() override {
    window.reset();
    deckHost.reset();
    tapetest::DeckRig::TearDown();
  }

  std::unique_ptr<app::ControllerBatchCaptureDeck> deckHost;
  std::unique_ptr<BatchCaptureController> window;
};

}  // namespace

TEST_F(BatchWindowDeckTest, SliderSpeedsAndTransportReachTheDeck) {
  JogShuttleSliderCell& slider = *window->jogShuttleSlider();
  using T = peers::DeckSimulator::Transport;
  // The 9-pin speed byte carries speeds in steps of about 7 %.
  struct Move {
    double value;
    double deckSpeed;
  };
  for (const Move& m : {Move{0.25, 0.5}, Move{0.75, 16.5}, Move{-0.25, -0.5}}) {
    SCOPED_TRACE(m.value);
    drag(slider, m.value);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return deck->transport() == T::Shuttle && std::fabs(deck->speed() - m.deckSpeed) < 0.08 * std::fabs(m.deckSpeed);
    }, 20000)) << deck->speed();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->vtrStatusText() == "SHUTTLE"; }, 20000));
  // The play segment of the transport: the deck plays, and the slider goes back to zero.
  window->vtrControl()->segment(3)->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return deck->transport() == T::Play; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return slider.doubleValue() == 0.0 && !slider.isAnimating(); }, 20000));
  window->vtrControl()->segment(2)->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return deck->transport() == T::Stop; }, 20000));
}

TEST_F(BatchWindowDeckTest, CaptureAndAbort) {
  auto* engine = controller->grabber();
  // Everything captured already: the log says so and nothing starts.
  auto done = record("Done", "Reel 1", 3610, 3612);
  done->setBatchRecordStatus(tape::kBatchRecordCaptured);
  window->addBatchCaptureRecord(done);
  window->capturePushed();
  EXPECT_NE(log->lines().find("Do nothing: all captures have already succeeded"), std::string::npos);
  EXPECT_EQ(engine->status(), capture::kSeqGrabPreviewing);
  EXPECT_TRUE(alerts->shown().empty());

  // A capture cues the deck: the transport is disabled and Abort enabled; Abort ends the batch.
  auto take = record("Take", "Reel 1", 3630, 3640);
  window->addBatchCaptureRecord(take);
  window->capturePushed();
  EXPECT_NE(take->batchRecordStatus(), tape::kBatchRecordNotCaptured);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->vtrControl()->isEnabled(); }, 20000));
  EXPECT_TRUE(window->abortCaptureButton()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->vtrStatusText() != "IDLE"; }, 20000));
  const std::string grab = testsupport::binaryDir() + "/batch_capture_window.png";
  window->resize(920, 300);
  EXPECT_TRUE(window->grab().save(QString::fromStdString(grab)));
  window->abortCaptureButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->vtrControl()->isEnabled(); }, 20000));
  EXPECT_FALSE(window->abortCaptureButton()->isEnabled());
  EXPECT_EQ(take->batchRecordStatus(), tape::kBatchRecordFailed);
  EXPECT_EQ(done->batchRecordStatus(), tape::kBatchRecordCaptured);

  // The deck unplugged: Capture warns and nothing starts.
  deck->unplug();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->vtrStatusText().rfind('<', 0) == 0; }, 20000)) << window->vtrStatusText();
  window->capturePushed();
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "Warning");
  EXPECT_EQ(alerts->shown()[0].message, "The tape deck status is not connected or not in remote.");
  EXPECT_EQ(engine->status(), capture::kSeqGrabPreviewing);
}

TEST_F(BatchWindowDeckTest, TheReelQuestionShowsOverTheWindowWithCancelAsDefault) {
  platform::setAlertPresenter(std::make_shared<platform::MessageBoxAlertPresenter>());
  showActive(*window);
  QWidget* parent = nullptr;
  QString defaultButton, text;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 10000));
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    parent = box->parentWidget();
    text = box->informativeText();
    defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_FALSE(controller->confirmReelChange("Reel B"));
  EXPECT_EQ(parent, window.get());
  EXPECT_EQ(text, "Please insert the next reel named: 'Reel B'");
  EXPECT_EQ(defaultButton, "Cancel");
}

TEST_F(BatchWindowDeckTest, TheApplicationsWindowOpensTakesKeysAndGoesWithItsController) {
  // The fixture's own window steps aside: the application's is the one that receives the refresh.
  window.reset();
  app::BatchCaptureWindowOwner owner;
  owner.setMainController(controller.get());
  EXPECT_EQ(owner.existingBatchCaptureController(), nullptr);
  owner.batchListMenuAction(app::BatchListMenuItem::OpenWindow, nullptr, true);
  BatchCaptureController* opened = owner.existingBatchCaptureController();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isVisible());
  EXPECT_EQ(tape::batchCaptureStatusReceiver(), opened);
  ASSERT_TRUE(QTest::qWaitForWindowActive(opened, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened->vtrStatusText() == "IDLE"; }, 20000));

  // L aimed at the window's table is its key: the deck winds forward.
  QKeyEvent fastForward(QEvent::KeyPress, Qt::Key_L, Qt::NoModifier, "l");
  EXPECT_TRUE(owner.routeKeyEvent(opened->batchCaptureTableView(), &fastForward));
  ASSERT_TRUE(QTest::qWaitFor([&] { return deck->transport() == peers::DeckSimulator::Transport::FastForward; }, 20000));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_L, Qt::NoModifier, "l");
  EXPECT_FALSE(owner.routeKeyEvent(opened->batchCaptureTableView(), &release));

  // Clear Batch List empties the list and saves it.
  opened->addBatchCaptureRecord(record("Clip", "Reel 1", 3610, 3620));
  opened->saveBatchCaptureArrayToPreferences();
  owner.batchListMenuAction(app::BatchListMenuItem::Clear, nullptr, true);
  EXPECT_EQ(controller->batchCaptureList().size(), 0u);
  ASSERT_TRUE(storedRecords(controller->batchCaptureList()));
  EXPECT_TRUE(storedRecords(controller->batchCaptureList())->empty());

  // Without a main controller the window goes, and no refresh reaches it.
  owner.setMainController(nullptr);
  EXPECT_EQ(owner.existingBatchCaptureController(), nullptr);
  EXPECT_EQ(tape::batchCaptureStatusReceiver(), nullptr);
}
