/*
 * Maps the slider's real-valued range onto integer QSlider positions at 10000 per unit, so a value
 * of -0.25 sits at position -2500. Every value the program sets goes through setAnimatedValue with
 * settingByProgram_ raised, and frames of the slide back are filtered by isAnimating, so
 * valueChangedByUser emits userMoved only for the user's own moves. A press stops any slide before
 * the controller hears of it. The status view caches its geometry for one size and paints the lit
 * symbol beside grey ones.
 */
#include "platform/ui/jog_shuttle.h"

#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

namespace {
// The slider's integer positions per unit of its real-valued range.
constexpr int kStepsPerUnit = 10000;
}  // namespace

// ---- slider

JogShuttleSliderCell::JogShuttleSliderCell(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setDoubleRange(-1.0, 1.0);
  setDoubleValue(0.0);
  connect(this, &QSlider::sliderPressed, this, [this] {
    if (animation_) animation_->stop();
    if (controller_) controller_->userStartedDraggingSlider(this);
  });
  connect(this, &QSlider::sliderReleased, this, [this] {
    if (controller_) controller_->userStoppedDraggingSlider(this);
  });
  connect(this, &QSlider::valueChanged, this, &JogShuttleSliderCell::valueChangedByUser);
}

void JogShuttleSliderCell::setDoubleRange(double minimum, double maximum) {
  // An empty or reversed range, or a NaN bound, is ignored; otherwise the current value is
  // reapplied afterwards, clamped to the new bounds.
  if (!(minimum < maximum)) return;
  const double value = doubleValue();
  min_ = minimum;
  max_ = maximum;
  // setRange can clamp the value and emit valueChanged, and the flag keeps that from reaching
  // userMoved.
  settingByProgram_ = true;
  setRange(static_cast<int>(std::lround(minimum * kStepsPerUnit)), static_cast<int>(std::lround(maximum * kStepsPerUnit)));
  settingByProgram_ = false;
  setDoubleValue(value);
}

double JogShuttleSliderCell::positionToValue(int position) const {
  return static_cast<double>(position) / kStepsPerUnit;
}

int JogShuttleSliderCell::valueToPosition(double value) const {
  // Clamping holds values set by the program or the animation inside the range; with -1 to 1, a
  // value of 1.3 gives position 10000.
  const double clamped = std::clamp(value, min_, max_);
  return static_cast<int>(std::lround(clamped * kStepsPerUnit));
}

double JogShuttleSliderCell::doubleValue() const { return positionToValue(value()); }

void JogShuttleSliderCell::setDoubleValue(double value) {
  if (std::isnan(value)) return;
  if (animation_) animation_->stop();
  setAnimatedValue(value);
}

void JogShuttleSliderCell::setAnimatedValue(double value) {
  settingByProgram_ = true;
  setValue(valueToPosition(value));
  settingByProgram_ = false;
}

void JogShuttleSliderCell::animateToValue(double value) {
  if (std::isnan(value)) return;
  if (!animation_) {
    // The animation writes floatValue, whose writer is setAnimatedValue, so every frame counts as
    // a program setting; as the slider's child it is deleted with it.
    animation_ = new QPropertyAnimation(this, "floatValue", this);
    animation_->setDuration(kAnimationMilliseconds);
  }
  animation_->stop();
  animation_->setStartValue(doubleValue());
  animation_->setEndValue(std::clamp(value, min_, max_));
  animation_->start();
}

bool JogShuttleSliderCell::isAnimating() const {
  return animation_ && animation_->state() == QAbstractAnimation::Running;
}

void JogShuttleSliderCell::valueChangedByUser(int position) {
  if (settingByProgram_ || isAnimating()) return;
  emit userMoved(positionToValue(position));
}

int JogShuttleSliderCell::statusOfValue(double value) {
  // Forward is tested first: 0.3 gives 2, -0.7 gives 1, and -0.3 stays 0 because reverse needs a
  // value below -0.5.
  if (value > 0.05) return 2;
  if (value < -0.5) return 1;
  return 0;
}

// ---- direction indicator

JogShuttleStatusView::JogShuttleStatusView(QWidget* parent, int initialStatus)
    : QWidget(parent), mStatus(initialStatus) {}

void JogShuttleStatusView::setStatus(int status) {
  if (status == mStatus) return;
  mStatus = status;
  update();
}

// Every vertex sits on a pixel centre so that the thin outlines stay sharp.
void JogShuttleStatusView::computeGeometry() const {
  if (size() == mGeometrySize) return;
  mGeometrySize = size();
  const double w = width();
  const double h = height();
  // The symbol is 80% of the height unless five symbols would not fit across: at 100 by 20 s is
  // 16, at the hinted 60 by 20 it drops to 12.
  double s = 0.8 * h;
  if (5.0 * s > w) s = w / 5.0;
  mWidth = static_cast<float>(s);
  const double midX = w / 2.0;
  const double midY = h / 2.0;
  const double left = midX - s / 2.0;
  const double top = midY - s / 2.0;
  mIdleStatusDrawRect = QRectF(std::round(left) - 0.5, std::round(top) - 0.5, s, s);
  auto onPixel = [](double x, double y) { return QPointF(std::round(x) + 0.5, std::round(y) + 0.5); };
  // Each triangle's upright base stands a tenth of the width away from the square, with its tip s
  // further out.
  const double reverseBase = left - 0.1 * w;
  mReverseStatusPath = QPolygonF({onPixel(reverseBase, midY - s / 2.0), onPixel(reverseBase, midY + s / 2.0),
                                  onPixel(reverseBase - s, midY)});
  const double forwardBase = left + s + 0.1 * w;
  mForwardStatusPath = QPolygonF({onPixel(forwardBase, midY - s / 2.0), onPixel(forwardBase, midY + s / 2.0),
                                  onPixel(forwardBase + s, midY)});
}

void JogShuttleStatusView::paintEvent(QPaintEvent*) {
  computeGeometry();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 0.5));
  const QColor grey(Qt::gray);
  auto lit = [](double r, double g, double b, double alpha) { return QColor::fromRgbF(r, g, b, alpha); };
  p.setBrush(mStatus == 0 ? lit(1, 0, 0, 0.9) : grey);
  p.drawRect(mIdleStatusDrawRect);
  p.setBrush(mStatus == 1 ? lit(0, 1, 0, 0.8) : grey);
  p.drawPolygon(mReverseStatusPath);
  p.setBrush(mStatus == 2 ? lit(0, 1, 0, 0.6) : grey);
  p.drawPolygon(mForwardStatusPath);
}
