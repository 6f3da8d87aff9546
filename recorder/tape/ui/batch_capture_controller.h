#pragma once
// The batch-capture window: the list's table, the deck's status and time code, the transport,
// add and remove, mark in and out, the jog/shuttle slider, the go-to-time-code and deck settings
// sheets, the record sheet, and Capture and Abort. It works on the application's one list and
// reaches the deck through a BatchCaptureDeck. While it exists it receives the main window's
// refresh (deck status and time code) and the list's reloads. Main thread only.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/jog_shuttle.h"
#include "recorder/tape/batch_capture_list.h"
#include "recorder/tape/batch_capture_status.h"
#include "recorder/tape/ui/batch_capture_deck.h"
#include "recorder/tape/ui/batch_capture_sheets.h"
#include "recorder/tape/ui/batch_capture_table.h"
#include "recorder/tape/ui/key_down_info.h"
#include "recorder/tape/ui/segmented_control.h"

class QKeyEvent;
class QLabel;
class QPushButton;

namespace tape {

// The user default that returns the slider to zero whenever it is let go.
inline constexpr const char* kVTRShuttleReturnToZeroKey = "VTRShutleReturnToZero";
inline constexpr const char* kVTRInPointOffsetDefaultsKey = "VTR In Point Offset";
inline constexpr const char* kVTROutPointOffsetDefaultsKey = "VTR Out Point Offset";

class BatchCaptureController : public QWidget,
                               public BatchCaptureStatusReceiver,
                               public JogShuttleSliderCell_Controller {
  Q_OBJECT
 public:
  // Registers itself as the receiver of the main window's refresh.
  BatchCaptureController(BatchCaptureList& list, BatchCaptureDeck& deck, QWidget* parent = nullptr);
  ~BatchCaptureController() override;

  // ---- from the application ----
  void setFramesPerSecond(double framesPerSecond) { framesPerSecond_ = framesPerSecond; }
  void setDropFrame(bool dropFrame) { dropFrame_ = dropFrame; }
  // Shows the text, enables the controls by the engine's state, and returns the slider to zero
  // when the deck's state changed to anything but shuttling.
  void updateVtrStatus(const std::string& statusText) override;
  // Shows the deck's time code and keeps its seconds; the table follows the engine's time-code
  // rate.
  void deviceCurrentTimeCodeString(const std::string& text, double currentTimeCode) override;
  void reloadBatchCaptureRecordTableView() override;
  // Keyboard control; true when the key was used. Only while the transport is enabled and the
  // window is the active one.
  bool handleKey(const QKeyEvent& event);
  // The application's key routing: a key press aimed at this window (not at one of its sheets)
  // goes to handleKey first; true when it was used.
  bool routeKeyEvent(QObject* receiver, QEvent* event);

  // ---- the list ----
  const std::vector<BatchCaptureRecordPtr>& arrangedBatchCaptureArray() const { return list_.items(); }
  BatchCaptureList& batchCaptureArray() { return list_; }
  void addBatchCaptureRecord(BatchCaptureRecordPtr record);
  void deleteBatchCaptureRecord(const BatchCaptureRecord* record);
  // Removes the first displayed record as many times as there were records.
  void removeAllBatchCaptureRecords();
  void removeBatchCaptureRecordAtIndex(std::size_t index);
  void replaceBatchCaptureAtIndex(std::size_t index, BatchCaptureRecordPtr record);
  void saveBatchCaptureArrayToPreferences();
  void batchCaptureArrayFromPreferences();
  int recordCount() const { return recordCount_; }
  void setRecordCount(int count) { recordCount_ = count; }
  void setLastClickedRow(int row) { lastClickedRow_ = row; }

  // ---- actions ----
  void batchRecordSegmentedPushed(int segment);
  // A new record after the last one (name, reel, in point at the deck's time code and 10 s) shown
  // in the record sheet; appended when confirmed. The list is saved either way.
  void addARecord();
  void removeABatchCaptureRecord();
  void markSegmentPushed(int segment);
  void markIN();
  void markOUT();
  void vtrControlSegmentPushed(int segment);
  // Sorts, marks every record not yet captured as waiting and starts them; the "Warning" alert
  // when the deck cannot be used.
  void capturePushed();
  void abortCapturePushed();
  void sortBatchCapture();
  void gotoTCPushed();
  void validGotoTC();
  void cancelGotoTCPushed();
  void vtrSettingsButtonPushed();
  void okVTRSettingsButtonPushed();
  void cancelVTRSettingsButtonPushed();
  void doubleClick(int row);
  // The record sheet over the window, filled from the record; done(true) after the sheet's
  // values were written back into it.
  void editRecord(const BatchCaptureRecordPtr& record, std::function<void(bool confirmed)> done);
  // With the deck idle, the record last right-clicked is not captured again.
  void resetRecordSatus();
  void tableViewSelectionDidChange();

  // ---- the jog/shuttle slider ----
  void jogShuttleSliderAction();
  void sendVTRShuttleSpeed();
  void returnJogSliderValueToZero();
  void userStartedDraggingSlider(JogShuttleSliderCell* sender) override;
  // Acts after one hop through a background thread back to the main thread.
  void userStoppedDraggingSlider(JogShuttleSliderCell* sender) override;
  // 2·|p| up to half travel, then 62·|p| − 30, signed as p (the value over the maximum).
  static double shuttleSpeedForPosition(double p);

  float vtrSpeed() const { return vtrSpeed_; }
  float lastSentVRTSpeed() const { return lastSentVRTSpeed_; }
  float previousJogShuttleValue() const { return previousJogShuttleValue_; }
  const std::string& vtrStatusText() const { return vtrStatusText_; }
  double currentTimeCode() const { return currentTimeCode_; }

  // ---- the window's controls ----
  BatchCaptureCustomTableView* batchCaptureTableView() const { return table_; }
  BatchCaptureTableModel* tableModel() const { return model_; }
  SegmentedControl* vtrControl() const { return vtrControl_; }
  SegmentedControl* batchCaptureControl() const { return batchCaptureControl_; }
  SegmentedControl* inOutMarkControl() const { return inOutMarkControl_; }
  QPushButton* captureButton() const { return captureButton_; }
  QPushButton* abortCaptureButton() const { return abortCaptureButton_; }
  QPushButton* gotoButton() const { return gotoButton_; }
  QPushButton* vtrSettingsButton() const { return vtrSettingsButton_; }
  QLabel* vtrStatusTextField() const { return vtrStatusTextField_; }
  QLabel* vtrDeviceCurrentField() const { return vtrDeviceCurrentField_; }
  JogShuttleSliderCell* jogShuttleSlider() const { return jogShuttleSlider_; }
  JogShuttleStatusView* jogShuttleStatusView() const { return jogShuttleStatusView_; }
  BatchRecordSheet* batchRecordWindow() const { return batchRecordWindow_; }
  GotoTimeCodeSheet* gotoTCWindow() const { return gotoTCWindow_; }
  VtrSettingsSheet* vtrSettingsWindow() const { return vtrSettingsWindow_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The one selected record, when exactly one row is selected.
  BatchCaptureRecordPtr selectedRecord() const;
  int selectedRow() const;
  TimeCodeRecordValue pointAt(double seconds) const;
  void finishSliderRelease();
  bool sheetIsOpen() const;

  BatchCaptureList& list_;
  BatchCaptureDeck& deck_;

  float vtrSpeed_ = 0.0f;
  float lastSentVRTSpeed_ = 0.0f;
  float previousJogShuttleValue_ = 0.0f;
  int recordCount_ = 0;
  int lastClickedRow_ = 0;
  bool editing_ = false;
  double currentTimeCode_ = 0.0;
  double framesPerSecond_ = 25.0;
  bool dropFrame_ = false;
  bool result_ = false;
  std::int32_t previousSerialVTRStatus_ = 99;
  std::string vtrStatusText_;

  BatchCaptureTableModel* model_ = nullptr;
  BatchCaptureCustomTableView* table_ = nullptr;
  SegmentedControl* vtrControl_ = nullptr;
  SegmentedControl* batchCaptureControl_ = nullptr;
  SegmentedControl* inOutMarkControl_ = nullptr;
  QPushButton* captureButton_ = nullptr;
  QPushButton* abortCaptureButton_ = nullptr;
  QPushButton* gotoButton_ = nullptr;
  QPushButton* vtrSettingsButton_ = nullptr;
  QLabel* vtrStatusTextField_ = nullptr;
  QLabel* vtrDeviceCurrentField_ = nullptr;
  JogShuttleSliderCell* jogShuttleSlider_ = nullptr;
  JogShuttleStatusView* jogShuttleStatusView_ = nullptr;
  BatchRecordSheet* batchRecordWindow_ = nullptr;
  GotoTimeCodeSheet* gotoTCWindow_ = nullptr;
  VtrSettingsSheet* vtrSettingsWindow_ = nullptr;
  // Lives as long as the window: a slider release coming back from its background hop finds it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tape
