// Reading a server stream a burst at a time: each message handed over as
// it comes, and a pause reported whenever the next one is not there yet.
#pragma once

#include <grpc/support/time.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/status.h>

namespace callctx {

// Runs the server stream reader (prepared on cq for call, not yet started)
// to its end: each(message) for every message in order, and idle() before
// waiting whenever the next message has not arrived yet. A caller can
// gather the output of a burst and write it in idle(), and still shows each
// message before the next one comes. each or idle returning false stops
// the reading and cancels the call. Returns the call's status; cq is shut
// down and drained. Queue is grpc::CompletionQueue, or a test's stand-in
// with its Next, AsyncNext and Shutdown.
template <class M, class Queue, class Each, class Idle>
grpc::Status readStream(grpc::ClientContext& call, Queue& cq,
                        grpc::ClientAsyncReaderInterface<M>& reader, Each each, Idle idle) {
  // One operation is in flight at a time, so one tag does.
  int inFlight = 0;
  void* tag = nullptr;
  bool ok = false;
  bool stopped = false;
  auto stop = [&] {
    stopped = true;
    call.TryCancel();
  };
  // Waits for the operation in flight; with pause, says so first when it
  // has not completed yet.
  auto wait = [&](bool pause) {
    if (pause) {
      const auto now = cq.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
      if (now == Queue::GOT_EVENT) return;
      if (now == Queue::TIMEOUT && !idle()) stop();
    }
    if (!cq.Next(&tag, &ok)) ok = false;
  };

  reader.StartCall(&inFlight);
  wait(false);
  if (ok) {
    M message;
    while (!stopped) {
      reader.Read(&message, &inFlight);
      wait(true);
      if (!ok || stopped) break;
      if (!each(message)) stop();
    }
  }
  grpc::Status status;
  reader.Finish(&status, &inFlight);
  wait(false);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

}  // namespace callctx
