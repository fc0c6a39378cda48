// The shell group: container shells on a Station. The group itself opens a
// new shell; its verbs list, join and close the open ones.
#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/shell/shells.h"
#include "cli/cmd/tavrik/shell/watch.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/finally.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/tui/program.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/shell.grpc.pb.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;
using ShellStub = ap::ShellService::Stub;

// What every verb of the group works with: the ShellService client and
// the context of its calls (the open task, the credential and the Station's
// id; ended by Ctrl+C and SIGTERM), on the run's one cloud connection.
struct ShellAPI {
  ShellStub* client = nullptr;
  // Its Label, ID and Name go into user messages and error text.
  stationTarget station;
  callctx::Context call;
};

// The order matters. The runbook check comes first, so a run inside a runbook fails before any
// Station is resolved or dialled. The Station is then resolved from the flag or the selection and
// dialled by its ID with the run's signals, and the stub is taken last. Any failure returns at
// once.
errs::Result<ShellAPI> newShellAPI(Env& env, const std::string& stationFlag) {
  if (!Env::var("TAVRIK_ENDPOINT").empty()) {
    return errs::User(
        "container shells are opened through TAVRIK Cloud, not from inside a runbook");
  }
  auto target = resolveStationTarget(env, stationFlag);
  if (!target) return target.error();
  auto dial = peripheralDial(env, env.signals(), target->ID);
  if (!dial) return dial.error();
  auto client = env.cloud().stub<ShellStub>();
  if (!client) return client.error();
  return ShellAPI{*client, *target, dial->Ctx};
}

// A failed call for the user: the Station without shells, or offline.
errs::Error shellError(const ShellAPI& api, const errs::Error& err, const std::string& operation) {
  // UNIMPLEMENTED gets its own message, which names the quoted Station label and keeps the
  // original error as its cause. Any other error goes through stationOpError with the same
  // operation text, such as "list shells".
  if (auto st = errs::FindStatus(err); st && st->code == grpc::StatusCode::UNIMPLEMENTED) {
    return errs::User("cannot " + operation + " — container shells are not available on station " +
                          textfmt::quote(api.station.Label()) +
                          ": your organization does not have them, or the station's Controller "
                          "needs an update",
                      err);
  }
  return stationOpError(err, api.station.ID, api.station.Name, operation);
}

