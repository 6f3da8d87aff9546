/*
 * Checks that InstanceLock::acquire lets only one holder in at a time and creates the lock file
 * readable and writable by its owner alone. A refused caller is told the holder's process id. A
 * symbolic link in place of the lock file is refused, and its target is left untouched.
 */
#include "platform/foundation/instance_lock.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

using platform::InstanceLock;

namespace {

TEST(InstanceLock, OneHolderAtATimeNamedToTheOthers) {
  const std::string path = testsupport::makeTempDir("lock") + "/com.example.Test.lock";
  long holder = -1;
  std::string error;
  auto first = InstanceLock::acquire(path, &holder, &error);
  ASSERT_TRUE(first) << error;
  // A successful acquire leaves 0 in the holder output.
  EXPECT_EQ(holder, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // flock belongs to an open file: a second opening, even in this process, is refused.
  EXPECT_FALSE(InstanceLock::acquire(path, &holder, &error));
  // The refused call names this process, which still holds the first lock.
  EXPECT_EQ(holder, static_cast<long>(::getpid()));
  // Destroying the first lock releases it, so the next acquire succeeds.
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(path, &holder));
}

TEST(InstanceLock, ALinkInPlaceOfTheFileIsNeverFollowed) {
  const std::string dir = testsupport::makeTempDir("lock");
  std::ofstream(dir + "/elsewhere") << "kept\n";
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/x.lock").c_str()), 0);
  long holder = -1;
  std::string error;
  EXPECT_FALSE(InstanceLock::acquire(dir + "/x.lock", &holder, &error));
  // When the file cannot be opened no holder is known, so the output stays 0.
  EXPECT_EQ(holder, 0);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  std::ifstream in(dir + "/elsewhere");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "kept");
}

}  // namespace
