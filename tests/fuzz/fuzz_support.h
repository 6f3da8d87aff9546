#pragma once
// Shared by the fuzz harnesses: a private home and a silent log for the code under test, a check
// that stops the run (assert is compiled out of release builds), and the cutting of one input
// into the separate reads a peer's bytes arrive in.
#include "platform/foundation/log_sink.h"
#include "support/test_home.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace fuzzsupport {

class SilentLog : public platform::LogSink {
 public:
  void write(std::string_view, bool) override {}
};

// HOME and the XDG folders in a private temporary folder; log lines go nowhere. Call once from
// LLVMFuzzerInitialize.
inline void setUpProcess() {
  testsupport::isolateHome();
  platform::setLogSink(std::make_shared<SilentLog>());
}

// setUpProcess, and the application object that timers, sockets and deferred deletions need.
inline void setUpProcessWithApplication(int* argc, char*** argv) {
  setUpProcess();
  new QCoreApplication(*argc, *argv);
}

// A property every input must keep: a broken one aborts, which libFuzzer and the replay report.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input whose first byte picks one of several ways to read the rest.
struct Picked {
  unsigned mode;  // below the number of ways
  const std::uint8_t* data;
  std::size_t size;
  std::string_view text() const { return asText(data, size); }
};

// The way the first byte picks out of `ways` and the bytes after it; none for an empty input.
inline std::optional<Picked> pick(const std::uint8_t* data, std::size_t size, unsigned ways) {
  if (size < 1) return std::nullopt;
  return Picked{data[0] % ways, data + 1, size - 1};
}

// The byte that separates reads in a harness's input. 0xFF never occurs in UTF-8 text, so a
// corpus file stays readable: each read is the text between two of them.
inline constexpr char kReadSeparator = '\xFF';

// The input cut at each kReadSeparator into reads, each further cut to at most maxRead bytes as
// one read of a socket or serial line would be. Empty reads are kept (a wake-up without bytes).
inline std::vector<std::string_view> readsOf(std::string_view input, std::size_t maxRead) {
  std::vector<std::string_view> reads;
  for (;;) {
    const std::size_t end = input.find(kReadSeparator);
    std::string_view piece = input.substr(0, end);
    do {
      reads.push_back(piece.substr(0, maxRead));
      piece.remove_prefix(std::min(piece.size(), maxRead));
    } while (!piece.empty());
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return reads;
}

}  // namespace fuzzsupport
