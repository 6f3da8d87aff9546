/*
 * Shows the shared batch-capture list in a six-column Qt table with a status icon per row and a
 * Reset Status context menu. The model reads each record from the list on every data call and
 * caches only the row count in shownRows_. reload must therefore be called after the list changes,
 * or the view keeps its old row count. Status icons are drawn once per name and cached. The view
 * selects one whole row at a time and allows no editing. Its context menu depends on two callbacks
 * set by its owner: setLastClickedRow records the row, and resetAllowed decides whether the menu
 * item is enabled.
 */
#include "recorder/tape/ui/batch_capture_table.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cstring>
#include <map>

namespace tape {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Drawn once per name: a grey ring (not captured), an amber clock face (waiting), a red dot
// (recording), a green tick (captured), a red cross (failed), an amber triangle (caution).
QPixmap drawStatus(const std::string& name) {
  // The 11-pixel box sits at 2.5, centring each shape on 8,8 in the 16-pixel icon. The half-pixel
  // offset keeps thin outlines sharp.
  const int size = 16;
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(2.5, 2.5, 11, 11);
  if (name == "waiting") {
    p.setPen(QPen(QColor(200, 140, 0), 1.5));
    p.drawEllipse(box);
    p.drawLine(QPointF(8, 8), QPointF(8, 4.5));
    p.drawLine(QPointF(8, 8), QPointF(10.5, 9.5));
  } else if (name == "recording") {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 30, 30));
    p.drawEllipse(box);
  } else if (name == "Checkmark") {
    p.setPen(QPen(QColor(30, 160, 50), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
  } else if (name == "Cross") {
    p.setPen(QPen(QColor(210, 30, 30), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
  } else if (name == "Caution") {
    QPainterPath triangle;
    triangle.moveTo(8, 2);
    triangle.lineTo(14.5, 14);
    triangle.lineTo(1.5, 14);
    triangle.closeSubpath();
    p.setPen(QPen(Qt::black, 0.5));
    p.setBrush(QColor(240, 190, 0));
    p.drawPath(triangle);
    p.drawLine(QPointF(8, 6), QPointF(8, 10.5));
    p.drawPoint(QPointF(8, 12.5));
  } else {
    // Any name not matched above, including the not-captured state, draws the grey ring.
    p.setPen(QPen(QColor(150, 150, 150), 1.2));
    p.drawEllipse(box);
  }
  return pixmap;
}

}  // namespace

QIcon batchRecordStatusIcon(const char* name) {
  // The map lives for the whole process, and each name is drawn only on its first request. name
  // must be a valid C string, because it becomes the map's std::string key.
  static std::map<std::string, QIcon> icons;
  auto [it, inserted] = icons.try_emplace(name);
  if (inserted) it->second = QIcon(drawStatus(name));
  return it->second;
}

BatchCaptureTableModel::BatchCaptureTableModel(const BatchCaptureList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list), shownRows_(static_cast<int>(list.size())) {}

// The table is flat: a valid parent index has no rows or columns under it.
int BatchCaptureTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shownRows_; }

int BatchCaptureTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant BatchCaptureTableModel::data(const QModelIndex& index, int role) const {
  // The row is also checked against the list's current size, because shownRows_ can be behind the
  // list until reload runs.
  if (!index.isValid() || index.row() >= static_cast<int>(list_.size())) return {};
  const BatchCaptureRecord& r = *list_.items()[static_cast<std::size_t>(index.row())];
  const auto timeCode = [&](bool present, double seconds) {
    return present ? qs(formatter_.stringForObjectValue(seconds)) : QString();
  };
  // The icon and its tooltip appear only in the status column. All other roles outside DisplayRole
  // return empty.
  if (role == Qt::DecorationRole && index.column() == StatusColumn) return batchRecordStatusIcon(r.statusIcon());
  if (role == Qt::ToolTipRole && index.column() == StatusColumn) return QString::fromLatin1(r.statusIcon());
  if (role != Qt::DisplayRole) return {};
  // A point shows as its own label: its seconds at the time code's rate are another label whenever
  // that rate is not the point's (a 525-line deck reports 30; its points count 29.97). A point kept
  // as text shows as read at the deck's rate, or as written while it cannot be read.
  const auto point = [&](const std::optional<TimeCodeRecordValue>& read, const std::optional<std::string>& label) {
    if (read) return qs(read->string());
    return label ? qs(*label) : QString();
  };
  // The deck's rate is looked up only when a record keeps a point as text.
  const std::optional<TimeCodeRate> deck = r.inLabel() || r.outLabel() ? list_.deckRate() : std::nullopt;
  switch (index.column()) {
    case NameColumn: return qs(r.recordingName());
    case ReelColumn: return qs(r.reelName());
    case InColumn: return point(r.inPointAt(deck), r.inLabel());
    case OutColumn: return point(r.outPointAt(deck), r.outLabel());
    case DurationColumn: {
      // Duration is empty unless both points can be read. It is computed from the points with
      // rangeSeconds, not from the record's stored duration.
      const auto in = r.inPointAt(deck), out = r.outPointAt(deck);
      return timeCode(in && out, in && out ? rangeSeconds(*in, *out) : 0.0);
    }
    default: return {};
  }
}

QVariant BatchCaptureTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The titles are indexed by section, so their order must follow the column constants.
  static const char* const titles[ColumnCount] = {"Status", "Name", "Reel", "In", "Out", "Duration"};
  return section >= 0 && section < ColumnCount ? tr(titles[section]) : QVariant();
}

void BatchCaptureTableModel::reload() {
  const int rows = static_cast<int>(list_.size());
  // A changed count resets the model, which drops the selection. An unchanged count refreshes
  // every cell. An empty list whose count has not changed emits nothing.
  if (rows != shownRows_) {
    beginResetModel();
    shownRows_ = rows;
    endResetModel();
  } else if (rows > 0) {
    emit dataChanged(index(0, 0), index(rows - 1, ColumnCount - 1));
  }
}

BatchCaptureCustomTableView::BatchCaptureCustomTableView(QWidget* parent) : QTableView(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAlternatingRowColors(true);
  verticalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
  contextualMenu_ = new QMenu(this);
  resetStatusItem_ = contextualMenu_->addAction(tr("Reset Status"));
  connect(resetStatusItem_, &QAction::triggered, this, &BatchCaptureCustomTableView::resetRecordStatusRequested);
}

QMenu* BatchCaptureCustomTableView::menuForEvent(const QPoint& pos) {
  // The selection is cleared first. A click below the last row (row −1) shows no menu. Without a
  // resetAllowed callback, the Reset Status item is disabled.
  clearSelection();
  const int row = rowAt(pos.y());
  if (row < 0) return nullptr;
  if (setLastClickedRow) setLastClickedRow(row);
  resetStatusItem_->setEnabled(resetAllowed && resetAllowed());
  return contextualMenu_;
}

void BatchCaptureCustomTableView::contextMenuEvent(QContextMenuEvent* event) {
  // A scroll area's context-menu events carry viewport coordinates.
  if (QMenu* menu = menuForEvent(event->pos())) menu->popup(event->globalPos());
}

}  // namespace tape
