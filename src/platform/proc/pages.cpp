#include "platform/proc/pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace veltrane::proc {

namespace {

struct Range {
  uintptr_t begin, end;
};

// The read-only load segments of the executable (the first object the
// loader lists), without its RELRO part; none when it has text relocations.
int CollectReadOnly(dl_phdr_info* info, size_t, void* data) {
  auto& out = *static_cast<std::vector<Range>*>(data);
  Range relro{0, 0};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) relro = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return 1;
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
    if (relro.begin < end && begin < relro.end) continue;
    out.push_back({begin, end});
  }
  return 1;  // the executable only
}

}  // namespace

size_t ReleaseExecutablePages() {
  std::vector<Range> ranges;
  dl_iterate_phdr(CollectReadOnly, &ranges);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  size_t released = 0;
  for (const Range& r : ranges) {
    // Whole pages inside the segment only: a page it shares with a
    // neighbour may hold that neighbour's written data.
    const uintptr_t begin = (r.begin + page - 1) & ~(page - 1), end = r.end & ~(page - 1);
    if (begin >= end) continue;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) released += end - begin;
  }
  return released;
}

}  // namespace veltrane::proc
