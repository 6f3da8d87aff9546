// The flusher behind a movie writer: what it made durable leaves the page cache, and a flush the
// system refused is told to the writer at its next request and at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "recorder/capture/movies/movie_file_sync.h"
#include "support/test_support.h"

using capture::MovieFileSync;

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// Pages of the file's first `bytes` that are in the page cache.
std::size_t residentPages(int fd, std::size_t bytes) {
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 0;
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  std::size_t resident = 0;
  if (::mincore(map, bytes, in.data()) == 0)
    for (unsigned char c : in) resident += c & 1;
  ::munmap(map, bytes);
  return resident;
}

TEST(MovieFileSync, FlushedRangesLeaveThePageCacheAndTheRestStays) {
  const std::string folder = testsupport::makeTempDir("sync");
  struct statfs fs {};
  ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
  if (fs.f_type == kTmpfsMagic) GTEST_SKIP() << "a tmpfs keeps its pages in memory";
  const std::string path = folder + "/media";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::size_t half = std::size_t(4) << 20;
  const std::vector<std::uint8_t> bytes(2 * half, 0x5a);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  {
    MovieFileSync sync(fd);
    ASSERT_TRUE(sync.request(0, half));
    EXPECT_TRUE(sync.finish());
    EXPECT_EQ(sync.error(), 0);
  }
  // Only the second half, written but not handed over, is still cached; the file is whole.
  EXPECT_EQ(residentPages(fd, bytes.size()), half / std::size_t(::sysconf(_SC_PAGESIZE)));
  std::vector<std::uint8_t> back(bytes.size());
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), ssize_t(back.size()));
  EXPECT_EQ(back, bytes);
  ::close(fd);
  std::filesystem::remove_all(folder);
}

TEST(MovieFileSync, AFailedFlushRefusesTheNextRequestAndTheEnd) {
  // A descriptor that is not open: its flush fails like one the disk refused, and nothing is
  // told to be on the disk.
  MovieFileSync sync(-1);
  bool told = false;
  ASSERT_TRUE(sync.request(0, 0, [&] { told = true; }));
  EXPECT_FALSE(sync.finish());
  EXPECT_FALSE(told);
  EXPECT_EQ(sync.error(), EBADF);
  EXPECT_FALSE(sync.request(0, 0));
}

TEST(MovieFileSync, EachFlushTellsWhatIsOnTheDiskOnceItIs) {
  const std::string folder = testsupport::makeTempDir("sync-told");
  const int fd = ::open((folder + "/media").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::vector<int> told;
  {
    MovieFileSync sync(fd);
    for (int request = 1; request <= 3; ++request) {
      ASSERT_EQ(::pwrite(fd, "cycle", 5, off_t(5 * (request - 1))), 5);
      // A request waits for the flush before it: what that one told is already known.
      ASSERT_TRUE(sync.request(0, 0, [&told, request] { told.push_back(request); }));
      EXPECT_EQ(told.size(), std::size_t(request - 1));
    }
    ASSERT_TRUE(sync.finish());
  }
  EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
  ::close(fd);
  std::filesystem::remove_all(folder);
}

}  // namespace
