#pragma once
// Ctrl+W closes the window it is given, as Command-W closes a window on the Mac.
class QShortcut;
class QWidget;

namespace platform {

QShortcut* addCloseShortcut(QWidget* window);

}  // namespace platform
