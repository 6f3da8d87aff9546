#pragma once
// The console's preferences window: the typed recorders (address, name, channel, user and
// password) and the logins of recorders found by Bonjour, the grid size, the poll interval and the
// multicam export settings. Passwords go to the console's password store; the window shows only
// that one is set, never its text. Closing the window rebuilds the directory and the grid.
#include <QWidget>

#include <string>

class ApplicationDelegate;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;
class QTableWidget;

class PreferencesController : public QWidget {
 public:
  static constexpr const char* kPreferencesWindowDidClose = "PreferencesWindowDidClose";
  // What a set password shows as.
  static constexpr const char* kPasswordMask = "••••••••";

  explicit PreferencesController(ApplicationDelegate* app, QWidget* parent = nullptr);

  // Segment 0 adds a typed recorder and starts editing its first column; 1 removes the selected one.
  void segmentedControlButtonPushed(int segment);
  // Selects the Bonjour recorder of that name, else the typed recorder of that address.
  void selectServerWithName(const std::string& name);
  int numberOfRows() const;
  int numberOfColumns() const;
  // Applies a folder chosen for the export.
  void setExportFolder(const QString& folder);

  QTableWidget* manualTable() const { return manual_; }
  QTableWidget* bonjourTable() const { return bonjour_; }
  QSpinBox* rowStepper() const { return rows_; }
  QSpinBox* columnStepper() const { return columns_; }
  QComboBox* refreshPopUp() const { return refresh_; }
  QLineEdit* exportFolderField() const { return exportFolder_; }
  QCheckBox* eraseBox() const { return erase_; }
  // Reloads both tables from the defaults and the directory.
  void reloadServers();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void manualCellChanged(int row, int column);
  void bonjourCellChanged(int row, int column);
  void setPassword(bool manual, int row, const std::string& password);
  void selectButtonPushed();

  ApplicationDelegate* app_;
  QTableWidget* manual_;
  QTableWidget* bonjour_;
  QSpinBox* rows_;
  QSpinBox* columns_;
  QComboBox* refresh_;
  QLineEdit* exportFolder_;
  QCheckBox* erase_;
  QCheckBox* exportAfterRecordAll_;
  QComboBox* scanMode_;
  bool loading_ = false;
};
