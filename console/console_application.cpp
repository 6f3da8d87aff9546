#include "console/console_application.h"

#include "console/application_delegate.h"
#include "console/console_app.h"
#include "console/console_formatters.h"
#include "console/ui/main_window.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"

#include <QApplication>
#include <cstdio>
#include <fmt/format.h>

int runConsoleApplication(int argc, char** argv) {
  LumaphoreControllApp qapp(argc, argv);
  std::string error;
  if (auto info = platform::loadConsoleInfo(&error)) {
    platform::setMainBundleInfo(*info);
  } else {
    std::fprintf(stderr, "lumaphore-control: cannot read the bundle information: %s\n", error.c_str());
    return 1;
  }
  const platform::BundleInfo bundle = platform::mainBundleInfo();
  QApplication::setApplicationName(QString::fromStdString(bundle.name()));
  platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>(bundle.identifier()));
  ApplicationDelegate::registerDefaults();
  setConsoleBeepHandler([] { QApplication::beep(); });

  ApplicationDelegate app;
  app.startBrowsing();
  app.awakeFromNib();
  ConsoleMainWindow window(&app);
  window.show();
  qapp.finishLaunching();
  platform::writeToSystemLog(fmt::format("***** STARTING LUMAPHORE REMOTE (v.{}) *****", bundle.version().value_or("")));
  const int rc = qapp.exec();
  platform::writeToSystemLog("***** STOPPING LUMAPHORE REMOTE *****");
  return rc;
}
