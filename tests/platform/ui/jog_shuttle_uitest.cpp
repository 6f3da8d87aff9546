// The jog/shuttle slider and its direction indicator, shown offscreen and driven with real mouse
// events.
#include "platform/ui/jog_shuttle.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <vector>

namespace {

// Records each drag-start and drag-stop callback in order, together with the sender, so the test
// can check both the sequence and the widget that made the calls.
struct RecordingController : JogShuttleSliderCell_Controller {
  void userStartedDraggingSlider(JogShuttleSliderCell* sender) override { calls.push_back({"start", sender}); }
  void userStoppedDraggingSlider(JogShuttleSliderCell* sender) override { calls.push_back({"stop", sender}); }
  struct Call {
    std::string what;
    JogShuttleSliderCell* sender;
  };
  std::vector<Call> calls;
};

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // Returns false so the paint event still reaches the widget; the filter only counts it.
    return false;
  }
  int paints = 0;
};

// Builds the slider style option from the widget's current state and asks the style where the
// handle is, so the mouse press lands on the handle under any style.
QPoint handleCentre(const JogShuttleSliderCell& slider) {
  QStyleOptionSlider option;
  option.initFrom(&slider);
  option.orientation = slider.orientation();
  option.minimum = slider.minimum();
  option.maximum = slider.maximum();
  option.sliderPosition = slider.sliderPosition();
  option.sliderValue = slider.value();
  return slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, &slider).center();
}

// Calls qWait every 5 ms, which keeps events and animations running, until the condition holds.
// Returns false after about 10 s.
bool waitFor(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 10000) return false;
    QTest::qWait(5);
  }
  return true;
}

}  // namespace

// The cases put the reverse threshold between -0.5 and -0.6 (status 1 beyond it) and the forward
// threshold between 0.05 and 0.06 (status 2 beyond it). The static mapping and the slider's own
// status must agree at every value.
TEST(JogShuttleSlider, StatusFollowsTheThresholds) {
  const struct {
    double value;
    int status;
  } cases[] = {{-0.3, 0}, {-0.5, 0}, {-0.6, 1}, {-1.0, 1}, {0.0, 0}, {0.05, 0}, {0.06, 2}, {1.0, 2}};
  JogShuttleSliderCell slider;
  for (const auto& c : cases) {
    EXPECT_EQ(JogShuttleSliderCell::statusOfValue(c.value), c.status) << c.value;
    slider.setDoubleValue(c.value);
    EXPECT_EQ(slider.status(), c.status) << c.value;
  }
}

TEST(JogShuttleSlider, DragsAreReportedAndOnlyTheUsersMovesCountAsMoves) {
  JogShuttleSliderCell slider;
  slider.resize(300, 24);
  slider.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&slider));
  RecordingController controller;
  slider.setController(&controller);
  std::vector<double> moves;
  // The connection records only userMoved signals, so values set by the program must not show up
  // in moves.
  QObject::connect(&slider, &JogShuttleSliderCell::userMoved, [&](double v) { moves.push_back(v); });

  slider.setDoubleValue(0.3);  // the program's value is no move of the user
  slider.setDoubleValue(0.0);
  EXPECT_TRUE(moves.empty());

  // Press on the handle, move 60 px right, then release. This must produce exactly one start and
  // one stop and a final move above 0.05, which is status 2.
  const QPoint from = handleCentre(slider);
  QTest::mousePress(&slider, Qt::LeftButton, {}, from);
  QTest::mouseMove(&slider, from + QPoint(60, 0));
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, from + QPoint(60, 0));
  ASSERT_EQ(controller.calls.size(), 2u);
  EXPECT_EQ(controller.calls[0].what, "start");
  EXPECT_EQ(controller.calls[1].what, "stop");
  EXPECT_EQ(controller.calls[0].sender, &slider);
  ASSERT_FALSE(moves.empty());
  EXPECT_GT(moves.back(), 0.05);
  EXPECT_DOUBLE_EQ(moves.back(), slider.doubleValue());
  EXPECT_EQ(slider.status(), 2);

  // The slide back ends exactly at its target and is no move of the user either.
  moves.clear();
  // isAnimating is already true when animateToValue returns.
  slider.animateToValue(0.0);
  EXPECT_TRUE(slider.isAnimating());
  ASSERT_TRUE(waitFor([&] { return !slider.isAnimating(); }));
  EXPECT_DOUBLE_EQ(slider.doubleValue(), 0.0);
  EXPECT_TRUE(moves.empty());
  // A target outside the range stops at its end.
  slider.animateToValue(5.0);
  ASSERT_TRUE(waitFor([&] { return !slider.isAnimating(); }));
  EXPECT_DOUBLE_EQ(slider.doubleValue(), 1.0);
}

