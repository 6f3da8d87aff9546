#include "console/console_application.h"

#include <pthread.h>
#include <signal.h>

#include "console/application_delegate.h"
#include "console/command_line.h"
#include "console/console_app.h"
#include "console/console_formatters.h"
#include "console/ui/main_window.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/termination_signals.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/display_choice.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

namespace {

// The console's window icon, drawn as its installed icon (lumaphore-control.svg) is: a grid of
// four recorder cells, each with its red record light. Drawn, so that it needs no image plug-in.
QIcon consoleWindowIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1d, 0x23, 0x30));
  p.drawRoundedRect(QRectF(4, 8, 56, 48), 5, 5);
  for (const QPointF cell : {QPointF(9, 13), QPointF(33, 13), QPointF(9, 34), QPointF(33, 34)}) {
    p.setBrush(QColor(0x2f, 0x6f, 0xb3));
    p.drawRoundedRect(QRectF(cell, QSizeF(22, 17)), 1.5, 1.5);
    p.setBrush(QColor(0xe2, 0x3b, 0x2e));
    p.drawEllipse(cell + QPointF(11, 8.5), 3.5, 3.5);
  }
  return QIcon(pixmap);
}

}  // namespace

int runConsoleApplication(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP wait from the first instruction until their handlers are in place
  // (start-up takes seconds on a loaded machine): one that comes meanwhile then quits the console
  // as it does later, with status 0, instead of killing it. Threads Qt starts keep them blocked, so
  // they reach the main thread.
  sigset_t terminationSignals;
  sigemptyset(&terminationSignals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&terminationSignals, signal);
  pthread_sigmask(SIG_BLOCK, &terminationSignals, nullptr);
  const std::vector<std::string> args(argv, argv + argc);
  const std::string programName =
      args.empty() ? std::string("lumaphore-control") : std::filesystem::path(args[0]).filename().string();
  // The command line is read before anything is opened.
  std::string error;
  const auto commandLine = parseConsoleCommandLine(args, &error);
  if (!commandLine) {
    fmt::print(stderr, "{}: {}\nTry \"{} --help\" for the options.\n", programName, error, programName);
    return 2;
  }
  if (commandLine->help) {
    fmt::print("{}", consoleUsage(programName));
    return 0;
  }
  const auto info = platform::loadConsoleInfo(&error);
  if (!info) {
    fmt::print(stderr, "{}: cannot read the bundle information: {}\n", programName, error);
    return 1;
  }
  if (commandLine->version) {
    fmt::print("{} {}\n", info->name(), info->shortVersion().value_or("0.0.0"));
    return 0;
  }
  // The console is its window: without a display it says so instead of Qt's abort. (A platform
  // the environment names is taken as it is.)
  const bool platformChosen = platform::chooseDisplayPlatform(true);
  LumaphoreControllApp qapp(argc, argv);
  // SIGTERM, SIGINT and SIGHUP close the window, which quits as the user's closing does; one that
  // comes before the event loop runs ends the start-up there.
  bool terminating = false;
  platform::TerminationSignals termination([&terminating] {
    terminating = true;
    QApplication::closeAllWindows();
    QApplication::quit();
  });
  pthread_sigmask(SIG_UNBLOCK, &terminationSignals, nullptr);
  if (platformChosen && platform::isScreenlessPlatform(QGuiApplication::platformName())) {
    const std::string displays = platform::namedDisplays();
    if (displays.empty())
      fmt::print(stderr, "{}: needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n", programName);
    else
      fmt::print(stderr, "{}: needs a display: {} cannot be reached.\n", programName, displays);
    return 1;
  }
  platform::setMainBundleInfo(*info);
  const platform::BundleInfo bundle = platform::mainBundleInfo();
  QApplication::setApplicationName(QString::fromStdString(bundle.name()));
  // Docks and task bars match the window to its desktop entry and show this icon with it.
  QGuiApplication::setDesktopFileName(QString::fromStdString(bundle.identifier()));
  QApplication::setWindowIcon(consoleWindowIcon());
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
  // A signal taken during start-up (in a nested event loop) has already closed what was open.
  QCoreApplication::processEvents();
  const int rc = terminating ? 0 : qapp.exec();
  platform::writeToSystemLog("***** STOPPING LUMAPHORE REMOTE *****");
  return rc;
}
