#include "recorder/app/log_controller.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"

#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

// A moment in local time.
SystemTime at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "old\n"; }

struct VirtualClock {
  std::atomic<SystemTime::rep> ticks{0};
  void set(SystemTime t) { ticks = t.time_since_epoch().count(); }
  SystemTime now() const { return SystemTime(SystemTime::duration(ticks.load())); }
};

class LogControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testsupport::makeTempDir("logs");
    clock.set(at(2014, 3, 27, 10, 0, 0));
  }
  LogControllerOptions options() {
    LogControllerOptions o;
    o.clock = [this] { return clock.now(); };
    o.systemLog = [this](const LogItem& item) { systemLog.push_back(item.message()); };
    return o;
  }
  fs::path file(const char* date) const { return fs::path(folder) / (std::string("Lumaphore ") + date + ".log"); }

  std::string folder;
  VirtualClock clock;
  std::vector<std::string> systemLog;
};

}  // namespace

TEST(LogItem, LineFormat) {
  struct Case { bool problem; const char* message; SystemTime when; const char* line; const char* shortForm; };
  const Case cases[] = {
      {false, "********** STARTING LUMAPHORE v.2.0.3 ********** ", at(2014, 3, 27, 9, 5, 7, 4),
       "\t2014-03-27\t09:05:07.004\tThursday\t********** STARTING LUMAPHORE v.2.0.3 ********** \n",
       "\t********** STARTING LUMAPHORE v.2.0.3 ********** \n"},
      {true, "Disk full", at(2014, 3, 27, 23, 59, 59, 990), "!\t2014-03-27\t23:59:59.990\tThursday\tDisk full\n",
       "!\tDisk full\n"},
      {false, "two\nlines", at(2026, 1, 4, 0, 0, 0, 999), "\t2026-01-04\t00:00:00.999\tSunday\ttwo\nlines\n",
       "\ttwo\nlines\n"},
      {false, "", at(2000, 2, 29, 13, 30, 0, 0), "\t2000-02-29\t13:30:00.000\tTuesday\t\n", "\t\n"},
  };
  for (const auto& c : cases) {
    LogItem item(c.message, c.problem, c.when);
    EXPECT_EQ(item.messageWithDateTime(), c.line);
    EXPECT_EQ(item.message(), c.shortForm);
  }
  LogItem empty;
  EXPECT_EQ(empty.eventMessage(), "");
  EXPECT_FALSE(empty.eventIsProblem());
}

TEST_F(LogControllerTest, WritesTheDaysFileWithMode0644) {
  const mode_t oldMask = ::umask(0077);
  LogController log("Lumaphore", "2.0.3", folder, options());
  clock.set(at(2014, 3, 27, 10, 0, 0, 250));
  log.writeString("first");
  log.writeProblemString("second");
  log.writeWaitingItems();
  ::umask(oldMask);
  EXPECT_EQ(log.logPathForDate(clock.now()), file("2014-03-27").string());
  EXPECT_EQ(readFile(file("2014-03-27")),
            "\t2014-03-27\t10:00:00.250\tThursday\tfirst\n!\t2014-03-27\t10:00:00.250\tThursday\tsecond\n");
  EXPECT_EQ(fs::status(file("2014-03-27")).permissions(), fs::perms(0644));

  // A file found with other permissions is put back to 0644 at the next write, and appended to.
  fs::permissions(file("2014-03-27"), fs::perms(0600));
  log.writeString("third");
  log.writeWaitingItems();
  EXPECT_EQ(fs::status(file("2014-03-27")).permissions(), fs::perms(0644));
  EXPECT_EQ(lines(readFile(file("2014-03-27"))).size(), 3u);
  EXPECT_TRUE(systemLog.empty());
}

