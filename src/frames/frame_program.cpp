/*
 * Compiles a stream of gate records into a FrameProgram, a flat op list describing how each shot's
 * Pauli frame departs from one reference shot. Compiler runs that reference on a stabilizer
 * tableau while it emits, so tableau calls and emitted ops must stay in step. Shared stream rules
 * see a record first; dispatch then picks a handler, which typically classifies the condition,
 * joins pending mask extensions, checks the qubits, updates the tableau and appends ops. Flags
 * live in rows holding a reference value and a mark for values that may vary by shot. Gates,
 * measurements and noise need an earlier reset record; flag operations and extensions do not.
 */
#include "frames/frame_program.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "stabilizer/stabilizer.h"
#include "machine/noise_channel.h"
#include "stabilizer/clifford_refusals.h"
#include "stream/stream_rules.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"

namespace Veltrane {
namespace frames {

// Returns -1 for a flag that no compiled record has named.
int32_t FrameProgram::row_of(uint64_t flag_number) const {
  const auto it = rows.find(flag_number);
  return it == rows.end() ? -1 : it->second;
}

namespace {

// Flag numbers are taken modulo this, so references 5 and 100000005 share one row.
constexpr uint64_t kFlagModulus = 100000000;
const char* const kNoState = "qc.reset() has not been called or did not succeed.";

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

inline uint64_t popcount(uint64_t v) { return static_cast<uint64_t>(__builtin_popcountll(v)); }

// Qubit lists are flat (mask, offset) pairs. Each pair is walked from its lowest set bit up, m &=
// m - 1 clearing the bit just visited: {0b101, 64} yields 64, then 66. A qubit named by two pairs
// is visited twice.
template <typename F>
void for_each_qubit(const std::vector<uint64_t>& pairs, F&& f) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2)
    for (uint64_t m = pairs[i]; m; m &= m - 1) f(pairs[i + 1] + lowest_bit_index(m));
}

// Counts set bits, not distinct qubits, so callers that need different qubits must compare them as
// well.
uint64_t count_qubits(const std::vector<uint64_t>& pairs) {
  uint64_t count = 0;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) count += popcount(pairs[i]);
  return count;
}

// Outputs without a matching qubit are left untouched, so callers initialise them.
void first_two_qubits(const std::vector<uint64_t>& pairs, uint64_t& first, uint64_t& second) {
  int found = 0;
  for_each_qubit(pairs, [&](uint64_t q) {
    if (found == 0) first = q;
    if (found == 1) second = q;
    ++found;
  });
}

// What a classical condition is across the shots: the same in all of them (then `value` is it),
// or a flag that a measurement set (then `lit` reads it per shot and `value` is the reference's).
struct Condition {
  bool varies = false;
  bool value = true;
  FlagLit lit;
};

// Good for one run over one stream. It holds the program by reference, and passes itself to the
// shared stream rules as their flag reader and scope stack.
class Compiler final : private FlagReader, private ScopeStack {
 public:
  Compiler(FrameProgram& program, uint64_t seed) : prog_(program), seed_(seed) {}

  void run(const QPUOp* ops, uint64_t num_ops) {
    for (uint64_t i = 0; i < num_ops; ++i) {
      const QPUOp& op = ops[i];
      // A record turned away here is neither compiled nor allowed to clear the pending extensions.
      if (!stream_admit(op, skip_label_, *this)) continue;
      if (!handle_shared_op(*this, op)) dispatch(op);
      // Extensions reach only the next admitted record. Clearing here also drops them when that
      // record's handler returned early, for example on a false condition, so they cannot leak
      // into a later one.
      if (op.opcode != OP_qc_extend) clear_extensions();
    }
  }

 private:
  FrameProgram& prog_;
  uint64_t seed_;
  // Counts register creations so that each one gets a different seed.
  uint64_t resets_ = 0;
  uint64_t skip_label_ = 0;
  std::unique_ptr<StabilizerState> state_;
  uint64_t n_ = 0;
  // Per flag row: the reference shot's value, and whether shots may differ in it.
  std::vector<uint8_t> ref_, varies_;
  // Pending mask extensions, and the condition they came under when it is per shot (0: none).
  std::vector<uint64_t> ext_t_, ext_c_, ext_n_;
  // Holds the raw signed reference, not the flag number, so 5 and -5 count as different
  // conditions.
  int64_t ext_condition_ = 0;
  // The record being dispatched: its classical condition as classified by admit().
  int64_t cc_ = 0;
  Condition cond_;
  std::vector<uint64_t> tl_, cl_, nl_;
  std::vector<uint64_t> entry_offsets_, ex_, ez_;

  // ---- flags ----

  int32_t row(uint64_t number) {
    // The first mention of a flag, even as an operand, creates its row, with reference value 0 and
    // the same value in every shot.
    const auto it = prog_.rows.find(number);
    if (it != prog_.rows.end()) return it->second;
    const auto r = static_cast<int32_t>(prog_.flag_rows++);
    prog_.rows.emplace(number, r);
    ref_.push_back(0);
    varies_.push_back(0);
    return r;
  }

  static uint64_t flag_number(int64_t reference) {
    // Negating in unsigned arithmetic keeps the most negative int64_t defined, where a signed
    // negation would overflow.
    const uint64_t magnitude = reference < 0 ? 0 - static_cast<uint64_t>(reference) : static_cast<uint64_t>(reference);
    return magnitude % kFlagModulus;
  }

