// The batch-capture window on the real main controller and the 9-pin deck simulator, in real time:
// Capture runs the list through the main controller and the capture engine as a user's click does,
// and Mark In and new clips take the deck's own time code.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "deck_rig.h"
#include "recorder/app/batch_capture_deck.h"
#include "recorder/tape/ui/batch_capture_controller.h"
#include "recorder/tape/ui/batch_capture_sheets.h"

namespace fs = std::filesystem;
using tape::BatchCaptureRecord;

namespace {

using tapetest::batchItem;
using tapetest::tapeLabel;



class DeckBatchWindowTest : public tapetest::DeckRig {
 protected:
  void SetUp() override {
    DeckRig::SetUp();
    if (HasFatalFailure()) return;
    list = std::make_unique<tape::BatchCaptureList>(defaults);
    host = std::make_unique<app::ControllerBatchCaptureDeck>(*controller);
    window = std::make_unique<tape::BatchCaptureController>(*list, *host);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->vtrStatus() == "IDLE"; }, 20000));
    window->updateVtrStatus(controller->grabber()->vtrStatus());
  }
  void TearDown() override {
    window.reset();
    host.reset();
    list.reset();
    DeckRig::TearDown();
  }
  // Presses Capture and runs the recorder until the batch has ended.
  void captureList() {
    window->capturePushed();
    auto* engine = controller->grabber();
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return engine->vtrBatchCaptureCurrentIndex() == -1 && !engine->isBatchCapturing() &&
             engine->status() == capture::kSeqGrabPreviewing;
    }, 90000));
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
  }
  std::vector<std::int32_t> statuses() const {
    std::vector<std::int32_t> out;
    for (const auto& r : list->items()) out.push_back(r->batchRecordStatus());
    return out;
  }
  long long takeFrames(const std::string& name) {
    auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=nb_frames",
                                                 "-of", "default=nw=1:nk=1", dir + "/takes/" + name + ".mov"});
    return r.exitCode == 0 ? std::strtoll(r.out.c_str(), nullptr, 10) : -1;
  }

  std::unique_ptr<tape::BatchCaptureList> list;
  std::unique_ptr<app::ControllerBatchCaptureDeck> host;
  std::unique_ptr<tape::BatchCaptureController> window;
};

}  // namespace

// A clip whose out point is before its in point (the import takes it) ends the batch where it
// stands: the clip before it is captured, it fails, and the clips after it go back to not captured
// (not left waiting), with an alert that names it and says why.
TEST_F(DeckBatchWindowTest, ABadClipEndsTheBatchAndTheAlertSaysWhichAndWhy) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  list->add(batchItem("A", "Reel 1", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 12, 0)));
  list->add(batchItem("B", "Reel 1", tapeLabel(1, 0, 20, 0), tapeLabel(1, 0, 18, 0)));
  list->add(batchItem("C", "Reel 1", tapeLabel(1, 0, 30, 0), tapeLabel(1, 0, 32, 0)));
  list->add(batchItem("D", "Reel 2", tapeLabel(1, 0, 40, 0), tapeLabel(1, 0, 42, 0)));
  captureList();
  EXPECT_EQ(statuses(), (std::vector<std::int32_t>{tape::kBatchRecordCaptured, tape::kBatchRecordFailed,
                                                   tape::kBatchRecordNotCaptured, tape::kBatchRecordNotCaptured}));
  EXPECT_EQ(takeFrames("A"), 50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts->shown().empty(); }, 5000));
  const std::string message = alerts->shown().back().message;
  EXPECT_NE(message.find("\"B\""), std::string::npos) << message;
  EXPECT_NE(message.find("its out point 01:00:18:00 is not after its in point 01:00:20:00"), std::string::npos) << message;
  EXPECT_NE(log->lines().find("The capture of \"B\" failed"), std::string::npos);
}

// Three 2 s clips with an in offset of 60 frames have nothing left to capture: none is marked
// captured, no empty movie is left, and the alert says why.
TEST_F(DeckBatchWindowTest, ClipsEmptyAfterTheirOffsetsAreNotCaptured) {
  defaults->setInteger("VTR In Point Offset", 60);
  list->add(batchItem("Short 1", "Reel 1", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 12, 0)));
  list->add(batchItem("Short 2", "Reel 1", tapeLabel(1, 0, 20, 0), tapeLabel(1, 0, 22, 0)));
  list->add(batchItem("Short 3", "Reel 1", tapeLabel(1, 0, 30, 0), tapeLabel(1, 0, 32, 0)));
  captureList();
  EXPECT_EQ(statuses(), (std::vector<std::int32_t>{tape::kBatchRecordFailed, tape::kBatchRecordNotCaptured,
                                                   tape::kBatchRecordNotCaptured}));
  EXPECT_TRUE(fs::is_empty(dir + "/takes"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts->shown().empty(); }, 5000));
  const std::string message = alerts->shown().back().message;
  EXPECT_NE(message.find("\"Short 1\""), std::string::npos) << message;
  EXPECT_NE(message.find("after its offsets"), std::string::npos) << message;
}

// On a deck of the 525-line standard an hour and ten minutes into the tape, Mark In and a new
// clip take the deck's drop-frame label itself (a count of nominal seconds would be 4 s early),
// and the clip sheet keeps it when confirmed.
TEST_F(DeckBatchWindowTest, MarkInAndNewClipsTakeTheDecksTimeCodeOnADropFrameDeck) {
  deck->setStandard(false);
  deck->setPosition(1, 10, 1, 28);
  auto* engine = controller->grabber();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return engine->serialVTRController()->dropFrame() &&
           engine->deckTimeCodePoint().string() == deck->timeCodeText();
  }, 20000));
  list->add(batchItem("Logged", "Reel 1", tapeLabel(1, 0, 0, 0), tapeLabel(1, 0, 10, 0)));
  window->batchCaptureTableView()->selectRow(0);
  window->markIN();
  ASSERT_TRUE(list->items()[0]->inPoint());
  EXPECT_EQ(list->items()[0]->inPoint()->string(), "01:10:01;28");
  window->markOUT();
  EXPECT_EQ(list->items()[0]->outPoint()->string(), "01:10:01;28");

  window->addARecord();
  auto* sheet = window->batchRecordWindow();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->inPointBatchRecordTextField()->text(), "01:10:01;28");
  EXPECT_EQ(sheet->outPointBatchRecordTextField()->text(), "01:10:11;28");
  sheet->okButton()->click();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->items()[1]->inPoint()->string(), "01:10:01;28");
  EXPECT_EQ(list->items()[1]->outPoint()->string(), "01:10:11;28");
}
