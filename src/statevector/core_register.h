#pragma once
#include <cstdint>
#include <memory>

#include "statevector/qpu_base.h"

namespace Veltrane {

// The machine object every filter owns. The state-vector register lives here; the other back
// ends use only the machine base (read flags, reservations, parameters).
class QPU : public QPU_Base {
 public:
  QPU(uint64_t value, OpFilter* owner);
  ~QPU() override;

  // Keeps a caller's buffer alive while it is the state storage (set by the host binding).
  // Declared first so that it is released only after everything that may still use the buffer.
  std::shared_ptr<void> external_state_owner;

  uint64_t fetch_read_result(int64_t first, uint64_t count) override;
  // destination := NOT(a AND b) when the condition holds.
  void flag_nand(int64_t a, int64_t b, int64_t condition, int64_t destination);

  uint64_t value = 0;  // recorded at construction, not otherwise used
};

}  // namespace Veltrane
