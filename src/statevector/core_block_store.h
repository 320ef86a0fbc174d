#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "util/complex.h"
#include "util/unique_fd.h"

namespace Veltrane {

// Owns the memory of one machine's state vector and hands out fixed-size slots, one per block.
// A block names its slot by number; two blocks may exchange slots, which is how an X on a
// block-selecting qubit costs no data movement. Only the in-memory mode exists: every block has
// a slot in RAM (`total_blocks` 0 or at most `ram_slots`).
//
// After construction `self_check(0)` tells whether the allocation succeeded; a failure is not an
// exception (`data` stays null) so that the machine can report it and stay usable.
class CoreBlockStore {
 public:
  CoreBlockStore(uint64_t block_qubits, uint64_t ram_slots, uint64_t total_blocks, Complex* buffer,
                 bool threaded, bool verbose);
  ~CoreBlockStore();
  CoreBlockStore(const CoreBlockStore&) = delete;
  CoreBlockStore& operator=(const CoreBlockStore&) = delete;

  // Binds `data` to the caller's buffer, or allocates ram_slots x 2^block_qubits amplitudes
  // aligned to 32 bytes. Does nothing when `data` is already set. A byte count that does not fit
  // in 64 bits is treated as a failed allocation.
  void allocate_ram(Complex* buffer, bool verbose);
  // False, with the "NULL block_data" line, when there is no slot memory.
  bool self_check(int line) const;
  // Start of a slot's amplitudes; slot numbers are always below `ram_slots`.
  Complex* request_block(uint64_t slot) const;
  void release_block(uint64_t slot, Complex* block_data) const;
  // Frees the slot memory unless it belongs to the caller.
  void deallocate_ram();

  bool in_memory_mode() const { return ram_slots >= total_blocks; }

  bool threaded = false;
  bool verbose = false;
  uint64_t block_qubits = 0;
  uint64_t block_terms = 0;
  uint64_t ram_slots = 0;
  uint64_t total_blocks = 0;
  Complex* data = nullptr;  // the slot memory: `owned_data` or the caller's buffer
  UniqueFd block_files[8];  // none is opened in the in-memory mode
  struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<Complex, FreeMemory> owned_data;
  std::unique_ptr<uint8_t, FreeMemory> slot_in_use;
  uint64_t next_slot = 0;
  bool external = false;
};

}  // namespace Veltrane