TEST_F(LogControllerTest, AtMostAHundredEntriesWaitAndWhatFoundNoPlaceIsCounted) {
  LogController log("Lumaphore", "2.0.3", folder, options());
  for (int i = 0; i < 105; ++i) log.writeString("entry " + std::to_string(i));
  EXPECT_EQ(log.waitingCount(), 100u);
  log.writeWaitingItems();
  EXPECT_EQ(log.waitingCount(), 0u);
  log.writeString("after");
  log.writeWaitingItems();
  // The count is due a little after the first line it counts, on the log's clock.
  clock.set(at(2014, 3, 27, 10, 0, 10));
  log.writeWaitingItems();
  const auto written = lines(readFile(file("2014-03-27")));
  ASSERT_EQ(written.size(), 102u);
  EXPECT_NE(written[99].find("\tentry 99"), std::string::npos);
  EXPECT_NE(written[100].find("\tafter"), std::string::npos);
  EXPECT_EQ(written[101], "!\t2014-03-27\t10:00:10.000\tThursday\tThe log could not keep up: 5 lines were not written "
                          "(5 ordinary).");
}

// The counts of lines left out take no place in the queue: a problem line that comes after
// ordinary lines were dropped keeps its place however many times that happens.
TEST_F(LogControllerTest, CountsOfDroppedLinesTakeNoPlaceFromProblems) {
  LogController log("Lumaphore", "2.0.3", folder, options());
  for (int i = 0; i < 100; ++i) log.writeString("ordinary " + std::to_string(i));
  for (int i = 0; i < 300; ++i) {
    log.writeString("dropped " + std::to_string(i));
    log.writeProblemString("problem " + std::to_string(i));
  }
  EXPECT_EQ(log.waitingCount(), 400u);
  log.writeWaitingItems();
  log.finishDay();
  const auto written = lines(readFile(file("2014-03-27")));
  ASSERT_EQ(written.size(), 401u);
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(written[100 + i].ends_with("\tproblem " + std::to_string(i))) << i;
  EXPECT_TRUE(written[400].ends_with("The log could not keep up: 300 lines were not written (300 ordinary)."));
}

// A take's lines have places of their own: problems filling every place they may take cost them
// none, and they in turn take no place from problems.
TEST_F(LogControllerTest, ATakesLinesHaveQueuePlacesOfTheirOwn) {
  LogController log("Lumaphore", "2.0.3", folder, options());
  const auto n = [](std::size_t k) { return static_cast<int>(k); };
  for (int i = 0; i < n(LogController::kMaxWaitingItems + LogController::kReservedWaitingItems) + 10; ++i)
    log.writeProblemString("problem " + std::to_string(i));
  for (int i = 0; i < n(LogController::kTakeWaitingItems) + 3; ++i)
    log.writeOutcome("TC: 01:00:00:00 - Time: " + std::to_string(i), i % 2 == 1);
  EXPECT_EQ(log.waitingCount(), LogController::kMaxWaitingItems + LogController::kReservedWaitingItems +
                                    LogController::kTakeWaitingItems);
  log.writeWaitingItems();
  log.finishDay();
  const auto written = lines(readFile(file("2014-03-27")));
  ASSERT_EQ(written.size(), 901u);
  EXPECT_TRUE(written[500].starts_with("\t2014-03-27") && written[500].ends_with("Time: 0"));
  EXPECT_TRUE(written[501].starts_with("!\t2014-03-27") && written[501].ends_with("Time: 1"));
  EXPECT_TRUE(written[900].ends_with("13 lines were not written (10 problem, 3 take outcome)."));
}