template <class Req, class Resp>
errs::Error shellCall(const ShellAPI& api, const char* name,
                      grpc::Status (ShellStub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                      const Req& req, Resp* resp, const std::string& operation) {
  // Runs the stub method with a context from api.call, and success returns an empty Error. A
  // failure is first prefixed with "ShellService.<name>: ", so the debug text names the method,
  // and then turned into the user message.
  errs::Error err = callctx::call(
      api.call, [&](grpc::ClientContext* cc) { return (api.client->*fn)(cc, req, resp); });
  if (!err) return {};
  return shellError(api, errs::Wrap(std::string("ShellService.") + name + ": ", err), operation);
}

// The open shells in list order.
errs::Result<std::vector<ap::ShellSessionSummary>> listed(const ShellAPI& api) {
  // join and close pick from this same ordering, so the number they take matches the one list
  // printed.
  ap::ListShellSessionsResponse resp;
  if (auto err = shellCall(api, "ListSessions", &ShellStub::ListSessions,
                           ap::ListShellSessionsRequest(), &resp, "list shells")) {
    return err;
  }
  return listOrder(resp.sessions());
}

// The organisation's members by user id; none when they cannot be read,
// which only leaves the openers unnamed.
std::map<std::string, std::string> memberNames(Env& env, bool debug) {
  v1::ListUsersResponse resp;
  // A failure is not returned: the listing goes on with no names, and the reason is written to
  // stderr only under debug.
  if (auto err = env.cloud().call("ListUsers", &v1::AdminService::Stub::ListUsers,
                                  v1::ListUsersRequest(), &resp)) {
    if (debug) {
      env.err << "tavrik: debug: could not list users to name shell openers: " << err.text()
              << "\n";
    }
    return {};
  }
  return memberLabels(resp.users());
}

// The full-screen console on the watch.
errs::Error consoleShell(Env& env, const ShellAPI& api, const ShellFrames& frames,
                         const std::shared_ptr<ShellInput>& input, const callctx::Context& watch,
                         const std::function<void()>& detach, const std::string& image) {
  // The title is passed through terminalSafe because the Station label and the image come from the
  // cloud and the command line.
  tui::Model model =
      tui::NewModel(watch, input, textfmt::terminalSafe(api.station.Label() + "/shell " + image));
  model.CoalesceInput = true;
  // The emulator pointer is kept before model is moved into the program, so the receiver thread
  // can still write frames into it.
  std::shared_ptr<tui::Emulator> vt = model.VT;
  tui::Program program(std::move(model), env.inFd, env.out, env.signals());
  // The receiver thread feeds frames into the emulator and posts the resulting messages to the
  // running program through Send.
  std::thread receiver([&] {
    receiveShell(frames, *vt, [&program](tui::Msg msg) { program.Send(std::move(msg)); });
  });
  // The receiver and a call in progress end with the watch, before the program goes.
  Finally stop{[&] {
    // The watch is cancelled before the join: the receiver ends with the watch, so joining first
    // could wait without end.
    detach();
    receiver.join();
  }};
  auto final = program.Run();
  if (!final) {
    // A program killed by a signal counts as leaving: the watch is cancelled and the shell is
    // reported with no error of its own.
    if (errs::Is(final.error(), tui::ErrProgramKilled())) {
      detach();
      return shellEndError({}, env.err);
    }
    return errs::Wrap("tui: ", final.error());
  }
  // Otherwise the shell's own end error, if there is one, decides the result through
  // shellEndError, which also gets stderr.
  return shellEndError(final->Err, env.err);
}

// Watches the shell until it ends or the user leaves: in the console when
// standard input is one, else as a pipe.
errs::Error attach(Env& env, const ShellAPI& api, const ap::ShellSessionHandle& handle,
                   const std::string& image) {
  // watching pairs a child context of api.call with its cancel function. The Finally cancels it on
  // every return, in the console and pipe paths alike.
  const auto watching = api.call.withCancel();
  const callctx::Context& watch = watching.first;
  const std::function<void()>& detach = watching.second;
  Finally cancel{detach};
  ShellWatch stream(*api.client, watch, handle);
  // A watch that fails before its first frame never attached.
  auto first = stream.Recv();
  // The first frame is read before a mode is chosen, so a failure to attach is reported as such.
  // End of stream and a cancel by signal are let through and handled below as the shell ending.
  if (!first && !errs::Is(first.error(), tui::EndOfStream()) && !env.signals().cancelled()) {
    return shellError(api, errs::Wrap("ShellService.WatchSession: ", first.error()),
                      "attach to the shell");
  }
  bool held = true;
  // frames hands out the first result once and then reads the stream. It refers to locals of
  // attach, so it is used only within this call.
  const ShellFrames frames = [&]() -> errs::Result<ap::ShellServerMessage> {
    if (!held) return stream.Recv();
    held = false;
    return first;
  };

  auto input = std::make_shared<ShellInput>(*api.client, watch, handle, detach);
  // The console needs both a terminal on standard input and a valid descriptor; otherwise input is
  // piped.
  if (env.stdinIsTerminal && env.inFd >= 0) {
    // A watch that ended at once shows no console.
    if (!first) return shellEndError(first.error(), env.err);
    return consoleShell(env, api, frames, input, watch, detach, image);
  }
  // Each chunk of piped input is sent as one TtyClientMessage input.
  auto send = [&input](std::string data) {
    tui::ap::TtyClientMessage msg;
    msg.mutable_input()->set_data(std::move(data));
    return input->Send(msg);
  };
  return shellEndError(pipeShell(frames, send, {env.inFd, env.in, env.out}, watch, detach),
                       env.err);
}

struct ShellListOptions {
  std::string format;
  std::string station;
  bool debug = false;
};

errs::Error runShellList(const ShellListOptions& o, Env& env) {
  // The format is checked before anything is dialled, so a bad --format fails without a network
  // call. Member names are fetched only when there are shells. JSON is written even for an empty
  // list, while text prints a notice instead of an empty table. Ages are counted from env.clock's
  // now.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = newShellAPI(env, o.station);
  if (!api) return api.error();
  auto shells = listed(*api);
  if (!shells) return shells.error();
  std::map<std::string, std::string> names;
  if (!shells->empty()) names = memberNames(env, o.debug || debugFromEnvironment());
  const std::vector<ShellRow> rows = shellRows(*shells, names);
  if (*json) return writeJSONValue(env.out, shellRowsJSON(rows));
  if (rows.empty()) {
    env.out << "No shells are open on " << textfmt::terminalSafe(api->station.Label()) << ".\n";
    return {};
  }
  renderTable({"#", "IMAGE", "OPENED BY", "AGE", "WATCHING", "STATE"},
              shellTableRows(rows, env.clock.now()), env.out);
  return {};
}

// join and close: a shell by its number.
struct ShellPickOptions {
  std::vector<std::string> args;
  std::string station;
};

// Shared by join and close: the positional args plus the group's inherited --station.
void bindShellPick(FlagBinder& f, ShellPickOptions& o) {
  f.args(&o.args);
  f.inherited(&o.station, "station");
}

// The shell that the arguments of join or close name.
errs::Result<ap::ShellSessionSummary> pickedShell(const ShellAPI& api,
                                                  const std::vector<std::string>& args,
                                                  const std::string& verb) {
  // Lists afresh at each join or close, so the number is matched against the shells open now.
  // pickShell gets the verb and the Station label for its messages.
  auto shells = listed(api);
  if (!shells) return shells.error();
  return pickShell(*shells, args, verb, api.station.Label());
}

errs::Error runShellJoin(const ShellPickOptions& o, Env& env) {
  auto api = newShellAPI(env, o.station);
  if (!api) return api.error();
  auto shell = pickedShell(*api, o.args, "join");
  if (!shell) return shell.error();
  // The listed image is passed on for the console title.
  return attach(env, *api, shell->handle(), shell->image());
}

errs::Error runShellClose(const ShellPickOptions& o, Env& env) {
  auto api = newShellAPI(env, o.station);
  if (!api) return api.error();
  auto shell = pickedShell(*api, o.args, "close");
  if (!shell) return shell.error();
  // The handle of the picked shell is sent, and the message is printed only after the call
  // succeeds.
  ap::CloseShellSessionRequest req;
  *req.mutable_handle() = shell->handle();
  ap::CloseShellSessionResponse resp;
  if (auto err = shellCall(*api, "CloseSession", &ShellStub::CloseSession, req, &resp,
                           "close the shell")) {
    return err;
  }
  env.out << "Closed the " << textfmt::terminalSafe(shell->image()) << " shell on "
          << textfmt::terminalSafe(api->station.Label()) << ".\n";
  return {};
}

std::unique_ptr<Command> newShellListCommand() {
  return makeVerb<ShellListOptions>({
      .use = "list",
      .shortHelp = "List the shells open on a station",
      .longHelp = "List the shells open on a station, numbered for 'tavrik shell join' and\n"
                  "'tavrik shell close'.",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, ShellListOptions& o) {
            addFormatFlag(f, &o.format);
            f.inherited(&o.station, "station");
            f.inherited(&o.debug, "debug");
          },
      .run = runShellList,
  });
}

