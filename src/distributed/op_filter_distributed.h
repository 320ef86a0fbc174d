#pragma once
#include <cstdint>

#include "distributed/distributed_register.h"
#include "statevector/register_filter.h"
#include "stream/stream_loop.h"

namespace Veltrane {

// "StreamDistributedQPU": the full state vector split across the MPI ranks of the job. Every rank
// creates the filter and receives the same calls (the executor broadcasts them); the records mean
// what they mean for "StreamQPU", with the same results to the last bit. State access gathers on
// rank 0.
class OpFilter_DistributedQPUSim : public RegisterFilter<DistributedQPU>,
                                   private StreamLoop<OpFilter_DistributedQPUSim> {
 public:
  OpFilter_DistributedQPUSim();

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void peek_value(uint64_t index, Complex* out) override;
  // Not offered across ranks; refused rather than given the base's silent answers.
  bool check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const override;
  void set_random() override;

 private:
  friend class StreamLoop<OpFilter_DistributedQPUSim>;
  // Ends the run of gates before record i when one is open there, and opens the next one when
  // the records from i on begin with gates that may move a rank-selecting qubit.
  void before_record(const QPUOp* ops, uint64_t i, uint64_t num_ops);
  // Every rank runs the same records in step: a batch ended early on one rank alone (the one
  // whose user pressed Ctrl-C) would leave the others waiting for it.
  static constexpr bool interruptible = false;

  uint64_t run_end_ = 0;  // the batch index past the open run of gates
};

}  // namespace Veltrane
