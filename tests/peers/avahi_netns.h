#pragma once
// Tests' access to tests/peers/avahi-netns.sh: two Avahi daemons in two network namespaces joined
// by a veth pair. Side "a" and side "b" each have their own system bus; a client in this process
// reaches a side's daemon by setting DBUS_SYSTEM_BUS_ADDRESS before it connects. libdbus reads
// that address once per process, so a test program talks to one side only (the other side is
// driven through exec() with outside tools).
#include "support/test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class AvahiNetns {
 public:
  // Brings both sides up (IPv6Only: the veths get no IPv4 address); on failure ok() is false and
  // reason() says why (skipped() when the machine cannot make namespaces at all).
  enum class Network { DualStack, IPv6Only };
  explicit AvahiNetns(Network network = Network::DualStack) {
    std::vector<std::string> args{"up"};
    if (network == Network::IPv6Only) args.push_back("--ipv6-only");
    const auto r = runProgram(script(), args, 90000);
    if (r.exitCode != 0) {
      skipped_ = r.exitCode == 77;
      reason_ = r.err.empty() ? "avahi-netns.sh up failed" : r.err;
      return;
    }
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    state_ = out.substr(out.find_last_of('\n') + 1);
  }
  ~AvahiNetns() {
    if (!state_.empty()) runProgram(script(), {"down", state_}, 30000);
  }
  AvahiNetns(const AvahiNetns&) = delete;
  AvahiNetns& operator=(const AvahiNetns&) = delete;

  bool ok() const { return !state_.empty(); }
  bool skipped() const { return skipped_; }
  const std::string& reason() const { return reason_; }

  std::string busAddress(const std::string& side) const {
    return "unix:path=" + state_ + "/" + side + "/system_bus_socket";
  }
  // Points this process's next Avahi clients at a side's daemon.
  void useSide(const std::string& side) const {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress(side).c_str(), 1);
  }
  // Moves the calling thread into a side's network namespace, where that side's daemon reports
  // interface indexes and link-local addresses are reached (as for a program on that machine).
  bool enterNetwork(const std::string& side, std::string* why = nullptr) const {
    std::ifstream pidFile(state_ + "/" + side + "/holder.pid");
    std::string pid;
    if (!(pidFile >> pid)) {
      if (why) *why = "no holder for side " + side;
      return false;
    }
    const int fd = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (!entered && why) *why = std::string("setns: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return entered;
  }
  // Runs a program inside a side's namespaces and waits for it.
  ProcessResult exec(const std::string& side, const std::vector<std::string>& command, int timeoutMs = 30000) const {
    std::vector<std::string> args{"exec", state_, side};
    args.insert(args.end(), command.begin(), command.end());
    return runProgram(script(), args, timeoutMs);
  }

  // The program and arguments that run command inside a side's namespaces (for a QProcess that
  // runs while the test goes on; the command replaces the script, so terminating it ends it).
  std::vector<std::string> execCommand(const std::string& side, const std::vector<std::string>& command) const {
    std::vector<std::string> args{script(), "exec", state_, side};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  static std::string script() { return sourceDir() + "/tests/peers/avahi-netns.sh"; }

 private:
  std::string state_;
  std::string reason_;
  bool skipped_ = false;
};

// Tests whose program speaks to side "a" through libdbus; the namespaces are made once for the
// program's suite and each test is skipped (or fails) when they could not be made.
class AvahiSideATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netns_ = new AvahiNetns;
    if (netns_->ok()) netns_->useSide("a");
  }
  static void TearDownTestSuite() {
    delete netns_;
    netns_ = nullptr;
  }
  void SetUp() override {
    if (!netns_->ok()) {
      if (netns_->skipped()) GTEST_SKIP() << "no network namespaces here: " << netns_->reason();
      FAIL() << netns_->reason();
    }
  }
  static inline AvahiNetns* netns_ = nullptr;
};

// Tests whose program speaks to side "b" through libdbus; each test brings the namespaces up
// afresh and is skipped (or fails) when they could not be made.
class AvahiSideBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_.ok()) {
      if (netns_.skipped()) GTEST_SKIP() << "no network namespaces here: " << netns_.reason();
      FAIL() << netns_.reason();
    }
    netns_.useSide("b");
  }
  const AvahiNetns& netns() const { return netns_; }

 private:
  AvahiNetns netns_;
};

// Runs the event loop until pred holds or the deadline passes; returns pred().
inline bool spinUntil(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > timeoutMs) return pred();
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace testsupport
