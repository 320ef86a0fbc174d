#pragma once
// A Clifford record stream made ready for Pauli-frame sampling. The stream runs once on a
// stabilizer tableau (the reference shot); each operation is kept in the form the frames of the
// other shots need: the gates that move frames, the measurements with their reference outcome and
// whether it was random, the resets, the classically conditioned Paulis and the flag arithmetic.
// A shot's outcome is then the reference outcome XOR its frame's anticommutation with the measured
// Pauli.
//
// Noise is not part of the reference: a Pauli channel's errors go into the frames of the shots
// they reach, and a readout error flips the stored flags of its shots.
//
// Only what keeps every shot on one Clifford circuit is taken: a record conditioned on a flag that
// a measurement may set differently from shot to shot must be a Pauli (or a flag NAND). Everything
// else that the stabilizer filter accepts is taken with the filter's own texts for its refusals; a
// forward jump on such a flag, a qubit beyond the register, a conditioned non-Pauli and a noise
// channel that is not a Pauli channel are refused with texts of their own.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "stream/qpu_op.h"

namespace Veltrane {
namespace frames {

// One flag value per shot: a row of the flag table, inverted when `invert`, or (row -1) the
// constant `invert`.
struct FlagLit {
  int32_t row = -1;
  bool invert = false;
};

// One factor of a Pauli product: a qubit and its Pauli (1 X, 2 Z, 3 Y: x bit + 2 z bit).
struct PauliFactor {
  uint32_t qubit;
  uint32_t pauli;
};

enum class FrameOpKind : uint8_t {
  reset,          // every qubit below `a` to |0>: X bits cleared, Z bits random
  exchange,       // x <-> z on qubit a (H, or a quarter turn about Y)
  z_from_x,       // z ^= x on qubit a (S, S-dagger, a quarter turn about Z)
  x_from_z,       // x ^= z on qubit a (a quarter turn about X)
  cx,             // control a, target b
  cz,             // a, b
  swap,           // a, b
  pauli_if,       // the product times the frame where `cond` holds (the reference's condition folded in)
  rotate,         // quarter turn about the product: the product times the frame where they anticommute
  measure_z,      // qubit a; result into `dest`
  write,          // measure_z, then the qubit set to a fixed value: its X bit cleared
  measure_pauli,  // the product measured; result into `dest`
  nand,           // dest <- not (in1 and in2) where `cond` holds
  noise,          // a Pauli channel's errors on qubit a (and b when count is 2) where `cond` holds
  readout,        // a readout error's flips of the `count` flags in1 (and in2) where `cond` holds
};

// One random choice per shot: with probability `p` an event, then event i with probability
// (cumulative[i] - cumulative[i - 1]) / cumulative.back(). An event's `pattern` is the Pauli it
// applies (X of channel qubit k at bit 2k, Z at bit 2k + 1) or the flags it flips (bit k: flag k).
struct FrameNoise {
  double p = 0.0;
  std::vector<double> cumulative;
  std::vector<uint8_t> pattern;
};

struct FrameOp {
  FrameOpKind kind;
  bool ref_bit = false;  // measurements: the reference outcome (inverted for a negative flag reference)
  bool random = false;   // measurements: the reference outcome was random
  uint32_t a = 0, b = 0;
  // The factors of a product in FrameProgram::factors; noise: its entry in FrameProgram::noises
  // and its qubits; readout: its first entry (one per value the flags may read) and its flags.
  uint32_t first = 0, count = 0;
  FlagLit cond, in1, in2;
  int32_t dest = -1;  // a flag row, or -1: not stored
};

struct FrameProgram {
  std::vector<FrameOp> ops;
  std::vector<PauliFactor> factors;
  std::vector<FrameNoise> noises;
  uint64_t max_qubits = 0;  // the widest register of the stream
  uint64_t flag_rows = 0;   // flags the stream reads or writes, one row each
  // Flag number (reference taken modulo the flag modulus) -> row.
  std::unordered_map<uint64_t, int32_t> rows;
  // Reference outcomes: measurements and how many were random.
  uint64_t measurements = 0, random_measurements = 0;

  // The row of a flag number, or -1 when the stream never touches that flag (it stays 0).
  int32_t row_of(uint64_t flag_number) const;
};

// Runs the records (a stream that begins with a reset) as the reference shot and compiles them.
// `seed` fixes the reference's random outcomes. Throws std::runtime_error with the filter's text
// for what the stabilizer filter refuses, and with texts of its own for what frames cannot carry.
FrameProgram compile_frames(const QPUOp* ops, uint64_t num_ops, uint64_t seed);

}  // namespace frames
}  // namespace Veltrane
