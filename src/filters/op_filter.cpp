/*
 * Supplies what a back end gets when it does not override an operation: some calls throw, others
 * do nothing or return a fixed value. Construction links the machine and the filter, and
 * destruction tells the registry, if one holds the filter.
 */
#include "filters/op_filter.h"

#include <stdexcept>

namespace Veltrane {

OpFilter::OpFilter() : OpFilter(std::make_unique<QPU_Base>()) {}

// The machine must not be null, as it is dereferenced here. Its back pointer stays right because
// filters cannot be copied.
OpFilter::OpFilter(std::unique_ptr<QPU_Base> machine) : qpu(std::move(machine)) { qpu->owner = this; }

OpFilter::~OpFilter() {
  // The derived part is already destroyed here, so virtual calls made on the filter from forget
  // reach only the versions in this class.
  if (home) home->forget(*this);
}

void OpFilter::connect(const std::string&, int32_t, double, std::string&) {}
void OpFilter::disconnect(std::string&) {}
void OpFilter::get_status(std::string&) {}

void OpFilter::pull_state(Complex*, std::string&, uint64_t) {
  throw std::runtime_error("Error: no QPU data for qc.pull_state()");
}

void OpFilter::pull_state_specific(std::string&, Complex*, uint64_t, uint64_t) {
  throw std::runtime_error("Error: no QPU data for qc.pull_state_specific()");
}

void OpFilter::push_state(const Complex*, uint64_t, uint64_t) {
  throw std::runtime_error("Error: no QPU data for qc.push_state()");
}

void OpFilter::override_state_buffer(Complex*, uint64_t) {
  throw std::runtime_error("Error: override_state_buffer is not implemented for this filter type.");
}

double OpFilter::peek_read_probability(uint64_t, uint64_t, double) {
  throw std::runtime_error("Error: no QPU data for qc.peek_read_probability()");
}

void OpFilter::postselect(uint64_t, uint64_t) {}

uint64_t OpFilter::peek_num_nonzero_terms() {
  throw std::runtime_error("Error: peek_num_nonzero_terms() is not supported by this filter type.");
}

double OpFilter::normalize() { return 1.0; }
bool OpFilter::check_state(const Complex*, double, bool, uint64_t) const { return true; }
double OpFilter::pps(uint64_t, uint64_t) { return 0.0; }
void OpFilter::peek_n_biggest_terms(uint64_t, uint64_t*, Complex*) {}
// Leaves the output as the caller set it.
void OpFilter::peek_value(uint64_t, Complex*) {}
void OpFilter::finish() {}
void OpFilter::set_random() {}
void OpFilter::hold_state_buffer(std::shared_ptr<void>) {}

void OpFilter::record_event(const std::string& name, const std::string& message, uint64_t id) {
  events.push_back(OpEvent{name, message, id, op_stack});
}

}  // namespace Veltrane
