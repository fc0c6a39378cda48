/*
 * Runs CLI verbs inside the test process. The constructor points TAVRIK_CONFIG_DIR at a fresh
 * folder, clears the other TAVRIK_ variables and makes one cancellable signal context. useCloud
 * aims later runs at a fake server. runWith builds a tavrik::Env over in-memory streams, the
 * chosen clock and that context, calls the runner, and gathers output, error text and status into
 * a CliResult.
 */
#include "testing/cli_env.h"

#include <sstream>

#include "cli/internal/cmdutil/run.h"
#include "cli/internal/cmdutil/startup.h"
#include "testing/fakecloud.h"

namespace testkit {

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

// The context is checked both before and after time moves. A run already cancelled records no
// sleep, and a cancel made inside onSleep is still returned by this same call.
errs::Error FakeClock::sleep(std::chrono::nanoseconds d, const callctx::Context& ctx) {
  if (ctx.done()) return ctx.err();
  sleeps_.push_back(d);
  advance(d);
  if (onSleep) onSleep();
  if (ctx.done()) return ctx.err();
  return {};
}

namespace {

// Standard output kept in memory; a flush shows it to the test.
class WatchedOutput : public std::stringbuf {
 public:
  explicit WatchedOutput(const std::function<void(const std::string&)>& onFlush)
      : onFlush_(onFlush) {}

 protected:
  // Runs on each flush and passes along all text written so far, not only the new part, because
  // str() returns the whole buffer.
  int sync() override {
    if (onFlush_) onFlush_(str());
    return 0;
  }

 private:
  // This binds to the CliEnv's onFlush member, so a handler set or cleared during a run is the one
  // the next flush calls.
  const std::function<void(const std::string&)>& onFlush_;
};

}  // namespace

CliEnv::CliEnv() {
  vars_.set("TAVRIK_CONFIG_DIR", dir_.path());
  for (const char* name : {"TAVRIK_API_KEY", "TAVRIK_SERVER", "TAVRIK_ENDPOINT", "TAVRIK_DEBUG",
                           "TAVRIK_ISSUER", "TAVRIK_CLIENT_ID", "TAVRIK_TASK_STATE"}) {
    vars_.unset(name);
  }
  // One context serves the whole CliEnv. After interrupt() cancels it, every later run receives
  // the same cancelled context, because nothing here makes a new one.
  auto [ctx, cancel] = callctx::Context().withCancel();
  signals_ = ctx;
  cancel_ = cancel;
}

CliEnv::~CliEnv() = default;

void CliEnv::useCloud(const FakeCloud& cloud, const std::string& apiKey) {
  vars_.set("TAVRIK_SERVER", cloud.address());
  vars_.set("TAVRIK_API_KEY", apiKey);
  vars_.set("SSL_CERT_FILE", cloud.caFile());
  vars_.set("SSL_CERT_DIR", certDir_.path());
}

void CliEnv::interrupt() { cancel_(); }

CliResult CliEnv::runWith(
    const std::function<int(const std::vector<std::string>&, tavrik::Env&)>& runner,
    const std::vector<std::string>& args) {
  WatchedOutput outBuf(onFlush);
  std::ostream out(&outBuf);
  std::ostringstream err;
  std::istringstream in(input);
  // signals_ is passed as a callable that returns it, not as a value.
  tavrik::Env env(tavrik::Env::Streams{out, err, in, inFd}, term, stdinIsTerminal, *clockInUse_,
                  [this] { return signals_; });
  CliResult r;
  // out and err are read only after the runner returns, so during the run the test sees output
  // only through onFlush.
  r.status = runner(args, env);
  r.out = outBuf.str();
  r.err = err.str();
  return r;
}

CliResult CliEnv::run(const AddGroups& groups, const std::vector<std::string>& args) {
  return runWith(
      [&](const std::vector<std::string>& words, tavrik::Env& env) {
        // The root and its groups are rebuilt on every call, so no flag values carry over from one
        // run to the next.
        cmdline::Command root("tavrik");
        root.setGlobalNormalizationFunc(tavrik::legacyFlagNames);
        root.persistentFlags().addBool("debug", "", false, "print the underlying error detail");
        groups(root);
        return tavrik::executeCommandLine(root, words, env);
      },
      args);
}

}  // namespace testkit
