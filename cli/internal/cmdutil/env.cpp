/*
 * Builds the per-run environment and opens its signal context and cloud session only on first use.
 * signals() asks the signal source once and keeps the context. callBase() hands out that context,
 * or a background one before that. cloud() opens the session once and gives it callBase as the
 * source of each call's parent context. processEnv wires in the real streams, terminal and clock.
 */
#include "cli/internal/cmdutil/env.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/internal/cmdutil/cloud.h"

namespace tavrik {

Env::Env(Streams streams, TerminalInfo stdoutTerm, bool stdinIsTerminal, Clock& clock,
         std::function<callctx::Context()> signals)
    : out(streams.out),
      err(streams.err),
      in(streams.in),
      inFd(streams.inFd),
      term(stdoutTerm),
      stdinIsTerminal(stdinIsTerminal),
      clock(clock),
      signalSource_(std::move(signals)) {}

Env::~Env() = default;

const callctx::Context& Env::signals() {
  if (!signals_) {
    signals_ =
        std::make_unique<callctx::Context>(signalSource_ ? signalSource_() : callctx::Context());
  }
  return *signals_;
}

callctx::Context Env::callBase() const { return signals_ ? *signals_ : callctx::Context(); }

CloudSession& Env::cloud() {
  if (!cloud_) {
    // The lambda is evaluated when the session invokes it, not when it is built, so it picks up
    // the signal context if signals() ran in between.
    cloud_ = std::make_unique<CloudSession>(accounts, [this] { return callBase(); });
  }
  return *cloud_;
}

std::string Env::var(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::unique_ptr<Env> processEnv(std::ostream& out, std::ostream& err, std::istream& in) {
  // Only std::cin is tied to STDIN_FILENO. Any other stream gets descriptor -1 and counts as not a
  // terminal.
  const bool stdinTerminal = &in == &std::cin && isatty(STDIN_FILENO) == 1;
  return std::make_unique<Env>(Env::Streams{out, err, in, &in == &std::cin ? STDIN_FILENO : -1},
                               processStdoutTerminal(), stdinTerminal, systemClock(),
                               callctx::signalContext);
}

}  // namespace tavrik
