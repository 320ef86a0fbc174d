#include "trajectories/trajectory_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <numeric>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sparse/op_filter_sparse.h"
#include "statevector/op_filter_qpusim.h"
#include "machine/noise_channel.h"
#include "statevector/core_register_helpers.h"
#include "statevector/qpu_record_dispatch.h"
#include "util/interrupt.h"
#include "util/random.h"

namespace Veltrane {
namespace trajectories {

namespace {

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A shot's working filter goes back to the common start: amplitudes (or terms), read flags, the
// pending jump label and the open scopes. The register keeps its allocation.
void restore(OpFilter_QPUSim& work, OpFilter_QPUSim& start) { work.copy_run_from(start); }

void restore(OpFilter_SparseSVSim& work, OpFilter_SparseSVSim& start) {
  work.qpu->copy_classical_from(*start.qpu);
  work.state = start.state;
  work.skip_label = start.skip_label;
  work.op_stack = start.op_stack;
}

// What every worker shares: the next chunk to take, whether to stop, the first failure.
struct Shared {
  std::atomic<uint64_t> next_chunk{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable done;
  unsigned running = 0;
  std::exception_ptr failure;
};

template <class Filter>
void work_chunks(Filter& start, Filter& work, const TrajectoryRun& run, Shared& shared) {
  const uint64_t chunks = (run.shots + kShotsPerChunk - 1) / kShotsPerChunk;
  const uint64_t first_chunk = run.first_shot / kShotsPerChunk;
  ThreadRandomStream stream(0);
  while (!shared.stop.load(std::memory_order_relaxed)) {
    const uint64_t chunk = shared.next_chunk.fetch_add(1);
    if (chunk >= chunks) break;
    stream.reseed(chunk_seed(run.master_seed, first_chunk + chunk));
    const uint64_t end = std::min(run.shots, (chunk + 1) * kShotsPerChunk);
    for (uint64_t shot = chunk * kShotsPerChunk; shot < end; ++shot) {
      if (shared.stop.load(std::memory_order_relaxed)) return;
      restore(work, start);
      work.put_instructions(run.ops, run.num_ops);
      uint8_t* row = run.out.bits + shot * run.out.columns;
      for (uint64_t c = 0; c < run.out.columns; ++c)
        row[c] = static_cast<uint8_t>(work.qpu->get_read_flag(run.out.first_flag + static_cast<int64_t>(c)));
    }
  }
}

// ---- Shot branching on the draws (StreamQPU) ----
//
// The shots of a chunk start as one node on one state. At a noise record each shot draws its branch
// (so the node's shots fall into branches multinomially), at a mid-circuit measurement of one qubit
// its outcome, at a readout error its stored value; every non-empty branch then runs once, on a copy
// of the state except the largest, which goes on in place. Smaller branches run first, depth first:
// a branch has at most half its parent's shots, so a worker holds at most log2(chunk) + 2 states.
// Once only measurements, readout errors and flag operations are left, the node's shots are sampled
// from its final state. A reset of one qubit splits the shots by the value it measures. A record the
// walk does not branch on (a jump, a write, a two-qubit Kraus channel, ...) makes the node run its
// shots one by one from there, as the per-shot path does.

enum class Step { plain, noise, read, reset, readout, other };

Step step_of(const QPUOp& op) {
  if (is_register_gate(op.opcode) || op.opcode == OP_qc_flag_nand) return Step::plain;
  switch (op.opcode) {
    case OP_qc_noise: return Step::noise;
    case OP_qc_read: return Step::read;
    case OP_qc_alloc: return Step::reset;
    case OP_qc_readout_error: return Step::readout;
    default: return Step::other;
  }
}

// The first record from which only measurements, readout errors and flag operations follow.
uint64_t sampled_tail(const QPUOp* ops, uint64_t n) {
  uint64_t i = n;
  while (i > 0) {
    const uint64_t c = ops[i - 1].opcode;
    if (c != OP_qc_read && c != OP_qc_readout_error && c != OP_qc_flag_nand) break;
    --i;
  }
  return i;
}

class BranchWalk {
 public:
  BranchWalk(OpFilter_QPUSim& source, const TrajectoryRun& run, Shared& shared)
      : source_(source), run_(run), shared_(shared), tail_(sampled_tail(run.ops, run.num_ops)) {}

