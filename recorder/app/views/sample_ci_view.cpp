/*
 * Paints a QImage into a widget, cropped to an optional clean rectangle and scaled into a centred
 * rectangle of an optional display shape. The rest of the repainted area is filled black, and
 * subclasses can take over drawing through drawRect.
 */
#include "recorder/app/views/sample_ci_view.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

SampleCIView::SampleCIView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted: no background fill first
}

void SampleCIView::setImage(const QImage& image) {
  _image = image;
  update();
}

void SampleCIView::setImage(const QImage& image, const QRectF& dirtyRect) {
  _image = image;
  const bool finite = std::isfinite(dirtyRect.x()) && std::isfinite(dirtyRect.y()) &&
                      std::isfinite(dirtyRect.width()) && std::isfinite(dirtyRect.height());
  if (!finite || dirtyRect.isEmpty())
    update();
  else
    update(dirtyRect.toAlignedRect());
}

QRectF SampleCIView::fittedRect(const QSizeF& viewSize) const {
  const QRectF source = _cleanRect.isEmpty() ? QRectF(_image.rect()) : _cleanRect;
  QSizeF display = _displaySize.isEmpty() ? source.size() : _displaySize;
  if (display.isEmpty() || viewSize.isEmpty()) return {};
  // KeepAspectRatio gives the largest size of the display's shape that fits inside the view: a
  // 1920×1080 picture in a 400×400 view becomes 400×225, placed at y 87.5.
  display.scale(viewSize, Qt::KeepAspectRatio);
  return QRectF((viewSize.width() - display.width()) / 2.0, (viewSize.height() - display.height()) / 2.0,
                display.width(), display.height());
}

bool SampleCIView::drawRect(QPainter&, const QRect&) { return false; }

void SampleCIView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRect area = event->rect();
  p.setClipRect(area);
  p.fillRect(area, Qt::black);
  // The black fill comes first, so the bars show black, and so does a view with no image or with a
  // subclass that draws nothing.
  if (drawRect(p, area) || _image.isNull()) return;
  const QRectF source = _cleanRect.isEmpty() ? QRectF(_image.rect()) : _cleanRect;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(fittedRect(size()), _image, source);
}
