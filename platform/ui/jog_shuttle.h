#pragma once
// The deck's jog/shuttle control: a horizontal slider that tells its controller when the user
// starts and stops dragging it and reports the direction it points to, and a small indicator
// that lights idle (a square), reverse or forward (triangles). The recorder's batch-capture
// window and the console's grid cells use both; each turns the slider's position into deck
// speeds itself.
#include <QPolygonF>
#include <QRectF>
#include <QSlider>
#include <QWidget>

class QPropertyAnimation;
class JogShuttleSliderCell;

// Told about the user's drags; both calls are optional. Not owned by the slider.
class JogShuttleSliderCell_Controller {
 public:
  virtual ~JogShuttleSliderCell_Controller() = default;
  virtual void userStartedDraggingSlider(JogShuttleSliderCell* /*sender*/) {}
  virtual void userStoppedDraggingSlider(JogShuttleSliderCell* /*sender*/) {}
};

// A horizontal slider with a real-valued range (-1 to 1 unless set otherwise). userMoved is
// emitted for the user's moves only (drag, click, keys), never for a value set by the program or
// by the slide back.
class JogShuttleSliderCell : public QSlider {
  Q_OBJECT
  Q_PROPERTY(double floatValue READ doubleValue WRITE setAnimatedValue)
 public:
  explicit JogShuttleSliderCell(QWidget* parent = nullptr);

  void setController(JogShuttleSliderCell_Controller* controller) { controller_ = controller; }
  JogShuttleSliderCell_Controller* controller() const { return controller_; }

  void setDoubleRange(double minimum, double maximum);
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  double doubleValue() const;
  // Moves the slider at once (an animation in progress is stopped).
  void setDoubleValue(double value);
  // Slides the slider to the value (the animator's way of setting it).
  void animateToValue(double value);
  bool isAnimating() const;

  // The direction the slider points to: 2 forward, 1 reverse, 0 idle.
  int status() const { return statusOfValue(doubleValue()); }
  // 2 above 0.05; otherwise 1 below -0.5; otherwise 0.
  static int statusOfValue(double value);

  // How long the slide back takes.
  static constexpr int kAnimationMilliseconds = 250;

 signals:
  void userMoved(double value);

 private:
  void setAnimatedValue(double value);  // one step of the slide
  void valueChangedByUser(int position);
  double positionToValue(int position) const;
  int valueToPosition(double value) const;

  JogShuttleSliderCell_Controller* controller_ = nullptr;
  QPropertyAnimation* animation_ = nullptr;
  double min_ = -1.0;
  double max_ = 1.0;
  bool settingByProgram_ = false;
};

// The direction indicator. Its status: -1 nothing lit, 0 idle, 1 reverse, 2 forward.
class JogShuttleStatusView : public QWidget {
  Q_OBJECT
 public:
  // The recorder's indicator starts with nothing lit (-1); the console's with idle lit (0).
  explicit JogShuttleStatusView(QWidget* parent = nullptr, int initialStatus = -1);

  // Stores the status and asks for a redraw only when it changed.
  void setStatus(int status);
  int status() const { return mStatus; }

  // The geometry for the current size: symbol size s, the idle square and the two triangles.
  float symbolSize() const { return computeGeometry(), mWidth; }
  QRectF idleRect() const { return computeGeometry(), mIdleStatusDrawRect; }
  const QPolygonF& reversePath() const { return computeGeometry(), mReverseStatusPath; }
  const QPolygonF& forwardPath() const { return computeGeometry(), mForwardStatusPath; }

  QSize sizeHint() const override { return {60, 20}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Brings the geometry up to the view's size (a hidden view gets no resize events).
  void computeGeometry() const;

  int mStatus;
  mutable QSize mGeometrySize{-1, -1};
  mutable float mWidth = 0.0f;
  mutable QRectF mIdleStatusDrawRect;
  mutable QPolygonF mReverseStatusPath;
  mutable QPolygonF mForwardStatusPath;
};
