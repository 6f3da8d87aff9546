// A background recorder on its test pattern at 59.94 and at 50 frames a second reads the reader
// box (the simulator on a pseudo-terminal) in the binary and the ASCII protocol across
// 00:59:59 → 01:00:01, its time code asked over the remote port as fast as it answers.
// - The box running at the real rate: every label read is later than the one before (none folds
//   back to the start of its second), frames past 29 show in every tens up to the rate's last,
//   the hour is crossed, and no frames reach the rate.
// - The box stepping one label at a time, each sent (a packet or message a frame) until the
//   recorder shows it: every label of the stretch shows, in order, and nothing else between.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QThread>

#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "console/recorders/recorder_instance.h"
#include "peers/readerbox/reader_box_simulator.h"
#include "peers/remote/own_network_namespace.h"
#include "remote_ask.h"

namespace {

using peers::ReaderBoxSimulator;
using Protocol = peers::ReaderBoxSimulator::Protocol;
using programtest::ask;
using programtest::waitFor;

struct Case {
  const char* name;
  double rate;
  platform::media::Rational videoRate;
  Protocol protocol;
};

// The label's frame count at `base` labels a second; -1 for a text that is no label.
long long countOf(const QByteArray& text, int base) {
  int h, m, s, f;
  char a, b, c;
  if (std::sscanf(text.constData(), "%2d%c%2d%c%2d%c%2d", &h, &a, &m, &b, &s, &c, &f) != 7 || text.size() != 11)
    return -1;
  return ((h * 60LL + m) * 60 + s) * base + f;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReaderBoxRates : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderBoxRates, TimeCodeRunsForwardAcrossTheHour) {
  const Case& c = GetParam();
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const int base = ReaderBoxSimulator::labelsPerSecond(c.rate);
  const bool binary = c.protocol != Protocol::ASCII;

  ReaderBoxSimulator box;
  const std::string links = testsupport::makeTempDir("boxlinks");
  ASSERT_TRUE(box.offerAs(links, "Reader Box"));
  const platform::PlistData capture = testPatternSettings(c.videoRate);
  ASSERT_FALSE(capture.bytes.empty());
  using platform::PlistDictionary;
  RecorderInstance recorder(
      "Lumaphore1",
      PlistDictionary{{"Serial Port Name", "Reader Box"},
                      {"Recording Settings 1",
                       PlistDictionary{{"Audio/Video Settings", capture}, {"TimeCode Source", binary ? 4 : 3}}}},
      {{"LUMAPHORE_SERIAL_LINK_DIR", links}});
  ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", quint16(recorder.port()));
  ASSERT_TRUE(socket.waitForConnected(10000));

  // The box holds 00:59:58:00 until the recorder reads it at the video's rate.
  ASSERT_TRUE(waitFor([&] {
    box.write(ReaderBoxSimulator::packet(c.protocol, 0, 59, 58, 0));
    return ask(socket, "TIMECODE") == "00:59:58:00" &&
           std::abs(ask(socket, "FRAMESPERSECOND").toDouble() - c.rate) < 0.01;
  }, 60000)) << recorder.output();

  box.run(c.protocol, 0, 59, 58, 0, c.rate);
  std::vector<long long> seen;  // the labels read, each once, in the order read
  std::vector<QByteArray> texts;
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < 50; ++i) {
      const QByteArray text = ask(socket, "TIMECODE");
      const long long n = countOf(text, base);
      if (seen.empty() || seen.back() != n) {
        seen.push_back(n);
        texts.push_back(text);
      }
    }
    return seen.back() >= 3601LL * base + base / 2;
  }, 60000)) << recorder.output();
  box.stop();

  const long long first = 3599LL * base, last = 3601LL * base;
  std::set<long long> inStretch;
  std::set<int> tensBefore, tensAfter;  // tens of the frames read in 00:59:59 and in 01:00:00
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_GE(seen[i], 0) << "not a label: " << texts[i].toStdString();
    EXPECT_LT(seen[i] % base, base);
    if (i > 0) {
      EXPECT_GT(seen[i], seen[i - 1]) << texts[i - 1].toStdString() << " then " << texts[i].toStdString();
    }
    if (seen[i] >= first && seen[i] <= last) inStretch.insert(seen[i]);
    if (seen[i] / base == 3599) tensBefore.insert(int(seen[i] % base / 10));
    if (seen[i] / base == 3600) tensAfter.insert(int(seen[i] % base / 10));
  }
  for (int tens = 0; tens < base / 10; ++tens) {
    EXPECT_TRUE(tensBefore.count(tens)) << "no 00:59:59:" << tens << "x read";
    EXPECT_TRUE(tensAfter.count(tens)) << "no 01:00:00:" << tens << "x read";
  }
  std::printf("%s: %zu of the %lld labels of 00:59:59:00 to 01:00:01:00 read at the real rate, all in order\n",
              c.name, inStretch.size(), last - first + 1);

  // Stepping: each label held until the recorder shows it; the replies in between are the label
  // before or the label sent.
  const auto textOf = [base](long long n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld", n / base / 3600, n / base / 60 % 60, n / base % 60,
                  n % base);
    return QByteArray(text);
  };
  long long shown = 0;
  for (long long n = first; n <= last; ++n) {
    const auto [h, m, s, f] = std::array<int, 4>{int(n / base / 3600), int(n / base / 60 % 60), int(n / base % 60),
                                                 int(n % base)};
    QByteArray reply;
    ASSERT_TRUE(waitFor([&] {
      box.write(ReaderBoxSimulator::packet(c.protocol, h, m, s, f));
      QThread::usleep(16683);
      reply = ask(socket, "TIMECODE");
      if (n > first && reply != textOf(n) && reply != textOf(n - 1)) {
        ADD_FAILURE() << "stepping to " << textOf(n).toStdString() << ", the recorder showed " << reply.toStdString();
        return true;
      }
      return reply == textOf(n);
    }, 30000)) << textOf(n).toStdString() << " never shown";
    if (reply != textOf(n)) break;
    ++shown;
  }
  EXPECT_EQ(shown, last - first + 1);
  std::printf("%s: stepping, %lld of the %lld labels shown in order\n", c.name, shown, last - first + 1);
}

INSTANTIATE_TEST_SUITE_P(
    AtHighRates, ReaderBoxRates,
    ::testing::Values(Case{"Binary5994", 59.94, {60000, 1001}, Protocol::Binary},
                      Case{"ASCII5994", 59.94, {60000, 1001}, Protocol::ASCII},
                      Case{"Binary50", 50.0, {50, 1}, Protocol::Binary},
                      Case{"ASCII50", 50.0, {50, 1}, Protocol::ASCII}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
