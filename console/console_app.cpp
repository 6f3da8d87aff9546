#include "console/console_app.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"

#include <QString>
#include <QSysInfo>

void LumaphoreControllApp::writeStringToLog(const std::string& message) { platform::writeToSystemLog(message); }

std::string LumaphoreControllApp::applicationBundleName() { return platform::mainBundleInfo().name(); }

std::optional<std::string> LumaphoreControllApp::macOSVersionString() {
  const std::string version = QSysInfo::prettyProductName().toStdString();
  if (version.empty()) return std::nullopt;
  return version;
}
