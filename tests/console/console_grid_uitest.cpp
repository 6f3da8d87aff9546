// The console window offscreen with two cells on two scripted recorders: the cells connect through
// their stored settings, show status, time code, levels and preview, a gang Record reaches both
// recorders, and a picture of the grid is saved in the build folder.
#include "console/application_delegate.h"
#include "console_defaults.h"
#include "console/ui/cell_widget.h"
#include "console/ui/main_window.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder_peer.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using platform::PlistDictionary;
using platform::PlistValue;

// The two stored cell settings are keyed "Settings <column> <row>", so cells (0,0) and (1,0)
// prefer the two sources and join the gang. The services are handed to the delegate as already
// resolved, so no Bonjour daemon is involved, and the peers are pumped by waitFor.
TEST(ConsoleGrid, TwoLiveCellsRecordAsAGangAndTheGridIsPictured) {
  const auto console = consoletest::freshConsoleDefaults();
  const auto& defaults = console.defaults;
  defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Stage Left"}, {"Gang Member", true}}));
  defaults->setObject("Settings 1 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Stage Right"}, {"Gang Member", true}}));

  // Both peers answer as version 203 and are given a JPEG frame. The preview counts waited for
  // below can only rise once such a frame arrives.
  RecorderPeer left({"--version", "203", "--deck-words", "--jpeg", RecorderPeer::frameJpeg()});
  RecorderPeer right({"--version", "203", "--deck-words", "--jpeg", RecorderPeer::frameJpeg()});
  // A port of zero or less means the peer never began listening, so nothing below could connect.
  ASSERT_GT(left.port(), 0);
  ASSERT_GT(right.port(), 0);
  {
    // The inner block destroys the window and delegate before the shared defaults and alert
    // presenter are cleared after it.
    ApplicationDelegate app;
    app.awakeFromNib();
    ConsoleMainWindow window(&app);
    window.show();
    EXPECT_EQ(window.cellWidgets().size(), 6u);
    // Big cells of 552 by 186 points overlapping by 4.
    EXPECT_EQ(window.gridWidget()->size(), QSize(2 * 552 - 4, 3 * 186 - 8));
    // The service names equal the preferred source names stored above, which is how each cell
    // picks its own recorder at the loopback address and peer port.
    app.netServiceDidResolveAddress(NetService{"Stage Left", ApplicationDelegate::kServiceType, "local.", "left.local",
                                               "127.0.0.1", static_cast<std::uint16_t>(left.port())});
    app.netServiceDidResolveAddress(NetService{"Stage Right", ApplicationDelegate::kServiceType, "local.", "right.local",
                                               "127.0.0.1", static_cast<std::uint16_t>(right.port())});
    MovieControllerCell* a = app.cellAt(0, 0);
    MovieControllerCell* b = app.cellAt(1, 0);
    ASSERT_TRUE(waitFor([&] { return a->previewFrameCount() > 0 && b->previewFrameCount() > 0 &&
                                     a->timeCodeText() == "11:00:00:00" && b->timeCodeText() == "11:00:00:00"; },
                        {&left, &right}));
    EXPECT_EQ(a->serverInfo()->user(), "admin");  // no stored login: the registered default
    EXPECT_EQ(app.gangMembers().size(), 2u);
    // A predicate that is never true turns waitFor into a 100 ms pump of events and peers; its
    // result is ignored.
    waitFor([] { return false; }, {&left, &right}, 100);
    EXPECT_EQ(window.cellWidgets()[1]->sourceTitle(), "Stage Right");
    app.recordAllButtonPushed();
    // An lmState of 2 in both cells is what this test treats as both recording after the gang
    // Record.
    ASSERT_TRUE(waitFor([&] { return a->lmState() == 2 && b->lmState() == 2; }, {&left, &right}));
    // Exactly one RECORD command per recorder: the gang sends the command once to each member.
    EXPECT_EQ(left.countReceived("RECORD 1"), 1);
    EXPECT_EQ(right.countReceived("RECORD 1"), 1);
    waitFor([] { return false; }, {&left, &right}, 200);  // let the panels redraw

    const QImage picture = window.grab().toImage();
    const QString path = QString::fromStdString(testsupport::binaryDir() + "/console_grid.png");
    ASSERT_TRUE(picture.save(path));
    // More than 1000 bytes rules out an empty or blank save.
    EXPECT_GT(QFileInfo(path).size(), 1000);
    // The recording cells' frames are red.
    const QWidget* panel = window.cellWidgets()[0];
    // The picture is of the whole window, so a point 4 pixels in from the cell's left edge at
    // mid-height is mapped into window coordinates before sampling.
    const QPoint corner = panel->mapTo(&window, QPoint(4, panel->height() / 2));
    const QColor frame = picture.pixelColor(corner);
    EXPECT_GT(frame.red(), 150) << frame.name().toStdString();
    EXPECT_LT(frame.green(), 60) << frame.name().toStdString();
  }
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);
}
