// The scheduling window under offscreen Qt: add, edit and remove events through the sheet, the
// sheet's refusals (with the sheet left open), picker coupling, automatic naming, the sheet's
// destinations, and the saved schedule read back by Python's plistlib.
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/automation/ui/scheduling_window_controller.h"
#include "support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <functional>

namespace automation {
namespace {

// Each test gets its own temporary defaults file, a scripted alert presenter, a beep counter and a
// shown scheduling window over a ScheduledEvents that writes into those defaults.
class SchedulingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testsupport::makeTempDir("schedwin");
    defaultsPath = folder + "/defaults.plist";
    // The defaults file lives in the per-test folder; savedEvents later opens a second
    // UserDefaults on this same path to read what reached the file.
    defaults = std::make_shared<platform::UserDefaults>("test.schedwin", defaultsPath);
    platform::UserDefaults::setStandard(defaults);
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    // Every refusal in the sheet is expected to beep once, so a case can compare the count before
    // and after pressing OK.
    setScheduleBeepHandler([this] { ++beeps; });
    events = std::make_unique<ScheduledEvents>(defaults);
    window = std::make_unique<CSchedulingWindowController>(*events);
    window->show();
  }
  void TearDown() override {
    // The window is destroyed first, while the beep handler and alert presenter installed in SetUp
    // are still in place; both are then cleared so the next test starts without this one's.
    window.reset();
    setScheduleBeepHandler(nullptr);
    platform::setAlertPresenter(nullptr);
  }

  // Runs fn inside the sheet once it is up, then presses button.
  void withSheet(QAbstractButton* button, std::function<void(CSchedulingWindowController&)> fn) {
    // Shows the sheet by clicking button and runs fn from inside it. The zero-delay timer can only
    // fire in the event loop that runs while the sheet is up, so if the click returned without
    // showing the sheet, ran stays false and the last check fails. If fn leaves the sheet open, it
    // is cancelled so the click can return.
    bool ran = false;
    QTimer::singleShot(0, [&] {
      ran = true;
      EXPECT_TRUE(window->eventSheetWindow()->isVisible());
      fn(*window);
      if (window->eventSheetWindow()->isVisible()) window->cancelButton()->click();
    });
    button->click();
    EXPECT_TRUE(ran);
  }

  // Seconds are set too, so a duration picker can take a value under a minute, as the 9 s case
  // does.
  static void setTime(QTimeEdit* picker, int h, int m, int s) { picker->setTime(QTime(h, m, s)); }
  // Switches to the weekly tab (index 1) and leaves exactly the given days checked; days run 0 to
  // 6, and day 1 shows as "M" in the second place of daysString.
  static void weeklyOn(CSchedulingWindowController& w, std::initializer_list<int> days) {
    w.tabView()->setCurrentIndex(1);
    for (int d = 0; d < 7; ++d) w.dayCheckBox(d)->setChecked(false);
    for (int d : days) w.dayCheckBox(d)->setChecked(true);
  }
  // The alert messages shown since the last call.
  std::vector<std::string> takeAlerts() {
    // Clearing after reading makes each call return only the alerts raised since the previous
    // call, so an exact comparison also proves that no other alert was shown.
    std::vector<std::string> out;
    for (const auto& a : alerts->shown()) out.push_back(a.message);
    alerts->clear();
    return out;
  }
  std::vector<CRecordingEvent> savedEvents() {
    // Flushes first, then reads through a fresh UserDefaults and ScheduledEvents, so the result
    // reflects the file on disk rather than the objects in memory.
    events->flushSchedulingEvents();
    ScheduledEvents reread(std::make_shared<platform::UserDefaults>("test.schedwin", defaultsPath));
    reread.readSchedulingEventsFromPreferences();
    return reread.events();
  }

  std::string folder, defaultsPath;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::unique_ptr<ScheduledEvents> events;
  std::unique_ptr<CSchedulingWindowController> window;
  int beeps = 0;
};

