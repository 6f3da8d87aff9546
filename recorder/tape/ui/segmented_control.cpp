#include "recorder/tape/ui/segmented_control.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace tape {

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < titles.size(); ++i) {
    auto* button = new QPushButton(titles[i], this);
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::NoFocus);
    row->addWidget(button);
    buttons_.push_back(button);
    connect(button, &QPushButton::clicked, this, [this, i] { emit segmentPushed(i); });
  }
}

void SegmentedControl::setSegmentEnabled(int index, bool enabled) { segment(index)->setEnabled(enabled); }

bool SegmentedControl::isEnabledForSegment(int index) const { return segment(index)->isEnabled(); }

}  // namespace tape
