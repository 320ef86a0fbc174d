#include "statevector/core_register.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "statevector/core_block.h"
#include "statevector/core_block_store.h"
#include "statevector/core_register_helpers.h"
#include "statevector/work_pool.h"
#include "util/byte_size.h"

namespace Veltrane {

using namespace register_helpers;

namespace {

const char* const kNotPresent =
    "Error: Simulated state vector data is requested, but not present. To fix this:\n"
    "        (1) Make sure qc.reset() has been called.\n"
    "        (2) Make sure a '>>state-vector-sim>>' or other filter has been added to the pipeline.\n"
    "              for example: qc = QPU();\n"
    "                    ...or: QPU(filters=['>>state-vector-sim>>', '>>buffer>>'], add_default_filters=False)";

// The largest register whose byte count (16 * 2^n) fits in 64 bits.
constexpr uint64_t kMaxQubits = 59;

}  // namespace

BlockGeometry choose_block_geometry(uint64_t n, int64_t nbq, int64_t mnt, bool async, bool verbose) {
  bool use_threads = async && mnt != 1;

  uint64_t b = n;
  if (nbq != 0) {
    b = static_cast<uint64_t>(nbq) < n ? static_cast<uint64_t>(nbq) : n;
    if (verbose) {
      printf("Setting thread count...\n");
      printf("    User requested num_qubits: %d\n", static_cast<int>(n));
      printf("    User requested num_block_qubits: %d\n", static_cast<int>(b));
      if (mnt != 0) printf("     (ignoring max_num_threads in favor of num_block_qubits)\n");
      int shown = 1;
      if (b > 2) {
        shown = 2;
        while ((uint64_t(1) << shown) < b) shown *= 2;
      }
      printf("    ...setting num_threads to %d\n", shown);
    }
  } else {
    if (verbose) printf("Automatically setting thread count...\n");
    const unsigned h = std::thread::hardware_concurrency();
    if (verbose) {
      printf("    Detected CPU hard-threads: %d\n", static_cast<int>(h));
      if (mnt != 0) printf("    User requested max_threads: %d\n", static_cast<int>(mnt));
    }
    const uint64_t target = h == 0 ? 8 : 2 * uint64_t(h);
    uint64_t threads = 1;
    while (threads < target) threads *= 2;
    if (mnt != 0)
      while (threads > static_cast<uint64_t>(mnt) && threads > 1) threads /= 2;
    uint64_t made_blocks = 1;
    if (threads == 1 || n <= 12) {
      b = n;
      use_threads = false;
    } else {
      b = n;
      while (b > 12 && made_blocks < threads) {
        --b;
        made_blocks *= 2;
      }
    }
    if (verbose) printf("    ...setting num_threads to %d\n", static_cast<int>(made_blocks));
  }
  return BlockGeometry{b, use_threads};
}

QPU::QPU(OpEventSink* filter_owner) { owner = filter_owner; }

QPU::~QPU() { deallocate(); }

// ---------------------------------------------------------------------------------------------
// Register and reset

void QPU::verify_allocated() const {
  if (blocks.empty()) throw std::runtime_error(kNotPresent);
}

namespace {

// Each thread of a run gets at least this many amplitude updates (about a hundred microseconds):
// waking a thread for less costs more than the work, so small runs stay on the calling thread.
constexpr uint64_t kWorkPerThread = uint64_t(1) << 18;

void run_block_queue(void* blocks, uint64_t i) { static_cast<CoreBlock**>(blocks)[i]->run_queue(); }

}  // namespace

void QPU::finish() {
  settle_run();
  finish_blocks();
}

void QPU::finish_blocks() {
  if (!threaded && block_terms <= kTileTerms) return;
  busy_blocks.clear();
  uint64_t tasks = 0;
  for (auto& block : blocks) {
    if (block->idle()) continue;
    busy_blocks.push_back(block.get());
    tasks += block->queue.size();
  }
  if (busy_blocks.empty()) return;
  const uint64_t work = tasks * block_terms;
  const unsigned threads =
      threaded ? static_cast<unsigned>(std::min<uint64_t>(work / kWorkPerThread + 1, WorkPool::cpu_count())) : 1;
  WorkPool::shared().run(busy_blocks.size(), threads, run_block_queue, busy_blocks.data());
}

void QPU::removable_finish() {
  if (gate_runs == 0) finish();
}

QPU::GateRun::GateRun(QPU& machine) : qpu(machine) { ++qpu.gate_runs; }

QPU::GateRun::~GateRun() {
  --qpu.gate_runs;
  qpu.removable_finish();
}

void QPU::deallocate() {
  finish();
  blocks.clear();
  store.reset();
  // Nothing refers to a caller's buffer any more.
  external_state_owner.reset();
}

bool QPU::self_check(int line) {
  settle_run();
  bool ok = true;
  for (auto& block : blocks) {
    ok = block->self_check(line);
    if (!ok) break;
  }
  finish();
  return ok;
}

bool QPU::reset(uint64_t n, Complex* buffer) {
  // The byte count 16 * 2^n must not wrap.
  check_register_qubits(n, kMaxQubits);

  verbose = sim_params.verbose != 0;
  const int64_t nbq = sim_params.num_block_qubits;
  const int64_t mnt = sim_params.max_num_threads;
  const int64_t ram = sim_params.max_ram_size_gb;
  const bool async = sim_params.async != 0;
  const int64_t randomized = sim_params.randomized;
  const bool opencl = sim_params.use_opencl != 0;
  const unsigned fusion = static_cast<unsigned>(std::clamp<int64_t>(sim_params.fusion_qubits, 0, 5));
  const BlockGeometry geometry = choose_block_geometry(n, nbq, mnt, async, verbose);
  // The threads a gate run may use: blocks aside, fused runs on a register of a few MB share
  // their passes between them (collected_run.h).
  const unsigned run_threads =
      async && mnt != 1 ? (mnt > 1 ? static_cast<unsigned>(std::min<int64_t>(mnt, 1024)) : 1024) : 1;
  const uint64_t b = geometry.block_qubits;
  const bool use_threads = geometry.threaded;

  const bool reuse = buffer == nullptr && !blocks.empty() && n == num_qubits && b == block_qubits &&
                     opencl == use_opencl;
  if (!reuse) {
    deallocate();
    block_qubits = b;
    use_opencl = opencl;
    num_qubits = n;
    threaded = use_threads;

    if (buffer == nullptr) {
      const double size = std::ldexp(16.0, static_cast<int>(n)) / 1073741824.0;
      if (ram != 0 && size > static_cast<double>(ram)) {
        if (verbose) fflush(stdout);
        throw std::runtime_error(ram_limit_text(n, size, ram));
      }
    }

    qints.resize(n);
    known_classical_mask = 0;
    block_terms = uint64_t(1) << b;
    in_block_mask = block_terms - 1;
    num_blocks = uint64_t(1) << (n - b);
    total_terms = uint64_t(1) << n;
    all_mask = total_terms - 1;
    block_select_mask = all_mask & ~in_block_mask;
    if (verbose) {
      printf("Allocating quantum register (qubits: %d, blocks: %llu, terms: %llu, total size: %s...\n",
             static_cast<int>(n), static_cast<unsigned long long>(num_blocks),
             static_cast<unsigned long long>(total_terms), human_byte_size(16 * total_terms).c_str());
    }

    store = std::make_unique<CoreBlockStore>(b, num_blocks, buffer, verbose);
    if (!store->self_check(0)) {
      store.reset();
      char line[160];
      snprintf(line, sizeof line,
               "Error: failed to allocate the state vector (qubits: %d, terms: %llu, total size: %s...\n",
               static_cast<int>(n), static_cast<unsigned long long>(total_terms),
               human_byte_size(num_blocks * block_terms * 16).c_str());
      const std::string text = std::string(line) + "(Default serverless backend: max 26 qubits)";
      printf("------------------------------------\n%s\n------------------------------------\n", text.c_str());
      fflush(stdout);
      // The record fails here, not at the next one that finds no register; a later reset starts
      // from no register, as after the RAM-limit error.
      throw std::runtime_error(text);
    }
    try {
      blocks.reserve(num_blocks);
      for (uint64_t k = 0; k < num_blocks; ++k) {
        blocks.push_back(std::make_unique<CoreBlock>(k, b, store.get(), threaded, verbose));
        blocks.back()->index = block_index_base + k;  // its number in the whole register; slot k here
        // Without workers, blocks larger than a tile still queue their tasks, so that a run of
        // gates is applied tile by tile on the calling thread.
        blocks.back()->deferred = threaded || block_terms > kTileTerms;
      }
      // A finish never allocates, so the end of a gate run cannot fail.
      busy_blocks.reserve(num_blocks);
      collected.prepare(num_qubits, num_blocks, threaded, fusion, run_threads);
    } catch (const std::exception& error) {
      const uint64_t made = blocks.size();
      deallocate();
      throw std::runtime_error("Error: qc.reset() could not set up " + std::to_string(num_blocks) +
                               " state-vector blocks (" + std::to_string(made) + " were made): " + error.what());
    }
    clear_all_qints();
  } else {
    clear_all_qints();
    // The same register with another fusion setting: only the run's set-up changes (it keeps
    // collecting what it can, and falls back to the gates one by one without the room).
    if (collected.fusion_qubits() != fusion) collected.prepare(num_qubits, num_blocks, threaded, fusion, run_threads);
  }

  if (buffer == nullptr) {
    if (randomized != 0) {
      set_random(true);
    } else {
      set_zero();
      set_value(0, Complex(1.0, 0.0));
    }
  }
  const bool ok = self_check(240);
  // Diagnostics go out before control returns to the host, which has its own output buffers.
  if (verbose) fflush(stdout);
  return ok;
}
}  // namespace Veltrane
