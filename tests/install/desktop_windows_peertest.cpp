// The programs' windows on a real X server (Xvfb), read back with xwininfo and xprop, against the
// desktop entries the build installs: each window carries the class its entry names in
// StartupWMClass, so that docks and task bars group it with its launcher, and the console's
// window has an icon of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "console/recorders/recorder_instance.h"
#include "install/console_process.h"
#include "peers/remote/own_network_namespace.h"
#include "support/test_support.h"

namespace {

struct X11Window {
  std::string id;
  std::string instance;  // WM_CLASS, first part
  std::string className;  // WM_CLASS, second part
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string startupWMClass(const std::string& desktopEntry) {
  std::smatch m;
  const std::string text = readFile(desktopEntry);
  return std::regex_search(text, m, std::regex(R"(\nStartupWMClass=([^\n]*))")) ? m[1].str() : std::string();
}

class DesktopWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    haveNamespace_ = testsupport::enterOwnNetworkNamespace(&why);
    namespaceWhy_ = why;
  }

  void SetUp() override {
    // The recorder's port is its instance's: a namespace of our own keeps other runs off it.
    if (!haveNamespace_) GTEST_SKIP() << "no network namespace of our own: " << namespaceWhy_;
    for (const char* program : {"Xvfb", "xwininfo", "xprop"})
      if (!testsupport::haveProgram(program)) GTEST_SKIP() << "no " << program;
    // A display number nobody uses on this machine.
    for (int n = 90 + ::getpid() % 100; n < 400 && display_.empty(); ++n)
      if (!QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(n)) && !QFileInfo::exists(QString("/tmp/.X%1-lock").arg(n)))
        display_ = ":" + std::to_string(n);
    ASSERT_FALSE(display_.empty());
    xvfb_.setProcessChannelMode(QProcess::MergedChannels);
    xvfb_.start("Xvfb", {QString::fromStdString(display_), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
    ASSERT_TRUE(xvfb_.waitForStarted(10000));
    const QString socket = QString("/tmp/.X11-unix/X%1").arg(QString::fromStdString(display_.substr(1)));
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(socket) && t.elapsed() < 30000 && xvfb_.state() == QProcess::Running) QThread::msleep(100);
    ASSERT_TRUE(QFileInfo::exists(socket)) << xvfb_.readAll().toStdString();
  }

  void TearDown() override {
    if (xvfb_.state() == QProcess::NotRunning) return;
    xvfb_.terminate();
    if (!xvfb_.waitForFinished(10000)) xvfb_.kill();
    xvfb_.waitForFinished(5000);
  }

  // The top-level windows that carry a class, as xwininfo lists them.
  std::vector<X11Window> windows() const {
    const auto r = testsupport::runProgram("env", {"DISPLAY=" + display_, "xwininfo", "-root", "-tree"});
    std::vector<X11Window> out;
    static const std::regex line(R"RE((0x[0-9a-f]+) .*: \("([^"]*)" "([^"]*)"\))RE");
    std::istringstream lines(r.out);
    std::string text;
    while (std::getline(lines, text)) {
      std::smatch m;
      if (std::regex_search(text, m, line)) out.push_back({m[1].str(), m[2].str(), m[3].str()});
    }
    return out;
  }

  // Waits (bounded, while running() holds) for a titled window whose WM_CLASS instance part is
  // instance.
  std::optional<X11Window> waitForWindow(const std::string& instance, const std::function<bool()>& running) const {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000 && running()) {
      for (const auto& w : windows())
        if (w.instance == instance && property(w.id, "_NET_WM_NAME").find("not found") == std::string::npos)
          return w;
      QThread::msleep(200);
    }
    return std::nullopt;
  }

  std::string property(const std::string& id, const std::string& name) const {
    const auto r = testsupport::runProgram("env", {"DISPLAY=" + display_, "xprop", "-id", id, name});
    return r.out + r.err;
  }

  static bool haveNamespace_;
  static std::string namespaceWhy_;
  std::string display_;
  QProcess xvfb_;
};

bool DesktopWindows::haveNamespace_ = false;
std::string DesktopWindows::namespaceWhy_;

TEST_F(DesktopWindows, RecorderWindowCarriesItsEntrysClass) {
  const std::string entry = testsupport::binaryDir() + "/packaging/com.quorvanmedia.Lumaphore2.desktop";
  const std::string wmClass = startupWMClass(entry);
  ASSERT_EQ(wmClass, "Lumaphore2") << entry;
  // Started as the desktop entry starts it: under its instance name, with no option.
  const std::string program = testsupport::binaryDir() + "/bin/Lumaphore2";
  RecorderInstance recorder("Lumaphore2", {}, {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}}, {},
                            {"/bin/sh", "-c", "exec \"$0\"", program});
  const auto window = waitForWindow("Lumaphore2", [] { return true; });
  ASSERT_TRUE(window) << recorder.output();
  EXPECT_TRUE(window->instance == wmClass || window->className == wmClass)
      << "WM_CLASS " << window->instance << ", " << window->className;
  recorder.stop();
  EXPECT_TRUE(recorder.exitedCleanly()) << recorder.output();
}

TEST_F(DesktopWindows, ConsoleWindowCarriesItsEntrysClassAndAnIcon) {
  const std::string entry = testsupport::sourceDir() + "/packaging/lumaphore-control.desktop";
  const std::string wmClass = startupWMClass(entry);
  ASSERT_EQ(wmClass, "lumaphore-control") << entry;
  const std::string home = testsupport::makeTempDir("console-home");
  QProcess console;
  startConsole(console, testsupport::binaryDir() + "/bin/lumaphore-control", home, display_);
  ASSERT_TRUE(console.waitForStarted(10000));
  const auto window = waitForWindow("lumaphore-control", [&console] { return console.state() == QProcess::Running; });
  ASSERT_TRUE(window) << console.readAll().toStdString();
  EXPECT_TRUE(window->instance == wmClass || window->className == wmClass)
      << "WM_CLASS " << window->instance << ", " << window->className;
  const std::string icon = property(window->id, "_NET_WM_ICON");
  EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL) ="), std::string::npos) << icon.substr(0, 200);
  stopConsole(console);
}

}  // namespace
