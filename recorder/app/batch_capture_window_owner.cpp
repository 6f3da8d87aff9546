/*
 * Owns the batch-capture window and the deck adapter it talks to, both made lazily for the current
 * main controller. batchCaptureController builds them on first use, and the menu actions and the
 * window button all go through it. setMainController, which the destructor also calls, saves the
 * list and destroys the window before the deck it holds a reference to.
 */
#include "recorder/app/batch_capture_window_owner.h"

#include <QEvent>

#include "recorder/app/lumaphore_controller.h"
#include "recorder/tape/ui/batch_capture_controller.h"
#include "recorder/tape/ui/batch_list_panels.h"

namespace app {

BatchCaptureWindowOwner::BatchCaptureWindowOwner() = default;

BatchCaptureWindowOwner::~BatchCaptureWindowOwner() { setMainController(nullptr); }

void BatchCaptureWindowOwner::setMainController(LumaphoreController* controller) {
  // Setting the same controller again keeps the window and its list as they are.
  if (controller == controller_) return;
  // The window goes before the deck it talks to; closing it saves the list.
  if (window_) window_->saveBatchCaptureArrayToPreferences();
  // The window is destroyed first because it holds a reference to *deck_.
  window_.reset();
  deck_.reset();
  controller_ = controller;
}

tape::BatchCaptureController* BatchCaptureWindowOwner::batchCaptureController() {
  if (!window_ && controller_) {
    // The deck is made first so that the window can be given a reference to it.
    deck_ = std::make_unique<ControllerBatchCaptureDeck>(*controller_);
    window_ = std::make_unique<tape::BatchCaptureController>(controller_->batchCaptureList(), *deck_);
  }
  return window_.get();
}

void BatchCaptureWindowOwner::batchCaptureButtonPushed() {
  tape::BatchCaptureController* window = batchCaptureController();
  if (!window) return;
  window->show();
  window->raise();
  window->activateWindow();
}

void BatchCaptureWindowOwner::batchListMenuAction(BatchListMenuItem item, QWidget* parent, bool silent) {
  tape::BatchCaptureController* window = batchCaptureController();
  if (!window) return;
  // Every item, the imports included, works on the list the window holds.
  tape::BatchCaptureList& list = window->batchCaptureArray();
  switch (item) {
    case BatchListMenuItem::OpenWindow: batchCaptureButtonPushed(); break;
    case BatchListMenuItem::ImportXML: tape::importXMLBatchList(parent, list, silent); break;
    case BatchListMenuItem::ImportTabDelimited: tape::importTabDelimitedBatchList(parent, list, silent); break;
    case BatchListMenuItem::ExportXML: tape::exportXMLBatchList(parent, list); break;
    case BatchListMenuItem::Clear: clearBatchCaptureList(); break;
  }
}

void BatchCaptureWindowOwner::clearBatchCaptureList() {
  tape::BatchCaptureController* window = batchCaptureController();
  if (!window) return;
  // Saving straight after makes the emptied list persist even if the window is never closed.
  window->removeAllBatchCaptureRecords();
  window->saveBatchCaptureArrayToPreferences();
}

bool BatchCaptureWindowOwner::routeKeyEvent(QObject* receiver, QEvent* event) {
  // Never creates the window; only key presses are offered to it, and anything else returns false.
  return window_ && event->type() == QEvent::KeyPress && window_->routeKeyEvent(receiver, event);
}

}  // namespace app
