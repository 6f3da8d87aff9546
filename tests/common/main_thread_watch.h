#pragma once
// Window tests of work kept off the main thread: a file panel answered as the user would, and the
// longest wait of a timer on the main thread while something runs.
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <time.h>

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

// The processor time the calling thread has used, in milliseconds.
inline double threadCpuMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The processor time the calling thread spends in work(), in milliseconds.
template <class Work>
double processorMillisecondsOf(Work&& work) {
  const double before = threadCpuMilliseconds();
  work();
  return threadCpuMilliseconds() - before;
}

// A timer on the main thread every 5 ms; longestBusyMilliseconds() is the most processor time the
// main thread spent between two of its calls since the watch began: how long it was held by work of
// its own (what a held main thread makes a remote client or the capture wait). Processor time, not
// the clock: on a loaded machine the thread also waits for a processor, which says nothing of what
// it was given to do. Made and read on the main thread. Tests of work kept off the main thread hold
// the longest stretch to less than half of what that work takes done on the main thread alone
// (processorMillisecondsOf, in the same run): were it done there, one stretch would hold all of it.
// A figure in milliseconds would not hold on a loaded machine or under the sanitizer.
class MainThreadWatch {
 public:
  MainThreadWatch() {
    last_ = threadCpuMilliseconds();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const double now = threadCpuMilliseconds();
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    timer_.start(5);
  }
  double longestBusyMilliseconds() const { return std::max(longest_, threadCpuMilliseconds() - last_); }

 private:
  QTimer timer_;
  double last_ = 0;
  double longest_ = 0;
};

}  // namespace testsupport
