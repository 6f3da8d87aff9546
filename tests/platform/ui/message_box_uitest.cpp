/*
 * Drives a real modal QMessageBox through MessageBoxAlertPresenter. A polling timer in the common
 * run-loop mode finds the box and records whether the ModalGate is raised and what text the labels
 * show. It then clicks the named button and stops itself. A separate default-mode timer checks
 * that timers of that mode wait until the box has closed.
 */
#include "platform/foundation/run_loop.h"
#include "platform/ui/alert_presenter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

using namespace platform;

namespace {
// Clicks the button with the given text in the modal message box once it is up.
void clickWhenShown(const QString& text, bool* gateWasRaised, QString* shownText) {
  Timer* poll = new Timer;
  // Polls every 0.005 s in the common mode, the mode the test relies on to keep firing while the
  // box runs its modal loop.
  poll->start(0.005, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    *gateWasRaised = ModalGate::isRaised();
    for (QLabel* l : box->findChildren<QLabel*>())
      if (!l->text().isEmpty()) *shownText += l->text() + "|";
    for (QAbstractButton* b : box->buttons())
      if (b->text() == text) b->click();
    poll->invalidate();
    // The timer is still inside its own callback here, so deleting it is left to a later
    // main-thread turn.
    performOnMainThread([poll] { delete poll; });
  }, true, RunLoopMode::Common);
}
}  // namespace

TEST(MessageBoxAlertPresenter, ShowsPlainTextRaisesTheGateAndReturnsTheChosenButton) {
  bool gateRaised = false;
  QString text;
  int defaultModeFired = 0;
  // Comes due after 1 ms, before the box goes up. The presenter returns with this timer still not
  // fired.
  auto waiting = Timer::scheduled(0.001, [&] { ++defaultModeFired; });
  clickWhenShown("Stop", &gateRaised, &text);
  MessageBoxAlertPresenter presenter;
  const int answer = presenter.present({"<b>Stop?</b>", "Recording <i>runs</i>", {"Cancel", "Stop"}, 0});
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(gateRaised);
  EXPECT_FALSE(ModalGate::isRaised());
  EXPECT_TRUE(text.contains("<b>Stop?</b>")) << text.toStdString();
  EXPECT_TRUE(text.contains("Recording <i>runs</i>")) << text.toStdString();
  // The default-mode timer came due while the box was up: it waited, and fires now.
  EXPECT_EQ(defaultModeFired, 0);
  // Runs the event loop up to 1000 times, 5 ms at most each time, so the waiting timer can fire;
  // it must fire exactly once.
  for (int i = 0; i < 1000 && defaultModeFired == 0; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(defaultModeFired, 1);
}