// Under a flood the queue never empties: the counts are written all the same once due, at the
// latest kCountReportDelay after the first line they count, and each names only what came since.
TEST_F(LogControllerTest, CountsAreWrittenWhenDueWhileTheFloodGoesOn) {
  LogController log("Lumaphore", "2.0.3", folder, options());
  const auto start = at(2014, 3, 27, 10, 0, 0);
  const auto countLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines(readFile(file("2014-03-27"))))
      if (l.find("could not keep up") != std::string::npos) out.push_back(l);
    return out;
  };
  for (int second = 0; second <= 25; ++second) {
    clock.set(start + std::chrono::seconds(second));
    for (int i = 0; i < 150; ++i) log.writeString("noise " + std::to_string(second) + " " + std::to_string(i));
    log.writeWaitingItems();
    if (second == 9) {
      EXPECT_TRUE(countLines().empty()) << "written before it was due";
    }
    if (second == 10) {
      ASSERT_EQ(countLines().size(), 1u);
      EXPECT_TRUE(countLines()[0].ends_with("\t10:00:10.000\tThursday\tThe log could not keep up: 550 lines were not "
                                            "written (550 ordinary)."))
          << countLines()[0];
    }
  }
  // 50 a second from second 11 on; the next count is due at second 21, and counts seconds 11 to 21.
  const auto counts = countLines();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_TRUE(counts[1].find("\t10:00:21.000\t") != std::string::npos) << counts[1];
  EXPECT_TRUE(counts[1].ends_with("550 lines were not written (550 ordinary).")) << counts[1];
  log.finishDay();
  EXPECT_TRUE(countLines().back().ends_with("200 lines were not written (200 ordinary)."));
}

// A remote client that has not logged in gets a bounded share of the log, per connection and
// for all such clients together; a take's lines written for it are kept; what was left out is
// counted. Lines of nobody in particular, or of a client that has logged in, are not limited.
TEST_F(LogControllerTest, ClientsThatHaveNotLoggedInGetABoundedShare) {
  auto log = startApplicationLog("Lumaphore", "2.0.3", folder, options());
  log->stopRunning();  // driven by hand
  const auto start = at(2014, 3, 27, 10, 0, 0);
  std::vector<std::shared_ptr<platform::LogOrigin>> clients;
  for (int c = 0; c < 12; ++c) clients.push_back(std::make_shared<platform::LogOrigin>());
  const auto floodFrom = [&](int c, int count, const std::string& tag) {
    const platform::LogOriginScope scope(clients[c]);
    for (int i = 0; i < count; ++i) platform::writeProblemToLogf("IMPORTXMLBATCHLIST refused the path \"{}\"", tag + std::to_string(i));
  };
  const auto countOf = [&](const std::string& needle) {
    long n = 0;
    for (const auto& l : lines(readFile(file("2014-03-27")))) n += l.find(needle) != std::string::npos;
    return n;
  };

  floodFrom(0, 50, "a");
  {
    const platform::LogOriginScope scope(clients[0]);
    platform::writeOutcomeToLog("Started Recording");
  }
  platform::writeToLog("Closing movie file");  // nobody's
  log->writeWaitingItems();
  EXPECT_EQ(countOf("refused the path \"a"), long(LogController::kClientBurst));
  EXPECT_EQ(countOf("Started Recording"), 1);
  EXPECT_EQ(countOf("Closing movie file"), 1);
  EXPECT_EQ(log->leftOutCount(), 50u - std::uint64_t(LogController::kClientBurst));

  // Ten seconds later the client has five lines more.
  clock.set(start + std::chrono::seconds(10));
  floodFrom(0, 50, "b");
  EXPECT_EQ(log->waitingCount(), 5u);
  log->writeWaitingItems();
  EXPECT_EQ(countOf("refused the path \"b"), 5);
  EXPECT_EQ(countOf("Remote clients that have not logged in used up their share of the log: 75 lines were left out."),
            1);

  // Eleven new clients together get what is left of the common share: 200, less the 20 taken at
  // first, plus 2 a second for the 10 s (up to 200 again), less the 5 taken since.
  for (int c = 1; c < 12; ++c) floodFrom(c, 50, "c");
  EXPECT_EQ(log->waitingCount(), 195u);
  log->writeWaitingItems();
  EXPECT_EQ(countOf("refused the path \"c"), 195);

  // Once logged in, a client is not limited.
  clients[5]->limited = false;
  floodFrom(5, 50, "d");
  log->writeWaitingItems();
  EXPECT_EQ(countOf("refused the path \"d"), 50);
  log->finishDay();
  EXPECT_TRUE(lines(readFile(file("2014-03-27"))).back().ends_with("used up their share of the log: 355 lines were left out."))
      << lines(readFile(file("2014-03-27"))).back();
  stopApplicationLog(log);
}

