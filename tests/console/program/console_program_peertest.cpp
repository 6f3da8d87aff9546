// The console program as a user starts it. Its command line is read before anything opens: --help
// prints the options, --version its name and version, each with status 0; an unknown option or a
// stray argument is refused with a message and status 2, even without a display. Without a display
// (none named, or one that cannot be reached) it says it needs one and ends with status 1 instead of
// Qt's abort. SIGTERM, SIGINT and SIGHUP close its window and it ends with status 0, not killed by
// the signal.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QDirIterator>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "peers/remote/own_network_namespace.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/plist_xml.h"
#include "support/test_support.h"

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

QString program() { return QString::fromStdString(testsupport::binaryDir()) + "/bin/lumaphore-control"; }

// A home of its own, no display, no platform chosen, and no bus: the console reaches no Avahi
// daemon (mDNS would leave the machine) and no session services.
struct ConsoleHome {
  QString home = QString::fromStdString(testsupport::makeTempDir("console-program"));
  ~ConsoleHome() { QDir(home).removeRecursively(); }
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, {"XDG_STATE_HOME", "/.local/state"},
                                       {"XDG_DATA_HOME", "/.local/share"}, {"XDG_CACHE_HOME", "/.cache"}}) {
      env.insert(name, home + folder);
      QDir().mkpath(home + folder);
    }
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus");
    return env;
  }
  // Files the console wrote below its home (its preferences among them).
  QStringList written() const {
    QStringList files;
    QDirIterator it(home, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    return files;
  }
};

struct Finished {
  QProcess::ExitStatus status;
  int code;
  std::string out, err;
};

Finished run(const QStringList& arguments, const QProcessEnvironment& env) {
  QProcess console;
  console.setProcessEnvironment(env);
  console.start(program(), arguments);
  EXPECT_TRUE(console.waitForStarted(10000));
  if (!console.waitForFinished(60000)) {
    console.kill();
    console.waitForFinished(5000);
    ADD_FAILURE() << "still running";
  }
  return {console.exitStatus(), console.exitCode(), console.readAllStandardOutput().toStdString(),
          console.readAllStandardError().toStdString()};
}

}  // namespace

TEST(ConsoleProgram, HelpVersionAndRefusedArgumentsOpenNothing) {
  const auto info = platform::loadConsoleInfo();
  ASSERT_TRUE(info && info->shortVersion());
  const std::string version = "Lumaphore Control " + *info->shortVersion() + "\n";
  struct Case {
    QStringList arguments;
    int exitCode;
    std::string out;  // exactly, when whole; else a part of it
    bool whole;
    std::string err;
  };
  for (const Case& c : {Case{{"--help"}, 0, "Usage: lumaphore-control\n", false, ""},
                        Case{{"-h"}, 0, "  --version ", false, ""},
                        Case{{"--version"}, 0, version, true, ""},
                        Case{{"--bogus"}, 2, "", true, "unknown option \"--bogus\""},
                        Case{{"-platform", "offscreen"}, 2, "", true, "unknown option \"-platform\""},
                        Case{{"--help", "extra"}, 2, "", true, "unexpected argument \"extra\""}}) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const ConsoleHome h;
    // No display: what is refused is refused for itself, before the display is looked for.
    const Finished f = run(c.arguments, h.environment());
    EXPECT_EQ(f.status, QProcess::NormalExit);
    EXPECT_EQ(f.code, c.exitCode) << f.err;
    if (c.whole)
      EXPECT_EQ(f.out, c.out);
    else
      EXPECT_NE(f.out.find(c.out), std::string::npos) << f.out;
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    if (c.exitCode == 2) EXPECT_NE(f.err.find("Try \"lumaphore-control --help\""), std::string::npos) << f.err;
    if (c.exitCode == 0) EXPECT_EQ(f.err, "");
    // Nothing was opened: the console writes its preferences as soon as its window is made.
    EXPECT_TRUE(h.written().isEmpty()) << h.written().join(", ").toStdString();
  }
}

TEST(ConsoleProgram, WithoutADisplaySaysSoAndEndsWithOne) {
  // An X display number with no server behind it, as after an ended "ssh -X".
  int unused = 97;
  while (QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(unused))) ++unused;
  struct Case {
    const char* what;
    std::string display;
    std::string err;
  };
  for (const Case& c : {Case{"none named", "", "needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
                        Case{"unreachable", ":" + std::to_string(unused),
                             "needs a display: DISPLAY=:" + std::to_string(unused) + " cannot be reached"}}) {
    SCOPED_TRACE(c.what);
    const ConsoleHome h;
    QProcessEnvironment env = h.environment();
    if (!c.display.empty()) env.insert("DISPLAY", QString::fromStdString(c.display));
    const Finished f = run({}, env);
    EXPECT_EQ(f.status, QProcess::NormalExit) << "ended by a signal: " << f.err;
    EXPECT_EQ(f.code, 1) << f.err;
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("Reinstalling"), std::string::npos) << f.err;
    EXPECT_TRUE(h.written().isEmpty()) << h.written().join(", ").toStdString();
  }
}

