#include "recorder/app/log_controller.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"

#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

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
  const auto written = lines(readFile(file("2014-03-27")));
  ASSERT_EQ(written.size(), 102u);
  EXPECT_NE(written[99].find("\tentry 99"), std::string::npos);
  EXPECT_EQ(written[100], "!\t2014-03-27\t10:00:00.000\tThursday\tThe log could not keep up: 5 lines were not written "
                          "(5 ordinary).");
  EXPECT_NE(written[101].find("\tafter"), std::string::npos);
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