// Ordinary lines flood the queue from several threads while problems and take outcomes come in
// between: no problem or outcome is lost, and every ordinary line is either written or counted.
TEST_F(LogControllerTest, AFloodKeepsProblemsAndTakeOutcomesAndCountsWhatItDropped) {
  constexpr int kThreads = 4, kLines = 20000, kOutcomes = 150;  // 300 lines: within the reserved places
  LogController log("Lumaphore", "2.0.3", folder, options());
  log.startRunning();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.writeString("noise " + std::to_string(t) + " " + std::to_string(i));
    });
  for (int i = 0; i < kOutcomes; ++i) {
    log.writeOutcome("Out point reached at frame " + std::to_string(i));
    log.writeProblemString("problem " + std::to_string(i));
  }
  for (auto& p : producers) p.join();
  log.stopRunning();

  long noise = 0, outcomes = 0, problems = 0, droppedOrdinary = 0;
  for (const auto& line : lines(readFile(file("2014-03-27")))) {
    if (line.find("\tnoise ") != std::string::npos) ++noise;
    if (line.find("\tOut point reached at frame ") != std::string::npos) ++outcomes;
    if (line.starts_with("!") && line.find("\tproblem ") != std::string::npos) ++problems;
    if (const auto at = line.find("The log could not keep up: "); at != std::string::npos) {
      EXPECT_TRUE(line.starts_with("!"));
      EXPECT_EQ(line.find("take outcome"), std::string::npos) << line;
      EXPECT_EQ(line.find(" problem"), std::string::npos) << line;
      const auto open = line.find('(');
      ASSERT_NE(open, std::string::npos) << line;
      droppedOrdinary += std::stol(line.substr(open + 1));
    }
  }
  EXPECT_EQ(outcomes, kOutcomes);
  EXPECT_EQ(problems, kOutcomes);
  EXPECT_EQ(noise + droppedOrdinary, long(kThreads) * kLines);
  EXPECT_GT(droppedOrdinary, 0) << "the flood never filled the queue";
}

