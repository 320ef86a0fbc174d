#pragma once
// The non-Clifford records the tableau cannot take, by the front-end names their refusals use.
// One table for every reader of Clifford streams (the filter and the frame compiler), so the two
// refuse the same records with the same texts.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "stream/qpu_op.h"

namespace Veltrane {

// The front-end name of a non-Clifford record, or null for every other opcode. (qc.phase() and
// qc.rz() are Clifford at some angles: their readers decide by the angle.)
inline const char* non_clifford_name(uint64_t opcode) {
  switch (opcode) {
    case OP_qc_t: return "qc.t";
    case OP_qc_t_inv: return "qc.t_inv";
    case OP_qc_rootx: return "qc.rootx";
    case OP_qc_rootx_inv: return "qc.rootx_inv";
    case OP_qc_rooty: return "qc.rooty";
    case OP_qc_rooty_inv: return "qc.rooty_inv";
    case OP_qc_rx: return "qc.rx";
    case OP_qc_ry: return "qc.ry";
    case OP_qc_pcp: return "qc.pcp";
    case OP_qc_lelbow: return "qc.lelbow";
    case OP_qc_relbow: return "qc.relbow";
    default: return nullptr;
  }
}

[[noreturn]] inline void refuse_not_implemented(const char* operation) {
  throw std::runtime_error(std::string(operation) + " has not been implemented for the Clifford sim.");
}

// Throws the refusal of a non-Clifford record; returns for every other opcode.
inline void refuse_non_clifford(uint64_t opcode) {
  if (const char* name = non_clifford_name(opcode)) refuse_not_implemented(name);
}

}  // namespace Veltrane
