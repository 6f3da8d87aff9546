#pragma once
// The panel of one grid cell: recorder and device choice, state frame, counters, level meters,
// preview and the transport and gang controls. It shows what its MovieControllerCell holds and
// hands the user's actions to it.
#include "console/movie_controller_cell.h"

#include <QFrame>

#include <memory>
#include <vector>

class ApplicationDelegate;
class CColorCustomView;
class CVuMeterView;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class SampleCIView;

// Marks the panel view of a grid cell.
class CellView : public QFrame {
 public:
  using QFrame::QFrame;
};

class CellWidget : public CellView, public CellDisplay {
 public:
  CellWidget(MovieControllerCell* cell, ApplicationDelegate* app, QWidget* parent = nullptr);
  ~CellWidget() override;

  MovieControllerCell* cell() const { return cell_; }
  // Rebuilds the recorder pop-up from the directory.
  void updateSourcePopUpButton();
  void refresh();
  // The recorder pop-up's selected title.
  std::string sourceTitle() const;

  // CellDisplay
  void cellDisplayChanged() override;
  void setCellContentEnable(bool on) override;
  void rebuildInputPopUp() override;

 private:
  void sourceChanged(int index);
  void inputChanged(int index);

  MovieControllerCell* cell_;  // owned by the application delegate
  ApplicationDelegate* app_;
  std::vector<std::shared_ptr<ServerInfo>> popUpServers_;  // one per pop-up item (null: none)
  bool rebuilding_ = false;
  bool refreshQueued_ = false;
  std::uint64_t servicesToken_ = 0;

  QComboBox* sourcePopUp_;
  QComboBox* inputPopUp_;
  CColorCustomView* stateFrame_;
  SampleCIView* preview_;
  QLabel* timeCode_;
  QLabel* elapsed_;
  QLabel* recordingName_;
  QLabel* droppedFrames_;
  QLabel* remainingDisk_;
  QLabel* sourceLabel_;
  QLabel* connectionProblem_;  // "Not answering" or "Login refused"
  CVuMeterView* meters_[4];
  QPushButton* record_;
  QPushButton* pause_;
  QPushButton* stop_;
  QCheckBox* gang_;
};