TEST_F(SchedulingWindowTest, AddEditAndRemoveAnEventAndTheDefaultsFollowAtOnce) {
  // Add: a Monday event 10:00 for an hour; the first OK with an empty name is refused inside
  // the sheet, which stays open with what was typed.
  withSheet(window->addEventButton(), [&](CSchedulingWindowController& w) {
    // A new event starts with every day checked, the placeholder name and one destination row.
    for (int d = 0; d < 7; ++d) EXPECT_TRUE(w.dayCheckBox(d)->isChecked());  // a new event: every day
    EXPECT_EQ(w.recordingNameField()->text(), "Untitled Recording");
    EXPECT_EQ(w.destinationsTableView()->rowCount(), 1);
    weeklyOn(w, {1});
    setTime(w.startTimePicker(), 10, 0, 0);
    setTime(w.durationPicker(), 1, 0, 0);
    // The end time follows start plus duration: 10:00 plus 1:00 gives 11:00.
    EXPECT_EQ(w.endTimePicker()->time(), QTime(11, 0, 0));
    w.recordingNameField()->setText("");
    // The empty name is refused with exactly one alert, the sheet stays up, and the start time
    // typed before is kept.
    w.okButton()->click();
    EXPECT_EQ(takeAlerts(), std::vector<std::string>{"The recording name cannot be empty."});
    EXPECT_TRUE(w.eventSheetWindow()->isVisible());
    EXPECT_EQ(w.startTimePicker()->time(), QTime(10, 0, 0));
    w.recordingNameField()->setText("Morning Show");
    w.okButton()->click();
    EXPECT_FALSE(w.eventSheetWindow()->isVisible());
  });
  ASSERT_EQ(events->size(), 1u);
  const CRecordingEvent added = events->events()[0];
  // Only day 1 is set; times are seconds since midnight: 10 h is 36000, 1 h is 3600, and the end
  // is 39600.
  EXPECT_EQ(added.daysString(), "-M-----");
  EXPECT_DOUBLE_EQ(added.startTime(), 36000);
  EXPECT_DOUBLE_EQ(added.duration(), 3600);
  EXPECT_DOUBLE_EQ(added.endTime(), 39600);
  EXPECT_EQ(added.recordingName(), std::optional<std::string>("Morning Show"));
  EXPECT_EQ(window->eventsTableView()->rowCount(), 1);
  // Column 4 of the events table shows the recording name.
  EXPECT_EQ(window->eventsTableView()->item(0, 4)->text(), "Morning Show");
  ASSERT_EQ(savedEvents().size(), 1u);  // saved at once

  // Edit: only the name changes; its own row is not compared with it.
  window->eventsTableView()->selectRow(0);
  withSheet(window->editEventButton(), [&](CSchedulingWindowController& w) {
    // Editing reopens on the weekly tab with the event's own days: Monday on, Tuesday off.
    EXPECT_EQ(w.tabView()->currentIndex(), 1);
    EXPECT_TRUE(w.dayCheckBox(1)->isChecked());
    EXPECT_FALSE(w.dayCheckBox(2)->isChecked());
    w.recordingNameField()->setText("Breakfast");
    w.okButton()->click();
  });
  // No overlap alert: the event being edited is not compared with itself.
  EXPECT_TRUE(takeAlerts().empty());
  ASSERT_EQ(events->size(), 1u);
  // The same uuid shows the edit replaced the event in place rather than adding a second one.
  EXPECT_EQ(events->events()[0].uuid(), added.uuid());
  EXPECT_EQ(events->events()[0].recordingName(), std::optional<std::string>("Breakfast"));
  EXPECT_EQ(window->eventsTableView()->item(0, 4)->text(), "Breakfast");
  ASSERT_EQ(savedEvents().size(), 1u);
  EXPECT_EQ(savedEvents()[0].recordingName(), std::optional<std::string>("Breakfast"));

  // A cancelled edit changes nothing.
  window->eventsTableView()->selectRow(0);
  withSheet(window->editEventButton(), [&](CSchedulingWindowController& w) {
    w.recordingNameField()->setText("Never");
    w.cancelButton()->click();
  });
  EXPECT_EQ(events->events()[0].recordingName(), std::optional<std::string>("Breakfast"));

  // Remove.
  window->eventsTableView()->selectRow(0);
  EXPECT_TRUE(window->removeEventButton()->isEnabled());
  window->removeEventButton()->click();
  EXPECT_EQ(events->size(), 0u);
  EXPECT_EQ(window->eventsTableView()->rowCount(), 0);
  // The removal reaches the file as well.
  EXPECT_TRUE(savedEvents().empty());
}

