// How a verb is declared: its use line, help, argument rule, flags bound to
// the fields of its options record, and its handler run(options, env).
//
//   struct RequestOptions {
//     std::string message;
//     std::string station;
//   };
//   std::unique_ptr<cmdline::Command> newStationRequestCommand() {
//     return makeVerb<RequestOptions>({
//         .use = "request",
//         .shortHelp = "Ask the holder of the active Station to hand it over",
//         .args = cmdline::NoArgs(),
//         .flags = [](FlagBinder& f, RequestOptions& o) {
//           f.string(&o.message, "message", "", "", "a note to the holder");
//         },
//         .run = runStationRequest,
//     });
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// Defines a verb's flags and records which field each one fills. The
// fields are filled from the parsed command line just before the handler runs.
class FlagBinder {
 public:
  struct Bindings;
  explicit FlagBinder(cmdline::Command& cmd);
  // Records into bindings, which a binder made earlier for cmd holds.
  FlagBinder(cmdline::Command& cmd, std::shared_ptr<Bindings> bindings);
  ~FlagBinder();
  FlagBinder(FlagBinder&&) noexcept;

  cmdline::Flag& boolean(bool* field, const std::string& name, const std::string& shorthand,
                         bool def, const std::string& usage);
  cmdline::Flag& string(std::string* field, const std::string& name, const std::string& shorthand,
                        const std::string& def, const std::string& usage);
  cmdline::Flag& integer(int64_t* field, const std::string& name, const std::string& shorthand,
                         int def, const std::string& usage);
  cmdline::Flag& int64(int64_t* field, const std::string& name, const std::string& shorthand,
                       int64_t def, const std::string& usage);
  cmdline::Flag& uint32(uint64_t* field, const std::string& name, const std::string& shorthand,
                        uint32_t def, const std::string& usage);
  cmdline::Flag& uint64(uint64_t* field, const std::string& name, const std::string& shorthand,
                        uint64_t def, const std::string& usage);
  cmdline::Flag& float64(double* field, const std::string& name, const std::string& shorthand,
                         double def, const std::string& usage);
  cmdline::Flag& duration(std::chrono::nanoseconds* field, const std::string& name,
                          const std::string& shorthand, std::chrono::nanoseconds def,
                          const std::string& usage);
  // Repeatable, each value split at commas.
  cmdline::Flag& stringSlice(std::vector<std::string>* field, const std::string& name,
                             const std::string& shorthand, const std::vector<std::string>& def,
                             const std::string& usage);
  // Repeatable, one item per use.
  cmdline::Flag& stringArray(std::vector<std::string>* field, const std::string& name,
                             const std::string& shorthand, const std::vector<std::string>& def,
                             const std::string& usage);

  // A persistent flag of an ancestor (a group's --peripheral): its value,
  // and whether it was given. The tree check fails when no ancestor has it
  // or when its type differs from the field's.
  void inherited(cmdline::Target field, const std::string& name);
  // Whether a flag (own or inherited) was given on the command line.
  void given(bool* field, const std::string& name);
  // The positional arguments.
  void args(std::vector<std::string>* field);
  // How many of them came before a "--"; -1 when the line had none.
  void argsLenAtDash(int* field);

  // The command, for flag groups (markFlagRequired, ...).
  cmdline::Command& command() { return cmd_; }

  const std::shared_ptr<Bindings>& bindings() const { return bindings_; }
  std::shared_ptr<Bindings> take();

 private:
  cmdline::Command& cmd_;
  std::shared_ptr<Bindings> bindings_;
};

template <class Options>
struct Verb {
  std::string use;
  std::vector<std::string> aliases;
  std::string shortHelp;
  std::string longHelp;
  cmdline::ArgsRule args;  // empty: no rule
  void (*flags)(FlagBinder& f, Options& o) = nullptr;
  // Empty: the verb is not built yet and says so.
  errs::Error (*run)(const Options& o, Env& env) = nullptr;
};

namespace verbdetail {
std::unique_ptr<cmdline::Command> newCommand(std::string use, std::string shortHelp,
                                             std::string longHelp, cmdline::ArgsRule args);
void bindRun(cmdline::Command& cmd, FlagBinder& binder, std::function<errs::Error(Env&)> run);
}  // namespace verbdetail

template <class Options>
std::unique_ptr<cmdline::Command> makeVerb(Verb<Options> v) {
  auto opts = std::make_shared<Options>();
  auto cmd = verbdetail::newCommand(std::move(v.use), std::move(v.shortHelp), std::move(v.longHelp),
                                    std::move(v.args));
  cmd->aliases = std::move(v.aliases);
  FlagBinder binder(*cmd);
  if (v.flags) {
    // Defined when first read: a command line runs one verb of the tree.
    cmd->deferFlags([flags = v.flags, opts, bindings = binder.bindings()](cmdline::Command& c) {
      FlagBinder f(c, bindings);
      flags(f, *opts);
    });
  }
  std::function<errs::Error(Env&)> run;
  if (v.run) run = [fn = v.run, opts](Env& env) { return fn(*opts, env); };
  verbdetail::bindRun(*cmd, binder, std::move(run));
  return cmd;
}

// The environment of the tree the command belongs to.
Env& envOf(const cmdline::Command& cmd);

// Fails with "<command path>: not built yet".
[[nodiscard]] errs::Error notBuiltYet(const cmdline::Command& cmd);

// A deprecated copy of cmd whose note points to path ("tavrik station use"):
// the same flags (shared, so one options record serves both) and handler.
// The copy reads cmd's flags when its own are first read: cmd outlives it
// (both sit in one tree).
std::unique_ptr<cmdline::Command> deprecatedAlias(cmdline::Command& cmd, const std::string& path);

// Runs every command's verify check of the tree; the first failure.
[[nodiscard]] errs::Error verifyTree(const cmdline::Command& root);

}  // namespace tavrik
