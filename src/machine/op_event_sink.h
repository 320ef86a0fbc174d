#pragma once
#include <cstdint>
#include <string>

namespace Veltrane {

// Where a machine reports an operation event (a failed check that does not stop the program).
// The filter that owns the machine implements it and adds the scopes open at that moment; the
// machine knows nothing else of its filter.
class OpEventSink {
 public:
  virtual void record_event(const std::string& name, const std::string& message, uint64_t id) = 0;

 protected:
  ~OpEventSink() = default;
};

}  // namespace Veltrane
