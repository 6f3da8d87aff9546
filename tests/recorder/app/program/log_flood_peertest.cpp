// A client that has not logged in floods the recorder with refused IMPORTXMLBATCHLIST words on
// four connections, with the day's size limit of the log lowered so that it is reached at once.
// A take made meanwhile keeps every one of its lines in the file (start, start time code, stop,
// the movie closing), and the counts of what was left out are written while the flood goes on.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/automation/poll_clients.h"
#include "console/recorders/recorder_instance.h"
#include "peers/remote/own_network_namespace.h"
#include "remote_ask.h"

namespace {

using programtest::ask;
using programtest::waitFor;

constexpr int kLogLimit = 16384;

// One flooding client: refused words as fast as the recorder takes them, its replies read and
// thrown away. Counts the words sent.
void flood(int port, int client, const std::atomic<bool>& stop, std::atomic<long>& sent) {
  const int fd = bench::connectTo(port);
  if (fd < 0) return;
  // A recorder that stops reading never holds the test.
  timeval patience{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  char replies[65536];
  for (long n = 0; !stop.load(); ++n) {
    std::string burst;
    for (int i = 0; i < 32; ++i)
      burst += "IMPORTXMLBATCHLIST 1 /etc/flood-" + std::to_string(client) + "-" + std::to_string(n * 32 + i) + ".xml\r\n";
    if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) <= 0) break;
    sent += 32;
    while (::recv(fd, replies, sizeof replies, MSG_DONTWAIT) > 0) {
    }
  }
  ::close(fd);
}

// The recorder's log files and their sizes.
std::vector<std::pair<QString, qint64>> logFiles(const std::string& home) {
  std::vector<std::pair<QString, qint64>> out;
  QDirIterator it(QString::fromStdString(home + "/.local/state"), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    out.emplace_back(path, QFileInfo(path).size());
  }
  return out;
}

}  // namespace

TEST(LogFlood, ATakeKeepsEveryLineWhileAClientThatHasNotLoggedInFloodsTheLog) {
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const std::string takes = testsupport::makeTempDir("flood-takes");
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  PlistDictionary settings = testPatternRecordingSettings("Flooded");
  settings.set("Movie Duration", 600.0);
  settings.set("Destinations", PlistArray{PlistValue(PlistDictionary{{"folderPath", takes}, {"highRes", true}})});
  RecorderInstance recorder(
      "Lumaphore1", PlistDictionary{{"Recording Settings 1", settings}},
      {{"LUMAPHORE_LOG_DAY_LIMIT", std::to_string(kLogLimit)}});
  ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) clients.emplace_back([&, c] { flood(recorder.port(), c, stop, sent); });
  const auto stopFlood = [&] {
    stop = true;
    for (auto& t : clients) t.join();
    clients.clear();
  };
  const auto logSize = [&] {
    const auto files = logFiles(recorder.home());
    return files.size() == 1 ? files.front().second : -1;
  };
  // The day's file reaches its limit.
  const bool full = waitFor([&] { return logSize() >= kLogLimit - 200; }, 60000);
  if (!full) stopFlood();
  ASSERT_TRUE(full) << recorder.output();

  // A take while the flood goes on, asked for by another client that has not logged in either.
  QTcpSocket control;
  control.connectToHost("127.0.0.1", quint16(recorder.port()));
  ASSERT_TRUE(control.waitForConnected(10000));
  const QByteArray recorded = ask(control, "RECORD 1");
  const bool recording = waitFor([&] { return ask(control, "STATUS 1") == "REC"; }, 30000);
  QThread::msleep(2000);
  const QByteArray stopped = ask(control, "STOP 1");
  const bool closed = waitFor([&] { return recorder.logText().contains("\tClosing movie file"); }, 60000);
  // The counts of what was left out are written while the flood still goes on.
  const bool counted = waitFor(
      [&] {
        const QString log = recorder.logText();
        return log.contains("Remote clients that have not logged in used up their share of the log") &&
               log.contains(QString("The day's log reached its size limit of %1 bytes").arg(kLogLimit));
      },
      60000);
  const qint64 sizeWhileRunning = logSize();
  stopFlood();
  const QString log = recorder.logText();
  recorder.stop();

  EXPECT_EQ(recorded.toStdString(), "OK") << recorder.output();
  EXPECT_TRUE(recording) << recorder.output();
  EXPECT_EQ(stopped.toStdString(), "OK");
  EXPECT_TRUE(closed) << log.right(3000).toStdString();
  EXPECT_TRUE(counted) << log.right(3000).toStdString();
  EXPECT_GT(sent.load(), 10000) << "the flood never got going";
  for (const char* line : {"\tStarted Recording\n", "\tTC: ", "\tStopped Recording\n", "\tClosing movie file\n"})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.right(3000).toStdString();
  // Past the limit only by the take's lines and the counts.
  EXPECT_GT(sizeWhileRunning, kLogLimit);
  EXPECT_LT(sizeWhileRunning, kLogLimit + 8192) << log.right(3000).toStdString();
  std::printf("flood: %ld words sent; log %lld bytes for a limit of %d\n", sent.load(),
              static_cast<long long>(sizeWhileRunning), kLogLimit);
}
