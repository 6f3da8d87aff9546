/*
 * Paints the recorder's small custom widgets with QPainter: a flat colour panel, a rounded
 * gradient panel, and a rounded grey bar whose filled part tracks a value from 0 to 100. The
 * destination image pops up a menu of paths supplied by its delegate on any mouse press. It passes
 * the chosen path to a replaceable revealer callback, which by default shows it in the file
 * manager.
 */
#include "recorder/app/views/small_views.h"

#include "platform/ui/reveal.h"

#include <QAction>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <memory>

namespace {

QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

// A gradient drawn at -90 degrees: from the first colour at the top to the last at the bottom.
QLinearGradient topToBottom(const QRectF& r) { return QLinearGradient(r.topLeft(), r.bottomLeft()); }

}  // namespace

// ---- coloured panel

void CColorCustomView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), currentColor_);
}

// ---- counters background

void CountersBackgroundView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Bottom raised by 0.5 and height reduced by 2.5 (measured from the bottom edge).
  const QRectF outer(0.0, 2.0, width(), height() - 2.5);
  // The face sits 1.5 inside the ring on every side, so the ring shows as a 1.5-wide border. Its
  // smaller radius (4 against 5) keeps the corners concentric.
  const QRectF inner = outer.adjusted(1.5, 1.5, -1.5, -1.5);

  // The light shadow, half a point below the ring.
  p.fillPath(rounded(outer.translated(0.0, 0.5), 5.0), _lightGray);

  QLinearGradient ring = topToBottom(outer);
  ring.setColorAt(0.0, _upColorInner);
  ring.setColorAt(1.0, _bottomColorInner);
  p.fillPath(rounded(outer, 5.0), ring);

  QLinearGradient face = topToBottom(inner);
  face.setColorAt(0.0, _gradientColor);
  face.setColorAt(1.0, _gradientColor2);
  p.fillPath(rounded(inner, 4.0), face);
}

// ---- progress bar

void GrayProgressView::setDoubleValue(double value) {
  // A NaN or infinite value is stored as 0, so the bar shows empty.
  mDoubleValue = std::isfinite(value) ? value : 0.0;
  update();
}

void GrayProgressView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width(), h = height();
  const double radius = h / 2.0;
  const double stops[] = {0.0, 0.12, 0.83, 0.94, 1.0};

  const QRectF background(1.0, 0.5, w - 2.0, h - 1.0);
  QLinearGradient empty = topToBottom(background);
  const QColor emptyGreys[] = {QColor(0xA8, 0xA8, 0xA8), QColor(0xC8, 0xC8, 0xC8), QColor(0xE4, 0xE4, 0xE4),
                               QColor(0xF0, 0xF0, 0xF0), QColor(0xDC, 0xDC, 0xDC)};
  for (int i = 0; i < 5; ++i) empty.setColorAt(stops[i], emptyGreys[i]);
  const QPainterPath backgroundPath = rounded(background, radius);
  p.fillPath(backgroundPath, empty);
  p.strokePath(backgroundPath, QPen(QColor(0x80, 0x80, 0x80), 0.5));

  // The value is a percentage of the full widget width.
  const double elapsedWidth = mDoubleValue / 100.0 * w;
  // The fill is drawn only from a full round end (as wide as the bar is high) up to the widget
  // width. At 200×12, a value of 5 gives 10 px and no fill, while 6 gives 12 px; above 100 nothing
  // is drawn.
  if (elapsedWidth >= 2.0 * radius && elapsedWidth <= w) {
    const QRectF elapsed(1.0, 0.5, elapsedWidth - 2.0, h - 1.0);
    QLinearGradient fill = topToBottom(elapsed);
    const QColor elapsedGreys[] = {QColor(0x9A, 0x9A, 0x9A), QColor(0x7A, 0x7A, 0x7A), QColor(0x50, 0x50, 0x50),
                                   QColor(0x44, 0x44, 0x44), QColor(0x5A, 0x5A, 0x5A)};
    for (int i = 0; i < 5; ++i) fill.setColorAt(stops[i], elapsedGreys[i]);
    const QPainterPath elapsedPath = rounded(elapsed, radius);
    p.fillPath(elapsedPath, fill);
    p.strokePath(elapsedPath, QPen(QColor(0x38, 0x38, 0x38), 0.5));
  }
}

// ---- destination image

RevealInFinderCustomImageView::RevealInFinderCustomImageView(QWidget* parent)
    : QLabel(parent), revealer_([](const std::string& path) { platform::revealInFileManager(path); }) {}

QMenu* RevealInFinderCustomImageView::contextualMenu() {
  // The menu is created without a parent; mousePressEvent takes ownership and deletes it after the
  // popup closes.
  auto* menu = new QMenu(QStringLiteral("Contextual Menu"));
  if (!delegate_) return menu;
  for (const std::string& path : delegate_->filesOrFoldersDestination()) {
    QAction* item = menu->addAction(QString::fromStdString(path));
    // The path is captured by value, so the item keeps it after the delegate's list is gone.
    QObject::connect(item, &QAction::triggered, this, [this, path] { contextualMenuItemSelected(path); });
  }
  return menu;
}

void RevealInFinderCustomImageView::contextualMenuItemSelected(const std::string& path) {
  // A revealer set to an empty function makes choosing an item do nothing.
  if (revealer_) revealer_(path);
}

void RevealInFinderCustomImageView::mousePressEvent(QMouseEvent* event) {
  std::unique_ptr<QMenu> menu(contextualMenu());
  // exec blocks until the menu closes, so the menu and its actions live until a choice has been
  // handled.
  menu->exec(event->globalPosition().toPoint());
}
