#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "util/complex.h"

namespace Veltrane {

// Owns the memory of one machine's state vector and hands out fixed-size slots, one per block.
// A block names its slot by number; two blocks may exchange slots, which is how an X on a
// block-selecting qubit costs no data movement. Every block has a slot in RAM.
//
// After construction `self_check(0)` tells whether the allocation succeeded; a failure is not an
// exception (`data` stays null) so that the machine can report it and stay usable.
class CoreBlockStore {
 public:
  CoreBlockStore(uint64_t block_qubits, uint64_t ram_slots, Complex* buffer, bool verbose);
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
  // Frees the slot memory unless it belongs to the caller.
  void deallocate_ram();

  uint64_t block_terms = 0;
  uint64_t ram_slots = 0;
  Complex* data = nullptr;  // the slot memory: `owned_data` or the caller's buffer
  struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<Complex, FreeMemory> owned_data;
  // A byte per slot, never read: its address is the second one of the verbose allocation line.
  std::unique_ptr<uint8_t, FreeMemory> slot_in_use;
  bool external = false;
};

}  // namespace Veltrane
