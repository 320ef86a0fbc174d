// Measurement and projection: each step runs on the columns or, within a run of measurements, on
// the rows, whichever form the table is in once the choice for this step is made.
#include <cstdint>
#include <stdexcept>

#include "stabilizer/stabilizer.h"

uint64_t StabilizerState::first_generator_with_x(uint64_t q) const {
  return rows_form_ ? first_generator_with_x_rows(q) : first_generator_with_x_columns(q);
}

void StabilizerState::set_zero_z(Stabilizer& row, uint64_t q) const {
  for (uint64_t w = 0; w < num_words; ++w) row.x.words[w] = row.z.words[w] = 0;
  row.z.set(q, true);
  row.phase = 0;
}

template <>
void StabilizerState::project_qubit<Clifford::Z>(const Stabilizer& pauli, uint64_t q) {
  const bool rows = measure_on_rows(q);
  const uint64_t p = first_generator_with_x(q);
  if (p < num_generators) {
    if (rows)
      replace_generator_rows(pauli, q, p);
    else
      replace_generator(pauli, q, p);
    return;
  }
  scratch = pauli;
  if (rows)
    multiply_by_generators_rows(scratch, q);
  else
    multiply_by_generators_of(scratch, q);
  if (scratch.is_identity()) {
    if (scratch.phase == 2) throw std::runtime_error("Cannot project onto orthogonal state");
    return;
  }
  // A complete tableau generates every Pauli that commutes with all of its generators, so a
  // residue here means the tableau itself is broken.
  throw std::runtime_error("Error: stabilizer tableau is inconsistent.");
}

template <>
uint32_t StabilizerState::measure_qubit<Clifford::Z>(uint64_t q) {
  const bool rows = measure_on_rows(q);
  set_zero_z(probe, q);
  const uint64_t p = first_generator_with_x(q);
  if (p == num_generators) {
    if (rows)
      multiply_by_generators_rows(probe, q);
    else
      multiply_by_generators_of(probe, q);
    if (probe.is_identity() && (probe.phase == 0 || probe.phase == 2)) return probe.phase == 2 ? 1 : 0;
  }
  const uint32_t b = static_cast<uint32_t>((engine() >> 1) & 1);
  probe.phase = static_cast<uint16_t>(2 * b);
  if (p < num_generators && rows)
    replace_generator_rows(probe, q, p);  // the projection would find the same generator again
  else if (p < num_generators)
    replace_generator(probe, q, p);
  else
    project_qubit<Clifford::Z>(probe, q);
  return 2 + b;
}

bool StabilizerState::z_outcome_is_random(uint64_t q) const { return first_generator_with_x(q) < num_generators; }

int StabilizerState::deterministic_z_outcome(uint64_t q) {
  const bool rows = measure_on_rows(q);
  set_zero_z(probe, q);
  if (rows)
    multiply_by_generators_rows(probe, q);
  else
    multiply_by_generators_of(probe, q);
  if (!probe.is_identity()) return -1;
  if (probe.phase == 0) return 0;
  if (probe.phase == 2) return 1;
  return -1;
}
