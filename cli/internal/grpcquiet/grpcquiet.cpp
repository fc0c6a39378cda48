#include "cli/internal/grpcquiet/grpcquiet.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

namespace grpcquiet {

void silenceGrpcLogs() {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function([](gpr_log_func_args*) {});
  // A fatal message still ends the process, as it must.
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace grpcquiet
