// The software group: the read and write scripts of a software peripheral.
#include <cstdint>
#include <istream>
#include <ostream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/hexbytes/hexbytes.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/software.grpc.pb.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;
using SoftwareStub = ap::SoftwareService::Stub;
using std::chrono::milliseconds;

// The group's --peripheral, --station and --timeout.
struct SoftwareTarget {
  PeripheralTarget target;
  std::chrono::nanoseconds timeout{0};
};

// The peripheral target and timeout come from flags on the group, not from the verb, so read and
// write share them.
void bindTarget(FlagBinder& f, SoftwareTarget& o) {
  bindPeripheralTarget(f, o.target);
  f.inherited(&o.timeout, "timeout");
}

// --timeout as timeout_ms: whole milliseconds, the rest dropped; 0 asks
// for the peripheral's configured default. What does not fit is refused
// rather than sent wrapped.
errs::Result<uint32_t> timeoutMs(std::chrono::nanoseconds d) {
  // Refused before conversion; a negative value would otherwise wrap when cast to uint32_t.
  if (d.count() < 0) {
    return errs::New("--timeout must not be negative (0 uses the peripheral's configured default)");
  }
  // duration_cast truncates: 1500us gives 1 and 500us gives 0, which falls back to the
  // peripheral's default.
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  // The limit is 4294967295 ms, sent as it is; 4294967296 ms and more are refused. The message
  // shows the limit as a duration (1193h2m47.295s).
  if (ms > int64_t{UINT32_MAX}) {
    return errs::New("--timeout must be at most " +
                     textfmt::formatDuration(milliseconds(int64_t{UINT32_MAX})));
  }
  return static_cast<uint32_t>(ms);
}

struct ReadOptions {
  SoftwareTarget target;
};

