// Script actions: which files of the Actions folder become actions, which one a name runs, how a
// run ends (status, time-out, output in the log) and runs beside the caller. The actions are small
// shell scripts that write marker files, run as the recorder runs them: without a shell of ours.
#include "recorder/automation/actions/actions_manager.h"

#include "common/captured_log.h"
#include "common/process_ended.h"
#include "platform/foundation/log_sink.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using automation::CActionsManager;
namespace fs = std::filesystem;

namespace {

using testsupport::CapturedLog;

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<CapturedLog>();
    platform::setLogSink(log);
    root = testsupport::makeTempDir("actions");
    folder = root + "/Actions";
    fs::create_directories(folder);
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  // A script in the Actions folder with the given mode.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string marker(const std::string& name) { return root + "/" + name; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<CapturedLog> log;
  std::string root, folder;
};

}  // namespace

TEST_F(ActionsTest, OnlyPrivateExecutableRegularFilesBecomeActions) {
  script("Start Recording.sh", "echo start > '" + marker("start") + "'; pwd >> '" + marker("start") + "'");
  script("start recording.sh", "echo lower > '" + marker("lower") + "'");
  script("Stop Recording.sh", "echo sh > '" + marker("stop") + "'");
  script("Stop Recording.py", "echo py > '" + marker("stop") + "'");
  script("notes.txt", "echo never", 0644);              // not executable
  script("shared.sh", "echo never", 0775);              // group-writable
  script("open.sh", "echo never", 0757);                // world-writable
  fs::create_symlink(folder + "/Start Recording.sh", folder + "/link.sh");  // a link
  fs::create_directories(folder + "/sub");
  std::ofstream(folder + "/sub/inner.sh") << "#!/bin/sh\n";
  ::chmod((folder + "/sub/inner.sh").c_str(), 0755);
  bool otherUser = false;
  if (::geteuid() == 0) {
    otherUser = ::chown(script("theirs.sh", "echo never").c_str(), 65534, 65534) == 0;
  }

  CActionsManager manager(folder);
  manager.loadActions();
  std::vector<std::string> names;
  for (const auto& action : manager.actionsArray()) names.push_back(action.name());
  // Byte order of the file names: upper case first, ".py" before ".sh".
  EXPECT_EQ(names, (std::vector<std::string>{"Start Recording", "Stop Recording", "Stop Recording", "start recording"}));
  for (const char* skipped : {"notes.txt\" skipped: not executable", "shared.sh\" skipped: writable by others",
                              "open.sh\" skipped: writable by others", "link.sh\" skipped: a symbolic link"})
    EXPECT_NE(log->text().find(skipped), std::string::npos) << skipped;
  if (otherUser) EXPECT_NE(log->text().find("theirs.sh\" skipped: owned by another user"), std::string::npos);

  // Exactly the name asked for, and only the first of two of that name.
  EXPECT_TRUE(manager.executeActionWithName("Start Recording"));
  EXPECT_EQ(read(marker("start")), "start\n" + fs::canonical(folder).string() + "\n") << "run in the Actions folder";
  EXPECT_FALSE(fs::exists(marker("lower")));
  EXPECT_TRUE(manager.executeActionWithName("Stop Recording"));
  EXPECT_EQ(read(marker("stop")), "py\n");
  EXPECT_FALSE(manager.executeActionWithName("Missing"));

  CActionsManager none(root + "/no such folder");
  none.loadActions();
  EXPECT_TRUE(none.actionsArray().empty());
}

TEST_F(ActionsTest, RunsEndWithTheirStatusOrTheirTimeOutAndLogTheirOutputEscaped) {
  script("Fails.sh", "echo 'bad \033[31mred' >&2; exit 3");
  // Hangs says who it is and whom it started, then waits for a sleep that outlasts its time-out.
  script("Hangs.sh", "sleep 30 & echo $$ $! > '" + marker("hang") + "'; wait; echo late > '" + marker("hang") + "'");
  CActionsManager manager(folder);
  manager.setTimeouts(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  manager.loadActions();

  EXPECT_FALSE(manager.executeActionWithName("Fails"));
  EXPECT_NE(log->text().find("Action \"Fails\" error output: bad \\x1B[31mred"), std::string::npos) << log->text();
  EXPECT_EQ(log->text().find('\033'), std::string::npos) << "no raw escape reaches the log";
  EXPECT_NE(log->text().find("Action \"Fails\" exited with status 3"), std::string::npos);

  EXPECT_FALSE(manager.executeActionWithName("Hangs"));
  EXPECT_NE(log->text().find("Action \"Hangs\" ended after its time-out"), std::string::npos) << log->text();
  // The script and what it started were ended with its time-out: neither runs on, so the marker
  // keeps the two process ids and "late" never comes.
  const std::string said = read(marker("hang"));
  const auto started = testsupport::processIdsIn(said);
  ASSERT_EQ(started.size(), 2u) << said;
  for (const pid_t pid : started) EXPECT_TRUE(testsupport::processEnds(pid)) << "process " << pid << " still runs";
  EXPECT_EQ(read(marker("hang")), said);
}

TEST_F(ActionsTest, AsynchronousRunsGoOnBesideTheCaller) {
  const std::string gate = marker("gate");
  script("Stop Recording.sh", "while [ ! -e '" + gate + "' ]; do sleep 0.05; done; echo done > '" + marker("stop") + "'");
  CActionsManager manager(folder);
  manager.loadActions();
  EXPECT_TRUE(manager.executeActionWithNameAsynchronously("Stop Recording"));
  EXPECT_FALSE(manager.executeActionWithNameAsynchronously("Start Recording"));
  // The caller is back while the action still waits for its gate.
  EXPECT_FALSE(fs::exists(marker("stop")));
  std::ofstream(gate) << "open";
  manager.waitForRunningActions();
  EXPECT_EQ(read(marker("stop")), "done\n");
  EXPECT_NE(log->text().find("Action \"Stop Recording\" exited with status 0"), std::string::npos);
}
