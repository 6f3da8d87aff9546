#pragma once
// The console's one window: the grid of cell panels in a scroll view, the gang controls with the
// gang recording name, and the choice of small cells, big cells or deck controls.
#include <QWidget>

#include <vector>

class ApplicationDelegate;
class CellWidget;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class PreferencesController;

class ConsoleMainWindow : public QWidget {
 public:
  // Cell sizes and the window's margins around the grid.
  static constexpr int kBigCellWidth = 552;
  static constexpr int kSmallCellWidth = 288;
  static constexpr int kCellHeight = 186;
  static constexpr int kCellHeightWithDeck = 225;
  static constexpr int kCellSpacing = -4;

  explicit ConsoleMainWindow(ApplicationDelegate* app, QWidget* parent = nullptr);
  ~ConsoleMainWindow() override;

  // Rebuilds the cell panels after the grid changed, then lays the window out.
  void rebuildGrid();
  void resizeWindow();
  const std::vector<CellWidget*>& cellWidgets() const { return cells_; }
  QWidget* gridWidget() const { return grid_; }
  // The display choice's segments (0 small cells, 1 big cells, 2 deck controls) and the gang name.
  QPushButton* displayButton(int segment) const { return displayButtons_[segment]; }
  QLineEdit* gangNameField() const { return gangName_; }
  // Shows the preferences window (made on first use).
  void displayPreferences();
  PreferencesController* preferences() const { return preferences_; }

 private:
  void detachCells();

  ApplicationDelegate* app_;
  QScrollArea* scroll_;
  QWidget* grid_;
  std::vector<CellWidget*> cells_;
  QPushButton* stopAll_;
  QPushButton* pauseAll_;
  QPushButton* recordAll_;
  QLabel* gangLabel_;
  QLineEdit* gangName_;
  QLabel* gangNameLabel_;
  QPushButton* applyGangName_;
  QPushButton* displayButtons_[3];
  PreferencesController* preferences_ = nullptr;
};
