#pragma once
// Draws a picture letterboxed to a display size: the picture's clean rectangle, scaled into the
// largest rectangle of the display size's aspect ratio that fits the view, centred, with black bars
// at the top and bottom or at the sides. Used for the preview of the video input.
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

class QPainter;

class SampleCIView : public QWidget {
 public:
  explicit SampleCIView(QWidget* parent = nullptr);

  // Replaces the picture and redraws everything.
  void setImage(const QImage& image);
  // Replaces the picture and redraws only dirtyRect (view coordinates; everything when it is not
  // finite or empty).
  void setImage(const QImage& image, const QRectF& dirtyRect);
  const QImage& image() const { return _image; }
  // The part of the picture to show (empty: all of it).
  void setCleanRect(const QRectF& rect) { _cleanRect = rect; }
  // The shape to show it in (empty: the shown part's own size).
  void setDisplaySize(const QSizeF& size) { _displaySize = size; }

  // Where the picture goes in a view of the given size.
  QRectF fittedRect(const QSizeF& viewSize) const;

 protected:
  // A subclass may draw instead of the picture; return false to draw the picture.
  virtual bool drawRect(QPainter& painter, const QRect& area);
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage _image;
  QRectF _cleanRect;
  QSizeF _displaySize;
};
