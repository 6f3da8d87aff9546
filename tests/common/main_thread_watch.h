#pragma once
// Window tests of work kept off the main thread: a file panel answered as the user would, and the
// longest wait of a timer on the main thread while something runs.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace testsupport {

// Answers the next file panel with the path, or cancels it when the path is empty.
inline void answerFilePanel(const std::string& path) {
  QTimer::singleShot(0, [path] {
    ASSERT_TRUE(QTest::qWaitFor([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }, 10000));
    auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (path.empty()) return panel->reject();
    panel->selectFile(QString::fromStdString(path));
    static_cast<QDialog*>(panel)->accept();
  });
}

// A timer on the main thread every 5 ms; longest() is the longest time between two of its calls
// since the watch began (what a held main thread makes a remote client or the capture wait).
class MainThreadWatch {
 public:
  MainThreadWatch() {
    clock_.start();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      longest_ = std::max(longest_, clock_.restart());
    });
    timer_.start(5);
  }
  qint64 longestMilliseconds() const { return std::max(longest_, clock_.elapsed()); }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

}  // namespace testsupport