  // A flag reference as read (get_read_flag): 0 and -1 are 0, 1 is 1. Every flag of the stream
  // starts at 0 in every shot, so a never-written flag reads 0 and its inverse 1.
  FlagLit lit_of(int64_t reference) {
    // Row -1 marks a constant whose value is the invert bit. Other references name a row, a
    // negative one reading it inverted: -7 becomes the row of flag 7 with invert set.
    if (reference == 0 || reference == -1) return {-1, false};
    if (reference == 1) return {-1, true};
    return {row(flag_number(reference)), reference < 0};
  }
  bool ref_value(const FlagLit& lit) const { return lit.row < 0 ? lit.invert : (ref_[lit.row] != 0) != lit.invert; }
  bool lit_varies(const FlagLit& lit) const { return lit.row >= 0 && varies_[lit.row]; }

  Condition classify(int64_t reference) {
    Condition c;
    // Reference 0 means unconditional: value stays true and varies false. The literal keeps its
    // default here, so code that emits it must substitute a constant.
    if (reference == 0) return c;
    c.lit = lit_of(reference);
    c.value = ref_value(c.lit);
    c.varies = lit_varies(c.lit);
    return c;
  }

  // A store target (set_read_flag): -1 for references that store nothing.
  int32_t dest_of(int64_t reference, bool& invert) {
    // A negative reference stores the inverse of the value. The references -1, 0 and 1 name
    // constants and cannot be written.
    invert = reference < 0;
    if (reference >= -1 && reference <= 1) return -1;
    return row(flag_number(reference));
  }

  // Records the reference value b under the reference; returns the row (-1: not stored).
  int32_t store(int64_t reference, bool b, bool& stored_bit) {
    bool invert = false;
    const int32_t r = dest_of(reference, invert);
    // The bit as the flag will hold it, after inversion: storing true under -5 puts false in flag
    // 5. Callers record this bit as the op's ref_bit.
    stored_bit = b != invert;
    if (r >= 0) {
      ref_[r] = stored_bit;
      // Only measured outcomes come through here, and they may differ between shots even when the
      // reference outcome was not random, because a shot's frame can flip them.
      varies_[r] = 1;
    }
    return r;
  }

  // The stream rules ask about forward jumps only.
  bool condition_holds(int64_t reference) const override {
    if (reference == 0) return true;
    if (reference == 1) return true;
    if (reference == -1) return false;
    // Looks the flag up without creating a row. A flag with no row still reads 0, so a plain
    // reference is false and a negated one true.
    const auto it = prog_.rows.find(flag_number(reference));
    if (it == prog_.rows.end()) return reference < 0;
    if (varies_[it->second])
      refuse("Error: the frame sampler cannot take a forward jump on flag " + std::to_string(flag_number(reference)) +
             ", which a measurement sets: every shot must run the same records.");
    return (ref_[it->second] != 0) != (reference < 0);
  }
  // The compiler keeps no state per scope, so both scope hooks do nothing.
  void push_scope(uint64_t) override {}
  void pop_scope(uint64_t) override {}

  // ---- records ----

  void require_state() const {
    if (!state_) refuse(kNoState);
  }

  // The common opening of a handler: the state, then the condition; false when the record does
  // nothing in every shot.
  bool admit(int64_t classical_condition) {
    require_state();
    // pauli(), take_extensions(), require_unconditioned() and noise_condition() read these two
    // members, so a handler must call admit() before any of them.
    cc_ = classical_condition;
    cond_ = classify(classical_condition);
    return cond_.varies || cond_.value;
  }

  [[noreturn]] void refuse_conditioned(const char* operation) const {
    refuse(std::string("Error: the frame sampler takes only Pauli gates and flag operations under a condition on "
                       "a measured flag; ") +
           operation + " is conditioned on flag " + std::to_string(flag_number(cc_)) + ".");
  }
  // Called after admit() has returned true, so passing this check means the record runs in every
  // shot. Ops such as cx or swap carry no per-shot condition, hence the refusal.
  void require_unconditioned(const char* operation) const {
    if (cond_.varies) refuse_conditioned(operation);
  }

  void clear_extensions() {
    ext_t_.clear();
    ext_c_.clear();
    ext_n_.clear();
    ext_condition_ = 0;
  }

  // Only checks the condition; the caller merges the lists and clears them. The raw references
  // must match, so an extension under flag 5 is refused for a record under -5 or without a
  // condition. Unconditional extensions join any record.
  void take_extensions() {
    if (ext_condition_ != 0 && ext_condition_ != cc_)
      refuse("Error: the frame sampler takes mask extensions under a measured flag only for a record with the "
             "same condition.");
  }

  // Fills tl_, cl_ and nl_ with the record's own pair first and the extensions after it, which
  // fixes the order in which qubits are visited and result flags assigned. cl_ and nl_ stay
  // parallel, with the same offsets pair by pair. The extensions are used up here.
  void gather(uint64_t target_mask, uint64_t target_offset, uint64_t condition_mask, uint64_t negated_mask,
              uint64_t condition_offset) {
    take_extensions();
    tl_.clear();
    cl_.clear();
    nl_.clear();
    if (target_mask != 0) tl_.insert(tl_.end(), {target_mask, target_offset});
    if (condition_mask != 0) {
      cl_.insert(cl_.end(), {condition_mask, condition_offset});
      nl_.insert(nl_.end(), {negated_mask, condition_offset});
    }
    tl_.insert(tl_.end(), ext_t_.begin(), ext_t_.end());
    cl_.insert(cl_.end(), ext_c_.begin(), ext_c_.end());
    nl_.insert(nl_.end(), ext_n_.begin(), ext_n_.end());
    clear_extensions();
  }

