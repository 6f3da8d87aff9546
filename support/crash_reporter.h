#pragma once
// The programs' crash reports: on a fatal signal a short report (signal, version, backtrace) is
// written into the crash folder of the program's state folder, where a support case finds it.
// Core files are never collected.
#include <string>

namespace support {

// The crash folder of a program: "~/Library/Logs/<bundle name>/Crash Reports".
std::string crashReportFolder(const std::string& bundleName);

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Reports are named
// "<bundle name>_<seconds since 1970>_<pid>.crash". After writing, the signal is raised again
// with its default action, so the program still ends as it would have.
void installCrashReporter(const std::string& bundleName, const std::string& version);

}  // namespace support
