#pragma once
// Runs the scripted recorder of tests/peers/console_recorder_peer.py and gathers what it reports.
#include "common/wait_for.h"
#include "support/test_support.h"

#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class RecorderPeer {
 public:
  explicit RecorderPeer(const std::vector<std::string>& args) {
    QStringList list{QString::fromStdString(testsupport::sourceDir() + "/tests/peers/console_recorder_peer.py")};
    for (const auto& a : args) list << QString::fromStdString(a);
    proc_.start("python3", list);
    proc_.waitForStarted(60000);
    QElapsedTimer t;
    t.start();
    while (port_ == 0 && t.elapsed() < 60000) {
      proc_.waitForReadyRead(100);
      collect();
    }
  }
  ~RecorderPeer() {
    resume();
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  int port() const { return port_; }
  // Stops and continues the peer process as a recorder paused by the system (SIGSTOP, SIGCONT).
  void pause() { ::kill(static_cast<pid_t>(proc_.processId()), SIGSTOP); }
  void resume() { ::kill(static_cast<pid_t>(proc_.processId()), SIGCONT); }
  void collect() {
    while (proc_.canReadLine()) {
      std::string line = proc_.readLine().trimmed().toStdString();
      if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
      lines_.push_back(line);
    }
  }
  // The command lines received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.rfind("RECV ", 0) == 0) out.push_back(l.substr(5));
      else if (l == "RECV") out.push_back("");
    return out;
  }
  // Everything the peer printed, in order.
  const std::vector<std::string>& lines() const { return lines_; }
  int count(const std::string& line) const { return static_cast<int>(std::count(lines_.begin(), lines_.end(), line)); }
  int countReceived(const std::string& command) const {
    auto r = received();
    return static_cast<int>(std::count(r.begin(), r.end(), command));
  }

  // A 320x240 JPEG frame made by ffmpeg (made once per test program).
  static std::string frameJpeg() {
    static std::string path;
    if (path.empty()) {
      path = testsupport::makeTempDir("jpeg") + "/frame.jpg";
      testsupport::runProgram("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "1",
                                         "-q:v", "5", "-y", path});
    }
    return path;
  }

 private:
  QProcess proc_;
  int port_ = 0;
  std::vector<std::string> lines_;
};

// Waits for a condition while the events flow, gathering what the peers report after each round.
template <typename Condition>
bool waitFor(Condition&& condition, std::initializer_list<RecorderPeer*> peers, int ms = 60000) {
  return testsupport::waitFor(condition, ms, [&] {
    for (auto* p : peers) p->collect();
  });
}
template <typename Condition>
bool waitFor(Condition&& condition, const std::vector<std::unique_ptr<RecorderPeer>>& peers, int ms = 60000) {
  return testsupport::waitFor(condition, ms, [&] {
    for (const auto& p : peers) p->collect();
  });
}