// The timeout is checked and the peripheral resolved before the session opens, so a bad --timeout
// makes no call at all.
errs::Error runSoftwareRead(const ReadOptions& o, Env& env) {
  auto ms = timeoutMs(o.target.timeout);
  if (!ms) return ms.error();
  auto at = resolvePeripheral(env, o.target.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  // The request comes from the session, which fills in its handle (h1 in the tests).
  auto req = session->request<ap::SoftwareReadRequest>();
  req.set_timeout_ms(*ms);
  ap::SoftwareReadResponse resp;
  if (auto err = session->call(&SoftwareStub::Read, req, &resp)) {
    // The prefix names the RPC, so the debug line shows which call failed.
    return errs::Wrap("SoftwareService.Read: ", err);
  }
  // The output first, as the script wrote it, whatever its exit code.
  env.out.write(resp.output().data(), static_cast<std::streamsize>(resp.output().size()));
  env.out.flush();
  // The stream's state after the flush catches a write that failed at either step.
  if (!env.out) return errs::New("cannot write to standard output");
  // Any nonzero code fails, negative ones included, but only after the output is already written.
  if (resp.exit_code() != 0) {
    return errs::New("read script exited with code " + std::to_string(resp.exit_code()));
  }
  return {};
}

struct WriteOptions {
  std::string data;
  bool dataGiven = false;
  SoftwareTarget target;
};

// Standard input to its end, up to what one call carries.
errs::Result<std::string> readInput(Env& env) {
  // The prompt goes to stderr and only at a terminal, so piped input and stdout stay clean.
  if (env.stdinIsTerminal) env.err << "Type the data, then Ctrl+D on a line of its own.\n";
  // Reads at most kMaxCallBytes (4193280 bytes); anything longer is refused before a session
  // opens.
  auto data = boundedread::readAll(env.in, hexbytes::kMaxCallBytes);
  // Too-long input gets its own message naming the limit; any other failure is reported as a
  // failed read.
  if (!data && boundedread::isTooLong(data.error())) {
    return errs::New("standard input holds more than one write carries: at most " +
                     std::to_string(hexbytes::kMaxCallBytes) + " bytes");
  }
  if (!data) return errs::Wrap("read stdin: ", errs::New("read failed"));
  return data;
}

// --data as it stands (an empty one counts), else all of standard input.
errs::Result<std::string> writePayload(const WriteOptions& o, Env& env) {
  // dataGiven tells an empty --data= apart from no --data, so an empty --data sends nothing and
  // never reads stdin.
  if (o.dataGiven) return o.data;
  return readInput(env);
}

errs::Error runSoftwareWrite(const WriteOptions& o, Env& env) {
  auto ms = timeoutMs(o.target.timeout);
  if (!ms) return ms.error();
  auto at = resolvePeripheral(env, o.target.target);
  if (!at) return at.error();
  // The input is read before the session opens: the Station's peripheral is
  // not held while a user types, and Ctrl+C at that point just ends the run.
  auto payload = writePayload(o, env);
  if (!payload) return payload.error();
  // The session opens only once the payload is in hand.
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  auto req = session->request<ap::SoftwareWriteRequest>();
  req.set_data(*payload);
  req.set_timeout_ms(*ms);
  ap::SoftwareWriteResponse resp;
  if (auto err = session->call(&SoftwareStub::Write, req, &resp)) {
    return errs::Wrap("SoftwareService.Write: ", err);
  }
  // A zero-length payload counts as whole, so it still prints "wrote 0 bytes".
  const bool whole = resp.bytes_written() >= payload->size();
  if (whole) env.err << "wrote " << resp.bytes_written() << " bytes\n";
  // The exit code is checked before the byte count, so a script that both failed and took part of
  // the data reports only its exit code.
  if (resp.exit_code() != 0) {
    return errs::New("write script exited with code " + std::to_string(resp.exit_code()));
  }
  // A partial take is a user error, naming how many bytes the script took out of how many.
  if (!whole) {
    return errs::User("the write script took only " + std::to_string(resp.bytes_written()) +
                      " of " + std::to_string(payload->size()) + " bytes");
  }
  return {};
}

std::unique_ptr<Command> newSoftwareReadCommand() {
  return makeVerb<ReadOptions>({
      .use = "read",
      .shortHelp = "Run the read script and print its output",
      .flags = [](FlagBinder& f, ReadOptions& o) { bindTarget(f, o.target); },
      .run = runSoftwareRead,
  });
}

std::unique_ptr<Command> newSoftwareWriteCommand() {
  return makeVerb<WriteOptions>({
      .use = "write",
      .shortHelp = "Send data to the write script (from --data or stdin)",
      .flags =
          [](FlagBinder& f, WriteOptions& o) {
            f.string(&o.data, "data", "", "", "data to write; if omitted, read from stdin");
            // Records whether --data appeared at all, whatever its value.
            f.given(&o.dataGiven, "data");
            bindTarget(f, o.target);
          },
      .run = runSoftwareWrite,
  });
}

}  // namespace

// The group's persistent --peripheral, --station and --timeout are inherited by both verbs through
// bindTarget.
std::unique_ptr<Command> newSoftwareCommand() {
  auto group = std::make_unique<Command>(
      "software <peripheral>", "Software-defined (soft) peripheral commands",
      "Drive a software-defined (\"soft\") peripheral: read, write, and health-check\n"
      "a peripheral whose operations are shell scripts run inside a container on the\n"
      "station.\n\n"
      "The interface is named right after the command (tavrik software <peripheral> read); "
      "read returns the read\n"
      "script's stdout, write feeds data to the write script's stdin.");
  addPeripheralFlag(*group, "dut-bridge.software0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->persistentFlags().addDuration(
      "timeout", "", std::chrono::nanoseconds(0),
      "per-operation timeout (e.g. 10s); 0 uses the peripheral's configured default");
  group->add(newSoftwareReadCommand());
  group->add(newSoftwareWriteCommand());
  return group;
}

}  // namespace tavrik
