#pragma once
// Checks of a laid-out window as an operator sees it: every button's, check box's, label's and
// field's text fits the room its widget gives it, no two sibling widgets overlap, and no table
// column is narrower than its content or wider than twice its widest content. Each fault is one
// line naming the window, the widget and the sizes, so a failing walk says what is cut off where.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace layoutcheck {

inline std::string describe(const QWidget* w) {
  QString name = w->objectName();
  QString text;
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
  else if (auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
  else if (auto* e = qobject_cast<const QLineEdit*>(w)) text = e->text();
  return QString("%1%2%3 \"%4\"")
      .arg(QString::fromLatin1(w->metaObject()->className()), name.isEmpty() ? "" : " ", name, text.left(40))
      .toStdString();
}

// The widest line of a text in a font's metrics.
inline int textWidth(const QFontMetrics& fm, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split('\n')) widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

// True when the widget and every ancestor up to its window are shown.
inline bool shown(const QWidget* w) { return w->isVisibleTo(w->window()) && w->width() > 0 && w->height() > 0; }

inline std::string heightShortfall(int needed, int has) {
  return " needs " + std::to_string(needed) + " px of height, has " + std::to_string(has);
}

// What one widget's text needs against the room it has, or "" when it fits.
inline std::string textFault(const QWidget* w) {
  QString text;
  int room = 0;
  const QFontMetrics fm = w->fontMetrics();
  if (auto* b = qobject_cast<const QPushButton*>(w)) {
    text = b->text();
    if (text.isEmpty()) return {};
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = text;
    room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b).width();
    if (!b->icon().isNull()) room -= b->iconSize().width() + 4;
  } else if (qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w)) {
    auto* b = static_cast<const QAbstractButton*>(w);
    text = b->text();
    if (text.isEmpty()) return {};
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = text;
    const auto contents = qobject_cast<const QCheckBox*>(w) ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents;
    room = b->style()->subElementRect(contents, &option, b).width();
  } else if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text()) || l->text().isEmpty()) return {};
    text = l->text();
    const QRect contents = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    if (l->wordWrap()) {
      const int needed = l->heightForWidth(l->width());
      if (needed > l->height())
        return describe(w) + heightShortfall(needed, l->height());
      return {};
    }
    room = contents.width() - l->indent() * (l->indent() > 0 ? 1 : 0);
    if (fm.height() > contents.height() + 1)
      return describe(w) + heightShortfall(fm.height(), contents.height());
  } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
    text = e->text().isEmpty() ? e->placeholderText() : e->text();
    if (text.isEmpty() || e->echoMode() != QLineEdit::Normal) return {};
    QStyleOptionFrame option;
    option.initFrom(e);
    option.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, e) : 0;
    room = e->style()->subElementRect(QStyle::SE_LineEditContents, &option, e).width() - 4;
  } else if (auto* box = qobject_cast<const QComboBox*>(w)) {
    text = box->currentText();
    if (text.isEmpty()) return {};
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = box->isEditable();
    room = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box).width();
  } else {
    return {};
  }
  const int needed = textWidth(fm, text);
  if (needed > room) return describe(w) + " needs " + std::to_string(needed) + " px, has " + std::to_string(room);
  return {};
}

// Column widths of a table against its content: never narrower than the widest cell or the
// header's title, never wider than twice that once the table has rows (the last column of a table
// that stretches it, or a column made to stretch, fills the rest and is held only to the first rule).
inline void columnFaults(const QAbstractItemView* view, const std::string& where, std::vector<std::string>& faults) {
  const QHeaderView* header = nullptr;
  if (auto* t = qobject_cast<const QTableView*>(view)) header = t->horizontalHeader();
  if (auto* t = qobject_cast<const QTreeView*>(view)) header = t->header();
  if (!header || !view->model()) return;
  const int columns = view->model()->columnCount(view->rootIndex());
  int lastShown = -1;
  for (int c = 0; c < columns; ++c)
    if (!header->isSectionHidden(c)) lastShown = c;
  for (int c = 0; c < columns; ++c) {
    if (header->isSectionHidden(c)) continue;
    const QString title = view->model()->headerData(c, Qt::Horizontal).toString();
    // The title with the header section's margins on both sides.
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const int headerNeed = header->isVisible() ? header->fontMetrics().horizontalAdvance(title) + 4 * margin : 0;
    const int contentNeed = view->sizeHintForColumn(c);
    const int need = std::max(headerNeed, contentNeed);
    const int width = header->sectionSize(c);
    const std::string name = where + " column \"" + title.toStdString() + "\"";
    if (width + 1 < need)
      faults.push_back(name + " is " + std::to_string(width) + " px, its content needs " + std::to_string(need));
    // An empty table is sized for the content it is made for; the rule holds once it has rows.
    const bool fills = (c == lastShown && header->stretchLastSection()) ||
                       header->sectionResizeMode(c) == QHeaderView::Stretch;
    const bool empty = view->model()->rowCount(view->rootIndex()) == 0;
    if (!fills && !empty && width > 2 * need)
      faults.push_back(name + " is " + std::to_string(width) + " px, more than twice its widest content (" +
                       std::to_string(need) + ")");
  }
}

// Walks a window: text that does not fit, siblings that overlap, columns out of proportion.
// `overlapAllowed` names parents whose children overlap by design (a grid of cells that share
// their borders).
inline std::vector<std::string> faultsOf(QWidget* window, const std::string& where,
                                         const std::set<const QWidget*>& overlapAllowed = {}) {
  std::vector<std::string> faults;
  std::function<void(QWidget*)> walk = [&](QWidget* w) {
    if (!shown(w)) return;
    if (auto f = textFault(w); !f.empty()) faults.push_back(where + ": " + f);
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) columnFaults(view, where, faults);
    std::vector<QWidget*> children;
    for (QObject* o : w->children())
      if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow() && shown(c)) children.push_back(c);
    // Parts of composite widgets (a scroll area's bars and viewport, a combo box's frame) are the
    // widget's own business.
    const bool composite = qobject_cast<QAbstractItemView*>(w) || qobject_cast<QComboBox*>(w) ||
                           qobject_cast<QScrollBar*>(w) || qobject_cast<QHeaderView*>(w) || qobject_cast<QLineEdit*>(w);
    if (!composite && !overlapAllowed.count(w))
      for (std::size_t i = 0; i < children.size(); ++i)
        for (std::size_t j = i + 1; j < children.size(); ++j)
          if (children[i]->geometry().intersects(children[j]->geometry()))
            faults.push_back(where + ": " + describe(children[i]) + " and " + describe(children[j]) + " overlap");
    for (QWidget* c : children) walk(c);
  };
  walk(window);
  return faults;
}

// One string for a test's failure message.
inline std::string joined(const std::vector<std::string>& faults) {
  std::string out;
  for (const auto& f : faults) out += "\n  " + f;
  return out;
}

}  // namespace layoutcheck