// The console runs (offscreen) with a cell on a typed-in recorder, played here by a listener on
// the recorder's port: once the cell has connected and sent its login the console is in its event
// loop. Each signal then closes the window, the cell's connection ends and the program ends with 0.
TEST(ConsoleProgram, TerminationSignalsQuitThroughTheWindowWithStatusZero) {
  if (::geteuid() == 0) {
    std::string why;
    ASSERT_TRUE(testsupport::enterOwnNetworkNamespace(&why)) << why;
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const ConsoleHome h;
    QProcessEnvironment env = h.environment();  // makes the XDG folders
    env.insert("QT_QPA_PLATFORM", "offscreen");
    std::string error;
    ASSERT_TRUE(platform::writePlistFile(
        h.home.toStdString() + "/.config/com.quorvanmedia.LumaphoreControl.plist",
        PlistValue(PlistDictionary{
            {"manualServer", PlistArray{PlistValue(PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"Name", "Probe"}})}},
            {"Settings 0 0", PlistDictionary{{"Preferred Source Name", "Probe"}}}}),
        &error))
        << error;
    QTcpServer recorder;
    ASSERT_TRUE(recorder.listen(QHostAddress::LocalHost, 1026)) << recorder.errorString().toStdString();
    QProcess console;
    console.setProcessEnvironment(env);
    console.start(program(), {});
    ASSERT_TRUE(console.waitForStarted(10000));
    ASSERT_TRUE(recorder.waitForNewConnection(60000)) << console.readAllStandardError().toStdString();
    QTcpSocket* cell = recorder.nextPendingConnection();
    QByteArray login;
    while (!login.contains("\n\r") && cell->waitForReadyRead(30000)) login += cell->readAll();
    ASSERT_TRUE(login.startsWith("USER")) << login.toStdString();

    ::kill(static_cast<pid_t>(console.processId()), signal);
    ASSERT_TRUE(console.waitForFinished(60000));
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit) << console.readAllStandardError().toStdString();
    EXPECT_EQ(console.exitCode(), 0) << console.readAllStandardError().toStdString();
    // The window closed with its cells: the connection ended from the console's side.
    EXPECT_TRUE(cell->state() == QAbstractSocket::UnconnectedState || cell->waitForDisconnected(30000));
  }
}

namespace {

// The signals a process blocks or has a handler for, from /proc (0 when it cannot be read).
unsigned long long heldOrCaughtSignals(qint64 pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  unsigned long long mask = 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("SigBlk:") || line.startsWith("SigCgt:")) mask |= line.mid(7).trimmed().toULongLong(nullptr, 16);
  return mask;
}

}  // namespace

// A signal in the first moments of start-up, before the window or even the application exists (on
// a loaded machine that is seconds), waits until the console can act on it and then quits it with
// status 0 instead of killing it.
TEST(ConsoleProgram, ASignalDuringStartUpQuitsWithStatusZero) {
  if (::geteuid() == 0) {
    std::string why;
    ASSERT_TRUE(testsupport::enterOwnNetworkNamespace(&why)) << why;
  }
  for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    const ConsoleHome h;
    QProcessEnvironment env = h.environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess console;
    console.setProcessEnvironment(env);
    console.start(program(), {});
    ASSERT_TRUE(console.waitForStarted(10000));
    // The first moment the console shows it takes the signal (it holds it from the start of its
    // own code, long before its window exists): sent then, it ends the console with status 0.
    const unsigned long long bit = 1ull << (signal - 1);
    bool taken = false;
    QElapsedTimer waited;
    waited.start();
    while (!taken && console.state() == QProcess::Running && waited.elapsed() < 60000) {
      taken = (heldOrCaughtSignals(console.processId()) & bit) != 0;
      if (!taken) std::this_thread::yield();
    }
    ASSERT_TRUE(taken) << "the console never took the signal";
    ::kill(static_cast<pid_t>(console.processId()), signal);
    ASSERT_TRUE(console.waitForFinished(60000));
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit) << console.readAllStandardError().toStdString();
    EXPECT_EQ(console.exitCode(), 0) << console.readAllStandardError().toStdString();
  }
}

// Earlier still: a SIGHUP that comes while the libraries' own start-up code runs, before main(), is
// held too and quits the console with status 0 once it can act on it.
TEST(ConsoleProgram, AHangUpWhileTheLibrariesStartQuitsWithStatusZero) {
  if (::geteuid() == 0) {
    std::string why;
    ASSERT_TRUE(testsupport::enterOwnNetworkNamespace(&why)) << why;
  }
  const ConsoleHome h;
  QProcessEnvironment env = h.environment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("LD_PRELOAD", HANG_UP_AT_LOAD_LIBRARY);
  // A sanitizer build's runtime would otherwise refuse a library loaded ahead of it.
  env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
  const Finished f = run({}, env);
  EXPECT_EQ(f.status, QProcess::NormalExit) << f.err;
  EXPECT_EQ(f.code, 0) << f.err;
}
