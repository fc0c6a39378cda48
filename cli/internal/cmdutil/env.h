// What a verb's handler may touch: its streams, the terminal, the clock,
// the account store, the signal context and the run's one cloud session.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"
#include "cli/internal/cmdline/cmdline.h"
#include "cli/internal/cmdutil/accounts.h"
#include "cli/internal/cmdutil/fitted_table.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class CloudSession;

class Env : public cmdline::RunContext {
 public:
  struct Streams {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    int inFd = -1;  // the input's descriptor when it is the process's standard input
  };
  // signals gives the context that Ctrl+C and SIGTERM cancel; it is asked
  // on first use, so a command that never waits keeps the default handlers.
  Env(Streams streams, TerminalInfo stdoutTerm, bool stdinIsTerminal, Clock& clock,
      std::function<callctx::Context()> signals);
  ~Env() override;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  const int inFd;
  // Standard output: a terminal or not, its width and colour level.
  TerminalInfo term;
  bool stdinIsTerminal;
  Clock& clock;
  AccountStore accounts;

  // The context that Ctrl+C and SIGTERM cancel. The first call installs the
  // handler: from then on those signals cancel, where before they ended the
  // process.
  const callctx::Context& signals();
  // The signal context once a command asked for it, else the background
  // context: what the run's calls descend from.
  callctx::Context callBase() const;
  // The cloud session of this run, opened on first use.
  CloudSession& cloud();
  // The path of the command being run ("tavrik station list").
  std::string commandPath;
  // How long the feature lookup of help and completion waits for the cloud.
  std::chrono::milliseconds featureLookupTimeout{std::chrono::seconds(3)};
  // How long `auth login` may take, the wait for the browser included.
  std::chrono::milliseconds signInTimeout{std::chrono::minutes(5)};
  // The exit status of a run whose handler fails; a verb that stands in for
  // another program (network exec) sets the status a shell would give.
  int failureStatus = 1;

  // An environment variable; "" when unset.
  static std::string var(const char* name);

 private:
  std::function<callctx::Context()> signalSource_;
  std::unique_ptr<callctx::Context> signals_;
  std::unique_ptr<CloudSession> cloud_;
};

// The process's environment: standard streams, the terminal, the system
// clock and the process signal context.
std::unique_ptr<Env> processEnv(std::ostream& out, std::ostream& err, std::istream& in);

}  // namespace tavrik
