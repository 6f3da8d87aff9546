// The console's window at its three sizes (small cells, big cells, deck controls) with three
// connected recorders in a grid of two by two, its cell settings sheet and its preferences window:
// no text cut off, no widgets on top of each other, columns in proportion to their content, and
// the window as wide as the grid and its margins. Pictures of each size are saved in the build
// folder.
#include "../console/console_defaults.h"
#include "../console/recorder_peer.h"
#include "console/application_delegate.h"
#include "console/ui/cell_widget.h"
#include "console/ui/main_window.h"
#include "console/ui/preferences_window.h"
#include "layout_check.h"
#include "layout_fonts.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

using platform::PlistDictionary;
using platform::PlistValue;

namespace {

void savePicture(QWidget* w, const std::string& name) {
  const QString path = QString::fromStdString(testsupport::binaryDir() + "/" + name + ".png");
  EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
}

}  // namespace

TEST(ConsoleLayout, EverySizeWithThreeConnectedRecordersFits) {
  ASSERT_NO_FATAL_FAILURE(layoutfonts::expectPackageFont());
  const auto console = consoletest::freshConsoleDefaults();
  consoletest::ConsoleTestCleanup cleanup{testsupport::makeTempDir("console_layout")};
  const auto& defaults = console.defaults;
  defaults->setDouble("NumberOfRowsInMatrix", 2);
  defaults->setDouble("NumberOfColumnInMatrix", 2);
  const char* const names[] = {"Stage Left", "Stage Right", "Balcony"};
  for (int i = 0; i < 3; ++i)
    defaults->setObject("Settings " + std::to_string(i % 2) + " " + std::to_string(i / 2),
                        PlistValue(PlistDictionary{{"Preferred Source Name", names[i]}, {"Gang Member", true}}));
  std::vector<std::unique_ptr<RecorderPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RecorderPeer>(
        std::vector<std::string>{"--version", "203", "--deck-words", "--jpeg", RecorderPeer::frameJpeg()}));
    ASSERT_GT(peers.back()->port(), 0);
  }
  ApplicationDelegate app;
  app.awakeFromNib();
  ConsoleMainWindow window(&app);
  window.show();
  for (int i = 0; i < 3; ++i)
    app.netServiceDidResolveAddress(NetService{names[i], ApplicationDelegate::kServiceType, "local.", "peer.local",
                                               "127.0.0.1", static_cast<std::uint16_t>(peers[i]->port())});
  std::vector<MovieControllerCell*> cells;
  for (int i = 0; i < 3; ++i) cells.push_back(app.cellAt(i % 2, i / 2));
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto* c : cells)
          if (c->previewFrameCount() == 0 || c->timeCodeText() != "11:00:00:00") return false;
        return true;
      },
      peers));
  window.gangNameField()->setText("After Restart");

  struct Size {
    int segment;
    const char* name;
    int cellWidth, cellHeight;
  };
  const Size sizes[] = {{0, "small", ConsoleMainWindow::kSmallCellWidth, ConsoleMainWindow::kCellHeight},
                        {1, "big", ConsoleMainWindow::kBigCellWidth, ConsoleMainWindow::kCellHeight},
                        {2, "vtr", ConsoleMainWindow::kBigCellWidth, ConsoleMainWindow::kCellHeightWithDeck}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(size.name);
    window.displayButton(size.segment)->click();
    if (size.segment == 2) {
      ASSERT_TRUE(waitFor(
          [&] {
            for (auto* c : cells)
              if (c->serverInfo()->vtrInPoint().empty()) return false;
            return true;
          },
          peers));
    }
    waitFor([] { return false; }, peers, 300);  // the panels refresh from the next replies
    const int gridWidth = 2 * size.cellWidth + ConsoleMainWindow::kCellSpacing;
    EXPECT_EQ(window.gridWidget()->width(), gridWidth);
    EXPECT_EQ(window.width(), gridWidth + 10);
    const auto faults = layoutcheck::faultsOf(&window, std::string("console ") + size.name, {window.gridWidget()});
    EXPECT_TRUE(faults.empty()) << layoutcheck::joined(faults);
    savePicture(&window, std::string("layout_console_") + size.name);
  }

  // Deck controls: a point the recorder has not set ("NOT_SET") is an empty field.
  for (CellWidget* w : window.cellWidgets()) {
    if (!w->cell()->serverInfo()) continue;
    EXPECT_EQ(w->findChild<QLineEdit*>("vtrInPoint")->text(), "01:00:00:00");
    EXPECT_EQ(w->findChild<QLineEdit*>("vtrOutPoint")->text(), "");
  }

  // The cell settings sheet of a connected cell.
  window.displayButton(1)->click();
  CellWidget* first = window.cellWidgets()[0];
  first->findChild<QPushButton*>("settings")->click();
  ASSERT_TRUE(waitFor([&] { return first->settingsSheet() && first->settingsSheet()->isVisible(); }, peers));
  waitFor([] { return false; }, peers, 300);
  {
    const auto faults = layoutcheck::faultsOf(first->settingsSheet(), "cell settings sheet");
    EXPECT_TRUE(faults.empty()) << layoutcheck::joined(faults);
    savePicture(first->settingsSheet(), "layout_console_settings");
    first->settingsSheet()->close();
  }

  // The preferences window.
  window.displayPreferences();
  ASSERT_TRUE(window.preferences());
  QApplication::processEvents();
  {
    const auto faults = layoutcheck::faultsOf(window.preferences(), "console preferences");
    EXPECT_TRUE(faults.empty()) << layoutcheck::joined(faults);
    savePicture(window.preferences(), "layout_console_preferences");
    window.preferences()->close();
  }
}
