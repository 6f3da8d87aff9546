#include "console/console_application.h"

#include <QApplication>

int runConsoleApplication(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
