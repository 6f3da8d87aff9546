// Lumaphore Control: the console that drives a grid of recorders.
#include <signal.h>

#include <initializer_list>

#include "console/console_application.h"

namespace {

// SIGTERM, SIGINT and SIGHUP are held from before the start-up code of the libraries runs (Qt,
// FFmpeg, GLib and the rest: tens of milliseconds, more on a loaded machine), not only from main():
// one that comes meanwhile waits until the console can quit on it with status 0 instead of killing
// it. The dynamic loader runs an executable's pre-initialisers before any library's constructor.
void holdTerminationSignals(int, char**, char**) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const holdTerminationSignalsAtLoad)(int, char**, char**) =
    holdTerminationSignals;

}  // namespace

int main(int argc, char** argv) { return runConsoleApplication(argc, argv); }
