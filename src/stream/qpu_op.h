#pragma once
#include <cstdint>

namespace Veltrane {

// One instruction record: eleven 64-bit little-endian words, 88 bytes, no padding.
struct QPUOp {
  uint64_t opcode;
  uint64_t target_mask;
  uint64_t condition_mask;
  double angle;                  // degrees (or another number carried as a double)
  int64_t classical_condition;   // flag reference
  int64_t result_flag;           // flag reference of the first result
  uint64_t negated_condition_mask;
  uint64_t target_offset;
  uint64_t condition_offset;
  uint64_t spare1;
  uint64_t spare2;
};
static_assert(sizeof(QPUOp) == 88, "records are exchanged as 88 raw bytes");

// Gate class.
constexpr uint64_t OP_qc_x = 0x5461726E00000005ull;
constexpr uint64_t OP_qc_y = 0x5461726E00000006ull;
constexpr uint64_t OP_qc_phase = 0x5461726E00000008ull;
constexpr uint64_t OP_qc_had = 0x5461726E00000009ull;
constexpr uint64_t OP_qc_read = 0x5461726E0000000Aull;
constexpr uint64_t OP_qc_write = 0x5461726E0000000Bull;
constexpr uint64_t OP_qc_swap = 0x5461726E0000000Cull;
constexpr uint64_t OP_qc_ppr = 0x5461726E0000000Dull;
constexpr uint64_t OP_qc_ppm = 0x5461726E0000000Eull;
constexpr uint64_t OP_qc_pcp = 0x5461726E00000013ull;
constexpr uint64_t OP_qc_lelbow = 0x5461726E00000014ull;
constexpr uint64_t OP_qc_relbow = 0x5461726E00004014ull;
constexpr uint64_t OP_qc_rx = 0x5461726E00000105ull;
constexpr uint64_t OP_qc_ry = 0x5461726E00000106ull;
constexpr uint64_t OP_qc_rz = 0x5461726E00000107ull;
constexpr uint64_t OP_qc_t = 0x5461726E00000407ull;
constexpr uint64_t OP_qc_s = 0x5461726E00000807ull;
constexpr uint64_t OP_qc_z = 0x5461726E00001007ull;
constexpr uint64_t OP_qc_t_inv = 0x5461726E00004407ull;
constexpr uint64_t OP_qc_s_inv = 0x5461726E00004807ull;
constexpr uint64_t OP_qc_rootx = 0x5461726E00002005ull;
constexpr uint64_t OP_qc_rootx_inv = 0x5461726E00006005ull;
constexpr uint64_t OP_qc_rooty = 0x5461726E00002006ull;
constexpr uint64_t OP_qc_rooty_inv = 0x5461726E00006006ull;

// Control class.
constexpr uint64_t OP_qc_reset = 0x5461726E10000001ull;
constexpr uint64_t OP_qc_alloc = 0x5461726E10000003ull;
constexpr uint64_t OP_qc_free = 0x5461726E10004003ull;
constexpr uint64_t OP_qc_flag_nand = 0x5461726E1000000Full;
constexpr uint64_t OP_qc_extend = 0x5461726E10000010ull;
constexpr uint64_t OP_qc_fetch = 0x5461726E10000011ull;
constexpr uint64_t OP_qc_fetch_result = 0x5461726E10004011ull;
// Never a record for a back end: an executor sends these, only to a client that asked for them,
// to say why it ends the connection. `target_mask` = how many bytes of text follow in words 2 to
// 10 (at most 72); the reason is the text of consecutive refusal records up to the first one
// that holds fewer than 72 bytes.
constexpr uint64_t OP_executor_refusal = 0x5461726E10000111ull;
constexpr uint64_t OP_qc_callback = 0x5461726E10000018ull;
constexpr uint64_t OP_qc_scope_begin = 0x5461726E10000112ull;
constexpr uint64_t OP_qc_scope_begin_2 = 0x5461726E10000212ull;
constexpr uint64_t OP_qc_scope_end = 0x5461726E10004112ull;
constexpr uint64_t OP_qc_scope_end_2 = 0x5461726E10004212ull;
constexpr uint64_t OP_qc_jump_fwd = 0x5461726E10000216ull;
constexpr uint64_t OP_qc_jump_label = 0x5461726E10000316ull;
constexpr uint64_t OP_qc_jump_back = 0x5461726E10000516ull;
// Noise. A channel registered through kxsim._engine (machine/noise_channel.h) on the qubits of
// `target_mask` (one or two; channel qubit k is the k-th lowest, and the stabilizer and bit back
// ends add `target_offset` and take extension pairs as for a gate); `condition_mask` = the
// channel's id; `classical_condition` as for a gate. No controls.
constexpr uint64_t OP_qc_noise = 0x5461726E10000019ull;
// A readout error registered through kxsim._engine flips stored outcomes: `condition_mask` = its
// id, `result_flag` = the flag reference of the first bit (bit k at `result_flag` + k), read and
// rewritten with the probabilities of the stored value given the value read; `classical_condition`
// as for a gate.
constexpr uint64_t OP_qc_readout_error = 0x5461726E1000001Aull;

// The free record asks for the zero check with this bit of its condition mask.
constexpr uint64_t OP_FREE_CHECK_BIT = 0x10;

// Reserved opcodes: accepted by every back end without effect. (Every other opcode of the jump
// family is reserved too; the stream rules consume those before dispatch.)
constexpr uint64_t OP_RESERVED[] = {
    0x5461726E00000207ull, 0x5461726E10000000ull, 0x5461726E10000002ull, 0x5461726E10000012ull,
    0x5461726E10000015ull, 0x5461726E10000017ull, 0x5461726E10000412ull, 0x5461726E10004412ull,
    0x5461726E10004012ull, 0x5461726E10004015ull, 0x5461726E10008003ull, 0x5461726E1000C003ull,
};

// Bit 28 of an opcode marks the control class; every gate opcode has it clear.
constexpr uint64_t OP_CONTROL_CLASS_BIT = 0x10000000ull;
// The one reserved opcode of the gate class.
constexpr uint64_t OP_RESERVED_GATE_CLASS = 0x5461726E00000207ull;

constexpr bool reserved_opcodes_are_control_class() {
  for (uint64_t r : OP_RESERVED)
    if ((r & OP_CONTROL_CLASS_BIT) == 0 && r != OP_RESERVED_GATE_CLASS) return false;
  return true;
}
static_assert(reserved_opcodes_are_control_class(), "the shared-record test relies on it");

// Scope-marker identifiers travel as doubles; this is the conversion every filter applies.
uint64_t scope_id_from_angle(double angle);

}  // namespace Veltrane
