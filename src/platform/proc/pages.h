// The process's resident pages of its own executable.
//
//   proc::ReleaseExecutablePages();   // once start-up has ended
#pragma once

#include <cstddef>

namespace veltrane::proc {

// Unmaps this process's pages of its executable's code and read-only data:
// the kernel maps an executable in 64 KiB windows around every page used,
// and start-up runs code from most of them once. The pages stay in the page
// cache and are mapped again, window by window, by the code that runs
// afterwards. Segments that are writable, relocated (RELRO) or patched at
// load time (text relocations) are left alone. Returns the size of the
// ranges released, resident or not (0 when nothing could be).
size_t ReleaseExecutablePages();

}  // namespace veltrane::proc