  // The shots first..end-1 of the run, on a copy of the source.
  void chunk(uint64_t first, uint64_t end) {
    std::vector<uint64_t> shots(end - first);
    std::iota(shots.begin(), shots.end(), first);
    std::unique_ptr<OpFilter_QPUSim> root = take();
    walk(*root, 0, shots);
    give(std::move(root));
  }

 private:
  OpFilter_QPUSim& source_;
  const TrajectoryRun& run_;
  Shared& shared_;
  const uint64_t tail_;
  std::vector<std::unique_ptr<OpFilter_QPUSim>> spare_;  // states kept for the next branch
  std::vector<double> weights_, cumulative_;
  std::vector<Complex> amplitudes_;
  std::vector<std::vector<Complex>> matrices_;  // gate matrices by record, where worked out
  std::unique_ptr<OpFilter_QPUSim> scratch_;     // the one-qubit register they come from

  std::unique_ptr<OpFilter_QPUSim> take(OpFilter_QPUSim* from = nullptr) {
    OpFilter_QPUSim& source = from != nullptr ? *from : source_;
    if (spare_.empty()) return source.clone();
    std::unique_ptr<OpFilter_QPUSim> f = std::move(spare_.back());
    spare_.pop_back();
    f->copy_run_from(source);
    return f;
  }
  void give(std::unique_ptr<OpFilter_QPUSim> f) { spare_.push_back(std::move(f)); }

  // Whether `gate` is an unconditioned, uncontrolled one-qubit gate and `noise` an unconditioned
  // one-qubit Kraus channel (not a Pauli channel) on its qubit.
  static bool joins_channel(const QPUOp& gate, const QPUOp& noise) {
    if (noise.opcode != OP_qc_noise || noise.classical_condition != 0 || noise.target_mask != gate.target_mask)
      return false;
    const uint64_t t = gate.target_mask;
    if (!is_register_gate(gate.opcode) || gate.opcode == OP_qc_swap || gate.opcode == OP_qc_lelbow ||
        gate.opcode == OP_qc_relbow || gate.opcode == OP_qc_ppr || t == 0 || (t & (t - 1)) != 0 ||
        gate.condition_mask != 0 || gate.negated_condition_mask != 0 || gate.classical_condition != 0)
      return false;
    const NoiseChannel& channel = noise_channel(noise.condition_mask);
    return channel.kind == NoiseChannel::KRAUS && !channel.is_pauli && channel.num_qubits == 1;
  }

  // The 2x2 matrix of the gate record at `index`, from the engine's own gate on a one-qubit
  // register (the image of |0> and of |1>), worked out once per record.
  const Complex* gate_matrix(uint64_t index) {
    if (matrices_.empty()) matrices_.resize(run_.num_ops);
    std::vector<Complex>& m = matrices_[index];
    if (m.empty()) {
      if (!scratch_) scratch_ = std::make_unique<OpFilter_QPUSim>();
      m.resize(4);
      for (unsigned column = 0; column < 2; ++column) {
        QPUOp ops[3] = {};
        ops[0].opcode = OP_qc_reset;
        ops[0].target_mask = 1;
        ops[1].opcode = OP_qc_x;
        ops[1].target_mask = 1;
        ops[2] = run_.ops[index];
        ops[2].target_mask = 1;
        if (column == 0) {
          scratch_->put_instructions(ops, 1);
          scratch_->put_instructions(ops + 2, 1);
        } else {
          scratch_->put_instructions(ops, 3);
        }
        Complex image[2];
        std::string text;
        scratch_->pull_state(image, text, 2);
        m[column] = image[0];
        m[2 + column] = image[1];
      }
    }
    return m.data();
  }

  void write_row(OpFilter_QPUSim& f, uint64_t shot) {
    uint8_t* row = run_.out.bits + shot * run_.out.columns;
    for (uint64_t c = 0; c < run_.out.columns; ++c)
      row[c] = static_cast<uint8_t>(f.qpu->get_read_flag(run_.out.first_flag + static_cast<int64_t>(c)));
  }

