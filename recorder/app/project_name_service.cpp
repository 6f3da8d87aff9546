/*
 * Receives the editing project's name over the session bus and passes it to the handler. install
 * publishes this object at kProjectNamePath, then claims the bus name; if the name cannot be taken
 * it unpublishes the object again, so a failed install leaves nothing registered. remove undoes
 * both and runs from the destructor as well.
 */
#include "recorder/app/project_name_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "platform/foundation/log_sink.h"

namespace app {

namespace {
// A project name is a title, not a document: longer texts are cut.
constexpr qsizetype kMaxProjectNameCharacters = 1024;
}  // namespace

ProjectNameService::ProjectNameService(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

ProjectNameService::~ProjectNameService() { remove(); }

bool ProjectNameService::install(const std::string& busName) {
  // A second install keeps the first bus name, even when called with a different one.
  if (installed_) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    platform::writeToLog("No session bus: the editing project's name cannot be received.");
    return false;
  }
  if (!bus.registerObject(kProjectNamePath, this, QDBusConnection::ExportScriptableSlots)) {
    platform::writeProblemToLogf("Could not publish {} on the session bus.", kProjectNamePath);
    return false;
  }
  if (!bus.registerService(QString::fromStdString(busName))) {
    platform::writeProblemToLogf("Could not take the session-bus name {}.", busName);
    bus.unregisterObject(kProjectNamePath);
    return false;
  }
  busName_ = busName;
  installed_ = true;
  return true;
}

void ProjectNameService::remove() {
  if (!installed_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(kProjectNamePath);
  bus.unregisterService(QString::fromStdString(busName_));
  installed_ = false;
}

void ProjectNameService::SetProjectName(const QString& name) {
  // left counts UTF-16 code units, so a 2000-unit name reaches the handler as its first 1024.
  const std::string text = name.left(kMaxProjectNameCharacters).toStdString();
  if (handler_) handler_(text);
}

}  // namespace app
