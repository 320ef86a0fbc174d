/*
 * Turns batches of records into text: the bytes of each record are copied into eleven 64-bit words
 * and printed as hex literals on one line. The stream is opened from a path or handed in already
 * open, and the destructor writes the closing brace before the owning pointer closes the stream.
 */
#include "export/op_filter_export.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Veltrane {

OpFilter_cuQuantum_Export::OpFilter_cuQuantum_Export() = default;

OpFilter_cuQuantum_Export::OpFilter_cuQuantum_Export(FILE* stream) : file(stream) {}

OpFilter_cuQuantum_Export::OpFilter_cuQuantum_Export(const std::string& path, const std::string& opening) {
  file.reset(fopen(path.c_str(), "w"));
  if (!file) throw std::runtime_error("Error: cannot open export file " + path + ": " + std::strerror(errno));
  if (!opening.empty()) fputs(opening.c_str(), file.get());
}

OpFilter_cuQuantum_Export::~OpFilter_cuQuantum_Export() {
  // Ends the array initialiser; the file itself closes with `file`.
  if (file) fputs("};\n", file.get());
}

void OpFilter_cuQuantum_Export::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  if (!file) return;
  for (uint64_t i = 0; i < num_ops; ++i) {
    uint64_t words[11];
    // Copying raw bytes keeps the angle's bit pattern, so 1.5 prints as 0x3ff8000000000000.
    std::memcpy(words, &ops[i], sizeof words);
    for (uint64_t w : words) fprintf(file.get(), "0x%016llxLL, ", static_cast<unsigned long long>(w));
    fputc('\n', file.get());
  }
  // Outside the loop, so an empty batch still flushes.
  fflush(file.get());
}

void OpFilter_cuQuantum_Export::get_status(std::string& status) {
  status = file ? "{\"connected\":true}" : "{\"connected\":false}";
}

}  // namespace Veltrane
