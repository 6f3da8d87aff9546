/*
 * Checks the recorder's small views by drawing each one offscreen at a fixed size, grabbing it
 * into an RGB32 image and comparing the colour at chosen pixels with an expected colour, within a
 * per-channel tolerance. Each grab is also saved as a PNG under the build folder so a failing
 * picture can be looked at. Positions are given in pixels from the view's edges, so every
 * expectation follows from the size set by `resize` just before. Tests that reuse one view change
 * its value or geometry and grab again, so each grab reflects only the calls made before it.
 */
#include "recorder/app/views/sample_ci_view.h"
#include "recorder/app/views/small_views.h"
#include "recorder/app/views/vu_meter_view.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPixmap>

#include <memory>
#include <string>
#include <vector>

namespace {

// Grabs the widget, keeps the picture under the build folder for a look, and returns it.
QImage grab(QWidget& w, const char* name) {
  const QString dir = QString::fromStdString(testsupport::binaryDir()) + "/ui-grabs";
  QDir().mkpath(dir);
  // Converting to RGB32 gives every grab the same opaque pixel format, so `pixelColor` reads
  // comparable values whatever format the widget rendered in.
  QImage img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  img.save(dir + "/" + name + ".png");
  return img;
}

QColor at(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// Only red, green and blue are compared; the default tolerance of 6 absorbs rounding, e.g. 0.9 ×
// 255 = 229.5 in `kGreen`.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string show(const QColor& c) {
  return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue());
}

// Float components are turned into 8-bit channels, so the expected colours match the meter's
// drawing only within `near`'s tolerance.
const QColor kGreen = QColor::fromRgbF(0, 0.9f, 0), kOrange = QColor::fromRgbF(1, 0.6f, 0),
             kRed = QColor::fromRgbF(1, 0, 0), kGrey = QColor::fromRgbF(0.9f, 0.9f, 0.9f);

// The row (from the top) of the bar whose bottom edge lies y pixels above the view's bottom.
int rowOfBar(int viewHeight, int y) { return viewHeight - y - 1; }

}  // namespace

TEST(CVuMeterView, FullScaleLightsEveryBarGreenOrangeRed) {
  CVuMeterView meter;
  // At 60 pixels high, a value of 1.0 fills the whole height.
  meter.resize(10, 60);
  meter.setDoubleValue(1.0);
  const QImage img = grab(meter, "vu-meter-full");
  struct Case { int barY; QColor colour; };
  // Bars every 3 pixels; red above 0.8 × 60 = 48, orange above 42.
  const Case cases[] = {{0, kGreen}, {21, kGreen}, {42, kGreen}, {45, kOrange}, {48, kOrange}, {51, kRed}, {57, kRed}};
  for (const auto& c : cases)
    EXPECT_TRUE(near(at(img, 5, rowOfBar(60, c.barY)), c.colour)) << c.barY << ": " << show(at(img, 5, rowOfBar(60, c.barY)));
}

TEST(CVuMeterView, HalfScaleLeavesTheUpperBarsGreyAndConsoleThresholdsDiffer) {
  CVuMeterView meter;
  meter.resize(10, 60);
  meter.setDoubleValue(0.5);
  QImage img = grab(meter, "vu-meter-half");
  EXPECT_TRUE(near(at(img, 5, rowOfBar(60, 27)), kGreen));  // top at 29 <= 30
  EXPECT_TRUE(near(at(img, 5, rowOfBar(60, 30)), kGrey));   // top at 32 > 30
  EXPECT_TRUE(near(at(img, 5, rowOfBar(60, 57)), kGrey));

  // With the thresholds raised, the bar at 48 that was orange at full scale shows green, and the
  // bar at 51 that was red shows orange.
  meter.setThresholds(0.9, 0.8);
  meter.setDoubleValue(1.0);
  img = grab(meter, "vu-meter-console");
  EXPECT_TRUE(near(at(img, 5, rowOfBar(60, 48)), kGreen));
  EXPECT_TRUE(near(at(img, 5, rowOfBar(60, 51)), kOrange));
  EXPECT_TRUE(near(at(img, 5, rowOfBar(60, 57)), kRed));
}

