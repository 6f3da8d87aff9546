#include "console/export/export_log.h"

#include <fmt/format.h>
#include <syslog.h>

#include <mutex>

namespace console {
namespace {

std::mutex gMutex;
std::function<void(std::string_view)> gHandler;

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

void exportLog(std::string_view line) {
  const std::string text = escapeControls(line);
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(gMutex);
    handler = gHandler;
  }
  if (handler) {
    handler(text);
    return;
  }
  syslog(LOG_NOTICE, "%s", text.c_str());
}

void setExportLogHandler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(gMutex);
  gHandler = std::move(handler);
}

}  // namespace console