// A line repeated many times in a row is written a few times and then followed by its count: when
// another line comes, or after a quiet second. A few repeats (files of a take closing) are written.
TEST_F(LogControllerTest, ARepeatedLineIsWrittenOnceWithItsCount) {
  LogController log("Lumaphore", "2.0.3", folder, options());
  const std::string flood = "Dropping 480 audio samples to re-synchronize audio";
  for (int i = 0; i < 1657; ++i) log.writeString(flood);
  log.writeOutcome("Stopped Recording");
  log.writeProblemString("Disk full");
  log.writeProblemString("Disk full");
  log.writeString("Disk full");
  log.writeWaitingItems();
  std::string expected;
  for (std::uint64_t i = 0; i < LogController::kWrittenBeforeFolding; ++i)
    expected += "\t2014-03-27\t10:00:00.000\tThursday\t" + flood + "\n";
  expected += fmt::format("\t2014-03-27\t10:00:00.000\tThursday\tThe line before was repeated {} more times.\n",
                          1657 - LogController::kWrittenBeforeFolding);
  expected +=
      "\t2014-03-27\t10:00:00.000\tThursday\tStopped Recording\n"
      "!\t2014-03-27\t10:00:00.000\tThursday\tDisk full\n"
      "!\t2014-03-27\t10:00:00.000\tThursday\tDisk full\n"
      "\t2014-03-27\t10:00:00.000\tThursday\tDisk full\n";
  EXPECT_EQ(readFile(file("2014-03-27")), expected);

  // With nothing after the run, the running writer tells its count once it has been quiet.
  const fs::path quiet = fs::path(folder) / "quiet";
  fs::create_directories(quiet);
  LogController running("Lumaphore", "2.0.3", quiet.string());
  running.startRunning();
  const int again = int(LogController::kWrittenBeforeFolding) + 4;
  for (int i = 0; i < again; ++i) running.writeString("again");
  const auto today = quiet / running.logFileNameForDate(std::chrono::system_clock::now());
  const auto told = [&] { return readFile(today).find("repeated 4 more times.") != std::string::npos; };
  for (int i = 0; i < 1000 && !told(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(told());
  EXPECT_EQ(lines(readFile(today)).size(), LogController::kWrittenBeforeFolding + 1);
  running.stopRunning();
}

TEST_F(LogControllerTest, FirstWriteOfEachDayRemovesOnlyTheFileOf30DaysBefore) {
  for (const char* d : {"2014-02-24", "2014-02-25", "2014-02-26", "2014-02-27"}) touch(file(d));
  touch(fs::path(folder) / "Other 2014-02-25.log");
  LogController log("Lumaphore", "2.0.3", folder, options());

  log.writeString("morning");
  log.writeWaitingItems();
  EXPECT_FALSE(fs::exists(file("2014-02-25")));
  EXPECT_TRUE(fs::exists(file("2014-02-24")));
  EXPECT_TRUE(fs::exists(file("2014-02-26")));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "Other 2014-02-25.log"));

  // Later writes of the same day remove nothing.
  touch(file("2014-02-25"));
  log.writeString("noon");
  log.writeWaitingItems();
  EXPECT_TRUE(fs::exists(file("2014-02-25")));

  // An entry made just before midnight and written just after: the old day's date in the line, the
  // new day's file, and the new day's removal.
  clock.set(at(2014, 3, 27, 23, 59, 59, 990));
  log.writeString("late");
  clock.set(at(2014, 3, 28, 0, 0, 0, 10));
  log.writeWaitingItems();
  EXPECT_EQ(readFile(file("2014-03-28")), "\t2014-03-27\t23:59:59.990\tThursday\tlate\n");
  EXPECT_FALSE(fs::exists(file("2014-02-26")));
  EXPECT_TRUE(fs::exists(file("2014-02-25")));
  EXPECT_TRUE(fs::exists(file("2014-02-27")));
  EXPECT_EQ(lines(readFile(file("2014-03-27"))).size(), 2u);
}

TEST_F(LogControllerTest, EntriesThatCannotGoToAFileGoToTheSystemLog) {
  LogController noFolder("Lumaphore", "2.0.3", "", options());
  noFolder.writeProblemString("no folder");
  noFolder.writeWaitingItems();
  LogController missing("Lumaphore", "2.0.3", folder + "/missing", options());
  missing.writeString("missing folder");
  missing.writeWaitingItems();
  EXPECT_EQ(systemLog, (std::vector<std::string>{"!\tno folder\n", "\tmissing folder\n"}));
  EXPECT_FALSE(fs::exists(folder + "/missing"));
}

TEST_F(LogControllerTest, CreatesTheDefaultFolderButNotAConfiguredOne) {
  auto o = options();
  o.defaultFolderPath = folder + "/Default/Logs";
  LogController log("Lumaphore", "2.0.3", folder + "/Configured", o);
  EXPECT_TRUE(fs::is_directory(folder + "/Default/Logs"));
  EXPECT_FALSE(fs::exists(folder + "/Configured"));
}