TEST(CVuMeterView, ChangesSmallerThanThreePixelsAreNotRedrawn) {
  CVuMeterView meter;
  meter.resize(10, 60);
  // 0.04 × 60 = 2.4 pixels, under three, so the last drawn value stays 0 while `doubleValue`
  // already holds 0.04.
  meter.setDoubleValue(0.04);
  EXPECT_EQ(meter.previousValue(), 0.0);
  EXPECT_EQ(meter.doubleValue(), 0.04);
  // 0.05 × 60 = 3 pixels from the drawn 0, enough to redraw.
  meter.setDoubleValue(0.05);
  EXPECT_EQ(meter.previousValue(), 0.05);
  // From 0.05 to 0.01 is 0.04 × 60 = 2.4 pixels, so nothing is redrawn; the next step down to 0 is
  // 3 pixels again and is drawn.
  meter.setDoubleValue(0.01);
  EXPECT_EQ(meter.previousValue(), 0.05);
  meter.setDoubleValue(0.0);
  EXPECT_EQ(meter.previousValue(), 0.0);
}

TEST(GrayProgressView, EmptyHalfAndFull) {
  GrayProgressView bar;
  bar.resize(200, 12);
  bar.setDoubleValue(0);
  const QImage empty = grab(bar, "progress-0");
  bar.setDoubleValue(50);
  const QImage half = grab(bar, "progress-50");
  bar.setDoubleValue(100);
  const QImage full = grab(bar, "progress-100");
  // Row 6 is the middle of the 12-pixel-high bar.
  const int y = 6;
  // The elapsed part is darker than the empty background.
  EXPECT_GT(at(empty, 50, y).lightness(), at(half, 50, y).lightness() + 40);
  // x = 50 and x = 150 lie at a quarter and at three quarters of the 200-pixel width, so at 50
  // only the first is inside the elapsed part.
  EXPECT_TRUE(near(at(half, 150, y), at(empty, 150, y), 2));
  EXPECT_GT(at(half, 150, y).lightness(), at(full, 150, y).lightness() + 40);
  EXPECT_TRUE(near(at(full, 50, y), at(half, 50, y), 2));
  // A value too small to show a rounded part leaves only the background.
  bar.setDoubleValue(2);
  const QImage tiny = grab(bar, "progress-2");
  // A value of 2 on this scale would be about 4 pixels wide at 200 pixels, and x = 3 must still
  // show the empty background.
  EXPECT_TRUE(near(at(tiny, 3, y), at(empty, 3, y), 2));
}

TEST(CountersBackgroundView, CreamFaceInsideADarkerRing) {
  CountersBackgroundView view;
  view.resize(240, 60);
  const QImage img = grab(view, "counters-background");
  // y = 2 is taken as the ring and y = 6 and y = 54 as the face, near its top and bottom, all on
  // the centre column x = 120.
  const QColor faceTop = at(img, 120, 6), faceBottom = at(img, 120, 54), ring = at(img, 120, 2);
  EXPECT_TRUE(near(faceTop, QColor::fromRgbF(1.0f, 1.0f, 0.91f), 12)) << show(faceTop);
  EXPECT_TRUE(near(faceBottom, QColor::fromRgbF(0.80f, 0.81f, 0.70f), 12)) << show(faceBottom);
  EXPECT_LT(ring.lightness(), faceBottom.lightness());
  EXPECT_GT(faceTop.blue(), 0);
  EXPECT_LT(faceTop.blue(), faceTop.red());  // a warm cream, not white
}

TEST(CColorCustomView, FillsWithItsColour) {
  CColorCustomView view;
  view.resize(20, 20);
  EXPECT_TRUE(near(at(grab(view, "colour-view-black"), 10, 10), Qt::black));
  view.setCurrentColor(QColor(10, 120, 200));
  EXPECT_TRUE(near(at(grab(view, "colour-view"), 10, 10), QColor(10, 120, 200)));
}

