/*
 * Shows a path in the desktop's file manager: first a blocking ShowItems call on the session
 * D-Bus, then, when no file manager replies, xdg-open on the parent folder. Only when both fail is
 * a line logged and false returned.
 */
#include "platform/ui/reveal.h"

#include "platform/foundation/log_sink.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace platform {

bool revealInFileManager(const std::string& path) {
  const QString qpath = QString::fromStdString(path);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(qpath).toString()} << QString();
    // Waits at most 3000 ms; a timeout or an error reply falls through to xdg-open.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
  }
  const QString folder = QFileInfo(qpath).absolutePath();
  if (QProcess::startDetached("xdg-open", {folder})) return true;
  writeToLogf("Could not show \"{}\" in the file manager", path);
  return false;
}

}  // namespace platform
