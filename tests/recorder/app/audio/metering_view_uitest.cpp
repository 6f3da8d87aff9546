// The level meter of a channel strip: where a level lands on a 100-point meter, when the clip lamp
// lights, how long it stays bright, and how a click puts it out.
#include "recorder/app/audio/metering_view.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using app::HorizontalMeteringView;
using app::MeteringView;

TEST(MeteringMath, DecibelsAndGains) {
  EXPECT_NEAR(app::gainFromDecibels(-6.0), 0.501, 0.0005);
  EXPECT_NEAR(app::decibelsFromGain(0.5), -6.02, 0.005);
  EXPECT_DOUBLE_EQ(app::gainFromDecibels(0.0), 1.0);
  EXPECT_TRUE(std::isinf(app::decibelsFromGain(0.0)));
}

TEST(MeteringView, PositionsOnAHundredPointMeter) {
  HorizontalMeteringView meter;
  meter.resize(100, 14);
  meter.setHasClipIndicator(true);
  struct Case {
    double db;
    double position;
  } withLamps[] = {
      {-6.0, 50.1}, {-20.0, 10.0}, {0.0, 90.0}, {3.0, 90.0}, {-120.0, 0.0},
  };
  for (const auto& c : withLamps)
    EXPECT_NEAR(meter.pixelForValue(app::gainFromDecibels(c.db), 100), c.position, 0.05) << c.db;
  meter.setHasClipIndicator(false);
  EXPECT_NEAR(meter.pixelForValue(1.0, 100), 98.0, 1e-9);
  // A level that is not a number, or minus infinity, shows as silence.
  meter.setHasClipIndicator(true);
  meter.updateMeters({std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()});
  EXPECT_EQ(meter.averagePosition(0), 0.0);
  EXPECT_EQ(meter.peakPosition(0), 0.0);
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Off);
  meter.updateMeters({-9.03f, -6.0f});
  EXPECT_NEAR(meter.peakPosition(0), 50.1, 0.05);
  EXPECT_NEAR(meter.averagePosition(0), 35.4, 0.05);
}

TEST(MeteringView, LampLightsAtFullScaleOnly) {
  const float fullScale16 = float(20.0 * std::log10(32767.0 / 32768.0));
  struct Case {
    float peak;
    bool lights;
  } cases[] = {
      {-6.0f, false}, {-0.01f, false}, {fullScale16, true}, {0.0f, true}, {2.0f, true},
  };
  for (const auto& c : cases) {
    HorizontalMeteringView meter;
    meter.resize(100, 14);
    meter.setHasClipIndicator(true);
    meter.updateMeters({-30.0f, c.peak});
    EXPECT_EQ(meter.lamp(0) == MeteringView::Lamp::Bright, c.lights) << c.peak;
  }
  // Without clip lamps nothing latches.
  HorizontalMeteringView plain;
  plain.updateMeters({0.0f, 0.0f});
  EXPECT_EQ(plain.lamp(0), MeteringView::Lamp::Off);
}

TEST(MeteringView, ClipLampHoldsBrightForEightUpdatesThenDarkUntilClicked) {
  HorizontalMeteringView meter;
  meter.resize(100, 14);
  meter.setHasClipIndicator(true);
  meter.show();
  meter.updateMeters({-3.0f, 0.0f});
  ASSERT_EQ(meter.lamp(0), MeteringView::Lamp::Bright);
  // At 20 updates a second the lamp is bright for 0.4 s after the clip.
  for (int i = 1; i <= MeteringView::kClipBrightUpdates; ++i) {
    meter.updateMeters({-30.0f, -20.0f});
    EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Bright) << i;
  }
  meter.updateMeters({-30.0f, -20.0f});
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Dark);
  for (int i = 0; i < 100; ++i) meter.updateMeters({-30.0f, -20.0f});
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Dark);
  // Clipping again makes it bright again.
  meter.updateMeters({-3.0f, 0.5f});
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Bright);
  for (int i = 0; i <= MeteringView::kClipBrightUpdates; ++i) meter.updateMeters({-30.0f, -20.0f});
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Dark);
  // A click on the bar leaves the lamp; a click on the lamp puts it out.
  QTest::mouseClick(&meter, Qt::LeftButton, {}, QPoint(20, 7));
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Dark);
  QTest::mouseClick(&meter, Qt::LeftButton, {}, QPoint(96, 7));
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Off);
  EXPECT_FALSE(meter.clipped(0));
}

TEST(MeteringView, VerticalBarsAreCentred) {
  MeteringView meter;
  meter.resize(100, 120);
  meter.setNumChannels(4);
  meter.setHasClipIndicator(true);
  // Four bars 14 points apart (9 thick) leave (100 - 53) / 2 on the left.
  meter.updateMeters({-6.0f, -6.0f, 0.0f, 0.0f, -20.0f, -20.0f, -120.0f, -120.0f});
  EXPECT_NEAR(meter.averagePosition(0), 0.501 * 120, 0.1);
  EXPECT_NEAR(meter.averagePosition(1), 110.0, 1e-9);
  EXPECT_EQ(meter.lamp(1), MeteringView::Lamp::Bright);
  EXPECT_EQ(meter.lamp(0), MeteringView::Lamp::Off);
  const QImage picture = meter.grab().toImage();
  // The lamp of the second bar is bright red.
  EXPECT_EQ(picture.pixelColor(23 + 14 + 4, 3), QColor(255, 0, 0));
}
