/*
 * Builds the console's window: a strip of gang controls, the gang recording name and the display
 * choice above a scroll area that holds the grid of cell panels, with a menu bar for preferences
 * and support. Actions in the strip go to the ApplicationDelegate, which calls back through the
 * grid-changed and preferences handlers set up here; the destructor clears those handlers.
 * rebuildGrid detaches every cell from its old panel before deleting the panels and making one new
 * panel per cell. resizeWindow then places each panel by its cell's indices and sizes the grid and
 * the window to match.
 */
#include "console/ui/main_window.h"

#include "console/application_delegate.h"
#include "console/ui/cell_widget.h"
#include "console/ui/preferences_window.h"

#include "platform/ui/text_fit.h"
#include "support/quorvan_application.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The gang buttons' widths with captions and in the compact strip of one column of small cells.
constexpr int kGangSegment = 60;
constexpr int kCompactGangSegment = 25;

}  // namespace

ConsoleMainWindow::ConsoleMainWindow(ApplicationDelegate* app, QWidget* parent) : QWidget(parent), app_(app) {
  setWindowTitle("Lumaphore Control");
  // The strip above the grid: each group's caption over its controls, so that the strip fits the
  // width of the narrowest grid (two small cells).
  auto* bar = new QHBoxLayout;
  bar->setSpacing(10);
  gangLabel_ = new QLabel("Gang Recording Controls", this);
  stopAll_ = new QPushButton("Stop", this);
  pauseAll_ = new QPushButton("Pause", this);
  recordAll_ = new QPushButton("Rec", this);
  auto* gangButtons = new QHBoxLayout;
  gangButtons->setSpacing(0);
  for (QPushButton* b : {stopAll_, pauseAll_, recordAll_}) {
    b->setAutoDefault(false);
    gangButtons->addWidget(b);
  }
  auto* gang = new QVBoxLayout;
  gang->setSpacing(1);
  gang->addWidget(gangLabel_);
  gang->addLayout(gangButtons);
  bar->addLayout(gang);
  gangNameLabel_ = new QLabel("Gang Recording Name:", this);
  gangName_ = new QLineEdit(this);
  gangName_->setPlaceholderText("Untitled Recording");
  applyGangName_ = new QPushButton("Apply", this);
  applyGangName_->setAutoDefault(false);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(4);
  nameRow->addWidget(gangName_, 1);
  nameRow->addWidget(applyGangName_);
  auto* name = new QVBoxLayout;
  name->setSpacing(1);
  name->addWidget(gangNameLabel_);
  name->addLayout(nameRow);
  bar->addLayout(name, 1);
  auto* display = new QHBoxLayout;
  display->setSpacing(0);
  const char* const kDisplay[] = {"Small", "Big", "VTR"};
  for (int i = 0; i < 3; ++i) {
    displayButtons_[i] = new QPushButton(kDisplay[i], this);
    displayButtons_[i]->setCheckable(true);
    displayButtons_[i]->setAutoDefault(false);
    // Each segment is fixed at the width its caption needs plus 6 px, so the three segments do not
    // stretch with the strip.
    displayButtons_[i]->setFixedWidth(platform::buttonWidthShowing(displayButtons_[i], {kDisplay[i]}) + 6);
    display->addWidget(displayButtons_[i]);
    // The click passes the segment and its new checked state to the delegate, then resizeWindow
    // sets every segment's checked state from the delegate again, so what is shown is the
    // delegate's choice and not just the click.
    connect(displayButtons_[i], &QPushButton::clicked, this, [this, i](bool checked) {
      app_->displaySegmentedControlAction(i, checked);
      resizeWindow();
    });
  }
  auto* displayColumn = new QVBoxLayout;
  displayColumn->setSpacing(1);
  displayColumn->addStretch(1);
  displayColumn->addLayout(display);
  bar->addLayout(displayColumn);
  applyGangName_->setFixedWidth(platform::buttonWidthShowing(applyGangName_, {"Apply"}) + 6);
  // The field may shrink to half the placeholder's width, which lets the strip narrow for small
  // grids.
  gangName_->setMinimumWidth(gangName_->fontMetrics().horizontalAdvance("Untitled Recording") / 2);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The grid widget has no layout; resizeWindow places every panel by hand with setGeometry.
  grid_ = new QWidget;
  scroll_->setWidget(grid_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);
  // The Help menu: the support actions of the application base class.
  auto* menus = new QMenuBar(this);
  QMenu* file = menus->addMenu(tr("&Lumaphore Control"));
  file->addAction(tr("Preferences…"), this, [this] { displayPreferences(); });
  QMenu* help = menus->addMenu(tr("&Help"));
  help->addAction(tr("Contact Support…"), this, [] {
    if (auto* application = qobject_cast<support::QuorvanApplication*>(QCoreApplication::instance()))
      application->contactSupport();
  });
  help->addAction(tr("Search Knowledge Base"), this, [] {
    if (auto* application = qobject_cast<support::QuorvanApplication*>(QCoreApplication::instance()))
      application->searchKnowledgeBase();
  });
  layout->setMenuBar(menus);
  layout->addLayout(bar);
  layout->addWidget(scroll_, 1);

  connect(stopAll_, &QPushButton::clicked, this, [this] { app_->stopAllButtonPushed(); });
  connect(pauseAll_, &QPushButton::clicked, this, [this] { app_->pauseAllButtonPushed(); });
  connect(recordAll_, &QPushButton::clicked, this, [this] { app_->recordAllButtonPushed(); });
  // Every keystroke is mirrored into the delegate, so it holds the field's text even before Apply
  // is pushed.
  connect(gangName_, &QLineEdit::textChanged, this, [this](const QString& text) { app_->setGangNameFieldText(text.toStdString()); });
  connect(applyGangName_, &QPushButton::clicked, this, [this] {
    app_->setGangNameFieldText(gangName_->text().toStdString());
    app_->sendGangRecordingName();
    // The field is refilled from the delegate after sending, so it shows whatever text the
    // delegate kept.
    gangName_->setText(QString::fromStdString(app_->gangNameFieldText()));
  });
  // Both handlers capture this window, which is why the destructor sets them back to null before
  // anything else.
  app_->setGridChangedHandler([this] { rebuildGrid(); });
  app_->setPreferencesHandler([this](const std::string& serverName) {
    displayPreferences();
    // displayPreferences creates preferences_ if needed, so it is never null by this point.
    preferences_->selectServerWithName(serverName);
  });
  rebuildGrid();
}

