// DV frames made by FFmpeg's encoder, set to 16:9 by the recorder's patch, read back by ffprobe.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recorder/capture/engine/codec_tables.h"
#include "support/test_support.h"

using namespace capture;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which then
// fails the size check in the test.
std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Gives ffprobe's display aspect ratio for the first video stream, read with the dv demuxer. The
// value comes back bare, with no key or wrapper, and ends in a newline.
std::string displayAspect(const std::string& path) {
  const auto r = testsupport::runProgram(
      "ffprobe", {"-v", "error", "-f", "dv", "-select_streams", "v:0", "-show_entries", "stream=display_aspect_ratio",
                  "-of", "default=noprint_wrappers=1:nokey=1", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(DVWidePeer, PatchedFrameReadsAs16by9) {
  if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  const std::string dir = testsupport::makeTempDir("dv");
  struct Row { const char* size; const char* rate; const char* pixfmt; std::size_t bytes; };
  const Row rows[] = {{"720x576", "25", "yuv420p", 144000}, {"720x480", "30000/1001", "yuv411p", 120000},
                      {"720x576", "25", "yuv422p", 288000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size + std::string(" ") + row.pixfmt);
    // Every row reuses one path; the -y flag lets ffmpeg overwrite the previous row's frame.
    const std::string path = dir + "/frame.dv";
    const auto made = testsupport::runProgram(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   std::string("testsrc=size=") + row.size + ":rate=" + row.rate, "-frames:v", "1", "-c:v",
                   "dvvideo", "-pix_fmt", row.pixfmt, "-f", "dv", "-y", path});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto frame = readAll(path);
    ASSERT_EQ(frame.size(), row.bytes);
    // The unpatched frame must read 4:3, so the later 16:9 reading can come only from the patch.
    EXPECT_EQ(displayAspect(path), "4:3\n");

    ASSERT_TRUE(patchDVFrameTo16by9(frame));
    {
      // The stream is scoped so it flushes and closes before ffprobe reads the file; trunc
      // replaces the old frame outright.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    EXPECT_EQ(displayAspect(path), "16:9\n");
  }
}
