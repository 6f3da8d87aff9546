// A local time-code server: registers "timecodeBuddyServer.distributedObjects" on the session bus
// and answers the three questions of the interface the README describes, for a time code that
// runs from a start label.
//   timecode_server [--start HH:MM:SS:FF] [--rate R] [--drop] [--hang-after S] [--quit-after S]
//                   [--hang-at-end-of-input] [--quit-at-end-of-input]
// --hang-after stops answering (the handlers sleep) after S seconds; --quit-after ends the program.
// The two --…-at-end-of-input forms do the same when the standard input closes, so a test decides
// the moment instead of a clock. It prints "ready" once the name is registered. A hang begins at
// a question about the time code, so the answers already given make whole readings; as it begins
// the server prints "hanging after HH:MM:SS:FF", the last time code it answered (or "hanging" when
// it answered none).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

class TimeCodeServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "timecodeBuddyServer.TimecodeBuddyServerProtocol")

 public:
  long long startFrame = 0;
  double rate = 25.0;
  bool drop = false;
  double hangAfter = -1;
  bool hanging = false;  // set at the end of the input
  QElapsedTimer clock;

 public slots:
  Q_SCRIPTABLE int getCurrentHours(int& minutes, int& seconds, int& frames) {
    if (hanging || (hangAfter >= 0 && clock.elapsed() / 1000.0 >= hangAfter)) hang();
    // Frames counted at the real rate from the start label, labelled at the whole rate.
    // A rate that cannot be (it is told as it is) counts at 25.
    const double counting = rate >= 1 && rate <= 120 ? rate : 25.0;
    const int base = static_cast<int>(std::lround(counting));
    long long n = startFrame + static_cast<long long>(clock.elapsed() / 1000.0 * counting);
    if (drop) {
      // Standard drop-frame numbering: two labels dropped each minute but every tenth.
      const long long perTen = 17982, d = n / perTen, m = n % perTen;
      n += 18 * d + (m > 1 ? 2 * ((m - 2) / 1798) : 0);
    }
    frames = static_cast<int>(n % base);
    seconds = static_cast<int>(n / base % 60);
    minutes = static_cast<int>(n / base / 60 % 60);
    const int hours = static_cast<int>(n / base / 3600 % 24);
    std::snprintf(lastLabel, sizeof lastLabel, "%02d:%02d:%02d:%02d", hours % 100, minutes, seconds, frames);
    return hours;
  }
  Q_SCRIPTABLE double getFrameRate() {
    if (hung) hang();
    return rate;
  }
  Q_SCRIPTABLE bool getDropFrame() {
    if (hung) hang();
    return drop;
  }

 private:
  // The handlers sleep: no question is answered any more.
  void hang() {
    if (!hung) {
      hung = true;
      if (lastLabel[0]) std::printf("hanging after %s\n", lastLabel);
      else std::printf("hanging\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  bool hung = false;
  char lastLabel[16] = {};
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  TimeCodeServer server;
  int h = 1, m = 0, s = 0, f = 0;
  double quitAfter = -1;
  bool hangAtEnd = false, quitAtEnd = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--start") && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d:%d:%d%*[:;]%d", &h, &m, &s, &f) != 4) return 2;
    } else if (!std::strcmp(argv[i], "--rate") && i + 1 < argc) {
      server.rate = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--drop")) {
      server.drop = true;
    } else if (!std::strcmp(argv[i], "--hang-after") && i + 1 < argc) {
      server.hangAfter = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--quit-after") && i + 1 < argc) {
      quitAfter = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--hang-at-end-of-input")) {
      hangAtEnd = true;
    } else if (!std::strcmp(argv[i], "--quit-at-end-of-input")) {
      quitAtEnd = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--start HH:MM:SS:FF] [--rate R] [--drop] [--hang-after S] [--quit-after S]"
                   " [--hang-at-end-of-input] [--quit-at-end-of-input]\n",
                   argv[0]);
      return 2;
    }
  }
  // The start label as a frame count (without drop frame; a drop-frame start is rounded to it).
  const int base = server.rate >= 1 && server.rate <= 120 ? static_cast<int>(std::lround(server.rate)) : 25;
  server.startFrame = ((h * 60LL + m) * 60 + s) * base + f;
  if (server.drop) server.startFrame -= 2 * ((h * 60LL + m) - (h * 60LL + m) / 10);
  server.clock.start();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/", &server, QDBusConnection::ExportScriptableSlots) ||
      !bus.registerService("timecodeBuddyServer.distributedObjects")) {
    std::fprintf(stderr, "cannot register: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (quitAfter >= 0) QTimer::singleShot(static_cast<int>(quitAfter * 1000), &app, &QCoreApplication::quit);
  std::unique_ptr<QSocketNotifier> input;
  if (hangAtEnd || quitAtEnd) {
    input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(input.get(), &QSocketNotifier::activated, &app, [&] {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR)) return;  // only the end of the input counts
      input->setEnabled(false);
      if (hangAtEnd) server.hanging = true;
      if (quitAtEnd) app.quit();
    });
  }
  return app.exec();
}

#include "timecode_server_main.moc"
