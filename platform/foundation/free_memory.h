#pragma once
// Gives the memory the heap holds unused back to the system. A long list made or read on a worker
// thread leaves its temporaries (a file's text, a parsed document, a copy being written) in that
// thread's heap arena, which the allocator keeps, whole pages of it, for that thread's later use;
// a recorder that read a 100,000-clip list then held several hundred megabytes it no longer used.
// Called after such work; any thread.
namespace platform {

void releaseFreedMemory();

}  // namespace platform
