#pragma once
#include <cstdint>
#include <functional>

#include "filters/op_filter.h"
#include "stream/qpu_op.h"

namespace Veltrane {

// Many shots of one noisy record stream, side by side on worker threads. Every shot starts from
// the state of a "StreamQPU" or "StreamSparseQPU" filter as the caller left it (the records
// before the first channel or measurement, run once), runs the records on a copy of it and
// stores the read flags it asks for in its row of the output.
//
// The shots are cut into chunks of kShotsPerChunk; the draws of chunk c come from a stream of
// their own seeded by chunk_seed(master, c), whichever worker takes the chunk, so that a run
// repeats whatever the number of threads.
namespace trajectories {

constexpr uint64_t kShotsPerChunk = 16;
// With shot branching (a "StreamQPU" filter), chunks of this many shots share their draws' work.
constexpr uint64_t kShotsPerBranchChunk = 64;

uint64_t chunk_seed(uint64_t master, uint64_t chunk);

struct ShotRows {
  uint8_t* bits = nullptr;  // rows x columns, row s for shot first_shot + s
  uint64_t columns = 0;
  int64_t first_flag = 2;   // column c is flag first_flag + c
};

struct TrajectoryRun {
  const QPUOp* ops = nullptr;
  uint64_t num_ops = 0;
  uint64_t first_shot = 0;  // a multiple of kShotsPerChunk: the chunk numbers go on from there
  uint64_t shots = 0;
  uint64_t master_seed = 0;
  unsigned threads = 1;
  // The shots of a chunk share the work up to each draw that sets them apart (a "StreamQPU"
  // filter and records without jumps or scopes; otherwise each shot runs on its own).
  bool branching = false;
  ShotRows out;
};

// Runs the shots. `start` is read only on the calling thread, before the workers begin (each
// worker has a copy of its own), so that the caller's lease covers it. `should_stop` is asked on
// the calling thread about every `poll_ms` while the workers run; when it says true the workers
// end after their current shot and Interrupted is thrown. A worker's failure (a record refused)
// stops the others and is rethrown here. Throws std::runtime_error for a filter of another type.
void run_trajectories(OpFilter& start, const TrajectoryRun& run, const std::function<bool()>& should_stop,
                      unsigned poll_ms = 50);

}  // namespace trajectories
}  // namespace Veltrane
