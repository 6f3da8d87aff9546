#include "recorder/tape/ui/key_down_info.h"

#include <QKeyEvent>

namespace tape {

KeyDownInfo KeyDownInfo::fromEvent(const QKeyEvent& event) {
  KeyDownInfo info;
  const Qt::KeyboardModifiers m = event.modifiers();
  info.altKeyDown = m.testFlag(Qt::AltModifier);
  info.cmdKeyDown = m.testFlag(Qt::ControlModifier);
  info.shiftKeyDown = m.testFlag(Qt::ShiftModifier);
  info.ctrlKeyDown = m.testFlag(Qt::MetaModifier);
  const int key = event.key();
  info.leftArrow = key == Qt::Key_Left;
  info.rightArrow = key == Qt::Key_Right;
  info.blank = event.text().startsWith(QLatin1Char(' '));
  // The key itself, whatever the modifiers made of its text (Ctrl-E gives a control character,
  // Alt-I a letter of another script on some layouts).
  if (key >= Qt::Key_A && key <= Qt::Key_Z) info.character = static_cast<char16_t>(u'a' + (key - Qt::Key_A));
  else if (key == Qt::Key_Space) info.character = u' ';
  else if (key == Qt::Key_Backspace || key == Qt::Key_Delete) info.character = 0x7F;
  else if (!event.text().isEmpty()) info.character = event.text().at(0).unicode();
  return info;
}

}  // namespace tape
