#include "platform/ui/text_fit.h"

#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>

#include <algorithm>

namespace platform {

namespace {
// A rectangle to ask the style how much of it the content gets.
const QRect kProbe(0, 0, 100, 24);
}  // namespace

int buttonWidthShowing(const QPushButton* button, std::initializer_list<QString> texts) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.rect = kProbe;
  const int chrome = kProbe.width() - button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
  int widest = 0;
  for (const QString& text : texts) widest = std::max(widest, button->fontMetrics().horizontalAdvance(text));
  return widest + chrome + 2;
}

int fieldWidthShowing(const QLineEdit* field, const QString& text) {
  QStyleOptionFrame option;
  option.initFrom(field);
  option.rect = kProbe;
  option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
  const int chrome = kProbe.width() - field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field).width();
  // A line edit keeps a few pixels of its own either side of the text.
  return field->fontMetrics().horizontalAdvance(text) + chrome + 6;
}

}  // namespace platform
