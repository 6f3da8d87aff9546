/*
 * Checks that escapeControlCharacters rewrites control bytes as visible escapes and leaves
 * multi-byte UTF-8 alone. It also checks that writeToLog reaches the sink installed by setLogSink
 * from any thread, and stops reaching it once it is removed.
 */
#include "platform/foundation/log_sink.h"

#include <gtest/gtest.h>

#include "common/captured_log.h"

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

TEST(LogSink, WritesGoToTheInstalledSinkFromAnyThread) {
  auto sink = std::make_shared<testsupport::CapturedLog>();
  setLogSink(sink);
  writeToLog("one");
  // The thread is joined before the sink is removed, so its entry arrives second and in order.
  std::thread([] { writeToLog("two", true); }).join();
  setLogSink(nullptr);
  writeToLog("to the system log");  // must not reach the removed sink
  using Entry = testsupport::CapturedLog::Entry;
  EXPECT_EQ(sink->entries(), (std::vector<Entry>{{"one", false}, {"two", true}}));
}
