/*
 * Judges whether a large allocation fits from the MemAvailable line of /proc/meminfo, falling back
 * to physical memory, and to UINT64_MAX if sysconf gives no answer, so that every size then
 * passes.
 */
#include "util/memory_probe.h"

#include <unistd.h>

#include <cstdio>

namespace Veltrane {

namespace {
// Below this an allocation is made without asking the system.
constexpr uint64_t kCheckedBytes = 64ull << 20;
}  // namespace

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  return UINT64_MAX;
}

uint64_t available_memory_bytes() {
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    // The match yields 1 only on the labelled line; the others are passed over.
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return static_cast<uint64_t>(kb) * 1024;
  }
  return physical_memory_bytes();
}

// The short circuit spares requests up to 64 MiB the file read.
bool memory_can_hold(uint64_t bytes) { return bytes <= kCheckedBytes || bytes <= available_memory_bytes(); }

}  // namespace Veltrane
