#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Veltrane {

class OpFilter;

// The part of every filter's machine object that does not depend on how the quantum state is
// stored: read flags, reserved qubit ranges, simulation parameters, extension lists, switches.
class QPU_Base {
 public:
  QPU_Base();
  virtual ~QPU_Base();

  uint64_t num_qubits = 0;
  bool qubit_debugging = false;
  OpFilter* owner = nullptr;
  bool verbose = false;
  std::vector<uint64_t> read_flags;  // flag n is bit n % 64 of word n / 64
  uint64_t read_flag_modulus = 100000000;
  std::map<std::string, int64_t> sim_params;
  // Flat (mask, qubit offset) pairs gathered from mask-extension records.
  std::vector<uint64_t> ext_targets, ext_conditions, ext_negated_conditions;
  std::vector<uint32_t> qints;  // qints[i]: length of the qint starting at qubit i, 0 if none

  // Flag references: 0 and -1 read 0, 1 reads 1, n >= 2 names flag n mod modulus, -n its inverse.
  int get_read_flag(int64_t ref) const;
  void set_read_flag(int64_t ref, int value);
  // A classical condition holds when it is 0 (none) or reads as 1.
  bool condition_holds(int64_t condition) const { return condition == 0 || get_read_flag(condition) == 1; }

  virtual uint64_t fetch_read_result(int64_t first, uint64_t count);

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

  int32_t reserve_qubits(uint64_t count);
  void release_qubits(int32_t start);
  void clear_all_qints();

 private:
  uint64_t flag_number(int64_t ref) const;
};

}  // namespace Veltrane