TEST_F(SchedulingWindowTest, TheSheetRefusesShortLongAndOverlappingEvents) {
  // The existing event runs Monday from 10:00 to 11:00.
  CRecordingEvent monday;
  monday.setShouldRecord(true, 1);
  monday.setStartTime(10 * 3600.0);
  monday.setDuration(3600.0);
  monday.setRecordingName("Existing");
  events->setEvents({monday});

  struct Case {
    const char* name;
    std::function<void(CSchedulingWindowController&)> fill;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"touching the existing event on a shared weekday",
       [](CSchedulingWindowController& w) {
         // Starts at 11:00, exactly when the Monday event ends; since both include Monday,
         // touching counts as overlapping and is refused.
         weeklyOn(w, {1, 3});
         setTime(w.startTimePicker(), 11, 0, 0);
         setTime(w.durationPicker(), 0, 30, 0);
       },
       "The current event overlaps an existing event"},
      {"shorter than 10 s",
       [](CSchedulingWindowController& w) {
         // Tuesday avoids the Monday event, so only the 9 s duration is at fault.
         weeklyOn(w, {2});
         setTime(w.startTimePicker(), 11, 0, 0);
         setTime(w.durationPicker(), 0, 0, 9);
       },
       "The event cannot be shorter than 10 seconds."},
      {"23:00 to 00:30 the next day is 12 h 30 min",
       [](CSchedulingWindowController& w) {
         weeklyOn(w, {2});
         setTime(w.startTimePicker(), 11, 0, 0);
         // Setting the end picker derives the duration: 11:00 to 23:30 is 12 h 30 min, over the 12
         // h limit.
         setTime(w.endTimePicker(), 23, 30, 0);
       },
       "The event cannot be longer than 12 hours."},
      {"23:00 to 01:00 runs past midnight for 2 h",
       [](CSchedulingWindowController& w) {
         weeklyOn(w, {5});
         setTime(w.startTimePicker(), 23, 0, 0);
         // An end earlier than the start is read as the next day: 23:00 to 01:00 gives a 2 h
         // duration.
         setTime(w.endTimePicker(), 1, 0, 0);
         EXPECT_EQ(w.durationPicker()->time(), QTime(2, 0, 0));
       },
       nullptr},
  };
  // The cases share one events list: each refused case adds nothing, and the only accepted case
  // comes last, so events().back() afterwards is that event.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = events->size();
    withSheet(window->addEventButton(), [&](CSchedulingWindowController& w) {
      c.fill(w);
      w.recordingNameField()->setText("New");
      const int beepsBefore = beeps;
      w.okButton()->click();
      // In the accepted case OK closes the sheet, so withSheet has nothing to cancel.
      if (c.refusal) {
        EXPECT_EQ(takeAlerts(), std::vector<std::string>{c.refusal});
        EXPECT_EQ(beeps, beepsBefore + 1);
        EXPECT_TRUE(w.eventSheetWindow()->isVisible());
      }
    });
    EXPECT_EQ(events->size(), before + (c.refusal ? 0 : 1));
  }
  // The end time is stored past the 86400 s of one day: 23 h plus 2 h is 25 h, or 90000 s.
  const CRecordingEvent& night = events->events().back();
  EXPECT_DOUBLE_EQ(night.startTime(), 23 * 3600.0);
  EXPECT_DOUBLE_EQ(night.duration(), 7200.0);
  EXPECT_DOUBLE_EQ(night.endTime(), 25 * 3600.0);
}

