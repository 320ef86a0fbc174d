#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Veltrane {

// The scope identifiers the front end keeps open with scope-marker records.
struct OpEventStack {
  uint64_t base = 0;
  std::vector<uint64_t> ids;     // outermost first
  std::vector<uint64_t> values;  // one per id, always 0

  void push(uint64_t id);
  // Removes the innermost entry with this identifier; unknown identifiers are ignored.
  void pop(uint64_t id);
};

// A finding reported without stopping the program, with the scopes open when it arose.
struct OpEvent {
  std::string name;
  std::string message;
  uint64_t id = 0;
  OpEventStack stack;
};

}  // namespace Veltrane
