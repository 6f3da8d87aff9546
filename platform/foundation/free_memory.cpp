#include "platform/foundation/free_memory.h"

#include <malloc.h>

namespace platform {

void releaseFreedMemory() {
  // Every arena, and the free pages inside them as well as at their tops.
  ::malloc_trim(0);
}

}  // namespace platform
