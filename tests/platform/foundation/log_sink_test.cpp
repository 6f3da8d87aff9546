#include "platform/foundation/log_sink.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace platform;

TEST(LogSink, EscapeControlCharacters) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"line\nbreak\r", "line\\nbreak\\r"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jbell\x07\x7f", "\\x1B[2Jbell\\x07\\x7F"},
      {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.in), c.out);
}

namespace {
struct Capture : LogSink {
  std::mutex m;
  std::vector<std::pair<std::string, bool>> lines;
  void write(std::string_view message, bool problem) override {
    std::lock_guard lock(m);
    lines.emplace_back(std::string(message), problem);
  }
};
}  // namespace

TEST(LogSink, WritesGoToTheInstalledSinkFromAnyThread) {
  auto sink = std::make_shared<Capture>();
  setLogSink(sink);
  writeToLog("one");
  std::thread([] { writeToLog("two", true); }).join();
  setLogSink(nullptr);
  writeToLog("to the system log");  // must not reach the removed sink
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], std::make_pair(std::string("one"), false));
  EXPECT_EQ(sink->lines[1], std::make_pair(std::string("two"), true));
}