TEST(SampleCIView, LetterboxesToTheDisplaySize) {
  QImage picture(160, 90, QImage::Format_RGB32);
  picture.fill(QColor(200, 30, 30));
  SampleCIView view;
  view.resize(200, 200);
  view.setImage(picture);
  QImage img = grab(view, "image-view-16x9");
  EXPECT_TRUE(near(at(img, 100, 100), QColor(200, 30, 30)));
  EXPECT_TRUE(near(at(img, 100, 10), Qt::black));   // bar at the top
  EXPECT_TRUE(near(at(img, 100, 190), Qt::black));  // and at the bottom
  EXPECT_TRUE(near(at(img, 2, 100), QColor(200, 30, 30)));
  // A 16:9 picture in a 200-pixel square is 200 × 9 / 16 = 112.5 high, centred at (200 − 112.5) /
  // 2 = 43.75.
  EXPECT_EQ(view.fittedRect(QSizeF(200, 200)), QRectF(0, 43.75, 200, 112.5));

  // A 4:3 display size in a wide view: bars at the sides. The clean rectangle picks the left half.
  QImage halves(160, 90, QImage::Format_RGB32);
  halves.fill(QColor(30, 30, 200));
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 80; ++x) halves.setPixelColor(x, y, QColor(30, 200, 30));
  view.resize(400, 150);
  view.setDisplaySize(QSizeF(4, 3));
  view.setCleanRect(QRectF(0, 0, 80, 90));
  view.setImage(halves);
  img = grab(view, "image-view-4x3-clean");
  // A 4:3 display at 150 pixels high is 200 wide, centred at (400 − 200) / 2 = 100, so x = 50 and
  // x = 350 fall in the side bars.
  EXPECT_EQ(view.fittedRect(QSizeF(400, 150)), QRectF(100, 0, 200, 150));
  EXPECT_TRUE(near(at(img, 50, 75), Qt::black));
  EXPECT_TRUE(near(at(img, 350, 75), Qt::black));
  // x = 290 lies near the right edge of the fitted rectangle, where the full picture would show
  // blue; green there shows that the left half alone is stretched across the whole fitted area.
  EXPECT_TRUE(near(at(img, 290, 75), QColor(30, 200, 30)));  // no blue: only the clean rectangle
}

TEST(RevealInFinderCustomImageView, ListsTheDelegatesDestinationsAndRevealsTheChosenOne) {
  struct Destinations : RevealInFinderCustomImageView_Delegate {
    std::vector<std::string> filesOrFoldersDestination() override {
      return {"/Volumes/A/Movies", "/Volumes/B/Proxies", "/srv/capture/reference"};
    }
  } destinations;
  RevealInFinderCustomImageView view;
  std::vector<std::string> revealed;
  view.setRevealer([&](const std::string& p) { revealed.push_back(p); });
  view.setDelegate(&destinations);
  std::unique_ptr<QMenu> menu(view.contextualMenu());
  EXPECT_EQ(menu->title(), "Contextual Menu");
  const auto items = menu->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), "/Volumes/A/Movies");
  EXPECT_EQ(items[2]->text(), "/srv/capture/reference");
  EXPECT_TRUE(items[1]->shortcut().isEmpty());
  // Triggering an action must call the revealer with that item's own path, not open anything else.
  items[1]->trigger();
  EXPECT_EQ(revealed, std::vector<std::string>{"/Volumes/B/Proxies"});

  // With no delegate the menu is still built, only empty.
  view.setDelegate(nullptr);
  std::unique_ptr<QMenu> none(view.contextualMenu());
  EXPECT_TRUE(none->actions().isEmpty());
}

TEST(MyEmptyView, DrawsNothing) {
  MyEmptyView view;
  EXPECT_TRUE(view.testAttribute(Qt::WA_TranslucentBackground));
}
