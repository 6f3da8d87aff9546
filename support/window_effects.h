#pragma once
// The small animations of the support windows: a window that shakes its head at wrong input,
// and controls that fade in and out instead of popping.
#include <QPointer>

class QPropertyAnimation;
class QWidget;

namespace support {

// Shakes the window sideways for 0.2 s (2 % of its width to the left, as far to the right,
// twice) and puts it back where it was. The running animation, owned by the window.
QPropertyAnimation* shakeWindow(QWidget* window);

// Fades the widget to the opacity over 0.25 s; a widget faded to 0 with hideAtEnd is hidden
// when the fade ends, and a hidden widget faded in is shown first.
void fadeWidget(QWidget* widget, double opacity, bool hideAtEnd = false);
// Sets the opacity at once (a fade in progress stops), showing or hiding the widget with it.
void setWidgetOpacity(QWidget* widget, double opacity, bool visible);
// The widget's present opacity (1 when it was never faded).
double widgetOpacity(const QWidget* widget);

}  // namespace support
