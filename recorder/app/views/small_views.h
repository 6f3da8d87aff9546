#pragma once
// The small views of the recorder's windows: a coloured panel, the rounded background of the
// counters, the grey progress bar, the destination image that lists the destination folders, and an
// empty placeholder.
#include <QColor>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QMenu;

// Fills itself with its colour (black at creation). The caller asks for the redraw.
class CColorCustomView : public QWidget {
 public:
  explicit CColorCustomView(QWidget* parent = nullptr) : QWidget(parent) {}
  void setCurrentColor(const QColor& color) { currentColor_ = color; }
  QColor currentColor() const { return currentColor_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor currentColor_{Qt::black};
};

// A rounded two-level panel behind the counters: a dark ring and a light cream face.
class CountersBackgroundView : public QWidget {
 public:
  explicit CountersBackgroundView(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor _gradientColor{QColor::fromRgbF(1.0f, 1.0f, 0.91f)};
  QColor _gradientColor2{QColor::fromRgbF(0.80f, 0.81f, 0.70f)};
  QColor _bottomColorInner{QColor::fromRgbF(0.60f, 0.62f, 0.52f)};
  QColor _upColorInner{QColor::fromRgbF(0.45f, 0.45f, 0.40f)};
  QColor _lightGray{QColor::fromRgbF(0.9f, 0.9f, 0.9f, 0.5f)};
};

// A rounded grey progress bar; the value runs from 0 to 100.
class GrayProgressView : public QWidget {
 public:
  explicit GrayProgressView(QWidget* parent = nullptr) : QWidget(parent) {}
  void setDoubleValue(double value);
  double doubleValue() const { return mDoubleValue; }
  QSize sizeHint() const override { return {200, 12}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double mDoubleValue = 0.0;
};

class RevealInFinderCustomImageView_Delegate {
 public:
  virtual ~RevealInFinderCustomImageView_Delegate() = default;
  // The destination paths to list, in order.
  virtual std::vector<std::string> filesOrFoldersDestination() { return {}; }
};

// An image that, when pressed, pops up a menu of the destination paths; choosing one shows it in
// the file manager.
class RevealInFinderCustomImageView : public QLabel {
 public:
  explicit RevealInFinderCustomImageView(QWidget* parent = nullptr);

  void setDelegate(RevealInFinderCustomImageView_Delegate* delegate) { delegate_ = delegate; }
  RevealInFinderCustomImageView_Delegate* delegate() const { return delegate_; }
  // What choosing an item does (shows the path in the file manager unless replaced).
  void setRevealer(std::function<void(const std::string&)> revealer) { revealer_ = std::move(revealer); }

  // The menu the press pops up: titled "Contextual Menu", one item per path. The caller owns it.
  QMenu* contextualMenu();
  void contextualMenuItemSelected(const std::string& path);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  RevealInFinderCustomImageView_Delegate* delegate_ = nullptr;  // not owned
  std::function<void(const std::string&)> revealer_;
};

// Draws nothing and is not opaque.
class MyEmptyView : public QWidget {
 public:
  explicit MyEmptyView(QWidget* parent = nullptr) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

 protected:
  void paintEvent(QPaintEvent*) override {}
};
