// Keeps gRPC's own log lines off standard error.
#pragma once

namespace grpcquiet {

// Drops every log line of the gRPC library. Call before the first channel
// is made; later calls change nothing.
void silenceGrpcLogs();

}  // namespace grpcquiet
