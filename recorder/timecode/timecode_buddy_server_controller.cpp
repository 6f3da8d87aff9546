/*
 * Polls a local time-code server over the D-Bus session bus from a worker thread and keeps the
 * latest answer as a Snapshot. Each round, the Worker asks three questions, stores the result
 * under its mutex and sleeps for half a frame period. The controller's readings copy that snapshot
 * and turn a failed or stale one into a default Snapshot. start() launches the worker only when
 * the service is registered, and stop() wakes the worker and joins its thread.
 */
#include "recorder/timecode/timecode_buddy_server_controller.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/foundation/log_sink.h"

namespace {

// Answers with a rate outside 1..120 are refused. This also keeps the poll period between about 4
// ms and 500 ms.
constexpr double kLowestRate = 1.0;
constexpr double kHighestRate = 120.0;

QDBusMessage call(const char* member) {
  return QDBusMessage::createMethodCall(TimecodeBuddyServerController::kServiceName,
                                        TimecodeBuddyServerController::kObjectPath,
                                        TimecodeBuddyServerController::kInterface, member);
}

bool isReply(const QDBusPendingCall& pending) {
  return pending.isFinished() && !pending.isError() && pending.reply().type() == QDBusMessage::ReplyMessage;
}

// Keeps only the low 8 bits, so 300 becomes 44. A value that does not convert to an integer yields
// nothing.
std::optional<std::uint8_t> lowByte(const QVariant& v) {
  bool ok = false;
  const qlonglong n = v.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::uint8_t>(n & 0xFF);
}

}  // namespace

struct TimecodeBuddyServerController::Worker {
  explicit Worker(std::shared_ptr<platform::Clock> c) : clock(std::move(c)) {}
  // The controller's clock, so the waits and the timestamps use the same scale as snapshot()'s
  // staleness check.
  const std::shared_ptr<platform::Clock> clock;
  std::mutex mutex;
  std::condition_variable wake;
  bool mustStop = false;  // under mutex
  Snapshot snapshot;      // under mutex

  bool stopping() {
    std::lock_guard lock(mutex);
    return mustStop;
  }
  // Waits up to `duration`; false when asked to stop.
  bool pause(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex);
    // Returns early when stop() sets mustStop and notifies. The predicate also catches a stop
    // requested before the wait began.
    return !clock->waitFor(lock, wake, duration, [this] { return mustStop; });
  }

  // One refresh: the three questions at once, each answered or failed within the time-out.
  std::optional<Snapshot> ask(QDBusConnection& bus, std::string& failure) {
    // All three calls are issued before any waiting, so one round costs about one time-out rather
    // than three. D-Bus takes the time-out in milliseconds.
    QDBusPendingCall timeCode = bus.asyncCall(call("getCurrentHours"), int(kCallTimeout.count() * 1000));
    QDBusPendingCall rate = bus.asyncCall(call("getFrameRate"), int(kCallTimeout.count() * 1000));
    QDBusPendingCall drop = bus.asyncCall(call("getDropFrame"), int(kCallTimeout.count() * 1000));
    // One second beyond the call time-out, so D-Bus normally finishes each call with its own error
    // before this limit applies.
    const auto deadline = clock->now() + kCallTimeout + std::chrono::seconds(1);
    while (!(timeCode.isFinished() && rate.isFinished() && drop.isFinished())) {
      // Polls every 2 ms, and a stop request ends the round at once.
      if (!pause(std::chrono::milliseconds(2)) || clock->now() > deadline) {
        failure = "no answer";
        return std::nullopt;
      }
    }
    for (const QDBusPendingCall* p : {&timeCode, &rate, &drop}) {
      if (!isReply(*p)) {
        // The first failing call's error name becomes the failure text.
        failure = p->error().name().toStdString();
        return std::nullopt;
      }
    }
    const QList<QVariant> fields = timeCode.reply().arguments();
    const QList<QVariant> rateArgs = rate.reply().arguments();
    const QList<QVariant> dropArgs = drop.reply().arguments();
    if (fields.size() != 4 || rateArgs.size() != 1 || dropArgs.size() != 1) {
      failure = "unexpected answer";
      return std::nullopt;
    }
    Snapshot s;
    std::optional<std::uint8_t> f[4];
    for (int i = 0; i < 4; ++i) f[i] = lowByte(fields[i]);
    bool rateOk = false;
    s.framesPerSecond = rateArgs[0].toDouble(&rateOk);
    // A field that is not an integer, a rate that is not a number, or a flag that cannot become
    // bool fails the whole round.
    if (!f[0] || !f[1] || !f[2] || !f[3] || !rateOk || !dropArgs[0].canConvert<bool>()) {
      failure = "unexpected answer";
      return std::nullopt;
    }
    if (!std::isfinite(s.framesPerSecond) || s.framesPerSecond < kLowestRate || s.framesPerSecond > kHighestRate) {
      failure = "frame rate out of range";
      return std::nullopt;
    }
    s.label = TimeCodeTime{*f[0], *f[1], *f[2], *f[3]};
    s.dropFrame = dropArgs[0].toBool();
    s.connected = true;
    return s;
  }

  void run() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Starts as connected so that the first failure is logged and a first success is not reported
    // as answering again.
    bool wasConnected = true;
    while (!stopping()) {
      const auto began = clock->now();
      std::string failure;
      std::optional<Snapshot> answered = ask(bus, failure);
      // After a stop request the answer is dropped without logging or storing it.
      if (stopping()) break;
      // The change is logged before the readings show it, so whoever sees them change finds the
      // reason already in the log.
      if (!answered && wasConnected) platform::writeToLogf("The local time-code server did not answer ({})", failure);
      if (answered && !wasConnected) platform::writeToLog("The local time-code server answers again");
      wasConnected = answered.has_value();
      // A failed round stores a default Snapshot with a fresh time, so readers see the loss at
      // once rather than after the staleness limit.
      Snapshot s = answered.value_or(Snapshot{});
      s.taken = clock->now();
      {
        std::lock_guard lock(mutex);
        snapshot = s;
      }
      // At least once per frame period: twice.
      const double rate = answered ? s.framesPerSecond : 25.0;
      // 25 fps gives 20 ms and 60 fps about 8.3 ms. The period is timed from the start of the
      // round, so a slow answer shortens the sleep, and one slower than the period skips it.
      const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(0.5 / rate));
      const auto next = began + period;
      const auto now = clock->now();
      if (next > now && !pause(next - now)) break;
    }
  }
};

