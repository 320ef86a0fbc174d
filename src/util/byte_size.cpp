/*
 * Formats a byte count in the largest 1024-based unit it reaches, so 1536 gives "1.5 KB".
 */
#include "util/byte_size.h"

#include <sstream>

std::string human_byte_size(uint64_t bytes) {
  std::ostringstream out;
  constexpr uint64_t kb = 1ull << 10, mb = 1ull << 20, gb = 1ull << 30, tb = 1ull << 40;
  // The unit is chosen before the stream rounds to six digits: 1048575 bytes print as "1024 KB".
  if (bytes < kb)
    out << bytes << " bytes";
  else if (bytes < mb)
    out << static_cast<double>(bytes) / kb << " KB";
  else if (bytes < gb)
    out << static_cast<double>(bytes) / mb << " MB";
  else if (bytes < tb)
    out << static_cast<double>(bytes) / gb << " GB";
  else
    out << static_cast<double>(bytes) / tb << " TB";
  return out.str();
}
