#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "machine/op_event_sink.h"
#include "stream/stream_rules.h"

namespace Veltrane {

// Simulation parameters: the host sets them, and a state-vector reset reads them (the other back
// ends do not). The member names are the parameters' text keys.
struct SimParams {
  int64_t num_block_qubits = 0;  // 0: block size chosen automatically
  int64_t max_ram_size_gb = 0;   // 0: no limit
  int64_t max_num_threads = 0;   // 0: no limit; 1 also turns worker threads off
  int64_t randomized = 0;        // nonzero: a reset starts from a random state
  int64_t use_opencl = 0;        // recorded; a change forces a fresh allocation
  int64_t async = 1;             // nonzero: blocks get worker threads
  int64_t verbose = 0;           // nonzero: console diagnostics
  // Gate fusion of the state-vector register: 0 applies every gate on its own (the results of
  // the record stream to the last bit); 1 to 5 lets the gates of a run merge into dense matrices
  // of up to that many qubits, which rounds differently. Not among the keyed parameters above:
  // set by kxsim._engine.set_gate_fusion, read at the next reset.
  int64_t fusion_qubits = 0;
  // Nonzero: the state-vector register holds complex64 amplitudes (half the memory, single
  // precision rounding); 0, the default, complex128. Set by kxsim._engine.set_precision, read at
  // the next reset like fusion_qubits.
  int64_t single_precision = 0;

  // Every parameter under its text key, in key order: the host interface documents the
  // parameters as this map.
  std::map<std::string, int64_t> by_key() const;
};

// The machine object every filter holds: the part that does not depend on how a quantum state is
// stored (read flags, reserved qubit ranges, simulation parameters, extension lists, switches).
// The state-vector filter holds a `QPU`, which adds the register; the other back ends keep their
// state themselves and use only this.
class QPU_Base : public FlagReader {
 public:
  QPU_Base();
  virtual ~QPU_Base();

  uint64_t num_qubits = 0;
  bool qubit_debugging = false;
  OpEventSink* owner = nullptr;  // the filter that holds this machine
  bool verbose = false;
  std::vector<uint64_t> read_flags;  // flag n is bit n % 64 of word n / 64
  uint64_t read_flag_modulus = 100000000;
  SimParams sim_params;
  // Flat (mask, qubit offset) pairs gathered from mask-extension records.
  std::vector<uint64_t> ext_targets, ext_conditions, ext_negated_conditions;
  std::vector<uint32_t> qints;  // qints[i]: length of the qint starting at qubit i, 0 if none

  // Flag references: 0 and -1 read 0, 1 reads 1, n >= 2 names flag n mod modulus, -n its inverse.
  int get_read_flag(int64_t ref) const;
  void set_read_flag(int64_t ref, int value);
  // A classical condition holds when it is 0 (none) or reads as 1. Final, so that calls on a
  // machine are direct; the stream rules reach it through `FlagReader`.
  bool condition_holds(int64_t condition) const final {
    return condition == 0 || get_read_flag(condition) == 1;
  }

  // Bit i of the result is flag first + i, for i below count (at most 64).
  virtual uint64_t fetch_read_result(int64_t first, uint64_t count);
  // destination := NOT(a AND b) when the condition holds.
  void flag_nand(int64_t a, int64_t b, int64_t condition, int64_t destination);

  // Mask-extension records: one pair per non-zero mask, kept until the next record consumes them.
  void add_extension(uint64_t targets, uint64_t target_offset, uint64_t conditions, uint64_t negated,
                     uint64_t condition_offset);
  bool has_extensions() const {
    return !ext_targets.empty() || !ext_conditions.empty() || !ext_negated_conditions.empty();
  }
  void clear_extensions() {
    ext_targets.clear();
    ext_conditions.clear();
    ext_negated_conditions.clear();
  }

  // Takes over the classical side of another machine: its settings, read flags and qints (not its
  // quantum state, which each back end copies itself). For a filter's copy.
  void copy_classical_from(const QPU_Base& source);

  int32_t reserve_qubits(uint64_t count);
  void release_qubits(int32_t start);
  void clear_all_qints();

 private:
  uint64_t flag_number(int64_t ref) const;
};

}  // namespace Veltrane
