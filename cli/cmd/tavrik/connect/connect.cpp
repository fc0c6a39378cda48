// connect: the interactive console on a Station peripheral's TTY.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/cmd/tavrik/connect/tty_session.h"
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/finally.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/periphargs/values.h"
#include "cli/internal/streamkeep/streamkeep.h"
#include "cli/internal/tui/model.h"
#include "cli/internal/tui/program.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;

// How long the Station gets to end the stream after the half-close, so that
// the keys typed before the quit reach it before the call is cancelled.
constexpr std::chrono::seconds kCloseGrace{2};

// Filled by the flag binder in newConnectCommand and handed to runConnect.
struct ConnectOptions {
  std::vector<std::string> args;
  std::string station;
  std::string peripheral;
  // Set by f.given, so argOrFlag can tell an explicit --peripheral= (even an empty one) from an
  // absent flag; "connect console.tty0 --peripheral=" is refused as giving the peripheral twice.
  bool peripheralGiven = false;
};

errs::Error runConnect(const ConnectOptions& o, Env& env) {
  // Takes args[0] or the flag value, and the final true makes one of them required. Both given
  // fails with "not both", and neither fails with "peripheral is required".
  auto location = periphargs::argOrFlag(o.args, 0, {"peripheral", o.peripheral, o.peripheralGiven},
                                        "peripheral", true);
  if (!location) return location.error();
  // These checks run before the station is resolved, so a missing terminal fails without any call
  // to the cloud.
  if (!env.stdinIsTerminal || env.inFd < 0 || !env.term.isTerminal) {
    return errs::User("connect needs a terminal: run it with its input and output on one");
  }
  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();
  const callctx::Context& signals = env.signals();

  // With TAVRIK_ENDPOINT the session goes straight to that controller, as
  // every peripheral session does there: no Station id is sent at all.
  auto session = openPeripheralSession(env, signals, target->ID, target->Name, *location);
  if (!session) return session.error();
  const std::string endpoint = Env::var("TAVRIK_ENDPOINT");
  // The label goes into the title and the status bar, so it passes through terminalSafe first;
  // with the test fixture it reads "lab-01/console.tty0".
  const std::string label =
      textfmt::terminalSafe((endpoint.empty() ? target->Label() : endpoint) + "/" + *location);

  // streamCtx is a child of the session's context. stopStream cancels it on every return,
  // including the early failures below.
  auto [streamCtx, endStream] = session->Ctx.withCancel();
  Finally stopStream{endStream};
  auto stream = std::make_shared<TtyServiceStream>(session->Conn, streamCtx);
  ap::TtyClientMessage open;
  // The open frame carries a handle only when the session returned one.
  if (session->Handle) *open.mutable_open()->mutable_handle() = *session->Handle;
  if (errs::Error err = stream->Send(open)) {
    // When the first send fails, finish() gives the stream's own status. A status other than plain
    // end of stream is the Station's reason and is reported as the OpenSession error; otherwise
    // the send error is reported.
    errs::Error why = stream->finish();
    if (!errs::Is(why, tui::EndOfStream())) return errs::Wrap("TtyService.OpenSession: ", why);
    return errs::Wrap("send TtyOpen: ", err);
  }

  tui::Model model = tui::NewModel(signals, stream, label);
  // Copied out before model is moved into the program, so the threads below keep their own
  // references.
  std::shared_ptr<tui::SerialSender> sender = model.Stream;
  std::shared_ptr<tui::Emulator> vt = model.VT;
  tui::Program program(std::move(model), env.inFd, env.out, signals);

  // A child of signals, so stopKeep ends the keep-alive alone. The tests see a ping every 30
  // seconds of the clock.
  auto [keepCtx, stopKeep] = signals.withCancel();
  std::thread keepAlive([&, keepCtx = keepCtx] {
    tui::KeepAlive(keepCtx, *sender, streamkeep::kInterval, env.clock);
  });
  std::mutex receiverMu;
  std::condition_variable receiverEnded;
  // Guarded by receiverMu; it tells the join step that receiveTty has returned.
  bool received = false;
  std::thread receiver([&] {
    receiveTty(*stream, *vt, [&program](tui::Msg msg) { program.Send(std::move(msg)); });
    std::lock_guard lock(receiverMu);
    received = true;
    receiverEnded.notify_all();
  });
  bool halfClosed = false;
  // The tasks end before the stream, the program and the session go.
  Finally join{[&, stopKeep = stopKeep, endStream = endStream] {
    stopKeep();
    keepAlive.join();
    if (halfClosed) {
      std::unique_lock lock(receiverMu);
      receiverEnded.wait_for(lock, kCloseGrace, [&] { return received; });
    }
    session->Close();
    endStream();
    receiver.join();
  }};

  auto final = program.Run();
  if (!final) return errs::Wrap("tui: ", final.error());
  // True only when the program ended by closing without an error; a session that ended with an
  // error skips the grace wait.
  halfClosed = final->Closing && !final->Err;
  return sessionEndError(final->Err);
}

}  // namespace

std::unique_ptr<Command> newConnectCommand() {
  // makeVerb binds the flags into a ConnectOptions and calls runConnect with it.
  return makeVerb<ConnectOptions>({
      .use = "connect <peripheral>",
      .shortHelp = "Connect to a station peripheral's TTY interactively",
      .longHelp =
          "Open the TTY capability of a peripheral on a station and stream it\n"
          "interactively, using the cloud address and credentials saved at sign-in.\n\n"
          "The peripheral must declare PROTOCOL_TYPE_TTY in its capability manifest: today\n"
          "Linux TTY peripherals, later any byte-streaming peripheral. Without --station\n"
          "the station chosen with 'tavrik station use' is used.\n\n"
          "  tavrik connect console.tty0\n"
          "  tavrik connect --station lab-01 console.tty0",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, ConnectOptions& o) {
            // The positional arguments land in o.args, checked against MaximumNArgs(1) before
            // runConnect.
            f.args(&o.args);
            f.string(&o.station, "station", "", "",
                     "station name or ID (defaults to the selected station)");
            f.string(&o.peripheral, "peripheral", "p", "",
                     "TTY interface location on the station, e.g. console.tty0 (or give it as "
                     "the argument)");
            f.given(&o.peripheralGiven, "peripheral");
          },
      .run = runConnect,
  });
}

}  // namespace tavrik
