#pragma once
// Diagnostics of the multicam export go to the system log. Control characters of the text are
// escaped before they are written.
#include <functional>
#include <string>
#include <string_view>

namespace console {

void exportLog(std::string_view line, bool problem = false);

// Routes the export's log lines elsewhere (null restores the system log). Used by tests.
void setExportLogHandler(std::function<void(std::string_view)> handler);

}  // namespace console
