/*
 * Carries collectives and paired byte transfers over one duplicated communicator, which the
 * constructor creates and the destructor frees. Gathers, broadcasts and reductions must be entered
 * by the ranks in the same order with matching counts and roots, while a transfer needs the
 * partner's mirror call for the same number of bytes. The rank and size read at construction shape
 * the gathered arrays and the choice made in first_text. Result codes of these operations go
 * through check, which throws.
 */
#include "distributed/mpi_world.h"

#include <cstdlib>
#include <stdexcept>

namespace Veltrane {

namespace {

constexpr int kTag = 7373;
// MPI counts are ints: move large buffers in pieces of 1 GiB.
constexpr uint64_t kPiece = uint64_t(1) << 30;

void check(int code, const char* what) {
  if (code != MPI_SUCCESS) {
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(code, text, &length);
    throw std::runtime_error(std::string("Error: distributed state vector: ") + what + " failed: " +
                             std::string(text, static_cast<size_t>(length)));
  }
}

// MPI may be finalised only once, so this does nothing if someone else already did it.
void finalize_at_exit() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) MPI_Finalize();
}

}  // namespace

MpiWorld::MpiWorld() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (!initialized) {
    int provided = 0;
    check(MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided), "MPI_Init_thread");
    // Finalising at process exit, not in the destructor, lets another MpiWorld be built later: MPI
    // cannot be initialised again once finalised.
    std::atexit(finalize_at_exit);
  }
  check(MPI_Comm_dup(MPI_COMM_WORLD, &comm_), "MPI_Comm_dup");
  // Errors come back as codes, which `check` turns into exceptions, instead of ending the job.
  MPI_Comm_set_errhandler(comm_, MPI_ERRORS_RETURN);
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &size_);
  MPI_Comm node = MPI_COMM_NULL;
  // If the split fails, node_size_ keeps its default of 1.
  if (MPI_Comm_split_type(comm_, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &node) == MPI_SUCCESS &&
      node != MPI_COMM_NULL) {
    MPI_Comm_size(node, &node_size_);
    MPI_Comm_free(&node);
    if (node_size_ < 1) node_size_ = 1;
  }
}

MpiWorld::~MpiWorld() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  // No communicator may be freed after MPI_Finalize, so an object that outlives it skips the call.
  if (!finalized && comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

// Rank q's values start at q * count: with count 2, rank 1 fills entries 2 and 3. count must fit
// an int, since nothing is split here.
std::vector<double> MpiWorld::all_gather(const double* mine, uint64_t count) {
  std::vector<double> all(count * static_cast<uint64_t>(size_));
  check(MPI_Allgather(mine, static_cast<int>(count), MPI_DOUBLE, all.data(), static_cast<int>(count), MPI_DOUBLE,
                      comm_),
        "MPI_Allgather");
  return all;
}

std::vector<uint8_t> MpiWorld::all_gather(const uint8_t* mine, uint64_t count) {
  std::vector<uint8_t> all(count * static_cast<uint64_t>(size_));
  check(MPI_Allgather(mine, static_cast<int>(count), MPI_UINT8_T, all.data(), static_cast<int>(count),
                      MPI_UINT8_T, comm_),
        "MPI_Allgather");
  return all;
}

double MpiWorld::broadcast(double value, int root) {
  check(MPI_Bcast(&value, 1, MPI_DOUBLE, root, comm_), "MPI_Bcast");
  return value;
}

uint64_t MpiWorld::broadcast(uint64_t value, int root) {
  check(MPI_Bcast(&value, 1, MPI_UINT64_T, root, comm_), "MPI_Bcast");
  return value;
}

bool MpiWorld::all_true(bool mine) {
  int in = mine ? 1 : 0, out = 0;
  check(MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_LAND, comm_), "MPI_Allreduce");
  return out != 0;
}

// Sharing the lengths first lets the ranks agree on the root and the size: lengths 0, 5, 3 make
// rank 1 broadcast 5 characters.
std::string MpiWorld::first_text(const std::string& mine) {
  const uint64_t length = mine.size();
  std::vector<uint64_t> lengths(static_cast<size_t>(size_));
  check(MPI_Allgather(&length, 1, MPI_UINT64_T, lengths.data(), 1, MPI_UINT64_T, comm_), "MPI_Allgather");
  for (int q = 0; q < size_; ++q) {
    const uint64_t n = lengths[static_cast<size_t>(q)];
    if (n == 0) continue;
    std::string text = q == rank_ ? mine : std::string(n, '\0');
    check(MPI_Bcast(&text[0], static_cast<int>(n), MPI_CHAR, q, comm_), "MPI_Bcast");
    return text;
  }
  return std::string();
}

void MpiWorld::exchange(const void* send, void* receive, uint64_t bytes, int partner) {
  auto* out = static_cast<const char*>(send);
  auto* in = static_cast<char*>(receive);
  for (uint64_t done = 0; done < bytes; done += kPiece) {
    const int n = static_cast<int>(bytes - done < kPiece ? bytes - done : kPiece);
    if (out != nullptr && in != nullptr) {
      check(MPI_Sendrecv(out + done, n, MPI_BYTE, partner, kTag, in + done, n, MPI_BYTE, partner, kTag, comm_,
                         MPI_STATUS_IGNORE),
            "MPI_Sendrecv");
    } else if (out != nullptr) {
      check(MPI_Send(out + done, n, MPI_BYTE, partner, kTag, comm_), "MPI_Send");
    } else if (in != nullptr) {
      check(MPI_Recv(in + done, n, MPI_BYTE, partner, kTag, comm_, MPI_STATUS_IGNORE), "MPI_Recv");
    }
  }
  if (out != nullptr) bytes_sent += bytes;
}

void MpiWorld::send(const void* data, uint64_t bytes, int partner) { exchange(data, nullptr, bytes, partner); }

void MpiWorld::receive(void* data, uint64_t bytes, int partner) { exchange(nullptr, data, bytes, partner); }

}  // namespace Veltrane
