/*
 * Serves OpenSession streams registered on a scripted gRPC server. For each session it records the
 * first client frame, sends the scripted opening frames, and then splits the work in two: a writer
 * thread drains a shared outgoing queue while the handler thread reads, records, echoes input and
 * answers resizes. All state sits in one State guarded by one mutex, and each change notifies one
 * condition variable so that the wait methods wake. Test calls queue frames whether or not a
 * session is open. end() sets a status that takes effect once the queue is empty, and the
 * destructor sets stopped to release a waiting writer.
 */
#include "testing/fake_tty.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace testkit {

namespace ap = tavrik::appliance::v1;

// Held through a shared_ptr that the registered handler also copies, so a running session keeps it
// alive after the FakeTty is gone.
struct FakeTty::State {
  Script script;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ap::TtyClientMessage> frames;
  std::deque<ap::TtyServerMessage> outgoing;
  // Set by end() and cleared when a session opens, so it only ends a session that is open or opens
  // later without a new open; its value becomes that session's status.
  std::optional<grpc::Status> ending;
  int sessions = 0;
  bool open = false;
  // Set only by the destructor and never cleared; it makes an idle writer exit.
  bool stopped = false;

  // A frame pushed while no session is open waits in the queue and goes out after the next
  // session's opening frames.
  void push(ap::TtyServerMessage frame) {
    std::lock_guard l(mu);
    outgoing.push_back(std::move(frame));
    cv.notify_all();
  }

  grpc::Status serve(Stream<ap::TtyClientMessage, ap::TtyServerMessage>& s) {
    ap::TtyClientMessage first;
    // A stream that closes before its first frame ends with OK and is not counted as a session.
    if (!s.read(&first)) return grpc::Status::OK;
    {
      std::lock_guard l(mu);
      frames.push_back(first);
      ++sessions;
      open = true;
      // Drops an end() left over from an earlier session so it cannot close this one at once.
      ending.reset();
      cv.notify_all();
    }
    std::deque<ap::TtyServerMessage> start;
    if (script.opened) {
      ap::TtyServerMessage m;
      auto* opened = m.mutable_opened();
      *opened->mutable_handle() = first.open().handle();
      // The size is sent only when both are positive; cols 0 with rows 24 sends opened with no
      // negotiated size.
      if (script.cols > 0 && script.rows > 0) {
        opened->mutable_negotiated_size()->set_cols(script.cols);
        opened->mutable_negotiated_size()->set_rows(script.rows);
      }
      opened->set_fixed_size(script.fixed);
      start.push_back(std::move(m));
    }
    // Either the text or the size is enough to send a history frame, whose data may then be empty.
    if (!script.history.empty() || script.historySize) {
      ap::TtyServerMessage m;
      if (script.historySize) {
        m.mutable_history()->mutable_size()->set_cols(script.historySize->first);
        m.mutable_history()->mutable_size()->set_rows(script.historySize->second);
      }
      m.mutable_history()->set_data(script.history);
      start.push_back(std::move(m));
    }
    if (!script.greeting.empty()) {
      ap::TtyServerMessage m;
      m.mutable_output()->set_data(script.greeting);
      start.push_back(std::move(m));
    }
    {
      std::lock_guard l(mu);
      // Put in front of anything already queued: the order is opened, history, greeting, then
      // frames the test pushed earlier.
      outgoing.insert(outgoing.begin(), start.begin(), start.end());
    }

    // Frames go out on a thread of their own while this one reads.
    bool readerDone = false;
    std::thread writer([&] {
      for (;;) {
        ap::TtyServerMessage frame;
        {
          std::unique_lock l(mu);
          // readerDone is a local captured by reference and, like the rest, read and written only
          // under mu.
          cv.wait(l, [&] { return !outgoing.empty() || ending || readerDone || stopped; });
          // The writer exits only once the queue is empty, so frames queued before end() are all
          // written first; endReads is called only when an ending is set.
          if (outgoing.empty()) {
            if (ending) s.raw().endReads();
            return;
          }
          frame = std::move(outgoing.front());
          outgoing.pop_front();
        }
        // A failed write ends the writer; the frames left over are dropped below.
        if (!s.write(frame)) return;
      }
    });
    ap::TtyClientMessage in;
    while (s.read(&in)) {
      std::lock_guard l(mu);
      frames.push_back(in);
      if (in.has_input() && script.echo) {
        std::string echo;
        for (char c : in.input().data())
          echo += c == '\r' ? std::string("\r\n") : std::string(1, c);
        ap::TtyServerMessage m;
        m.mutable_output()->set_data(echo);
        outgoing.push_back(std::move(m));
      }
      if (in.has_resize() && script.followResize && !script.fixed) {
        ap::TtyServerMessage m;
        *m.mutable_resize()->mutable_size() = in.resize().size();
        outgoing.push_back(std::move(m));
      }
      cv.notify_all();
    }
    grpc::Status status;
    {
      std::lock_guard l(mu);
      readerDone = true;
      // An ending set by end() decides the status; a client that closes on its own gets OK.
      status = ending.value_or(grpc::Status::OK);
      cv.notify_all();
    }
    // The writer is joined before open is cleared, so waitClosed never returns while frames of
    // this session are still being written.
    writer.join();
    std::lock_guard l(mu);
    open = false;
    // Frames still queued at close are discarded rather than carried to the next session.
    outgoing.clear();
    cv.notify_all();
    return status;
  }
};

FakeTty::FakeTty(ScriptedGrpcServer& station, Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  station.onStream<ap::TtyClientMessage, ap::TtyServerMessage>(
      kOpenSession, [st = state_](Stream<ap::TtyClientMessage, ap::TtyServerMessage>& s) {
        return st->serve(s);
      });
}

// Only marks the state stopped; the handler stays registered on the server.
FakeTty::~FakeTty() {
  std::lock_guard l(state_->mu);
  state_->stopped = true;
  state_->cv.notify_all();
}

void FakeTty::send(const ap::TtyServerMessage& frame) { state_->push(frame); }

void FakeTty::output(std::string data) {
  ap::TtyServerMessage m;
  m.mutable_output()->set_data(std::move(data));
  state_->push(std::move(m));
}

void FakeTty::end(grpc::Status status) {
  std::lock_guard l(state_->mu);
  state_->ending = std::move(status);
  state_->cv.notify_all();
}

std::vector<ap::TtyClientMessage> FakeTty::frames() const {
  std::lock_guard l(state_->mu);
  return state_->frames;
}

// Concatenates input over every session, not just the open one.
std::string FakeTty::input() const {
  std::string out;
  for (const auto& f : frames()) {
    if (f.has_input()) out += f.input().data();
  }
  return out;
}

int FakeTty::sessions() const {
  std::lock_guard l(state_->mu);
  return state_->sessions;
}

bool FakeTty::open() const {
  std::lock_guard l(state_->mu);
  return state_->open;
}

// pred runs with mu held, so it must not call the locking methods of this FakeTty, such as
// frames(), or it deadlocks.
bool FakeTty::waitFor(const std::function<bool(const std::vector<ap::TtyClientMessage>&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return pred(state_->frames); });
}

// Matches against all input joined together, so a part split over frames still matches: "ro" then
// "ot\r" satisfies "root\r".
bool FakeTty::waitForInput(const std::string& part, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<ap::TtyClientMessage>& frames) {
        std::string in;
        for (const auto& f : frames) {
          if (f.has_input()) in += f.input().data();
        }
        return in.find(part) != std::string::npos;
      },
      timeout);
}

// True at once when no session has opened yet.
bool FakeTty::waitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return !state_->open; });
}

}  // namespace testkit