TEST(JogShuttleSlider, AnotherRangeKeepsTheValueInside) {
  JogShuttleSliderCell slider;
  // With the range set to -100 to 100, 25 stays 25, a quarter of maxValue, and -400 is clamped to
  // -100.
  slider.setDoubleRange(-100.0, 100.0);
  slider.setDoubleValue(25.0);
  EXPECT_DOUBLE_EQ(slider.doubleValue(), 25.0);
  EXPECT_DOUBLE_EQ(slider.doubleValue() / slider.maxValue(), 0.25);
  slider.setDoubleValue(-400.0);
  EXPECT_DOUBLE_EQ(slider.doubleValue(), -100.0);
}

TEST(JogShuttleStatusView, SymbolsFitTheViewAndSitOnPixelCentres) {
  const struct {
    int width, height;
    float size;
  } cases[] = {{200, 20, 16.0f}, {60, 20, 12.0f}};
  for (const auto& c : cases) {
    JogShuttleStatusView view;
    view.resize(c.width, c.height);
    EXPECT_FLOAT_EQ(view.symbolSize(), c.size) << c.width << "x" << c.height;
    const QRectF square = view.idleRect();
    EXPECT_NEAR(square.center().x(), c.width / 2.0, 1.0);
    EXPECT_NEAR(square.center().y(), c.height / 2.0, 1.0);
    EXPECT_DOUBLE_EQ(square.width(), c.size);
    // Reverse points left from a base 10 % of the width left of the square; forward mirrors it.
    const QPolygonF& reverse = view.reversePath();
    const QPolygonF& forward = view.forwardPath();
    ASSERT_EQ(reverse.size(), 3);
    ASSERT_EQ(forward.size(), 3);
    // For a 200-wide view, the reverse triangle's base sits 20 px left of the square and its tip a
    // further symbol size to the left.
    EXPECT_NEAR(reverse[0].x(), square.left() - 0.1 * c.width, 1.0);
    EXPECT_NEAR(reverse[2].x(), reverse[0].x() - c.size, 1.0);
    EXPECT_NEAR(forward[0].x(), square.right() + 0.1 * c.width, 1.0);
    EXPECT_NEAR(forward[2].x(), forward[0].x() + c.size, 1.0);
    EXPECT_NEAR(reverse[1].y() - reverse[0].y(), c.size, 1.0);
    for (const QPolygonF* path : {&reverse, &forward})
      for (const QPointF& p : *path) {
        // Every corner of both triangles must have a fractional part of exactly 0.5 on both axes.
        EXPECT_DOUBLE_EQ(p.x() - std::floor(p.x()), 0.5);
        EXPECT_DOUBLE_EQ(p.y() - std::floor(p.y()), 0.5);
      }
  }
}

TEST(JogShuttleStatusView, StartsUnlitOrIdleAndRedrawsOnlyOnAChange) {
  // A default-constructed view starts with status -1 (nothing lit). Constructing it with a status
  // of 0 starts it idle.
  EXPECT_EQ(JogShuttleStatusView().status(), -1);
  EXPECT_EQ(JogShuttleStatusView(nullptr, 0).status(), 0);

  // The view beside a marker widget in one window: the window paints whatever of it needs painting
  // in one pass, so once the marker has been painted again, a view that had asked to be redrawn
  // would have been too.
  QWidget window;
  window.resize(120, 20);
  JogShuttleStatusView view(&window);
  view.setGeometry(0, 0, 60, 20);
  QWidget marker(&window);
  marker.setGeometry(60, 0, 60, 20);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  PaintCounter counter, markerCounter;
  view.installEventFilter(&counter);
  marker.installEventFilter(&markerCounter);
  view.setStatus(2);
  ASSERT_TRUE(waitFor([&] { return counter.paints >= 1; }));
  const int viewPaints = counter.paints;
  // Setting the same status again must not schedule a repaint. The marker's repaint is the point
  // after which a pending repaint of the view would already have happened.
  view.setStatus(2);
  marker.update();
  ASSERT_TRUE(waitFor([&] { return markerCounter.paints >= 1; }));
  EXPECT_EQ(counter.paints, viewPaints) << "redrawn without a change";
  EXPECT_EQ(view.status(), 2);
  // The lit forward triangle is green, the others grey.
  const QImage picture = view.grab().toImage();
  // The average of a triangle's three corners lies inside it, so the sample pixel is the
  // triangle's fill colour.
  const QPointF forwardInside = (view.forwardPath()[0] + view.forwardPath()[1] + view.forwardPath()[2]) / 3.0;
  const QColor lit = picture.pixelColor(forwardInside.toPoint());
  // Green must exceed red by more than 40 for the lit triangle. For grey, red and green must
  // differ by less than 20.
  EXPECT_GT(lit.green(), lit.red() + 40);
  const QColor idle = picture.pixelColor(view.idleRect().center().toPoint());
  EXPECT_LT(std::abs(idle.red() - idle.green()), 20);
}
