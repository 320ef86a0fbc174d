#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "filters/op_filter.h"

namespace Veltrane {

// Writes the record stream as C integer literals, one record per line, for compiling into a
// program for another executor. It does not interpret the records. No type name creates it; C++
// code opens the file and passes it in. Nothing in this engine uses it: it is kept for that text
// format (eleven "0x%016llxLL, " fields a line, "};" at the end), which the other executor's
// build reads.
class OpFilter_cuQuantum_Export : public OpFilter {
 public:
  // No file: batches are dropped and the status reads "not connected".
  OpFilter_cuQuantum_Export();
  // Takes ownership of an open output stream (null means no file).
  explicit OpFilter_cuQuantum_Export(FILE* stream);
  // Opens `path` for writing (truncating it) and writes `opening` first, for example the start of
  // the array initialiser that the destructor closes. Throws when the file cannot be opened.
  explicit OpFilter_cuQuantum_Export(const std::string& path, const std::string& opening = "");
  ~OpFilter_cuQuantum_Export() override;

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void get_status(std::string& status) override;

  struct CloseFile {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<FILE, CloseFile> file;  // null: no file
};

}  // namespace Veltrane
