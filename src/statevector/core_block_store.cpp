#include "statevector/core_block_store.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/byte_size.h"

namespace Veltrane {

CoreBlockStore::CoreBlockStore(uint64_t block_qubits_, uint64_t ram_slots_, Complex* buffer, bool verbose_)
    : block_terms(block_qubits_ < 64 ? uint64_t(1) << block_qubits_ : 0), ram_slots(ram_slots_) {
  allocate_ram(buffer, verbose_);
}

// The slot memory goes with its owner.
CoreBlockStore::~CoreBlockStore() = default;

namespace {

// Asks the kernel for huge pages where it gives them only on request (transparent huge pages in
// "madvise" mode): the kernels and MPI's transfers then walk far fewer pages. A hint only, before
// the memory is first touched; refused or unsupported, nothing changes.
void advise_huge_pages(void* memory, uint64_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kPage = 4096;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kPage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)bytes;
#endif
}

}  // namespace

void CoreBlockStore::allocate_ram(Complex* buffer, bool verbose_) {
  if (data) return;
  external = buffer != nullptr;
  // The byte count must fit in 64 bits (and in a size_t) before anything is allocated.
  const uint64_t max_terms = ~uint64_t(0) / sizeof(Complex);
  bool size_ok = block_terms != 0 && (ram_slots == 0 || block_terms <= max_terms / ram_slots);
  const uint64_t bytes = size_ok ? ram_slots * block_terms * sizeof(Complex) : 0;
  if (buffer) {
    data = buffer;
  } else {
    if (!size_ok || bytes == 0) return;
    // aligned_alloc wants a multiple of the alignment; every slot is a multiple of 16 bytes.
    const uint64_t rounded = (bytes + 31) & ~uint64_t(31);
    if (rounded < bytes) return;
    owned_data.reset(static_cast<Complex*>(std::aligned_alloc(32, rounded)));
    if (!owned_data) return;
    data = owned_data.get();
    advise_huge_pages(data, bytes);
  }
  slot_in_use.reset(static_cast<uint8_t*>(std::calloc(ram_slots ? ram_slots : 1, 1)));
  if (!slot_in_use) {
    deallocate_ram();
    return;
  }
  if (verbose_) {
    std::printf("> Blockstore RAM alloc (%s) %p %p\n", human_byte_size(bytes).c_str(),
                static_cast<void*>(data), static_cast<void*>(slot_in_use.get()));
  }
}

bool CoreBlockStore::self_check(int line) const {
  if (!data) {
    std::printf("Error: NULL block_data at line %d\n", line);
    return false;
  }
  return true;
}

Complex* CoreBlockStore::request_block(uint64_t slot) const {
  self_check(0);
  if (!data) return nullptr;
  return data + slot * block_terms;
}

void CoreBlockStore::deallocate_ram() {
  owned_data.reset();
  slot_in_use.reset();
  data = nullptr;
  external = false;
}

}  // namespace Veltrane