std::unique_ptr<Command> newShellJoinCommand() {
  return makeVerb<ShellPickOptions>({
      .use = "join [number]",
      .shortHelp = "Join a shell that is open on a station",
      .longHelp =
          "Join a shell by its number from 'tavrik shell list' (optional when one shell is\n"
          "open). You see the same terminal as everyone else in it.",
      .args = cmdline::MaximumNArgs(1),
      .flags = bindShellPick,
      .run = runShellJoin,
  });
}

std::unique_ptr<Command> newShellCloseCommand() {
  return makeVerb<ShellPickOptions>({
      .use = "close [number]",
      .shortHelp = "End a shell for everyone and remove its container",
      .longHelp = "End a shell by its number from 'tavrik shell list' (optional when one shell is\n"
                  "open) and remove its container. Everyone in it is disconnected.",
      .args = cmdline::MaximumNArgs(1),
      .flags = bindShellPick,
      .run = runShellClose,
  });
}

struct ShellOptions {
  std::vector<std::string> args;
  std::string image;
  bool privileged = false;
  std::string station;
};

errs::Error runShellOpen(const ShellOptions& o, Env& env) {
  auto api = newShellAPI(env, o.station);
  if (!api) return api.error();
  ap::OpenShellSessionRequest req;
  req.set_image(o.image);
  // Words after "--" become the container command, which stays empty when none are given. After
  // OpenSession succeeds, the run attaches to the returned handle as join would.
  for (const auto& word : o.args) req.add_command(word);
  req.set_privileged(o.privileged);
  ap::OpenShellSessionResponse resp;
  if (auto err =
          shellCall(*api, "OpenSession", &ShellStub::OpenSession, req, &resp, "open a shell")) {
    return err;
  }
  return attach(env, *api, resp.handle(), o.image);
}

}  // namespace

std::unique_ptr<Command> newShellCommand() {
  // The group is a verb too: on its own it opens a shell.
  auto group = makeVerb<ShellOptions>({
      .use = "shell [-- command...]",
      .shortHelp = "Open a shell in a container on a station",
      .longHelp =
          "Start a container on the station's Controller from an image and open an\n"
          "interactive shell in it. The container shares the Controller's network, has the\n"
          "Docker socket and has tavrik on its PATH, so it reaches the station's hardware\n"
          "the way a runbook does.\n\n"
          "Everyone who joins the shell sees the same terminal. Quitting (Ctrl-A q)\n"
          "detaches and leaves the shell running: 'tavrik shell join' returns to it and\n"
          "'tavrik shell close' ends it. A shell that nobody watches for 10 minutes is\n"
          "ended by the station.\n\n"
          "When standard input is not a terminal, the shell runs without the full screen:\n"
          "standard input is typed into it, its output goes to standard output, and the\n"
          "command ends when the shell does, failing when the shell exits non-zero. End\n"
          "the input with \"exit\".\n\n"
          "  tavrik shell\n"
          "  tavrik shell --image alpine:3.20\n"
          "  tavrik shell --image registry.example.com/acme/dut-tools:v3 --privileged\n"
          "  tavrik shell -- python3 -c 'print(42)'",
      .flags =
          [](FlagBinder& f, ShellOptions& o) {
            f.args(&o.args);
            f.string(&o.image, "image", "", "ubuntu:26.04",
                     "container image to start the shell from");
            f.boolean(&o.privileged, "privileged", "", false,
                      "give the container every host device (as a privileged runbook)");
            f.inherited(&o.station, "station");
          },
      .run = runShellOpen,
  });
  // The group verb and the list, join and close verbs all read it through f.inherited.
  group->persistentFlags().addString("station", "", "",
                                     "station name or ID (defaults to the selected station)");
  group->add(newShellListCommand());
  group->add(newShellJoinCommand());
  group->add(newShellCloseCommand());
  return group;
}

}  // namespace tavrik
