#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "global/context.h"
#include "main/commandline.h"

int main(int argc, char** argv) {
  // Handler threads each got an allocator arena of their own, and memory
  // freed in an arena stays with it: a burst of large requests on many
  // threads left hundreds of MiB resident. Two arenas keep the process
  // near its working set (600 account changes with 300 accounts: 529 MiB
  // with the default, 284 MiB with jemalloc, 51 MiB with two arenas). The
  // environment's MALLOC_ARENA_MAX still wins.
  if (getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Blocks of 128 KiB and more get pages of their own, returned when freed.
  // Left to itself the allocator raises that bound to the largest such block
  // freed so far (a 5 MiB listing read once at start-up kept 3 MiB of freed
  // heap resident for good); a fixed bound keeps it where it starts.
  if (getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 128 << 10);
  std::vector<std::string> args(argv, argv + argc);
  // What the service shares between its parts; never destroyed (the
  // process ends below without tearing anything down).
  veltrane::global::Context context;
  const int code = veltrane::main::Entry(args, context);
  // Threads started beside start-up (the tool checks, the host's name) may
  // still run when it ends early: the process ends without tearing down the
  // objects they use under them (that crashed it at times).
  std::fflush(nullptr);
  std::_Exit(code);
}
