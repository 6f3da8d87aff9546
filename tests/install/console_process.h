#pragma once
// The console as a test starts it: a home folder of its own, no Avahi daemon to reach (mDNS would
// leave the machine), no session bus, and the display the test gives (none: offscreen).
#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <string>
#include <utility>

inline void startConsole(QProcess& console, const std::string& program, const std::string& home,
                         const std::string& display = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", QString::fromStdString(home));
  for (const auto& [key, sub] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, {"XDG_STATE_HOME", "/.local/state"},
                                 {"XDG_DATA_HOME", "/.local/share"}, {"XDG_CACHE_HOME", "/.cache"}})
    env.insert(key, QString::fromStdString(home + sub));
  env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus");
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  env.remove("WAYLAND_DISPLAY");
  if (display.empty()) {
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
  } else {
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(display));
  }
  console.setProcessEnvironment(env);
  console.setProcessChannelMode(QProcess::MergedChannels);
  console.start(QString::fromStdString(program), {});
}

// Ends the console as a service manager does: SIGTERM, then SIGKILL if it does not go.
inline void stopConsole(QProcess& console) {
  if (console.state() == QProcess::NotRunning) return;
  ::kill(static_cast<pid_t>(console.processId()), SIGTERM);
  if (!console.waitForFinished(15000)) {
    console.kill();
    console.waitForFinished(5000);
  }
}