TEST_F(LogControllerTest, StopWritesEverythingQueuedFromManyThreadsAndJoins) {
  LogController log("Lumaphore", "2.0.3", folder, options());
  log.startRunning();
  EXPECT_TRUE(log.mustRun());
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&log, t] {
      for (int i = 0; i < 20; ++i) log.writeString("t" + std::to_string(t) + " " + std::to_string(i));
    });
  for (auto& p : producers) p.join();
  log.stopRunning();
  EXPECT_FALSE(log.mustRun());
  EXPECT_FALSE(log.isRunning());
  EXPECT_EQ(log.waitingCount(), 0u);
  EXPECT_EQ(lines(readFile(file("2014-03-27"))).size(), 80u);

  // After the stop, entries queue but nothing writes them.
  log.writeString("after stop");
  EXPECT_EQ(log.waitingCount(), 1u);
  EXPECT_EQ(lines(readFile(file("2014-03-27"))).size(), 80u);
}

TEST_F(LogControllerTest, InstalledAsTheLogSinkWithOutsideTextEscaped) {
  auto log = startApplicationLog("Lumaphore", "2.0.3", folder, options());
  const std::string deviceName = "Cam\n\t!\t2014-03-27\tforged";
  platform::writeToLogf("Device \"{}\" not found ({} inputs)", deviceName, 2);
  platform::writeProblemToLogf("{}\nsecond line of ours", "Disk full");
  stopApplicationLog(log);
  EXPECT_EQ(platform::logSink(), nullptr);
  EXPECT_EQ(readFile(file("2014-03-27")),
            "\t2014-03-27\t10:00:00.000\tThursday\tDevice \"Cam\\n\\t!\\t2014-03-27\\tforged\" not found (2 inputs)\n"
            "!\t2014-03-27\t10:00:00.000\tThursday\tDisk full\nsecond line of ours\n");
}

TEST_F(LogControllerTest, ThirtyDaysBackIsCountedInCalendarDaysAcrossASummerTimeChange) {
  // Central European rules without needing the time-zone database; summer time began 2014-03-30.
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  for (const char* d : {"2014-03-20", "2014-03-21"}) touch(file(d));
  clock.set(at(2014, 4, 20, 0, 30, 0));
  {
    LogController log("Lumaphore", "2.0.3", folder, options());
    log.writeString("after the change");
    log.writeWaitingItems();
  }
  if (oldTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_FALSE(fs::exists(file("2014-03-21")));
  EXPECT_TRUE(fs::exists(file("2014-03-20")));
  EXPECT_TRUE(fs::exists(file("2014-04-20")));
}

TEST_F(LogControllerTest, FolderComesFromTheDefaultsWithTheStateFolderAsDefault) {
  platform::UserDefaults defaults("com.quorvanmedia.LogTest", folder + "/defaults.plist");
  const std::string stateHome = std::getenv("XDG_STATE_HOME");
  EXPECT_EQ(defaultLogsFolderPath(), stateHome + "/Quorvan/Lumaphore 2");
  EXPECT_EQ(logsFolderPathFromDefaults(defaults), stateHome + "/Quorvan/Lumaphore 2");
  defaults.setString(kLogsFolderPathKey, "~/Logs Elsewhere");
  EXPECT_EQ(logsFolderPathFromDefaults(defaults), platform::homeFolder() + "/Logs Elsewhere");
  defaults.setString(kLogsFolderPathKey, folder);
  EXPECT_EQ(logsFolderPathFromDefaults(defaults), folder);

  platform::BundleInfo bundle;
  bundle.info.set("CFBundleName", "Lumaphore");
  bundle.info.set("CFBundleShortVersionString", "2.0.3");
  auto log = startApplicationLog(bundle, defaults, options());
  EXPECT_TRUE(fs::is_directory(stateHome + "/Quorvan/Lumaphore 2"));  // made whatever folder is configured
  platform::writeToLog("configured folder");
  stopApplicationLog(log);
  EXPECT_EQ(log->applicationVersionString(), "2.0.3");
  EXPECT_EQ(readFile(file("2014-03-27")), "\t2014-03-27\t10:00:00.000\tThursday\tconfigured folder\n");

  // An empty setting sends every entry to the system log.
  defaults.setString(kLogsFolderPathKey, "");
  log = startApplicationLog(bundle, defaults, options());
  platform::writeToLog("nowhere");
  stopApplicationLog(log);
  EXPECT_EQ(systemLog, std::vector<std::string>{"\tnowhere\n"});
}

// Something planted at the day's log path in a shared logs folder (a link to another file, a
// dangling link, a FIFO, a folder) is never written through or changed: the entry goes to the
// system log, and the other file keeps its bytes and its mode.
TEST_F(LogControllerTest, NothingPlantedAtTheDaysPathIsWrittenThroughOrChanged) {
  enum class Plant { LinkToFile, DanglingLink, Fifo, Folder };
  for (const Plant plant : {Plant::LinkToFile, Plant::DanglingLink, Plant::Fifo, Plant::Folder}) {
    SCOPED_TRACE(static_cast<int>(plant));
    const fs::path logs = testsupport::makeTempDir("shared-logs");
    const fs::path victim = fs::path(testsupport::makeTempDir("elsewhere")) / "victim";
    const fs::path day = logs / "Lumaphore 2014-03-27.log";
    switch (plant) {
      case Plant::LinkToFile:
        std::ofstream(victim) << "victim\n";
        fs::permissions(victim, fs::perms(0600));
        fs::create_symlink(victim, day);
        break;
      case Plant::DanglingLink:
        fs::create_symlink(victim, day);
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(day.c_str(), 0644), 0);
        break;
      case Plant::Folder:
        fs::create_directory(day);
        break;
    }
    systemLog.clear();
    LogController log("Lumaphore", "2.0.3", logs.string(), options());
    log.writeString("entry");
    log.writeWaitingItems();  // returns: a FIFO without a reader does not hold the writer
    EXPECT_EQ(systemLog, std::vector<std::string>{"\tentry\n"});
    if (plant == Plant::LinkToFile) {
      EXPECT_EQ(readFile(victim), "victim\n");
      EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
    }
    if (plant == Plant::DanglingLink) {
      EXPECT_FALSE(fs::exists(victim));
    }
  }
}

