// The local time-code server's client against a server of ours on a private session bus
// (dbus-run-session): absent, answering, quitting in the middle of a run, hung past the calls'
// time-out, and telling a rate that cannot be. The test tells the server when to quit or hang (by
// closing its input), so a slow start on a loaded machine never eats into the time it answers.
#include "recorder/timecode/timecode_buddy_server_controller.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "common/clock_runner.h"
#include "deck_test_support.h"
#include "support/test_support.h"

using decktest::KeptLog;
using decktest::waitUntil;
using namespace std::chrono_literals;

namespace {

// One private session bus for the whole program (the bus connection is made once per process).
class PrivateBus {
 public:
  static PrivateBus& get() {
    static PrivateBus bus;
    return bus;
  }
  bool ok() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }
  ~PrivateBus() {
    session_.closeWriteChannel();
    session_.waitForFinished(10000);
  }

 private:
  PrivateBus() {
    session_.start("dbus-run-session", {"--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"});
    if (!session_.waitForStarted(10000) || !session_.waitForReadyRead(10000)) return;
    address_ = QString::fromUtf8(session_.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  }
  QProcess session_;
  QString address_;
};

class TimeCodeServer {
 public:
  explicit TimeCodeServer(const QStringList& arguments) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", PrivateBus::get().address());
    process_.setProcessEnvironment(env);
    process_.start(QString::fromStdString(testsupport::binaryDir() + "/tests/peers/timecodeserver/timecode_server"),
                   arguments);
    if (!process_.waitForStarted(30000)) return;
    while (!process_.canReadLine() && process_.waitForReadyRead(30000)) {
    }
    ready_ = process_.readLine().trimmed() == "ready";
  }
  ~TimeCodeServer() {
    process_.kill();
    process_.waitForFinished(10000);
  }
  bool ready() const { return ready_; }
  bool running() { return process_.state() == QProcess::Running; }
  // Closes the server's input: with --quit-at-end-of-input it quits, with --hang-at-end-of-input
  // it stops answering.
  void endInput() { process_.closeWriteChannel(); }
  // The server's next line of output, without its end; empty when none came.
  std::string nextLine() {
    while (!process_.canReadLine() && process_.waitForReadyRead(30000)) {
    }
    return process_.readLine().trimmed().toStdString();
  }
  bool waitForEnd() { return process_.state() == QProcess::NotRunning || process_.waitForFinished(30000); }

 private:
  QProcess process_;
  bool ready_ = false;
};

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::get().ok()) GTEST_SKIP() << "dbus-run-session could not make a session bus";
    platform::setLogSink(log);
  }
  void TearDown() override { platform::setLogSink(nullptr); }
  static bool serverOnBus() {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QString::fromLatin1(TimecodeBuddyServerController::kServiceName)).value();
  }
  static bool notConnected(const TimecodeBuddyServerController& c) {
    return !c.isConnected() && c.currentTimeCode() == TimeCodeTime{} && c.framesPerSecond() == 25.0 &&
           !c.dropFrame() && c.currentTimeCodeSeconds() == 0.0;
  }
  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();
};

}  // namespace

TEST_F(LocalServer, AbsentServer) {
  TimecodeBuddyServerController client;
  EXPECT_FALSE(client.start());
  EXPECT_TRUE(notConnected(client));
}