  // Every shot on its own from here: the per-shot path's steps on a copy of the node's state.
  void one_by_one(OpFilter_QPUSim& f, uint64_t pos, const std::vector<uint64_t>& shots) {
    std::unique_ptr<OpFilter_QPUSim> work = take(&f);
    for (size_t s = 0; s < shots.size(); ++s) {
      if (shared_.stop.load(std::memory_order_relaxed)) break;
      if (s > 0) work->copy_run_from(f);
      work->put_instructions(run_.ops + pos, run_.num_ops - pos);
      write_row(*work, shots[s]);
    }
    give(std::move(work));
  }

  // The node's shots drawn from its final state: one index per shot answers every measurement
  // that follows, since no gate comes between them.
  void sample_tail(OpFilter_QPUSim& f, uint64_t pos, const std::vector<uint64_t>& shots) {
    f.finish();
    QPU_Base& flags = *f.qpu;
    const uint64_t count = uint64_t(1) << f.register_qubits();
    amplitudes_.resize(count);
    std::string text;
    f.pull_state(amplitudes_.data(), text, count);
    cumulative_.resize(count);
    double total = 0.0;
    for (uint64_t i = 0; i < count; ++i) cumulative_[i] = total += std::norm(amplitudes_[i]);
    const uint64_t all = count - 1;
    const std::vector<uint64_t> kept = flags.read_flags;
    for (uint64_t shot : shots) {
      const double r = random_zero_to_one() * total;
      uint64_t x = static_cast<uint64_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), r) - cumulative_.begin());
      while (x > 0 && (x >= count || cumulative_[x] == (x > 0 ? cumulative_[x - 1] : 0.0))) --x;  // a term with weight
      for (uint64_t i = pos; i < run_.num_ops; ++i) {
        const QPUOp& op = run_.ops[i];
        if (op.opcode == OP_qc_flag_nand) {
          flags.flag_nand(static_cast<int64_t>(op.target_mask), static_cast<int64_t>(op.condition_mask),
                          op.classical_condition, op.result_flag);
        } else if (op.opcode == OP_qc_readout_error) {
          apply_readout_error(flags, op, [] { return random_zero_to_one(); });
        } else if (flags.condition_holds(op.classical_condition) && op.result_flag != 0) {
          const uint64_t outcome = x & op.target_mask & all;
          uint64_t k = 0;
          for (uint64_t rest = op.target_mask; rest != 0; rest &= rest - 1, ++k)
            flags.set_read_flag(register_helpers::flag_offset(op.result_flag, k),
                                static_cast<int>((outcome >> __builtin_ctzll(rest)) & 1));
        }
      }
      write_row(f, shot);
      flags.read_flags = kept;
    }
  }