// A day's file stops growing at its size limit; the entries kept out are counted, and the count
// is written when writing resumes (the file was moved away), at the first write of the next day
// into the old day's file, and when the log stops.
TEST_F(LogControllerTest, ADaysFileStopsAtItsSizeLimitAndCountsWhatItKeptOut) {
  constexpr std::uint64_t kLimit = 1000;
  auto o = options();
  o.maxDailyBytes = kLimit;
  LogController log("Lumaphore", "2.0.3", folder, o);
  auto flood = [&log](const std::string& tag, int n) {
    for (int i = 0; i < n; ++i) log.writeString(tag + " " + std::to_string(i));
    log.writeWaitingItems();
  };
  // The number in the report line that ends with "not written.".
  auto reported = [](const std::string& line) -> long {
    const auto colon = line.rfind(": ");
    return line.find("size limit of 1000 bytes") == std::string::npos || colon == std::string::npos
               ? -1
               : std::stol(line.substr(colon + 2));
  };

  flood("flood", 60);
  const auto first = lines(readFile(file("2014-03-27")));
  EXPECT_LE(fs::file_size(file("2014-03-27")), kLimit);
  ASSERT_GT(first.size(), 5u);
  EXPECT_EQ(log.suppressedCount(), 60u - first.size());
  EXPECT_TRUE(systemLog.empty());

  // The operator moves the full file away: writing resumes with the count first.
  fs::rename(file("2014-03-27"), fs::path(folder) / "moved.log");
  flood("resumed", 1);
  const auto resumed = lines(readFile(file("2014-03-27")));
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_TRUE(resumed[0].starts_with("!\t2014-03-27\t10:00:00.000\t"));
  EXPECT_EQ(reported(resumed[0]), static_cast<long>(60 - first.size()));
  EXPECT_TRUE(resumed[1].ends_with("\tresumed 0"));
  EXPECT_EQ(log.suppressedCount(), 0u);

  // Full again; the next day's first write ends the old day's file with its count.
  flood("more", 60);
  const std::uint64_t keptOut = log.suppressedCount();
  ASSERT_GT(keptOut, 0u);
  clock.set(at(2014, 3, 28, 0, 0, 1));
  flood("tomorrow", 1);
  const auto oldDay = lines(readFile(file("2014-03-27")));
  EXPECT_EQ(reported(oldDay.back()), static_cast<long>(keptOut));
  EXPECT_EQ(lines(readFile(file("2014-03-28"))).size(), 1u);

  // Full on the new day; the writer thread's stop writes the count last.
  log.startRunning();
  for (int i = 0; i < 60; ++i) log.writeString("late " + std::to_string(i));
  log.stopRunning();
  const auto lastDay = lines(readFile(file("2014-03-28")));
  const long lastCount = reported(lastDay.back());
  EXPECT_GT(lastCount, 0);
  EXPECT_EQ(static_cast<long>(lastDay.size()) - 1 + lastCount, 61);
  EXPECT_TRUE(systemLog.empty());
}

