/*
 * Adds a Ctrl+W shortcut, owned by the window and active while that window is active, that closes
 * the window.
 */
#include "platform/ui/close_shortcut.h"

#include <QShortcut>
#include <QWidget>

namespace platform {

QShortcut* addCloseShortcut(QWidget* window) {
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), window);
  shortcut->setContext(Qt::WindowShortcut);
  QObject::connect(shortcut, &QShortcut::activated, window, [window] { window->close(); });
  return shortcut;
}

}  // namespace platform