TEST_F(LocalServer, ServerAnswersThenQuits) {
  TimeCodeServer server({"--start", "10:00:00:00", "--rate", "29.97", "--drop", "--quit-at-end-of-input"});
  ASSERT_TRUE(server.ready());
  TimecodeBuddyServerController client;
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }, 30s));
  EXPECT_EQ(client.framesPerSecond(), 29.97);
  EXPECT_TRUE(client.dropFrame());
  // The server's label, running: the engine converts back with the same rate and flag.
  const TimeCodeTime first = client.currentTimeCode();
  EXPECT_EQ(first.hours, 10);
  EXPECT_EQ(first.minutes, 0);
  const double seconds = client.currentTimeCodeSeconds();
  EXPECT_GE(seconds, TimingUtilities::secondsWithTimeCodeTime({10, 0, 0, 0}, 29.97, true));
  ASSERT_TRUE(waitUntil([&] { return client.currentTimeCodeSeconds() > seconds + 0.5; }, 30s));

  // The server quits in the middle of the run: the readings become the not-connected ones.
  server.endInput();
  ASSERT_TRUE(waitUntil([&] { return notConnected(client); }, 30s));
  // A start finds nobody once the server has gone from the bus; the client is stopped at once.
  ASSERT_TRUE(server.waitForEnd());
  ASSERT_TRUE(waitUntil([] { return !serverOnBus(); }, 30s));
  EXPECT_FALSE(client.start());
  client.stop();
  EXPECT_TRUE(notConnected(client));
  // Said once, with the bus's reason (an object, a name or a reply that is no longer there). The
  // worker has ended, so every line it wrote is in.
  const std::string lines = log->text();
  int said = 0;
  for (std::size_t at = 0; (at = lines.find("The local time-code server did not answer (org.freedesktop.DBus.Error.", at)) !=
                           std::string::npos;
       ++at)
    ++said;
  EXPECT_EQ(said, 1) << lines;
}

// The client's clock runs with the real one until the server hangs; then only the test moves it.
TEST_F(LocalServer, HungServer) {
  TimeCodeServer server({"--start", "01:00:00:00", "--rate", "25", "--hang-at-end-of-input"});
  ASSERT_TRUE(server.ready());
  auto clock = std::make_shared<platform::ManualClock>();
  testsupport::ClockRunner runner(clock);
  TimecodeBuddyServerController client(clock);
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }, 30s));
  EXPECT_EQ(client.framesPerSecond(), 25.0);
  // Hung: every reading still answers, from the last snapshot (a call to the server would get no
  // answer), until the snapshot is older than its limit on the client's clock. The server says
  // the last time code it answered; once the client holds it, no other reading can come, and the
  // clock stops.
  server.endInput();
  const std::string hung = server.nextLine();
  TimeCodeTime answered{};
  ASSERT_EQ(std::sscanf(hung.c_str(), "hanging after %hhu:%hhu:%hhu:%hhu", &answered.hours, &answered.minutes,
                        &answered.seconds, &answered.frames),
            4)
      << hung;
  ASSERT_TRUE(waitUntil([&] { return client.currentTimeCode() == answered; }, 30s));
  runner.hold(true);
  const TimeCodeSeconds last = client.currentTimeCodeSeconds();
  EXPECT_GE(last, 3600.0);
  EXPECT_TRUE(client.isConnected());
  // Half the limit on: still the snapshot, as long as the worker had refreshed it in the half
  // limit before the hang (it does so twice a frame).
  clock->advance(TimecodeBuddyServerController::kSnapshotLimit / 2);
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(client.currentTimeCodeSeconds(), last);
  EXPECT_EQ(client.framesPerSecond(), 25.0);
  // Past the limit after the hang the snapshot is too old, whatever the worker is waiting for.
  clock->advance(TimecodeBuddyServerController::kSnapshotLimit / 2 + 1ns);
  EXPECT_TRUE(notConnected(client));
  // Stopping does not wait for the unanswered call: the server is still hung once it returns.
  client.stop();
  EXPECT_TRUE(server.running());
}

TEST_F(LocalServer, ARateThatCannotBeIsNotTaken) {
  for (const char* rate : {"0", "-25", "1000", "nan"}) {
    TimeCodeServer server({"--rate", rate});
    ASSERT_TRUE(server.ready()) << rate;
    TimecodeBuddyServerController client;
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(waitUntil([&] { return log->count("The local time-code server did not answer (frame rate out of range)") > 0; }, 30s))
        << rate;
    EXPECT_TRUE(notConnected(client)) << rate;
    client.stop();
    log = std::make_shared<KeptLog>();
    platform::setLogSink(log);
  }
}
