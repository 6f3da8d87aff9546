#pragma once
// A row of joined push buttons, one per segment, that reports the segment pushed; each segment
// can be enabled on its own.
#include <QWidget>

#include <vector>

class QPushButton;

namespace tape {

class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  SegmentedControl(const QStringList& titles, QWidget* parent = nullptr);

  int segmentCount() const { return static_cast<int>(buttons_.size()); }
  QPushButton* segment(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }
  void setSegmentEnabled(int index, bool enabled);
  bool isEnabledForSegment(int index) const;

 signals:
  void segmentPushed(int index);

 private:
  std::vector<QPushButton*> buttons_;
};

}  // namespace tape
