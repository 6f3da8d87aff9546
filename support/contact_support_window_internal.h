#pragma once
// Helpers the Contact Support window's source files share: text conversions, the label colours and
// the occurrence pop-up's placeholder.
#include <QColor>
#include <QLabel>
#include <QString>

#include <string>

namespace support::contact_support_detail {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }
inline const QColor kRed(Qt::red);
inline const QColor kBlack(Qt::black);
inline const QColor kGreen(1, 123, 2);
inline constexpr const char* kSelectBelow = "Select below\u2026";

inline void setLabelColor(QLabel* label, const QColor& color) {
  label->setStyleSheet(QString("color: %1;").arg(color.name()));
}

}  // namespace support::contact_support_detail
