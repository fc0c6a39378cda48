// Keeps the log lines of gRPC and of the protobuf run time under it off
// standard error.
#pragma once

namespace grpcquiet {

// Drops every log line of the gRPC library and of protobuf (such as the
// one for a text field that is not UTF-8): a failure reaches the user as
// the error it causes. Call before the first channel is made; later calls
// change nothing.
void silenceGrpcLogs();

}  // namespace grpcquiet
