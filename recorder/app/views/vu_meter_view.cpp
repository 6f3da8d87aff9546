/*
 * Draws a stack of bars, grey first and then lit bars up to value × height coloured by the
 * thresholds, and skips repaints for small changes of value.
 */
#include "recorder/app/views/vu_meter_view.h"

#include <QPainter>

#include <cmath>

CVuMeterView::CVuMeterView(QWidget* parent) : QWidget(parent) {}

void CVuMeterView::setThresholds(double red, double orange) {
  redThreshold_ = red;
  orangeThreshold_ = orange;
  update();
}

void CVuMeterView::setDoubleValue(double value) {
  if (!std::isfinite(value)) value = 0.0;
  _myValue = value;
  _myValueStep = valueStep();
  // With a 60-pixel height the step is 0.05, so a move from 0.40 to 0.43 is stored but not
  // redrawn. At zero height the step is 0, and every value redraws.
  if (std::fabs(value - _myPreviousValue) >= _myValueStep) {
    _myPreviousValue = value;
    update();
  }
}

void CVuMeterView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int h = height();
  const int w = width();
  const int pitch = _myBarHeight + _mySpaceHeight;
  // y counts upward from the bottom edge; a bar at y covers rows h - y - barHeight .. h - y - 1.
  const auto barRect = [&](int y) { return QRect(0, h - y - _myBarHeight, w, _myBarHeight); };
  for (int y = 0; y + _myBarHeight <= h; y += pitch) p.fillRect(barRect(y), _myGrayColor);

  const double top = _myValue * h;
  if (_myValue > 0.0 && top >= _myBarHeight) {
    for (int y = 0; y + _myBarHeight <= top && y + _myBarHeight <= h; y += pitch) {
      // The colour goes by the bar's bottom: at height 60 with the default thresholds, bars
      // starting above 48 are red and those above 42 are orange.
      const QColor& c = y > redThreshold_ * h ? _myRedColor : y > orangeThreshold_ * h ? _myOrangeColor : _myGreenColor;
      p.fillRect(barRect(y), c);
    }
  }
}