  void require_in_register(const std::vector<uint64_t>& pairs) const {
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      const uint64_t offset = pairs[i + 1], mask = pairs[i];
      if (!mask) continue;
      const uint64_t top = highest_bit_index(mask);
      // Comparing top with n_ - offset avoids the overflow that offset + top could have. With 70
      // qubits, offset 64 and top bit 6, the test 6 >= 6 refuses qubit 70. An empty mask passes
      // whatever its offset.
      if (offset >= n_ || top >= n_ - offset)
        refuse("Error: the frame sampler takes qubits of the register only; a record names qubit " +
               std::to_string(static_cast<unsigned long long>(offset + top)) + " of " + std::to_string(n_) + ".");
    }
  }

  bool is_negated(uint64_t qubit) const {
    for (size_t i = 0; i + 1 < nl_.size(); i += 2) {
      const uint64_t offset = nl_[i + 1];
      // The distance must be below 64 before the shift, since shifting a 64-bit word by 64 or more
      // is undefined.
      if (qubit >= offset && qubit - offset < 64 && ((nl_[i] >> (qubit - offset)) & 1)) return true;
    }
    return false;
  }

  // The reference points into prog_.ops and dies when the next op is appended, so fill the op in
  // before emitting another. Qubit numbers fit 32 bits because reset() refuses larger registers.
  FrameOp& emit(FrameOpKind kind, uint64_t a = 0, uint64_t b = 0) {
    prog_.ops.emplace_back();
    FrameOp& op = prog_.ops.back();
    op.kind = kind;
    op.a = static_cast<uint32_t>(a);
    op.b = static_cast<uint32_t>(b);
    return op;
  }

  // A Pauli on the listed qubits. The reference applies it when its condition holds there; where
  // a shot's condition differs from the reference's, the shot's frame takes the Pauli.
  template <typename ApplyRef>
  void pauli(uint32_t kind, const std::vector<uint64_t>& qubits_of, ApplyRef&& apply_ref) {
    if (cond_.value) apply_ref();
    if (!cond_.varies) return;
    FrameOp& op = emit(FrameOpKind::pauli_if);
    op.cond = cond_.lit;
    // Makes the literal true exactly where a shot disagrees with the reference. If the reference
    // condition holds, the invert bit is toggled and the op fires in shots whose flag fails; if
    // not, it fires where the flag holds.
    op.cond.invert = op.cond.invert != cond_.value;
    // An op owns the slice of prog_.factors from first, count entries long. Factor codes are frame
    // bits: 1 is X, 2 is Z and 3 is Y.
    op.first = static_cast<uint32_t>(prog_.factors.size());
    for_each_qubit(qubits_of, [&](uint64_t q) { prog_.factors.push_back({static_cast<uint32_t>(q), kind}); });
    op.count = static_cast<uint32_t>(prog_.factors.size() - op.first);
  }

  void dispatch(const QPUOp& op) {
    refuse_non_clifford(op.opcode);
    switch (op.opcode) {
      case OP_qc_x:
        x(op);
        return;
      case OP_qc_y:
        single(op, "qc.y() cannot have conditions for Clifford sim.", "qc.y()", 'y');
        return;
      case OP_qc_had:
        single(op, "qc.had() can't have conditions in the Clifford sim.", "qc.had()", 'h');
        return;
      case OP_qc_phase:
      case OP_qc_rz:
        // The angle must match exactly: 90 is S, -90 its inverse and 180 is Z. Equivalent turns
        // such as 270 or -180 are not folded in and are refused.
        if (op.angle == 90.0)
          single(op, "qc.s() can't have conditions in the Clifford sim.", "qc.s()", 's');
        else if (op.angle == -90.0)
          single(op, "qc.s_inv() can't have conditions in the Clifford sim.", "qc.s_inv()", 'S');
        else if (op.angle == 180.0)
          z(op);
        else
          refuse_not_implemented(op.opcode == OP_qc_phase ? "qc.phase()" : "qc.rz()");
        return;
      case OP_qc_s:
        single(op, "qc.s() can't have conditions in the Clifford sim.", "qc.s()", 's');
        return;
      case OP_qc_s_inv:
        single(op, "qc.s_inv() can't have conditions in the Clifford sim.", "qc.s_inv()", 'S');
        return;
      case OP_qc_z:
        z(op);
        return;
      case OP_qc_read:
        read(op);
        return;
      case OP_qc_write:
        write(op.condition_mask, op.target_mask, op.classical_condition, op.result_flag, op.target_offset,
              op.condition_offset);
        return;
      case OP_qc_swap:
        swap(op);
        return;
      case OP_qc_ppr:
        ppr(op);
        return;
      case OP_qc_ppm:
        ppm(op);
        return;
      case OP_qc_reset:
        reset(op.target_mask);
        return;
      case OP_qc_alloc:
      case OP_qc_free:
        // Alloc and free are both a write of zeros that stores no outcome, so the qubits end in
        // state 0.
        write(0, op.target_mask, op.classical_condition, 0, op.target_offset, op.condition_offset);
        return;
      case OP_qc_flag_nand:
        // This record carries its two operand flag references in the mask fields, so they are read
        // back as signed numbers.
        nand(static_cast<int64_t>(op.target_mask), static_cast<int64_t>(op.condition_mask), op.classical_condition,
             op.result_flag);
        return;
      case OP_qc_extend:
        extend(op);
        return;
      case OP_qc_noise:
        noise(op);
        return;
      case OP_qc_readout_error:
        readout_error(op);
        return;
      default:
        throw_unknown_opcode(op.opcode);
    }
  }

  void reset(uint64_t n) {
    // The old tableau goes first, so two never occupy memory together. If a check below throws,
    // there is no state and n_ is 0, and later gates are refused.
    state_.reset();
    n_ = 0;
    if (n > std::numeric_limits<uint32_t>::max())
      refuse("Error: the Clifford sim cannot hold " + std::to_string(n) + " qubits.");
    // Tested before allocating, because a system that overcommits memory may grant the request and
    // fail only when the pages are touched.
    const uint64_t needed = StabilizerState::row_bytes(n), physical = physical_memory_bytes();
    if (needed > physical)
      refuse("Error: the tableau of " + std::to_string(n) + " qubits needs " + human_byte_size(needed) +
             ", more than the " + human_byte_size(physical) + " of memory of this machine.");
    try {
      state_ = std::make_unique<StabilizerState>(static_cast<uint32_t>(n));
    } catch (const std::bad_alloc&) {
      refuse("Error: could not allocate the " + human_byte_size(needed) + " tableau of " + std::to_string(n) +
             " qubits.");
    }
    // Each register of the stream draws its own reference outcomes from the seed.
    state_->engine.seed(seed_ + 0x9E3779B97F4A7C15ull * ++resets_);
    n_ = n;
    // Keeps the largest register of the stream, as it may be reset several times with different
    // sizes.
    if (n > prog_.max_qubits) prog_.max_qubits = n;
    emit(FrameOpKind::reset, n);
  }

  void extend(const QPUOp& op) {
    const Condition c = classify(op.classical_condition);
    // An extension whose condition is false in every shot is dropped, and the record that follows
    // runs without it.
    if (!c.varies && !c.value) return;
    if (c.varies) {
      if (ext_condition_ != 0 && ext_condition_ != op.classical_condition)
        refuse("Error: the frame sampler takes mask extensions under a measured flag only for a record with the "
               "same condition.");
      ext_condition_ = op.classical_condition;
    }
    if (op.target_mask != 0) ext_t_.insert(ext_t_.end(), {op.target_mask, op.target_offset});
    if (op.condition_mask != 0) {
      ext_c_.insert(ext_c_.end(), {op.condition_mask, op.condition_offset});
      ext_n_.insert(ext_n_.end(), {op.negated_condition_mask, op.condition_offset});
    }
  }

  void x(const QPUOp& op) {
    if (!admit(op.classical_condition)) return;
    gather(op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask, op.condition_offset);
    require_in_register(tl_);
    StabilizerState& st = *state_;
    // Without a condition qubit this is a plain Pauli, which may depend on a measured flag. With
    // one it is a CNOT, which may not.
    if (op.condition_mask == 0) {
      pauli(1, tl_, [&] { for_each_qubit(tl_, [&](uint64_t q) { st.px(q); }); });
      return;
    }
    require_in_register(cl_);
    if (count_qubits(cl_) != 1) refuse("qc.x() can only have one condition for Clifford sim.");
    uint64_t c = 0, unused = 0;
    first_two_qubits(cl_, c, unused);
    // All targets are checked before the first CNOT, so nothing is emitted for a record that is
    // refused.
    for_each_qubit(tl_, [&](uint64_t t) {
      if (t == c) refuse("Error: qc.x() cannot target its own condition qubit in the Clifford sim.");
    });
    require_unconditioned("qc.x() with a condition qubit");
    // An X around a CNOT on its control moves no frame bit; the reference needs it.
    const bool negated = is_negated(c);
    if (negated) st.px(c);
    // A CNOT with several targets is a series of CNOTs from one control. They commute, so the
    // order does not change the result.
    for_each_qubit(tl_, [&](uint64_t t) {
      st.cnot(c, t);
      emit(FrameOpKind::cx, c, t);
    });
    if (negated) st.px(c);
  }

  void z(const QPUOp& op) {
    if (!admit(op.classical_condition)) return;
    gather(op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask, op.condition_offset);
    require_in_register(tl_);
    StabilizerState& st = *state_;
    const bool has_targets = count_qubits(tl_) != 0;
    if (op.condition_mask == 0) {
      pauli(2, tl_, [&] { for_each_qubit(tl_, [&](uint64_t q) { st.pz(q); }); });
      return;
    }
    require_in_register(cl_);
    const uint64_t count = count_qubits(cl_);
    // Four forms are accepted: Z on the targets; one condition qubit with targets, a CZ for each;
    // one condition qubit alone, a Z on it; and two condition qubits alone, a CZ between them.
    if (count > 2 || (has_targets && count != 1)) refuse("qc.z() can only have one condition for Clifford sim.");
    uint64_t c1 = 0, c2 = 0;
    first_two_qubits(cl_, c1, c2);
    const char* const same_qubit = "Error: qc.z() cannot use one qubit twice in a controlled Z in the Clifford sim.";
    if (!has_targets && count == 2 && c1 == c2) refuse(same_qubit);
    for_each_qubit(tl_, [&](uint64_t t) {
      if (t == c1) refuse(same_qubit);
    });
    const bool neg1 = is_negated(c1), neg2 = count == 2 && is_negated(c2);
    if (!has_targets && count == 1) {
      const std::vector<uint64_t> one = {1, c1};
      // A negated condition turns Z into XZX = -Z, which differs only by a global phase. The frame
      // therefore takes the same Z factor either way.
      pauli(2, one, [&] {
        if (neg1) st.px(c1);
        st.pz(c1);
        if (neg1) st.px(c1);
      });
      return;
    }
    require_unconditioned("qc.z() with condition qubits");
    // Negating a control of a CZ adds just a Z on the other qubit. Every shot shares that fixed
    // Pauli, so only the reference applies it and no frame op is emitted.
    if (neg1) st.px(c1);
    if (neg2) st.px(c2);
    if (!has_targets) {
      st.cz(c1, c2);
      emit(FrameOpKind::cz, c1, c2);
    } else {
      for_each_qubit(tl_, [&](uint64_t t) {
        st.cz(c1, t);
        emit(FrameOpKind::cz, c1, t);
      });
    }
    if (neg2) st.px(c2);
    if (neg1) st.px(c1);
  }

  // Y, H, S and S-dagger: no condition qubits.
  void single(const QPUOp& op, const char* conditions_message, const char* operation, char gate) {
    if (!admit(op.classical_condition)) return;
    if (op.condition_mask != 0) refuse(conditions_message);
    gather(op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask, op.condition_offset);
    require_in_register(tl_);
    StabilizerState& st = *state_;
    // Y is a Pauli, so unlike H and S it may run under a measured flag.
    if (gate == 'y') {
      pauli(3, tl_, [&] { for_each_qubit(tl_, [&](uint64_t q) { st.py(q); }); });
      return;
    }
    require_unconditioned(operation);
    for_each_qubit(tl_, [&](uint64_t q) {
      if (gate == 'h') {
        // H swaps X and Z, so the qubit's two frame bits change places.
        st.h(q);
        emit(FrameOpKind::exchange, q);
      } else {
        if (gate == 's')
          st.s(q);
        else
          st.s_inv(q);
        // S and its inverse differ by a Z, which only affects signs. For a frame both turn X into
        // Y, so they share one op.
        emit(FrameOpKind::z_from_x, q);
      }
    });
  }

  void swap(const QPUOp& op) {
    if (!admit(op.classical_condition)) return;
    if (op.condition_mask != 0) refuse("qc.swap() can't have conditions in the Clifford sim.");
    gather(op.target_mask, op.target_offset, op.condition_mask, op.negated_condition_mask, op.condition_offset);
    if (count_qubits(tl_) != 2) refuse("qc.swap() must specify exactly two target qubits.");
    require_in_register(tl_);
    uint64_t a = 0, b = 0;
    first_two_qubits(tl_, a, b);
    // The count alone is not enough: the pairs (1, 3) and (8, 0) hold two bits, but both name
    // qubit 3.
    if (a == b) refuse("qc.swap() must specify exactly two target qubits.");
    require_unconditioned("qc.swap()");
    state_->swap(a, b);
    emit(FrameOpKind::swap, a, b);
  }

  // The entry table of a Pauli product (one entry per word offset, X and Z words), with the
  // pending extensions; returns the pivot qubit.
  uint64_t pauli_entries(uint64_t x_mask, uint64_t z_mask, uint64_t x_offset, uint64_t z_offset,
                         const char* operation) {
    // In a Pauli product the target masks are the X words and the condition masks the Z words.
    // Each entry keeps both words for one offset, and a qubit set in both is a Y.
    take_extensions();
    entry_offsets_.clear();
    ex_.clear();
    ez_.clear();
    auto find = [&](uint64_t offset) -> size_t {
      for (size_t e = 0; e < entry_offsets_.size(); ++e)
        if (entry_offsets_[e] == offset) return e;
      return entry_offsets_.size();
    };
    auto add = [&](uint64_t offset, uint64_t xw, uint64_t zw) {
      entry_offsets_.push_back(offset);
      ex_.push_back(xw);
      ez_.push_back(zw);
    };
    if (x_mask != 0) add(x_offset, x_mask, 0);
    if (z_mask != 0) {
      if (x_mask != 0 && x_offset == z_offset)
        ez_[0] = z_mask;
      else
        add(z_offset, 0, z_mask);
    }
    // An extension at an offset already in the table replaces that entry's X word instead of
    // merging with it. The next loop treats the Z words the same way.
    for (size_t i = 0; i + 1 < ext_t_.size(); i += 2) {
      const size_t e = find(ext_t_[i + 1]);
      if (e < entry_offsets_.size())
        ex_[e] = ext_t_[i];
      else if (ext_t_[i] != 0)
        add(ext_t_[i + 1], ext_t_[i], 0);
    }
    for (size_t i = 0; i + 1 < ext_c_.size(); i += 2) {
      const size_t e = find(ext_c_[i + 1]);
      if (e < entry_offsets_.size())
        ez_[e] = ext_c_[i];
      else if (ext_c_[i] != 0)
        add(ext_c_[i + 1], 0, ext_c_[i]);
    }
    clear_extensions();
    // One qubit named in two entries: its bits join the earlier entry (X and Z make Y).
    const size_t num = entry_offsets_.size();
    // Overlapping words can name one qubit twice, but the basis changes and the factor list need
    // it in a single place. With offsets 0 and 60, bit 3 of the later word is qubit 63: shifted
    // left by 60 it meets bit 63 of the earlier word, joins it, and is then cleared from the later
    // word. Bits are ORed, so X named twice stays X.
    for (size_t i = 0; i < num; ++i)
      for (size_t j = i + 1; j < num; ++j) {
        const uint64_t oi = entry_offsets_[i], oj = entry_offsets_[j];
        uint64_t jx, jz;
        if (oj >= oi && oj - oi < 64) {
          jx = ex_[j] << (oj - oi);
          jz = ez_[j] << (oj - oi);
        } else if (oi > oj && oi - oj < 64) {
          jx = ex_[j] >> (oi - oj);
          jz = ez_[j] >> (oi - oj);
        } else {
          continue;
        }
        const uint64_t shared = (jx | jz) & (ex_[i] | ez_[i]);
        if (!shared) continue;
        ex_[i] |= jx & shared;
        ez_[i] |= jz & shared;
        const uint64_t back = oj >= oi ? shared >> (oj - oi) : shared << (oi - oj);
        ex_[j] &= ~back;
        ez_[j] &= ~back;
      }
    for (size_t e = 0; e < num; ++e) {
      const uint64_t bits = ex_[e] | ez_[e];
      if (!bits) continue;
      const uint64_t top = highest_bit_index(bits);
      if (entry_offsets_[e] >= n_ || top >= n_ - entry_offsets_[e])
        refuse(std::string("Error: ") + operation + " names qubit " +
               std::to_string(static_cast<unsigned long long>(entry_offsets_[e] + top)) +
               ", but the Clifford sim has " + std::to_string(n_) + " qubits.");
    }
    // Entry 0 is never empty: both callers return early when the two masks are 0, extend() keeps
    // no zero masks, and the merge above takes bits from later entries only.
    return entry_offsets_[0] + lowest_bit_index(ex_[0] | ez_[0]);
  }

  // Turns the product into a single Z on the pivot: S-inverse then H takes Y to Z, H takes X to Z,
  // and a CNOT from each other qubit adds its parity to the pivot. The pivot is visited first, so
  // its own basis change comes before any CNOT into it.
  void pauli_forward(uint64_t pivot) {
    StabilizerState& st = *state_;
    for (size_t e = 0; e < entry_offsets_.size(); ++e)
      for (uint64_t m = ex_[e] | ez_[e]; m; m &= m - 1) {
        const uint64_t j = lowest_bit_index(m), q = entry_offsets_[e] + j;
        const bool has_x = (ex_[e] >> j) & 1, has_z = (ez_[e] >> j) & 1;
        if (has_x && has_z) {
          st.s_inv(q);
          st.h(q);
        } else if (has_x) {
          st.h(q);
        }
        if (q != pivot) st.cnot(q, pivot);
      }
  }

  // Undoes pauli_forward() gate by gate, so it must walk the entries and bits in exactly the
  // opposite order, reaching the pivot last.
  void pauli_backward(uint64_t pivot) {
    StabilizerState& st = *state_;
    for (size_t e = entry_offsets_.size(); e-- > 0;)
      for (uint64_t m = ex_[e] | ez_[e]; m; m &= ~(1ull << highest_bit_index(m))) {
        const uint64_t j = highest_bit_index(m), q = entry_offsets_[e] + j;
        const bool has_x = (ex_[e] >> j) & 1, has_z = (ez_[e] >> j) & 1;
        if (q != pivot) st.cnot(q, pivot);
        if (has_x) st.h(q);
        if (has_x && has_z) st.s(q);
      }
  }

  // The factors of the entry table, appended to the program; returns the first.
  uint32_t add_factors(uint32_t& count) {
    const auto first = static_cast<uint32_t>(prog_.factors.size());
    for (size_t e = 0; e < entry_offsets_.size(); ++e)
      for (uint64_t m = ex_[e] | ez_[e]; m; m &= m - 1) {
        const uint64_t j = lowest_bit_index(m);
        // Bit 0 is X and bit 1 is Z, the same codes that pauli() stores.
        const uint32_t p = static_cast<uint32_t>(((ex_[e] >> j) & 1) | (((ez_[e] >> j) & 1) << 1));
        prog_.factors.push_back({static_cast<uint32_t>(entry_offsets_[e] + j), p});
      }
    count = static_cast<uint32_t>(prog_.factors.size() - first);
    return first;
  }

  void ppr(const QPUOp& op) {
    if (op.result_flag != 0) refuse("qc.ppr() cannot have condition masks in the Clifford sim.");
    require_state();
    if (!admit(op.classical_condition)) return;
    const double angle = op.angle;
    if (angle == 0.0 || (op.target_mask == 0 && op.condition_mask == 0)) return;
    const char* const angle_message = "qc.ppr() angles must be multiples of pi/4 for Clifford sim.";
    // The range test makes the cast below defined, and its negated form also refuses NaN.
    if (!(angle >= -2147483648.0 && angle <= 2147483647.0)) refuse(angle_message);
    const int64_t degrees = static_cast<int32_t>(angle);
    if (static_cast<double>(degrees) != angle) refuse(angle_message);
    // The turn on the pivot is twice the given angle: 45 gives k = 90 (S), 90 gives 180 (the Pauli
    // itself), and -45 gives -90, wrapped to 270 (S inverse). An angle of 30 gives 60 and is
    // refused.
    int64_t k = (2 * degrees) % 360;
    if (k < 0) k += 360;
    if (k % 90 != 0) refuse(angle_message);
    const uint64_t pivot =
        pauli_entries(op.target_mask, op.condition_mask, op.target_offset, op.condition_offset, "qc.ppr()");
    // A full turn is the identity up to sign. It is left until after pauli_entries() so that its
    // qubits are still checked.
    if (k == 0) return;
    StabilizerState& st = *state_;
    auto run_ref = [&] {
      pauli_forward(pivot);
      if (k == 90)
        st.s(pivot);
      else if (k == 180)
        st.pz(pivot);
      else
        st.s_inv(pivot);
      pauli_backward(pivot);
    };
    // Follows the same rule as pauli(), with the factors taken from the entry table.
    if (k == 180) {  // the product itself: a Pauli
      if (cond_.value) run_ref();
      if (!cond_.varies) return;
      FrameOp& fop = emit(FrameOpKind::pauli_if);
      fop.cond = cond_.lit;
      fop.cond.invert = fop.cond.invert != cond_.value;
      fop.first = add_factors(fop.count);
      return;
    }
    require_unconditioned("qc.ppr() by an odd multiple of 45 degrees");
    run_ref();
    uint32_t count = 0;
    const uint32_t first = add_factors(count);
    if (count == 1) {  // a quarter turn on one qubit has a kernel of its own
      const PauliFactor f = prog_.factors.back();
      // The one-qubit kernels name their qubit directly, so the factor is taken back out of the
      // pool. A quarter turn about Y swaps X and Z up to sign, hence exchange; the direction of
      // the turn changes only signs, so k = 90 and 270 emit the same op.
      prog_.factors.pop_back();
      emit(f.pauli == 1 ? FrameOpKind::x_from_z : f.pauli == 2 ? FrameOpKind::z_from_x : FrameOpKind::exchange,
           f.qubit);
      return;
    }
    FrameOp& fop = emit(FrameOpKind::rotate);
    fop.first = first;
    fop.count = count;
  }

  // Bit 0 of the code is the measured outcome and bit 1 says that the outcome was random.
  void count_measurement(uint32_t code) {
    ++prog_.measurements;
    if (code & 2) ++prog_.random_measurements;
  }

  void ppm(const QPUOp& op) {
    if (!admit(op.classical_condition)) return;
    if (op.target_mask == 0 && op.condition_mask == 0) return;
    require_unconditioned("qc.ppm()");
    const uint64_t pivot =
        pauli_entries(op.target_mask, op.condition_mask, op.target_offset, op.condition_offset, "qc.ppm()");
    StabilizerState& st = *state_;
    pauli_forward(pivot);
    // An angle that truncates to -1 measures the negated product. The X before the measurement
    // flips the outcome, and the second X restores the pivot before the basis change is undone.
    const bool minus = std::trunc(op.angle) == -1.0;
    if (minus) st.px(pivot);
    const uint32_t code = st.measure_qubit<Clifford::Z>(pivot);
    if (minus) st.px(pivot);
    pauli_backward(pivot);
    count_measurement(code);
    FrameOp fop;
    fop.kind = FrameOpKind::measure_pauli;
    fop.random = (code & 2) != 0;
    bool stored = false;
    fop.dest = op.result_flag != 0 ? store(op.result_flag, code & 1, stored) : -1;
    fop.ref_bit = stored;
    fop.first = add_factors(fop.count);
    prog_.ops.push_back(fop);
  }

  // The k-th measured qubit's outcome goes to first + k; once the reference is 0, nothing more.
  int32_t store_stepping(int64_t& flag, bool b, bool& stored) {
    // Gives ref_bit the plain outcome when no flag is stored.
    stored = b;
    if (flag == 0) return -1;
    const int32_t r = store(flag, b, stored);
    // Steps upward for negative references too: from -3, outcomes go inverted to flags 3 and 2,
    // then -1 stores nothing and 0 ends it. Unsigned addition avoids signed overflow.
    flag = static_cast<int64_t>(static_cast<uint64_t>(flag) + 1);
    return r;
  }

  void read(const QPUOp& op) {
    if (!admit(op.classical_condition)) return;
    require_unconditioned("a read");
    gather(op.target_mask, op.target_offset, 0, 0, 0);
    require_in_register(tl_);
    int64_t flag = op.result_flag;
    // Each visit takes the next flag, so the flags follow the order of gather(): the record's own
    // mask from its lowest bit, then the extensions.
    for_each_qubit(tl_, [&](uint64_t q) {
      const uint32_t code = state_->measure_qubit<Clifford::Z>(q);
      count_measurement(code);
      FrameOp& fop = emit(FrameOpKind::measure_z, q);
      fop.random = (code & 2) != 0;
      bool stored = false;
      fop.dest = store_stepping(flag, code & 1, stored);
      fop.ref_bit = stored;
    });
  }

  void write(uint64_t value_mask, uint64_t target_mask, int64_t classical_condition, int64_t first_result_flag,
             uint64_t target_offset, uint64_t value_offset) {
    if (!admit(classical_condition)) return;
    require_unconditioned("a write, alloc or free");
    gather(target_mask, target_offset, value_mask, 0, value_offset);
    require_in_register(tl_);
    int64_t flag = first_result_flag;
    StabilizerState& st = *state_;
    for_each_qubit(tl_, [&](uint64_t q) {
      const uint32_t code = st.measure_qubit<Clifford::Z>(q);
      const uint32_t r = code & 1;
      uint32_t wanted = 0;
      // The first value pair whose 64-bit window covers the qubit decides: for qubit 66 and the
      // pair (0b100, 64), bit 2 gives 1. A qubit that no pair covers is written 0.
      for (size_t i = 0; i + 1 < cl_.size(); i += 2) {
        const uint64_t offset = cl_[i + 1];
        if (q >= offset && q - offset < 64) {
          wanted = static_cast<uint32_t>((cl_[i] >> (q - offset)) & 1);
          break;
        }
      }
      if (r != wanted) st.px(q);
      count_measurement(code);
      FrameOp& fop = emit(FrameOpKind::write, q);
      fop.random = (code & 2) != 0;
      bool stored = false;
      // The flag receives the outcome measured before the write, not the value written.
      fop.dest = store_stepping(flag, r, stored);
      fop.ref_bit = stored;
    });
  }

  // Where a noise record acts: in every shot, or where the shot's own flag holds.
  FlagLit noise_condition() const { return cond_.varies ? cond_.lit : FlagLit{-1, true}; }

  void noise(const QPUOp& op) {
    const NoiseChannel& channel = quantum_channel_of(op);
    // Checked before the condition, so such a channel is refused even where the record would do
    // nothing.
    if (!channel.is_pauli)
      refuse("Error: the frame sampler takes Pauli noise only; noise channel " + std::to_string(op.condition_mask) +
             " is a Kraus channel that is not a Pauli channel.");
    if (!admit(op.classical_condition)) return;
    gather(op.target_mask, op.target_offset, 0, 0, 0);
    std::vector<uint64_t> qubits;
    for_each_qubit(tl_, [&](uint64_t q) {
      if (q >= n_)
        refuse("Error: a noise record names a qubit beyond the register of " + std::to_string(n_) + " qubits.");
      qubits.push_back(q);
    });
    // Sorting makes the order in which the record names the qubits irrelevant, and repeats
    // collapse before the count is compared with the channel's.
    std::sort(qubits.begin(), qubits.end());
    qubits.erase(std::unique(qubits.begin(), qubits.end()), qubits.end());
    if (qubits.size() != channel.num_qubits)
      refuse("Error: noise channel " + std::to_string(op.condition_mask) + " acts on " +
             std::to_string(channel.num_qubits) + " qubit(s), but the record names " + std::to_string(qubits.size()) +
             ".");
    // The channel's Pauli codes (0 I, 1 X, 2 Y, 3 Z per qubit) as frame bits.
    static constexpr uint8_t kXZ[4] = {0, 1, 3, 2};
    FrameNoise draw;
    const std::vector<double>& probabilities = channel.pauli_probabilities;
    double errors = 0.0;
    // Entry 0 is the identity and is left out. cumulative holds running sums that are not
    // normalised, parallel to pattern: probabilities 0.97, 0.01, 0.01, 0.01 give 0.01, 0.02, 0.03,
    // and p = 0.03 for any error at all.
    for (size_t i = 1; i < probabilities.size(); ++i) {
      if (!(probabilities[i] > 0.0)) continue;
      errors += probabilities[i];
      draw.cumulative.push_back(errors);
      uint8_t pattern = 0;
      // Each qubit has a base-4 digit in i. For i = 14 the digits are 2 (Y, bits 3) and 3 (Z, bits
      // 2), so the pattern is 3 + (2 << 2) = 11.
      for (unsigned k = 0; k < channel.num_qubits; ++k) pattern |= kXZ[(i >> (2 * k)) & 3] << (2 * k);
      draw.pattern.push_back(pattern);
    }
    const double total = errors + std::max(0.0, probabilities[0]);
    if (!(errors > 0.0)) return;  // the identity in every shot
    draw.p = std::min(1.0, errors / total);
    FrameOp& fop = emit(FrameOpKind::noise, qubits[0], qubits.back());
    fop.cond = noise_condition();
    fop.first = static_cast<uint32_t>(prog_.noises.size());
    fop.count = channel.num_qubits;
    prog_.noises.push_back(std::move(draw));
  }

  void readout_error(const QPUOp& op) {
    // Comes before the channel lookup so that a missing register is reported first.
    require_state();
    const NoiseChannel& channel = noise_channel(op.condition_mask);
    if (channel.kind != NoiseChannel::READOUT)
      refuse("Error: noise channel " + std::to_string(op.condition_mask) +
             " is not a readout error; a readout-error record needs one.");
    if (!admit(op.classical_condition) || op.result_flag == 0) return;
    const unsigned m = channel.num_qubits, d = channel.dimension();
    FrameOp& fop = emit(FrameOpKind::readout);
    fop.cond = noise_condition();
    fop.count = m;
    fop.first = static_cast<uint32_t>(prog_.noises.size());
    for (unsigned k = 0; k < m; ++k) {
      // The flags are consecutive references from result_flag on; bit k of a readout value belongs
      // to the k-th of them.
      const FlagLit l = lit_of(static_cast<int64_t>(static_cast<uint64_t>(op.result_flag) + k));
      (k == 0 ? fop.in1 : fop.in2) = l;
      // The reference keeps its value; the shots' stored values now differ from it.
      if (l.row >= 0) varies_[l.row] = 1;
    }
    // One draw per value the flags may read: the stored value's change from it.
    for (unsigned actual = 0; actual < d; ++actual) {
      FrameNoise draw;
      double flips = 0.0;
      for (unsigned stored = 0; stored < d; ++stored) {
        const double p = channel.readout[actual * d + stored];
        if (stored == actual || !(p > 0.0)) continue;
        flips += p;
        draw.cumulative.push_back(flips);
        draw.pattern.push_back(static_cast<uint8_t>(stored ^ actual));
      }
      draw.p = std::min(1.0, flips / (flips + std::max(0.0, channel.readout[actual * d + actual])));
      // A row without any positive entry divides 0 by 0, and std::min then yields 1.0 because
      // comparisons with NaN are false. This turns that into no flip, matching the empty pattern
      // list.
      if (!(flips > 0.0)) draw.p = 0.0;
      prog_.noises.push_back(std::move(draw));
    }
  }

  void nand(int64_t a, int64_t b, int64_t classical_condition, int64_t destination) {
    if (destination == 0) return;
    const Condition c = classify(classical_condition);
    if (!c.varies && !c.value) return;
    const FlagLit la = lit_of(a), lb = lit_of(b);
    bool invert = false;
    const int32_t d = dest_of(destination, invert);
    if (d < 0) return;
    // Both operands are read before the destination is written, so the destination may be one of
    // them.
    const bool value = !(ref_value(la) && ref_value(lb));
    // The reference changes only if the condition holds in it. A varying condition or operand
    // marks the flag as varying below, even when the reference skips the write.
    if (c.value) ref_[d] = value != invert;
    if (c.varies || lit_varies(la) || lit_varies(lb)) varies_[d] = 1;
    FrameOp& fop = emit(FrameOpKind::nand);
    fop.cond = c.lit;
    if (classical_condition == 0) fop.cond = {-1, true};
    fop.in1 = la;
    fop.in2 = lb;
    fop.dest = d;
    // Here ref_bit carries the inversion of the destination, not a reference value. With both
    // operands 1 the NAND is 0, so destination -9 leaves 1 in flag 9.
    fop.ref_bit = invert;
  }
};

}  // namespace

// The seed affects only the outcomes drawn for the reference shot. A refused record throws, so the
// caller never receives a partly compiled program.
FrameProgram compile_frames(const QPUOp* ops, uint64_t num_ops, uint64_t seed) {
  FrameProgram program;
  Compiler(program, seed).run(ops, num_ops);
  return program;
}

}  // namespace frames
}  // namespace Veltrane