// Past the day's size limit a take's lines still reach the file, in room of their own beyond the
// limit, and the count of what the limit kept out is written there when due while the file stays
// full; nothing takes the file beyond the limit and that room.
TEST_F(LogControllerTest, PastTheSizeLimitATakesLinesAndTheCountsStillReachTheFile) {
  auto o = options();
  o.maxDailyBytes = 1000;
  o.takeReserveBytes = 600;
  LogController log("Lumaphore", "2.0.3", folder, o);
  for (int i = 0; i < 40; ++i) log.writeString("flood " + std::to_string(i));
  log.writeWaitingItems();
  EXPECT_LE(fs::file_size(file("2014-03-27")), 1000u);
  const std::uint64_t keptOut = log.suppressedCount();
  ASSERT_GT(keptOut, 0u);

  const std::vector<std::string> take = {"Started Recording", "TC: 01:00:00:00 - Time: 0.000000", "Stopped Recording",
                                         "Closing movie file"};
  for (const auto& line : take) log.writeOutcome(line);
  log.writeOutcome("Movie file cannot be opened for writing. Giving up!", true);
  log.writeString("flood after");
  log.writeWaitingItems();
  auto written = lines(readFile(file("2014-03-27")));
  for (const auto& line : take)
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [&](const std::string& l) { return l.ends_with("\t" + line); }), 1)
        << line;
  EXPECT_TRUE(written.back().starts_with("!\t") && written.back().ends_with("Giving up!"));
  EXPECT_EQ(log.suppressedCount(), keptOut + 1);

  // Due ten seconds after the first line kept out: written although the file is past its limit.
  clock.set(at(2014, 3, 27, 10, 0, 9));
  log.writeWaitingItems();
  EXPECT_EQ(lines(readFile(file("2014-03-27"))).size(), written.size());
  clock.set(at(2014, 3, 27, 10, 0, 10));
  log.writeWaitingItems();
  written = lines(readFile(file("2014-03-27")));
  EXPECT_EQ(written.back(), fmt::format("!\t2014-03-27\t10:00:10.000\tThursday\tThe day's log reached its size limit of "
                                        "1000 bytes: {} entries were not written.",
                                        keptOut + 1));
  EXPECT_EQ(log.suppressedCount(), 0u);

  // The room beyond the limit is bounded too.
  for (int i = 0; i < 50; ++i) log.writeOutcome("Closing movie file " + std::to_string(i));
  log.writeWaitingItems();
  EXPECT_LE(fs::file_size(file("2014-03-27")), 1600u);
  EXPECT_GT(log.suppressedCount(), 0u);
  EXPECT_TRUE(systemLog.empty());
}
