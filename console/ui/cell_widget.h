#pragma once
// The panel of one grid cell: recorder and device choice, state frame, counters, level meters,
// preview (which drags the recorder's recording settings), the transport, still, name, gang and
// settings controls, and the deck controls with the jog/shuttle slider. It shows what its
// MovieControllerCell holds and hands the user's actions to it; the settings sheets and the event
// editors open from it.
#include "console/movie_controller_cell.h"
#include "console/ui/settings_sheets.h"
#include "platform/ui/jog_shuttle.h"
#include "recorder/app/views/sample_ci_view.h"

#include <QFrame>
#include <QPointer>

#include <memory>
#include <vector>

class ApplicationDelegate;
class CColorCustomView;
class QAction;
class CVuMeterView;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QPushButton;

// Marks the panel view of a grid cell.
class CellView : public QFrame {
 public:
  using QFrame::QFrame;
};

// The preview: dragging it carries the recorder's recording settings.
class NSDraggableImageView : public SampleCIView {
 public:
  explicit NSDraggableImageView(MovieControllerCell* cell, QWidget* parent = nullptr) : SampleCIView(parent), cell_(cell) {}
  // What a drag carries: the settings under "lumaphoreRecordingSettings", or nothing when the
  // recorder has given none.
  QMimeData* fillPasteboard() const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  MovieControllerCell* cell_;
  QPoint pressedAt_;
  bool pressed_ = false;
};

class CellWidget : public CellView, public CellDisplay, public JogShuttleSliderCell_Controller {
 public:
  CellWidget(MovieControllerCell* cell, ApplicationDelegate* app, QWidget* parent = nullptr);
  ~CellWidget() override;

  MovieControllerCell* cell() const { return cell_; }
  // Rebuilds the recorder pop-up from the directory.
  void updateSourcePopUpButton();
  void refresh();
  // The recorder pop-up's selected title.
  std::string sourceTitle() const;
  // Shows or hides the deck controls.
  void setShowVTRControls(bool on);

  // The sheet open on this cell, if any.
  CellSettingsSheet* settingsSheet() const { return sheet_; }
  OldCellSettingsSheet* oldSettingsSheet() const { return oldSheet_; }

  // CellDisplay
  void cellDisplayChanged() override;
  void setCellContentEnable(bool on) override;
  void rebuildInputPopUp() override;
  void displaySettingsDialog(bool oldSheet) override;
  void capturePathValidated() override;
  void capturePathRefused() override;
  void vtrStatusChanged() override;

  // JogShuttleSliderCell_Controller: the release is acted on once the slider's own handling is done.
  void userStoppedDraggingSlider(JogShuttleSliderCell* sender) override;
 private:
  void sourceChanged(int index);
  void inputChanged(int index);
  void buildDeckControls(QWidget* parent);
  void refreshDeckControls();
  void jogShuttleReleased();

  MovieControllerCell* cell_;  // owned by the application delegate
  ApplicationDelegate* app_;
  std::vector<std::shared_ptr<ServerInfo>> popUpServers_;  // one per pop-up item (null: none)
  bool rebuilding_ = false;
  bool refreshQueued_ = false;
  std::uint64_t servicesToken_ = 0;

  QComboBox* sourcePopUp_;
  QComboBox* inputPopUp_;
  CColorCustomView* stateFrame_;
  NSDraggableImageView* preview_;
  QLabel* timeCode_;
  QLabel* elapsed_;
  QLineEdit* recordingName_;
  QCheckBox* autoRecName_;
  QLabel* nameRefusal_;
  QLabel* droppedFrames_;
  QLabel* remainingDisk_;
  QLabel* sourceLabel_;
  QLabel* connectionProblem_;  // "Not answering" or "Login refused"
  CVuMeterView* meters_[4];
  QPushButton* record_;
  QPushButton* pause_;
  QPushButton* stop_;
  QPushButton* camera_;
  QPushButton* settings_;
  QCheckBox* gang_;
  // The same actions in the cell's menu.
  QAction* recMenuItem_;
  QAction* pauseMenuItem_;
  QAction* stopMenuItem_;
  QAction* captureMenuItem_;

  // Deck controls.
  QWidget* vtrControlsView_ = nullptr;
  QPushButton* vtrSegments_[5] = {};
  QPushButton* vtrMarks_[3] = {};
  QPushButton* vtrStandByOff_ = nullptr;
  QLineEdit* vtrInPoint_ = nullptr;
  QLineEdit* vtrOutPoint_ = nullptr;
  QLabel* vtrStatus_ = nullptr;
  JogShuttleSliderCell* jogShuttleSlider_ = nullptr;
  JogShuttleStatusView* jogShuttleStatusView_ = nullptr;

  QPointer<CellSettingsSheet> sheet_;
  QPointer<OldCellSettingsSheet> oldSheet_;
};