TimecodeBuddyServerController::TimecodeBuddyServerController(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)) {}

TimecodeBuddyServerController::~TimecodeBuddyServerController() { stop(); }

bool TimecodeBuddyServerController::start() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // These checks come before stop(), so a failed start leaves any running worker in place.
  if (!bus.isConnected() || !bus.interface()) return false;
  if (!bus.interface()->isServiceRegistered(QString::fromLatin1(kServiceName)).value()) return false;
  stop();
  worker_ = std::make_shared<Worker>(clock_);
  // The lambda holds its own shared_ptr, keeping the Worker alive for as long as the thread runs.
  thread_ = std::thread([w = worker_] { w->run(); });
  return true;
}

void TimecodeBuddyServerController::stop() {
  if (worker_) {
    {
      std::lock_guard lock(worker_->mutex);
      // mustStop is set under the mutex before notifying, so a waiter cannot miss it between its
      // check and its wait.
      worker_->mustStop = true;
    }
    worker_->wake.notify_all();
  }
  // The thread is joined before worker_ is released. On a stopped controller this does nothing.
  if (thread_.joinable()) thread_.join();
  worker_.reset();
}

TimecodeBuddyServerController::Snapshot TimecodeBuddyServerController::snapshot() const {
  if (!worker_) return {};
  Snapshot s;
  {
    std::lock_guard lock(worker_->mutex);
    s = worker_->snapshot;
  }
  // A snapshot that is disconnected or older than kSnapshotLimit reads as a default Snapshot.
  if (!s.connected || clock_->now() - s.taken > kSnapshotLimit) return {};
  return s;
}

// Each reading takes its own snapshot, so several calls in a row may mix two rounds.
// currentTimeCodeSeconds takes a single snapshot for all three values.
bool TimecodeBuddyServerController::isConnected() const { return snapshot().connected; }
double TimecodeBuddyServerController::framesPerSecond() const { return snapshot().framesPerSecond; }
bool TimecodeBuddyServerController::dropFrame() const { return snapshot().dropFrame; }
TimeCodeTime TimecodeBuddyServerController::currentTimeCode() const { return snapshot().label; }

TimeCodeSeconds TimecodeBuddyServerController::currentTimeCodeSeconds() const {
  const Snapshot s = snapshot();
  return TimingUtilities::secondsWithTimeCodeTime(s.label, s.framesPerSecond, s.dropFrame);
}
