/*
 * Plays the camera-shutter event sound through a detached canberra-gtk-play, passing the
 * application name with -d; a missing or unstartable player falls back to the beep.
 */
#include "platform/ui/system_sound.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>

namespace platform {

void playGrabSound() {
  const QString player = QStandardPaths::findExecutable(QStringLiteral("canberra-gtk-play"));
  if (!player.isEmpty() &&
      QProcess::startDetached(player, {QStringLiteral("-i"), QStringLiteral("camera-shutter"), QStringLiteral("-d"),
                                       QApplication::applicationName()}))
    return;
  QApplication::beep();
}

}  // namespace platform
