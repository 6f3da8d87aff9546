#pragma once
// The batch-capture window's table: one row per record of the list in displayed order, with its
// status, name, reel, in point, out point and duration (time code at the table's formatter), and
// the table view whose right click offers the record's context menu.
#include <QAbstractTableModel>
#include <QTableView>

#include <functional>

#include "recorder/tape/batch_capture_list.h"
#include "recorder/timecode/time_code_formatter.h"

class QMenu;
class QAction;

namespace tape {

class BatchCaptureTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { StatusColumn, NameColumn, ReelColumn, InColumn, OutColumn, DurationColumn, ColumnCount };

  explicit BatchCaptureTableModel(const BatchCaptureList& list, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  TimeCodeFormatter& formatter() { return formatter_; }
  // Shows the list again: the same rows refreshed, or all rows anew when their number changed.
  void reload();

 private:
  const BatchCaptureList& list_;
  TimeCodeFormatter formatter_;
  int shownRows_ = 0;
};

// The picture of a record's status, by the name of its image.
QIcon batchRecordStatusIcon(const char* name);

class BatchCaptureCustomTableView : public QTableView {
  Q_OBJECT
 public:
  explicit BatchCaptureCustomTableView(QWidget* parent = nullptr);

  // The context menu for a right click at pos (viewport coordinates): clears the selection, finds
  // the clicked row (no menu outside a row), reports it, and enables the first item only while
  // resetAllowed() says so. Not owned by the caller.
  QMenu* menuForEvent(const QPoint& pos);
  QMenu* contextualMenu() const { return contextualMenu_; }
  QAction* resetStatusItem() const { return resetStatusItem_; }

  std::function<void(int row)> setLastClickedRow;
  std::function<bool()> resetAllowed;

 signals:
  void resetRecordStatusRequested();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QMenu* contextualMenu_ = nullptr;
  QAction* resetStatusItem_ = nullptr;
};

}  // namespace tape
