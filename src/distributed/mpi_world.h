#pragma once
// The few MPI operations the distributed register needs, over a communicator of its own (a
// duplicate of the world, so that its messages never meet those of the Python side). Every call
// is collective or paired exactly as the register's ranks agree; a failing MPI call throws.
#include <cstdint>
#include <string>
#include <vector>

#include <mpi.h>

namespace Veltrane {

class MpiWorld {
 public:
  // Initialises MPI when nobody has (a process started without mpirun is one rank of one).
  MpiWorld();
  ~MpiWorld();
  MpiWorld(const MpiWorld&) = delete;
  MpiWorld& operator=(const MpiWorld&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }
  // The ranks of the job on this rank's machine (those that share its memory), at least 1.
  int node_size() const { return node_size_; }

  // Every rank gets `count` doubles of every rank, in rank order (a gather, not a reduction:
  // the caller adds them in a fixed order).
  std::vector<double> all_gather(const double* mine, uint64_t count);
  std::vector<uint8_t> all_gather(const uint8_t* mine, uint64_t count);
  // Rank `root`'s value on every rank.
  double broadcast(double value, int root);
  uint64_t broadcast(uint64_t value, int root);
  // True on every rank when it is true on every rank.
  bool all_true(bool mine);
  // The text of the lowest rank whose text is not empty (empty when none is), on every rank.
  std::string first_text(const std::string& mine);

  // Sends `send` bytes to `partner` and receives as many from it into `receive` (either may be
  // null: then only the other direction), in pieces that MPI's int counts can carry.
  void exchange(const void* send, void* receive, uint64_t bytes, int partner);
  void send(const void* data, uint64_t bytes, int partner);
  void receive(void* data, uint64_t bytes, int partner);

  // Bytes this rank has sent to other ranks so far (for the benchmarks and verbose lines).
  uint64_t bytes_sent = 0;

 private:
  MPI_Comm comm_ = MPI_COMM_NULL;
  int rank_ = 0;
  int size_ = 1;
  int node_size_ = 1;
};

}  // namespace Veltrane
