/*
 * Keeps the classical side of a machine: one-bit flags packed into 64-bit words, and a first-fit
 * table of reserved qubit ranges. Flag reads and writes both go through flag_number, so a
 * reference and its negation reach the same bit, and fetches and NANDs build on those two
 * accessors. After num_qubits changes, clear_all_qints has to resize the table, because
 * reservations stop at the shorter of the two.
 */
#include "machine/qpu_base.h"

#include <cstdio>

namespace Veltrane {

std::map<std::string, int64_t> SimParams::by_key() const {
  return {{"num_block_qubits", num_block_qubits}, {"max_ram_size_gb", max_ram_size_gb},
          {"max_num_threads", max_num_threads},   {"randomized", randomized},
          {"use_opencl", use_opencl},             {"async", async},
          {"verbose", verbose}};
}

QPU_Base::QPU_Base() = default;

QPU_Base::~QPU_Base() = default;

// The owner pointer is not copied, so the destination keeps reporting to its own filter.
void QPU_Base::copy_classical_from(const QPU_Base& source) {
  num_qubits = source.num_qubits;
  qubit_debugging = source.qubit_debugging;
  verbose = source.verbose;
  read_flags = source.read_flags;
  read_flag_modulus = source.read_flag_modulus;
  sim_params = source.sim_params;
  ext_targets = source.ext_targets;
  ext_conditions = source.ext_conditions;
  ext_negated_conditions = source.ext_negated_conditions;
  qints = source.qints;
}

uint64_t QPU_Base::flag_number(int64_t ref) const {
  // Negate in unsigned arithmetic so that INT64_MIN cannot overflow.
  const uint64_t magnitude = ref < 0 ? 0 - static_cast<uint64_t>(ref) : static_cast<uint64_t>(ref);
  // With the default modulus, 100000005 and -5 both name flag 5.
  return magnitude % read_flag_modulus;
}

int QPU_Base::get_read_flag(int64_t ref) const {
  if (ref == 0 || ref == -1) return 0;
  if (ref == 1) return 1;
  const uint64_t n = flag_number(ref);
  const uint64_t word = n / 64;
  // A word that was never grown reads 0 for either sign, so -n does not read 1 until some write
  // has grown the word of flag n.
  if (word >= read_flags.size()) return 0;
  const int bit = static_cast<int>((read_flags[word] >> (n % 64)) & 1);
  return ref < 0 ? bit ^ 1 : bit;
}

void QPU_Base::set_read_flag(int64_t ref, int value) {
  if (ref == 0 || ref == 1 || ref == -1) return;
  const uint64_t n = flag_number(ref);
  const uint64_t word = n / 64;
  if (word >= read_flags.size()) read_flags.resize(word + 1, 0);
  // A write through -n stores the inverse, so that reading -n gives back the value written.
  const int bit = (ref < 0 ? value ^ 1 : value) & 1;
  if (bit)
    read_flags[word] |= 1ull << (n % 64);
  else
    read_flags[word] &= ~(1ull << (n % 64));
}

uint64_t QPU_Base::fetch_read_result(int64_t first, uint64_t count) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the cut.
  if (count > 64) count = 64;
  uint64_t result = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Flag reference first + i, formed without signed overflow.
    const int64_t ref = static_cast<int64_t>(static_cast<uint64_t>(first) + i);
    result |= static_cast<uint64_t>(get_read_flag(ref)) << i;
  }
  return result;
}

void QPU_Base::flag_nand(int64_t a, int64_t b, int64_t condition, int64_t destination) {
  if (destination == 0 || !condition_holds(condition)) return;
  // Both operands are read before the write, so the destination may also be an operand.
  set_read_flag(destination, (get_read_flag(a) & get_read_flag(b)) ^ 1);
}

void QPU_Base::add_extension(uint64_t targets, uint64_t target_offset, uint64_t conditions, uint64_t negated,
                             uint64_t condition_offset) {
  if (targets != 0) {
    ext_targets.push_back(targets);
    ext_targets.push_back(target_offset);
  }
  if (conditions != 0) {
    ext_conditions.push_back(conditions);
    ext_conditions.push_back(condition_offset);
    // The negated mask is stored alongside its condition mask, even when zero, so entries at equal
    // positions in both lists belong together.
    ext_negated_conditions.push_back(negated);
    ext_negated_conditions.push_back(condition_offset);
  }
}

int32_t QPU_Base::reserve_qubits(uint64_t count) {
  if (num_qubits == 0) return -2;
  // The table may lag behind the count if a reset failed part-way; never index past it.
  const uint64_t limit = num_qubits < qints.size() ? num_qubits : qints.size();
  uint64_t p = 0;
  while (p < limit) {
    if (qints[p] != 0) {
      p += qints[p];
      continue;
    }
    // A count of 0 returns the first free qubit and marks nothing.
    if (count == 0) return static_cast<int32_t>(p);
    if (count > limit - p) break;
    // Look for the start of a qint inside the candidate window.
    uint64_t blocker = p + count;
    for (uint64_t q = p; q < p + count; ++q) {
      if (qints[q] != 0) {
        blocker = q;
        break;
      }
    }
    if (blocker == p + count) {
      qints[p] = static_cast<uint32_t>(count);
      return static_cast<int32_t>(p);
    }
    // No window starting before the blocker can fit, so the search resumes past that range. With
    // ranges at 0 (length 3) and 4 (length 4), a request for 2 fails at 3 and succeeds at 8.
    p = blocker + qints[blocker];
  }
  printf("Error: Attempted to allocate %d qubits, but the QPU has none available.\n", static_cast<int>(count));
  return -1;
}

void QPU_Base::release_qubits(int32_t start) {
  if (start < 0 || static_cast<uint64_t>(start) >= num_qubits || static_cast<uint64_t>(start) >= qints.size()) {
    printf("Error: attempt to free a qint at %d but there are only %d qubits.\n", start,
           static_cast<int>(num_qubits));
    return;
  }
  // The length is held at the first qubit alone, so clearing this entry frees the whole range.
  qints[start] = 0;
}

void QPU_Base::clear_all_qints() { qints.assign(num_qubits, 0); }

}  // namespace Veltrane
