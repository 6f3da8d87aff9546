#pragma once
// A vertical level meter of horizontal bars: grey bars 2 pixels high every 3 pixels from the
// bottom, the lit ones green, orange above 70 % of the height and red above 80 % (the console's
// meters use 80 % and 90 %). Values run from 0 to 1; a change of less than three pixels' worth of
// value is not redrawn.
#include <QColor>
#include <QWidget>

class CVuMeterView : public QWidget {
 public:
  explicit CVuMeterView(QWidget* parent = nullptr);

  void setDoubleValue(double value);
  double doubleValue() const { return _myValue; }
  // Kept for the level-meter interface; the meter shows linear values only.
  void setDBValue(double) {}

  // Fractions of the height above which a bar is red or orange.
  void setThresholds(double red, double orange);
  // The value last drawn (a redraw is asked for when the value moves at least valueStep() from it).
  double previousValue() const { return _myPreviousValue; }
  // Three pixels' worth of value at the present height.
  double valueStep() const { return height() > 0 ? 3.0 / height() : 0.0; }

  QSize sizeHint() const override { return {12, 60}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor _myGreenColor{QColor::fromRgbF(0.0f, 0.9f, 0.0f)};
  QColor _myOrangeColor{QColor::fromRgbF(1.0f, 0.6f, 0.0f)};
  QColor _myRedColor{QColor::fromRgbF(1.0f, 0.0f, 0.0f)};
  QColor _myGrayColor{QColor::fromRgbF(0.9f, 0.9f, 0.9f)};
  double _myValue = 0.0;
  double _myPreviousValue = 0.0;
  double _myValueStep = 0.0;
  int _myBarHeight = 2;
  int _mySpaceHeight = 1;
  double redThreshold_ = 0.8;
  double orangeThreshold_ = 0.7;
};