TEST_F(SchedulingWindowTest, NamingDatesAndDestinationsOfTheSheet) {
  const std::string writable = testsupport::makeTempDir("dest");
  std::string chosen = writable;
  // The chooser returns whatever chosen holds when it is called, because chosen is captured by
  // reference, so changing chosen changes the next folder picked.
  window->setFolderChooser([&](const std::string&) { return std::optional<std::string>(chosen); });
  withSheet(window->addEventButton(), [&](CSchedulingWindowController& w) {
    // Automatic naming on and off.
    w.autoNameFileCheckBox()->click();
    // Automatic naming puts the "<<auto>>" marker in the field and disables it; turning it off
    // restores the placeholder. The third click leaves it on for the saved event.
    EXPECT_EQ(w.recordingNameField()->text(), "<<auto>>");
    EXPECT_FALSE(w.recordingNameField()->isEnabled());
    w.autoNameFileCheckBox()->click();
    EXPECT_EQ(w.recordingNameField()->text(), "Untitled Recording");
    EXPECT_TRUE(w.recordingNameField()->isEnabled());
    w.autoNameFileCheckBox()->click();
    // Toggle all inverts each day.
    weeklyOn(w, {0, 6});
    // Toggle All is found by its label. Starting from days 0 and 6 only, inverting leaves the five
    // others checked.
    for (auto* b : w.eventSheetWindow()->findChildren<QPushButton*>())
      if (b->text() == "Toggle All") b->click();
    for (int d = 0; d < 7; ++d) EXPECT_EQ(w.dayCheckBox(d)->isChecked(), d != 0 && d != 6);
    // A one-date event.
    w.tabView()->setCurrentIndex(0);
    w.datePicker()->setDate(QDate(2026, 12, 31));
    setTime(w.startTimePicker(), 20, 0, 0);
    setTime(w.durationPicker(), 0, 15, 0);
    // Destinations: a second row, proxy on both rows leaves it on the second only, a folder
    // chosen for it, and an unwritable choice refused.
    w.addDestinationButton()->click();
    auto* table = w.destinationsTableView();
    ASSERT_EQ(table->rowCount(), 2);
    table->item(0, CSchedulingWindowController::ProxyColumn)->setCheckState(Qt::Checked);
    table->item(1, CSchedulingWindowController::ProxyColumn)->setCheckState(Qt::Checked);
    // Checking proxy on row 1 cleared it on row 0, so at most one row is proxy.
    EXPECT_EQ(table->item(0, CSchedulingWindowController::ProxyColumn)->checkState(), Qt::Unchecked);
    w.selectDestinationFolderButtonPushed(1);
    chosen = writable + "/does-not-exist";
    // Row 0 is given the unwritable path; it is refused with the alert below and row 0 keeps the
    // folder it had.
    w.selectDestinationFolderButtonPushed(0);
    EXPECT_EQ(takeAlerts(), std::vector<std::string>{"The folder you selected is not writable. You will not be able to record to it."});
    w.okButton()->click();
  });
  ASSERT_EQ(events->size(), 1u);
  const auto& e = events->events()[0];
  EXPECT_TRUE(e.autoNameFile());
  EXPECT_EQ(e.recordingName(), std::optional<std::string>("<<auto>>"));
  ASSERT_TRUE(e.date());
  // For a one-date event, daysString is its dateString and no weekday records.
  EXPECT_EQ(e.daysString(), e.dateString());
  for (int d = 0; d < 7; ++d) EXPECT_FALSE(e.shouldRecordOnDay(d));
  ASSERT_EQ(e.destinations().size(), 2u);
  EXPECT_FALSE(e.destinations()[0].isProxy());
  EXPECT_NE(e.destinations()[0].folderPath(), writable + "/does-not-exist");
  EXPECT_TRUE(e.destinations()[1].isProxy());
  EXPECT_EQ(e.destinations()[1].folderPath(), writable);

  // The saved list as Python's plistlib reads it, in its file beside the defaults.
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  ASSERT_TRUE(events->flushSchedulingEvents());
  // Python's plistlib reads the storage file on its own: 20:00 is 72000 s, and 15 min (900 s) more
  // ends at 72900 s. The proxy flags must read false then true, and the second folder must be the
  // writable one passed as argv[2].
  const auto result = testsupport::runProgram("python3", {"-c", R"PY(
import plistlib, sys, datetime
[e] = plistlib.load(open(sys.argv[1], 'rb'))
assert isinstance(e['Date'], datetime.datetime)
assert e['Start Time'] == 72000.0 and e['Duration'] == 900.0 and e['End Time'] == 72900.0
assert e['Auto Name File'] is True and e['Recording Name'] == '<<auto>>'
assert [x.get('proxy') for x in e['Destinations']] == [False, True], e['Destinations']
assert e['Destinations'][1]['folderPath'] == sys.argv[2]
print('ok')
)PY", events->storagePath(), writable});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ok\n");
}

TEST_F(SchedulingWindowTest, CtrlWClosesTheWindow) {
  // From the table, which leaves the key to its window.
  auto press = [&](Qt::KeyboardModifiers modifiers) {
    // The same W key is sent twice, once plain and once with Control, each with its own text. It
    // goes to the table, so the check shows the table passes the shortcut up to its window.
    QKeyEvent event(QEvent::KeyPress, Qt::Key_W, modifiers, modifiers ? QString(QChar(0x17)) : QStringLiteral("w"));
    QApplication::sendEvent(window->eventsTableView(), &event);
  };
  press(Qt::NoModifier);
  EXPECT_TRUE(window->isVisible());
  press(Qt::ControlModifier);
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace automation
