/* Preloaded into the console by its program test: the constructor of a library sends the process
   SIGHUP, as a closed terminal can while the libraries are still starting, before main(). Only the
   console itself is hit, not a program it may start. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void hangUpAtLoad(void) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  const char* name = strrchr(path, '/');
  if (name && strcmp(name + 1, "lumaphore-control") == 0) kill(getpid(), SIGHUP);
}
