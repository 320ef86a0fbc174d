#pragma once
#include <cstdint>
#include <random>

// The process-wide random source. One MT19937 behind every draw of the state-vector and sparse
// back ends, so that one seed makes a whole run repeatable. Every draw takes one process-wide
// lock: the register draws on the caller's thread, in block order, but sessions and host threads
// may share the generator.

// Re-seeds the generator with the standard MT19937 initialisation.
void set_random_seed(uint32_t seed);
// Uniform in [0, 1); consumes exactly two generator outputs.
double random_zero_to_one();
// Uniform in [-1, 1); consumes exactly two generator outputs.
double random_plus_minus();
// Uniform integer in [low, high]; one output, more only when a draw is rejected.
uint32_t random_int_inclusive(uint32_t low, uint32_t high);

// The stabilizer back end's generators are its own (MT19937-64, one per register) and draw nothing
// from the generator above. Before any `seed_stabilizer_resets` each register seeds itself from
// the clock; after it, the k-th register made since (k = 0, 1, ...) gets a seed that is a fixed
// function of the seed and k, so a seeded run repeats and its registers still differ.
void seed_stabilizer_resets(uint32_t seed);
// The seed for the next stabilizer register, counting it; false before any seeding (the caller
// then seeds from the clock).
bool next_stabilizer_seed(uint64_t& seed);

// A generator of the calling thread's own: while one is alive on a thread, that thread's draws
// above come from it, without the lock, so that workers running shots side by side each have a
// stream that repeats with its seed and none waits for another. Nested ones stack.
class ThreadRandomStream {
 public:
  explicit ThreadRandomStream(uint64_t seed);
  ~ThreadRandomStream();
  ThreadRandomStream(const ThreadRandomStream&) = delete;
  ThreadRandomStream& operator=(const ThreadRandomStream&) = delete;
  // Starts the stream again from `seed`, as a new one would.
  void reseed(uint64_t seed);
  std::mt19937& generator() { return gen_; }

 private:
  std::mt19937 gen_;
  ThreadRandomStream* previous_;
};
