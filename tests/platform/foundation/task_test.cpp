#include "platform/foundation/task.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/process_ended.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(Task, RunsWithoutAShellAndCapturesBothStreams) {
  TaskOptions opt;
  opt.input = "fed through stdin";
  auto r = runTask("cat", {}, opt);
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out, "fed through stdin");

  // Arguments are passed as they are: no word splitting, no globbing, no substitution.
  r = runTask("printf", {"%s|", "a b", "*", "$(id)"});
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out, "a b|*|$(id)|");

  r = runTask("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Task, MissingProgramIsReportedAsNotStarted) {
  auto r = runTask("/nonexistent/program", {});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
}

TEST(Task, TimeOutKillsTheProgramAndWhatItStarted) {
  TaskOptions opt;
  opt.timeout = 300ms;
  // The background sleep keeps the output pipe open: only killing the group ends it. The shell
  // says who it is and whom it started before it waits.
  auto r = runTask("sh", {"-c", "sleep 60 & echo $$; echo $!; sleep 60"}, opt);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.succeeded());
  const auto started = testsupport::processIdsIn(r.out);
  ASSERT_EQ(started.size(), 2u) << r.out;
  for (const pid_t pid : started) EXPECT_TRUE(testsupport::processEnds(pid)) << "process " << pid << " still runs";
}

TEST(Task, OutputIsBoundedAndUnreadInputDoesNotHurt) {
  TaskOptions opt;
  opt.maxOutputBytes = 1000;
  opt.input.assign(1 << 20, 'x');  // the program exits without reading it
  auto r = runTask("sh", {"-c", "head -c 100000 /dev/zero"}, opt);
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out.size(), 1000u);
}

TEST(Task, WorkingDirectory) {
  TaskOptions opt;
  opt.workingDirectory = "/";
  auto r = runTask("pwd", {}, opt);
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out, "/\n");
}
