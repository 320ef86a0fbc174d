#include "util/random.h"

#include <cmath>
#include <mutex>
#include <random>

namespace {

struct UniformReal {
  double low, high;
};

std::mutex random_lock;
std::random_device rand_device("default");
std::mt19937 random_gen(rand_device());
const UniformReal random_dist_0_to_1{0.0, 1.0};
const UniformReal random_dist_plus_minus{-1.0, 1.0};

// Two 32-bit outputs make one 64-bit fraction; the result is one fused multiply-add so that the
// value stream is fixed to the bit.
thread_local ThreadRandomStream* thread_stream = nullptr;

double draw_real(const UniformReal& dist) {
  double r1, r2;
  if (thread_stream) {
    r1 = thread_stream->generator()();
    r2 = thread_stream->generator()();
  } else {
    std::lock_guard<std::mutex> guard(random_lock);
    r1 = random_gen();
    r2 = random_gen();
  }
  double x = (r1 + r2 * 4294967296.0) * 5.421010862427522e-20;
  if (x >= 1.0) x = 0.9999999999999999;
  return std::fma(x, dist.high - dist.low, dist.low);
}

// Process-wide, like the generator: seeded or not, the seed and the registers made since.
struct StabilizerSeeding {
  bool seeded = false;
  uint32_t seed = 0;
  uint64_t resets = 0;
};
StabilizerSeeding stabilizer_seeding;

// SplitMix64's finaliser: a bijection of 64-bit words that spreads every input bit.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void seed_stabilizer_resets(uint32_t seed) {
  std::lock_guard<std::mutex> guard(random_lock);
  stabilizer_seeding = StabilizerSeeding{true, seed, 0};
}

bool next_stabilizer_seed(uint64_t& seed) {
  std::lock_guard<std::mutex> guard(random_lock);
  if (!stabilizer_seeding.seeded) return false;
  // Distinct counts give distinct seeds for one seed (both steps are bijections).
  seed = mix64(mix64(stabilizer_seeding.seed) + stabilizer_seeding.resets++);
  return true;
}

void set_random_seed(uint32_t seed) {
  std::lock_guard<std::mutex> guard(random_lock);
  random_gen.seed(seed);
}

double random_zero_to_one() { return draw_real(random_dist_0_to_1); }

double random_plus_minus() { return draw_real(random_dist_plus_minus); }

namespace {

template <class Generator>
uint32_t int_inclusive(Generator& random_gen, uint32_t low, uint32_t high) {
  const uint32_t span = high - low;
  if (span == UINT32_MAX) return low + static_cast<uint32_t>(random_gen());
  // Multiply-and-shift with rejection of the biased low products.
  const uint32_t range = span + 1;
  uint64_t p = static_cast<uint64_t>(static_cast<uint32_t>(random_gen())) * range;
  if (static_cast<uint32_t>(p) < range) {
    const uint32_t threshold = (0u - range) % range;
    while (static_cast<uint32_t>(p) < threshold)
      p = static_cast<uint64_t>(static_cast<uint32_t>(random_gen())) * range;
  }
  return low + static_cast<uint32_t>(p >> 32);
}

}  // namespace

uint32_t random_int_inclusive(uint32_t low, uint32_t high) {
  if (thread_stream) return int_inclusive(thread_stream->generator(), low, high);
  std::lock_guard<std::mutex> guard(random_lock);
  return int_inclusive(random_gen, low, high);
}

ThreadRandomStream::ThreadRandomStream(uint64_t seed) : previous_(thread_stream) {
  reseed(seed);
  thread_stream = this;
}

ThreadRandomStream::~ThreadRandomStream() { thread_stream = previous_; }

void ThreadRandomStream::reseed(uint64_t seed) {
  std::seed_seq words{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  gen_.seed(words);
}
