/*
 * Runs the support windows' small animations with QPropertyAnimation: a sideways shake of a
 * window's position, and opacity fades through one QGraphicsOpacityEffect per widget. Each
 * animation is a child of what it animates, the window or the effect. A new call can then find the
 * one still running and stop it before starting its own, and each animation deletes itself when it
 * ends.
 */
#include "support/window_effects.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QWidget>

#include <algorithm>

namespace support {

namespace {
constexpr int kShakeMs = 200;
constexpr int kFadeMs = 250;
constexpr double kShakeFraction = 0.02;
}  // namespace

QPropertyAnimation* shakeWindow(QWidget* window) {
  if (!window) return nullptr;
  // A shake already running finishes where it started.
  for (auto* running : window->findChildren<QPropertyAnimation*>("shake", Qt::FindDirectChildrenOnly)) {
    running->stop();
    window->move(running->property("origin").toPoint());
    running->deleteLater();
  }
  // Read only after the old shake is undone, so a shake started mid-shake doesn't take a displaced
  // position as its origin.
  const QPoint origin = window->pos();
  // A 400-pixel-wide window moves 8 pixels; below 50 pixels the product truncates to 0 and the
  // floor of 1 applies.
  const int dx = std::max(1, int(window->width() * kShakeFraction));
  auto* shake = new QPropertyAnimation(window, "pos", window);
  shake->setObjectName("shake");
  shake->setProperty("origin", origin);
  shake->setDuration(kShakeMs);
  shake->setKeyValueAt(0.0, origin);
  shake->setKeyValueAt(0.125, origin - QPoint(dx, 0));
  shake->setKeyValueAt(0.375, origin + QPoint(dx, 0));
  shake->setKeyValueAt(0.625, origin - QPoint(dx, 0));
  shake->setKeyValueAt(0.875, origin + QPoint(dx, 0));
  shake->setKeyValueAt(1.0, origin);
  QObject::connect(shake, &QPropertyAnimation::finished, window, [window, shake, origin] {
    window->move(origin);
    shake->deleteLater();
  });
  shake->start();
  return shake;
}

namespace {
// The widget's opacity effect, made on first use, with any fade in progress stopped.
QGraphicsOpacityEffect* stoppedEffect(QWidget* widget) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(widget);
    // A new effect starts at the widget's apparent state: 0 when hidden, 1 when shown. Setting it
    // replaces any other graphics effect the widget had, and Qt deletes that one.
    effect->setOpacity(widget->isHidden() ? 0.0 : 1.0);
    widget->setGraphicsEffect(effect);
  }
  for (auto* running : effect->findChildren<QPropertyAnimation*>()) {
    running->stop();
    running->deleteLater();
  }
  return effect;
}
}  // namespace

void setWidgetOpacity(QWidget* widget, double opacity, bool visible) {
  if (!widget) return;
  // The fades are stopped before the value is set, so a running fade cannot overwrite it
  // afterwards.
  stoppedEffect(widget)->setOpacity(opacity);
  widget->setVisible(visible);
}

void fadeWidget(QWidget* widget, double opacity, bool hideAtEnd) {
  if (!widget) return;
  auto* effect = stoppedEffect(widget);
  if (opacity > 0 && widget->isHidden()) {
    effect->setOpacity(0.0);
    widget->show();
  }
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(kFadeMs);
  // Starting from the present opacity lets an interrupted fade carry on from where it stopped
  // instead of jumping.
  fade->setStartValue(effect->opacity());
  fade->setEndValue(opacity);
  QObject::connect(fade, &QPropertyAnimation::finished, widget, [widget, fade, opacity, hideAtEnd] {
    if (opacity <= 0 && hideAtEnd) widget->hide();
    fade->deleteLater();
  });
  fade->start();
}

double widgetOpacity(const QWidget* widget) {
  const auto* effect = widget ? qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect()) : nullptr;
  return effect ? effect->opacity() : 1.0;
}

}  // namespace support
