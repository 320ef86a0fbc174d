#pragma once
#include <cstdint>
#include <string>

// Short text for a byte count, for console diagnostics ("1.5 KB", "1 GB").
std::string human_byte_size(uint64_t bytes);
