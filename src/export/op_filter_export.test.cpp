/*
 * Checks the exported text byte for byte by letting the exporter write to a scratch file and
 * reading that file back through a separate stream. Reading while the exporter is still open shows
 * what has been flushed so far; reading after its destruction shows the closing brace as well.
 */
#include "export/op_filter_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace Veltrane;

namespace {

using Export = std::unique_ptr<OpFilter_cuQuantum_Export>;

// A scratch file that is removed when the test ends.
struct TempPath {
  TempPath() {
    // mkstemp replaces the X's in place, so this must be a writable array. Only the name is needed
    // afterwards, since each test opens the file again by path.
    char name[] = "/tmp/kx_export_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    path = name;
  }
  ~TempPath() { std::remove(path.c_str()); }
  std::string contents() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path;
};

const std::string kZero = "0x0000000000000000LL, ";

}  // namespace

TEST(OpFilterExport, OneLineOfElevenLiteralsPerRecord) {
  TempPath tmp;
  QPUOp ops[2];
  // The exporter prints raw bytes, so whatever the test leaves unset must be zero to match the
  // expected text.
  std::memset(ops, 0, sizeof ops);
  ops[0].target_mask = 1;
  // Every word exactly as it lies in memory: the angle's bit pattern, negative references in
  // two's complement, and records that a simulator would act on or refuse.
  ops[1].opcode = OP_qc_jump_fwd;
  ops[1].target_mask = 0xFFFFFFFFFFFFFFFFull;
  ops[1].angle = 1.5;
  ops[1].classical_condition = -2;
  ops[1].result_flag = 0x7FFFFFFFFFFFFFFFll;
  ops[1].spare2 = 0xABCDEFull;
  const std::string opener = "unsigned long long ops[] = {\n";
  // The target mask is the second of the eleven words: one zero, the 1, then nine zeros.
  const std::string first = kZero + "0x0000000000000001LL, " + kZero + kZero + kZero + kZero + kZero + kZero +
                            kZero + kZero + kZero + "\n";
  const std::string second = "0x5461726e10000216LL, 0xffffffffffffffffLL, " + kZero + "0x3ff8000000000000LL, " +
                             "0xfffffffffffffffeLL, 0x7fffffffffffffffLL, " + kZero + kZero + kZero + kZero +
                             "0x0000000000abcdefLL, \n";
  {
    // The inner block ends the exporter's life before the last check, which expects the closing
    // brace.
    Export e(new OpFilter_cuQuantum_Export(tmp.path, opener));
    e->put_instructions(&ops[0], 1);
    EXPECT_EQ(tmp.contents(), opener + first);
    e->put_instructions(&ops[1], 1);
  }
  EXPECT_EQ(tmp.contents(), opener + first + second + "};\n");
}

TEST(OpFilterExport, FlushesOnceAfterEveryBatchEvenAnEmptyOne) {
  TempPath tmp;
  FILE* f = fopen(tmp.path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  Export e(new OpFilter_cuQuantum_Export(f));
  // The exporter owns f by now; the test may write through it until the reset below, but must not
  // close it.
  fputs("static const unsigned long long kOps[] = {\n", f);  // the opener's text, still buffered
  EXPECT_EQ(tmp.contents(), "");
  e->put_instructions(nullptr, 0);
  EXPECT_EQ(tmp.contents(), "static const unsigned long long kOps[] = {\n");
  std::string status;
  e->get_status(status);
  EXPECT_EQ(status, "{\"connected\":true}");
  e.reset();
  EXPECT_EQ(tmp.contents(), "static const unsigned long long kOps[] = {\n};\n");
}

TEST(OpFilterExport, WithoutAFileNothingIsWritten) {
  Export e(new OpFilter_cuQuantum_Export());
  QPUOp op{};
  op.opcode = OP_qc_had;
  e->put_instructions(&op, 1);
  // The old text shows that the status is replaced, not appended to.
  std::string status = "old";
  e->get_status(status);
  EXPECT_EQ(status, "{\"connected\":false}");
  Export null_stream(new OpFilter_cuQuantum_Export(static_cast<FILE*>(nullptr)));
  null_stream->put_instructions(&op, 1);
  null_stream->get_status(status);
  EXPECT_EQ(status, "{\"connected\":false}");
}

// That the failed construction leaves no registry entry behind is tested with the registry
// (composition/filter_registry.test.cpp).
TEST(OpFilterExport, UnopenablePathThrows) {
  try {
    OpFilter_cuQuantum_Export bad("/nonexistent-dir/kx/out.inc");
    FAIL() << "the file was opened";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 is a prefix test; the system's error text that follows is left
    // unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("Error: cannot open export file /nonexistent-dir/kx/out.inc", 0), 0u);
  }
}