ConsoleMainWindow::~ConsoleMainWindow() {
  app_->setGridChangedHandler(nullptr);
  app_->setPreferencesHandler(nullptr);
  delete preferences_;
  // Cells are detached here, while their panels still exist; the panels are deleted afterwards
  // along with the grid widget.
  detachCells();
}

// The cells outlive their panels: they are told to draw nowhere before the panels go.
void ConsoleMainWindow::detachCells() {
  // Uses the delegate's current row and column counts, so it must run before the delegate's grid
  // changes or right after, as rebuildGrid does.
  for (int y = 0; y < app_->rowCount(); ++y)
    for (int x = 0; x < app_->columnCount(); ++x) app_->cellAt(x, y)->setDisplay(nullptr);
}

void ConsoleMainWindow::rebuildGrid() {
  detachCells();
  // Panels can be deleted directly because no cell points at them any more after detachCells.
  for (CellWidget* w : cells_) delete w;
  cells_.clear();
  for (int y = 0; y < app_->rowCount(); ++y)
    for (int x = 0; x < app_->columnCount(); ++x) {
      auto* w = new CellWidget(app_->cellAt(x, y), app_, grid_);
      w->show();
      cells_.push_back(w);
    }
  resizeWindow();
}

void ConsoleMainWindow::resizeWindow() {
  const bool small = app_->smallCells();
  const int width = small ? kSmallCellWidth : kBigCellWidth;
  const int height = app_->showVTRControls() ? kCellHeightWithDeck : kCellHeight;
  for (CellWidget* w : cells_) {
    w->setShowVTRControls(app_->showVTRControls());
    const int x = w->cell()->xIndex(), y = w->cell()->yIndex();
    // kCellSpacing is -4, so neighbouring panels overlap by 4 px; with big cells the panel in
    // column 2 starts at 2 × (552 − 4) = 1096.
    w->setGeometry(x * (width + kCellSpacing), y * (height + kCellSpacing), width, height);
  }
  const int columns = app_->columnCount(), rows = app_->rowCount();
  // Example: three big columns give 3 × 552 + 2 × (−4) = 1648 px; a count of zero gives 0 instead
  // of −4.
  const int gridWidth = columns > 0 ? columns * width + (columns - 1) * kCellSpacing : 0;
  const int gridHeight = rows > 0 ? rows * height + (rows - 1) * kCellSpacing : 0;
  grid_->resize(gridWidth, gridHeight);
  // Compact only for one column of small cells: the gang buttons lose their captions and shrink to
  // 25 px, and the name controls are hidden.
  const bool compact = small && columns == 1;
  gangLabel_->setText(compact ? "Gang Controls" : "Gang Recording Controls");
  stopAll_->setText(compact ? "" : "Stop");
  pauseAll_->setText(compact ? "" : "Pause");
  recordAll_->setText(compact ? "" : "Rec");
  for (QPushButton* b : {stopAll_, pauseAll_, recordAll_}) b->setFixedWidth(compact ? kCompactGangSegment : kGangSegment);
  gangName_->setVisible(!compact);
  gangNameLabel_->setVisible(!compact);
  applyGangName_->setVisible(!compact);
  displayButtons_[0]->setChecked(small);
  displayButtons_[1]->setChecked(!small);
  displayButtons_[2]->setChecked(app_->showVTRControls());
  // The strip's controls may be taller than the Mac's, so the height is at least what they need;
  // the width is the grid's and its margins.
  layout()->activate();
  setMinimumWidth(0);
  // Width is the grid plus 5 px margins on each side; for three small rows without deck controls
  // the height is at least 3 × 186 − 8 + 73 = 623 px.
  resize(gridWidth + 10, std::max(gridHeight + 73, minimumSizeHint().height()));
}

void ConsoleMainWindow::displayPreferences() {
  // Made on first use and kept for the rest of the run.
  if (!preferences_) preferences_ = new PreferencesController(app_);
  // Reloaded on every showing, so the tables reflect the current defaults and the recorders found
  // since the last time.
  preferences_->reloadServers();
  preferences_->show();
  preferences_->raise();
}