  // Splits `shots` by each one's draw (branch index per shot from `draw`), largest group last.
  template <class Draw>
  std::vector<std::pair<unsigned, std::vector<uint64_t>>> split(const std::vector<uint64_t>& shots, Draw&& draw) {
    std::vector<std::pair<unsigned, std::vector<uint64_t>>> groups;
    for (uint64_t shot : shots) {
      const unsigned b = draw();
      auto it = std::find_if(groups.begin(), groups.end(), [b](const auto& g) { return g.first == b; });
      if (it == groups.end()) {
        groups.push_back({b, {}});
        it = groups.end() - 1;
      }
      it->second.push_back(shot);
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    return groups;
  }

  // Runs every group but the last on a copy (apply(filter, branch) puts the branch's state on it),
  // then leaves the last group's state on `f` and returns its shots.
  template <class Apply>
  std::vector<uint64_t> branch(OpFilter_QPUSim& f, uint64_t next,
                               std::vector<std::pair<unsigned, std::vector<uint64_t>>>& groups, Apply&& apply) {
    for (size_t g = 0; g + 1 < groups.size(); ++g) {
      std::unique_ptr<OpFilter_QPUSim> copy = take(&f);
      apply(*copy, groups[g].first);
      walk(*copy, next, groups[g].second);
      give(std::move(copy));
    }
    apply(f, groups.back().first);
    return std::move(groups.back().second);
  }

  void walk(OpFilter_QPUSim& f, uint64_t pos, std::vector<uint64_t> shots) {
    const QPUOp* ops = run_.ops;
    while (!shared_.stop.load(std::memory_order_relaxed)) {
      if (pos >= tail_) return sample_tail(f, pos, shots);
      uint64_t end = pos;
      while (end < tail_ && step_of(ops[end]) == Step::plain) ++end;
      // A gate whose qubit a one-qubit Kraus channel follows waits for it: one pass for both.
      const bool joined = end > pos && end < tail_ && joins_channel(ops[end - 1], ops[end]);
      if (end - joined > pos) {
        f.put_instructions(ops + pos, end - joined - pos);
        pos = end - joined;
        continue;
      }
      const Complex* before = nullptr;
      if (joined) {
        before = gate_matrix(pos);
        ++pos;
      }
      const QPUOp& op = ops[pos];
      QPU_Base& flags = *f.qpu;
      switch (step_of(op)) {
        case Step::noise: {
          if (!f.noise_branch_weights(op, weights_, before)) return one_by_one(f, pos - joined, shots);
          if (weights_.empty()) break;  // its condition does not hold
          std::vector<double> cumulative(weights_.size());
          std::partial_sum(weights_.begin(), weights_.end(), cumulative.begin());
          const std::vector<double> weights = weights_;
          auto groups = split(shots, [&] { return draw_from_cumulative(cumulative, random_zero_to_one()); });
          shots = branch(f, pos + 1, groups,
                         [&](OpFilter_QPUSim& g, unsigned b) { g.apply_noise_branch(op, b, weights[b], before); });
          break;
        }
        case Step::read: {
          const uint64_t q = op.target_mask;
          if (q == 0 || (q & (q - 1)) != 0 || q >= (uint64_t(1) << f.register_qubits())) return one_by_one(f, pos, shots);
          if (!flags.condition_holds(op.classical_condition)) break;
          const double p1 = f.peek_read_probability(q, q, 1.0);
          auto groups = split(shots, [&] { return random_zero_to_one() < p1 ? 1u : 0u; });
          shots = branch(f, pos + 1, groups, [&](OpFilter_QPUSim& g, unsigned b) {
            g.postselect(b != 0 ? q : 0, q);
            if (op.result_flag != 0) g.qpu->set_read_flag(op.result_flag, static_cast<int>(b));
          });
          break;
        }
        case Step::reset: {
          // measured, then flipped to 0 where it read 1
          const uint64_t q = op.target_mask;
          if (q == 0 || (q & (q - 1)) != 0 || q >= (uint64_t(1) << f.register_qubits()) ||
              f.register_qubits() == 1)
            return one_by_one(f, pos, shots);
          if (!flags.condition_holds(op.classical_condition)) break;
          const double p1 = f.peek_read_probability(q, q, 1.0);
          auto groups = split(shots, [&] { return random_zero_to_one() < p1 ? 1u : 0u; });
          shots = branch(f, pos + 1, groups, [&](OpFilter_QPUSim& g, unsigned b) {
            g.postselect(b != 0 ? q : 0, q);
            if (b != 0) {
              QPUOp flip{};
              flip.opcode = OP_qc_x;
              flip.target_mask = q;
              g.put_instructions(&flip, 1);
            }
          });
          break;
        }
        case Step::readout: {
          const NoiseChannel& channel = noise_channel(op.condition_mask);
          if (channel.kind != NoiseChannel::READOUT) return one_by_one(f, pos, shots);
          if (!flags.condition_holds(op.classical_condition) || op.result_flag == 0) break;
          unsigned actual = 0;
          for (unsigned k = 0; k < channel.num_qubits; ++k)
            actual |= unsigned(flags.get_read_flag(register_helpers::flag_offset(op.result_flag, k)) & 1) << k;
          auto groups = split(shots, [&] { return draw_readout(channel, actual, random_zero_to_one()); });
          shots = branch(f, pos + 1, groups, [&](OpFilter_QPUSim& g, unsigned stored) {
            for (unsigned k = 0; k < channel.num_qubits; ++k)
              g.qpu->set_read_flag(register_helpers::flag_offset(op.result_flag, k), int((stored >> k) & 1));
          });
          break;
        }
        default:
          return one_by_one(f, pos, shots);
      }
      ++pos;
    }
  }
};

// Whether the records may be walked by branches: no jumps or scopes, which the stream loop keeps
// across calls and which the walk, cutting the records into pieces, would not see.
bool branchable(const QPUOp* ops, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    switch (ops[i].opcode) {
      case OP_qc_jump_fwd: case OP_qc_jump_label: case OP_qc_jump_back: case OP_qc_scope_begin:
      case OP_qc_scope_begin_2: case OP_qc_scope_end: case OP_qc_scope_end_2: case OP_qc_extend:
        return false;
      default:
        break;
    }
  return true;
}

void branch_chunks(OpFilter_QPUSim& start, const TrajectoryRun& run, Shared& shared) {
  const uint64_t chunks = (run.shots + kShotsPerBranchChunk - 1) / kShotsPerBranchChunk;
  const uint64_t first_chunk = run.first_shot / kShotsPerBranchChunk;
  ThreadRandomStream stream(0);
  BranchWalk walk(start, run, shared);
  while (!shared.stop.load(std::memory_order_relaxed)) {
    const uint64_t chunk = shared.next_chunk.fetch_add(1);
    if (chunk >= chunks) break;
    stream.reseed(chunk_seed(run.master_seed, first_chunk + chunk));
    walk.chunk(chunk * kShotsPerBranchChunk, std::min(run.shots, (chunk + 1) * kShotsPerBranchChunk));
  }
}

template <class Filter>
bool branching(Filter&, const TrajectoryRun& run) {
  return std::is_same_v<Filter, OpFilter_QPUSim> && run.branching && branchable(run.ops, run.num_ops);
}

template <class Filter>
void run_with(Filter& start, const TrajectoryRun& run, const std::function<bool()>& should_stop, unsigned poll_ms) {
  const bool branches = branching<Filter>(start, run);
  const uint64_t per_chunk = branches ? kShotsPerBranchChunk : kShotsPerChunk;
  const uint64_t chunks = (run.shots + per_chunk - 1) / per_chunk;
  const unsigned threads = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(run.threads, chunks)));
  // One worker reads the caller's filter itself; several get a start of their own each, since
  // copying from a register also settles its queued work (it is not read-only).
  std::vector<std::unique_ptr<Filter>> starts, works;
  for (unsigned t = 0; t < threads; ++t) {
    if (threads > 1) starts.push_back(start.clone());
    works.push_back(branches ? nullptr : start.clone());  // a branch walk keeps states of its own
  }
  Shared shared;
  shared.running = threads;
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    Filter& own_start = threads > 1 ? *starts[t] : start;
    Filter* work = works[t].get();
    pool.emplace_back([&shared, &run, &own_start, work, branches] {
      try {
        bool walked = false;
        if constexpr (std::is_same_v<Filter, OpFilter_QPUSim>) {
          if (branches) {
            branch_chunks(own_start, run, shared);
            walked = true;
          }
        }
        if (!walked) work_chunks(own_start, *work, run, shared);
      } catch (...) {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (!shared.failure) shared.failure = std::current_exception();
        shared.stop = true;
      }
      std::lock_guard<std::mutex> guard(shared.lock);
      if (--shared.running == 0) shared.done.notify_all();
    });
  }
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> guard(shared.lock);
    while (shared.running != 0) {
      if (shared.done.wait_for(guard, std::chrono::milliseconds(poll_ms), [&] { return shared.running == 0; })) break;
      guard.unlock();
      if (!interrupted && should_stop()) {
        interrupted = true;
        shared.stop = true;
      }
      guard.lock();
    }
  }
  for (auto& thread : pool) thread.join();
  if (interrupted) throw Interrupted{};
  if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace

uint64_t chunk_seed(uint64_t master, uint64_t chunk) { return mix64(mix64(master) + chunk); }

void run_trajectories(OpFilter& start, const TrajectoryRun& run, const std::function<bool()>& should_stop,
                      unsigned poll_ms) {
  const uint64_t per_chunk = run.branching ? kShotsPerBranchChunk : kShotsPerChunk;
  if (run.first_shot % per_chunk != 0)
    throw std::runtime_error("Error: run_trajectories() first_shot must be a multiple of " +
                             std::to_string(per_chunk) + ".");
  if (run.shots == 0) return;
  if (auto* dense = dynamic_cast<OpFilter_QPUSim*>(&start)) {
    run_with(*dense, run, should_stop, poll_ms);
  } else if (auto* sparse = dynamic_cast<OpFilter_SparseSVSim*>(&start)) {
    run_with(*sparse, run, should_stop, poll_ms);
  } else {
    throw std::runtime_error("Error: run_trajectories() needs a StreamQPU or StreamSparseQPU filter.");
  }
}

}  // namespace trajectories
}  // namespace Veltrane
