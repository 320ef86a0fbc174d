#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filters/op_event.h"
#include "machine/qpu_base.h"
#include "stream/qpu_op.h"
#include "stream/stream_rules.h"
#include "util/complex.h"

namespace Veltrane {

class OpFilter;

// Whoever keeps a filter under its handle (the registry). Told from the filter's destructor, so
// that no entry outlives its filter.
class FilterHome {
 public:
  virtual void forget(OpFilter& filter) = 0;

 protected:
  ~FilterHome() = default;
};

// A back end that consumes the instruction stream. Every operation the host can call has a base
// behaviour here; back ends override what they support. The filter is the scope stack of the
// shared stream rules and the place its machine reports events to.
class OpFilter : public ScopeStack, public OpEventSink {
 protected:
  // For a filter whose machine is more than the machine base.
  explicit OpFilter(std::unique_ptr<QPU_Base> machine);

 public:
  // Every filter has a machine from construction on: read flags, qints and parameters.
  OpFilter();
  virtual ~OpFilter();
  OpFilter(const OpFilter&) = delete;
  OpFilter& operator=(const OpFilter&) = delete;

  virtual void put_instructions(const QPUOp* ops, uint64_t num_ops) = 0;
  virtual void connect(const std::string& host, int32_t port, double timeout_s, std::string& status);
  virtual void disconnect(std::string& status);
  virtual void get_status(std::string& status);
  virtual void pull_state(Complex* buffer, std::string& text, uint64_t count);
  virtual void pull_state_specific(std::string& text, Complex* buffer, uint64_t qubit_mask, uint64_t count);
  virtual void push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count);
  virtual void override_state_buffer(Complex* buffer, uint64_t num_qubits);
  virtual double peek_read_probability(uint64_t value, uint64_t qubit_mask, double real);
  virtual void postselect(uint64_t value, uint64_t qubit_mask);
  virtual uint64_t peek_num_nonzero_terms();
  virtual double normalize();
  // `count` is the caller's element count, so that a short array can be refused.
  virtual bool check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const;
  virtual double pps(uint64_t x_mask, uint64_t z_mask);
  virtual void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes);
  virtual void peek_value(uint64_t index, Complex* out);
  virtual void finish();
  virtual void set_random();

  // Appends an event carrying a copy of the open scopes.
  void record_event(const std::string& name, const std::string& message, uint64_t id) override;
  void push_scope(uint64_t id) override { op_stack.push(id); }
  void pop_scope(uint64_t id) override { op_stack.pop(id); }

  // The caller's array behind a successful `override_state_buffer`, kept alive for as long as the
  // filter uses it as its state. Only a filter whose override succeeds keeps it.
  virtual void hold_state_buffer(std::shared_ptr<void> owner);

  // What the host sets and reads on the filter's machine.
  uint64_t fetch_read_result(int64_t first, uint64_t count) { return qpu->fetch_read_result(first, count); }
  SimParams& sim_params() { return qpu->sim_params; }
  void set_qubit_debugging(bool on) { qpu->qubit_debugging = on; }

  // Never null. The state-vector filter's machine is a `QPU` (the machine base plus the register);
  // every other filter's is the machine base alone.
  std::unique_ptr<QPU_Base> qpu;
  uint64_t handle = 0;  // given by the registry that holds the filter; 0 while none does
  FilterHome* home = nullptr;
  OpEventStack op_stack;
  std::vector<OpEvent> events;
};

}  // namespace Veltrane
