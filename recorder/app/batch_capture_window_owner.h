#pragma once
// The application's batch-capture window: made on first use over the main controller's list and
// deck (it then receives the main window's refresh), opened from the Window menu, acted on by the
// batch list's File menu items, and given the key presses aimed at it. A new main controller (or
// none) closes it, since it works on the old one's list and deck. Main thread only.
#include <memory>

#include "recorder/app/batch_capture_deck.h"
#include "recorder/app/menu_commands.h"

class QEvent;
class QObject;
class QWidget;

namespace tape {
class BatchCaptureController;
}

namespace app {

class LumaphoreController;

class BatchCaptureWindowOwner {
 public:
  BatchCaptureWindowOwner();
  ~BatchCaptureWindowOwner();
  BatchCaptureWindowOwner(const BatchCaptureWindowOwner&) = delete;
  BatchCaptureWindowOwner& operator=(const BatchCaptureWindowOwner&) = delete;

  // Saves the list and closes the window when the controller changes.
  void setMainController(LumaphoreController* controller);

  // The window, made when needed; null without a main controller.
  tape::BatchCaptureController* batchCaptureController();
  tape::BatchCaptureController* existingBatchCaptureController() const { return window_.get(); }
  // Makes the window when needed and brings it to the front.
  void batchCaptureButtonPushed();
  // Each item makes the window first. The list files' panels open over parent; imports are silent
  // when asked.
  void batchListMenuAction(BatchListMenuItem item, QWidget* parent, bool silent);
  // Removes every record and saves the list.
  void clearBatchCaptureList();
  // A key press aimed at the window goes to its keyboard control; true when it was used.
  bool routeKeyEvent(QObject* receiver, QEvent* event);

 private:
  LumaphoreController* controller_ = nullptr;
  std::unique_ptr<ControllerBatchCaptureDeck> deck_;
  std::unique_ptr<tape::BatchCaptureController> window_;
};

}  // namespace app
