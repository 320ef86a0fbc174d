#include "composition/filter_factory.h"

#include <stdexcept>

#include "bitsim/op_filter_bitsim.h"
#ifdef KX_WITH_MPI
#include "distributed/op_filter_distributed.h"
#endif
#include "remote/op_filter_connect.h"
#include "sparse/op_filter_sparse.h"
#include "stabilizer/op_filter_clifford.h"
#include "statevector/op_filter_qpusim.h"
// Each back end adds its header here.

namespace Veltrane {

std::unique_ptr<OpFilter> AllocateNew(const std::string& type_name) {
  // Each back end adds one branch here, in the order "StreamQPU", "StreamSparseQPU",
  // "StreamBitQPU", "StreamCliffordQPU", "StreamConnect".
  if (type_name == "StreamQPU") return std::make_unique<OpFilter_QPUSim>();
  if (type_name == "StreamSparseQPU") return std::make_unique<OpFilter_SparseSVSim>();
  if (type_name == "StreamBitQPU") return std::make_unique<OpFilter_BitQPUSim>();
  if (type_name == "StreamCliffordQPU") return std::make_unique<OpFilter_CliffordQPUSim>();
  if (type_name == "StreamConnect") return std::make_unique<OpFilter_Connect>();
#ifdef KX_WITH_MPI
  // Only in a build with MPI; every rank of the job must create it (the executor sees to that).
  if (type_name == "StreamDistributedQPU") return std::make_unique<OpFilter_DistributedQPUSim>();
#endif
  throw std::runtime_error("Error: Unknown Filter type: " + type_name);
}

}  // namespace Veltrane
