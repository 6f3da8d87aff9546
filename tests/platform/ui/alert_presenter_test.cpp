/*
 * Tests the process-wide alert presenter. ScriptedAlertPresenter answers from a queue and falls
 * back to each alert's default. BackgroundAlertPresenter logs a problem line and returns the
 * default at once. With no presenter set, the background presenter is the one used. Each test sets
 * its presenter or log sink and resets it to nullptr before it ends.
 */
#include "platform/foundation/log_sink.h"
#include "platform/ui/alert_presenter.h"

#include <gtest/gtest.h>

#include "common/captured_log.h"

#include <mutex>
#include <string>
#include <vector>

using namespace platform;

TEST(AlertPresenter, ScriptedDoubleAnswersFromItsQueueThenWithTheDefault) {
  auto scripted = std::make_shared<ScriptedAlertPresenter>();
  setAlertPresenter(scripted);
  scripted->queueAnswer(1);
  // The first alert takes the queued 1. With the queue now empty, the second gets its default of
  // 1, and the third, which has no buttons, gets 0.
  EXPECT_EQ(presentAlert({"Stop recording?", "A recording is running.", {"Cancel", "Stop"}, 0}), 1);
  EXPECT_EQ(presentAlert({"Disk full", "", {"OK", "Show"}, 1}), 1);
  EXPECT_EQ(presentAlert({"No buttons", "", {}, 0}), 0);
  const auto shown = scripted->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Stop recording?");
  EXPECT_EQ(shown[0].message, "A recording is running.");
  // The third alert was given no buttons, yet it was shown with a single "OK".
  EXPECT_EQ(shown[2].shownButtons(), std::vector<std::string>{"OK"});
  setAlertPresenter(nullptr);
}

TEST(AlertPresenter, BackgroundPresenterLogsAProblemLineAndAnswersTheDefaultAtOnce) {
  auto sink = std::make_shared<testsupport::CapturedLog>();
  setLogSink(sink);
  BackgroundAlertPresenter background;
  // Default 1 answers "Continue", and the newline in the message is logged as a backslash followed
  // by n. A default of 7 with a single button gives 0.
  EXPECT_EQ(background.present({"Device missing", "The saved\ndevice is gone.", {"Quit", "Continue"}, 1}), 1);
  EXPECT_EQ(background.present({"Out of range", "", {"OK"}, 7}), 0);
  setLogSink(nullptr);
  const auto lines = sink->entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].problem);
  EXPECT_EQ(lines[0].text, "Alert: Device missing - The saved\\ndevice is gone. (answered \"Continue\")");
}

TEST(AlertPresenter, WithoutAWidgetApplicationTheDefaultPresenterIsTheBackgroundOne) {
  setAlertPresenter(nullptr);
  EXPECT_NE(dynamic_cast<BackgroundAlertPresenter*>(alertPresenter().get()), nullptr);
  setAlertPresenter(nullptr);
}
