#include "recorder/tape/ui/segmented_control.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "platform/ui/text_fit.h"

namespace tape {

namespace {
// Pixels kept clear on each side of a segment's title.
constexpr int kTitlePadding = 8;
}  // namespace

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < titles.size(); ++i) {
    auto* button = new QPushButton(titles[i], this);
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::NoFocus);
    // The title whole with room either side ("Fast Forward" is the longest of the transport).
    button->setMinimumWidth(platform::buttonWidthShowing(button, {titles[i]}) + 2 * kTitlePadding);
    row->addWidget(button);
    buttons_.push_back(button);
    connect(button, &QPushButton::clicked, this, [this, i] { emit segmentPushed(i); });
  }
}

void SegmentedControl::setSegmentEnabled(int index, bool enabled) { segment(index)->setEnabled(enabled); }

bool SegmentedControl::isEnabledForSegment(int index) const { return segment(index)->isEnabled(); }

}  // namespace tape
