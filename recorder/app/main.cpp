// Lumaphore: the recorder. One program, installed under the name of each instance.
#include "recorder/app/lumaphore_application.h"

#include <malloc.h>

int main(int argc, char** argv) {
  // Buffers of 512 KiB and more (frames, movie headers) get mappings of their own, returned to the
  // system when freed. With the allocator's sliding threshold they would be carved from the arena
  // of each movie writer's thread and stay resident after the take: a take to 32 destinations left
  // some 4 MB per writer behind.
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  return app::runLumaphoreApplication(argc, argv);
}
