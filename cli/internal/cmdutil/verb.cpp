/*
 * Binds a verb's flags to the fields of its options record and wires that binding into the
 * command's verify and run hooks. FlagBinder appends each declaration to a Bindings object, which
 * is shared by the binder, the deferred flag definition and both hooks. At run time, apply copies
 * own flags, ancestors' flags, changed bits and positional arguments into the record before the
 * handler runs. verifyTree calls every command's verify, which resolves inherited and given names
 * against the declared flags and catches type mismatches without touching the record. The rest are
 * helpers commands share: the tree's Env, a not-built handler and a deprecated copy of a command.
 */
#include "cli/internal/cmdutil/verb.h"

#include <cstdlib>
#include <iostream>

#include "cli/internal/cmdutil/env.h"

namespace tavrik {

// Filled when the command's flags are first read, then read by the hooks. One shared object is
// what lets records made inside deferFlags reach apply and verify.
struct FlagBinder::Bindings {
  struct Own {
    std::shared_ptr<cmdline::Flag> flag;
    cmdline::Target field;
  };
  struct Inherited {
    std::string name;
    cmdline::Target field;
  };
  struct Given {
    std::string name;
    bool* field;
  };
  std::vector<Own> own;
  std::vector<Inherited> inherited;
  std::vector<Given> given;
  // Null means the verb did not ask for positional arguments, and apply leaves them untouched.
  std::vector<std::string>* args = nullptr;
  int* argsLenAtDash = nullptr;

  // Fills the fields from the parsed command line.
  errs::Error apply(const cmdline::Command& cmd, const cmdline::Args& positional) const {
    (void)cmd.flags();  // the deferred definitions fill own
    // Bindings are applied in order: own flags, then inherited flags, then changed bits. A failing
    // copy returns at once, before the later groups are set.
    for (const auto& b : own) {
      if (auto err = cmdline::copyValue(*b.flag, b.field)) return err;
    }
    for (const auto& b : inherited) {
      // cmd.flag also finds an ancestor's persistent flag, as the group's --peripheral in the test
      // shows.
      const cmdline::Flag* flag = cmd.flag(b.name);
      if (flag == nullptr) return errs::New("no flag --" + b.name + " above " + cmd.commandPath());
      if (auto err = cmdline::copyValue(*flag, b.field)) return err;
    }
    // changed is true whenever the flag appeared on the line, even with an empty value such as
    // --name=.
    for (const auto& b : given) *b.field = cmd.changed(b.name);
    if (args != nullptr) *args = positional;
    if (argsLenAtDash != nullptr) *argsLenAtDash = cmd.argsLenAtDash();
    return {};
  }

  // What apply would find wrong in the declarations, before any parsing.
  errs::Error verify(const cmdline::Command& cmd) const {
    (void)cmd.flags();  // the deferred definitions fill inherited and given
    for (const auto& b : inherited) {
      const cmdline::Flag* flag = cmd.flag(b.name);
      if (flag == nullptr) {
        return errs::New(cmd.commandPath() + ": reads --" + b.name + ", which nothing declares");
      }
      // Copying into a scratch field shows a type mismatch without touching the record.
      errs::Error err = std::visit(
          [flag](auto* field) {
            // scratch is a default-built value of the field's own type. For a bool field read from
            // a string flag, copyValue fails here, just as it would at run time.
            std::remove_pointer_t<decltype(field)> scratch{};
            return cmdline::copyValue(*flag, &scratch);
          },
          b.field);
      // Prefixes the path, giving for example "probe read: flag --peripheral is a string, not the
      // type of the field it is read into".
      if (err) return errs::Wrap(cmd.commandPath() + ": ", err);
    }
    // A given binding needs only the name to exist, since any flag type can report whether it
    // changed.
    for (const auto& b : given) {
      if (cmd.flag(b.name) == nullptr) {
        return errs::New(cmd.commandPath() + ": reads --" + b.name + ", which nothing declares");
      }
    }
    return {};
  }
};

FlagBinder::FlagBinder(cmdline::Command& cmd)
    : cmd_(cmd), bindings_(std::make_shared<Bindings>()) {}
// Reuses the Bindings of an earlier binder, so the deferred definition records into the same
// object the hooks read.
FlagBinder::FlagBinder(cmdline::Command& cmd, std::shared_ptr<Bindings> bindings)
    : cmd_(cmd), bindings_(std::move(bindings)) {}
FlagBinder::~FlagBinder() = default;
FlagBinder::FlagBinder(FlagBinder&&) noexcept = default;

namespace {

// The typed methods below go through here. Each adds the flag to cmd's set and records it with its
// field, then returns the flag so callers can set more on it.
cmdline::Flag& bindFlag(cmdline::Command& cmd, FlagBinder::Bindings& b, cmdline::Flag& flag,
                        cmdline::Target field) {
  b.own.push_back({cmd.flags().shared(flag.name), field});
  // The field holds the default until the command line is parsed.
  (void)cmdline::copyValue(flag, field);
  return flag;
}

}  // namespace

cmdline::Flag& FlagBinder::boolean(bool* field, const std::string& name,
                                   const std::string& shorthand, bool def,
                                   const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addBool(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::string(std::string* field, const std::string& name,
                                  const std::string& shorthand, const std::string& def,
                                  const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addString(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::integer(int64_t* field, const std::string& name,
                                   const std::string& shorthand, int def,
                                   const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addInt(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::int64(int64_t* field, const std::string& name,
                                 const std::string& shorthand, int64_t def,
                                 const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addInt64(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::uint32(uint64_t* field, const std::string& name,
                                  const std::string& shorthand, uint32_t def,
                                  const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addUint32(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::uint64(uint64_t* field, const std::string& name,
                                  const std::string& shorthand, uint64_t def,
                                  const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addUint64(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::float64(double* field, const std::string& name,
                                   const std::string& shorthand, double def,
                                   const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addFloat64(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::duration(std::chrono::nanoseconds* field, const std::string& name,
                                    const std::string& shorthand, std::chrono::nanoseconds def,
                                    const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addDuration(name, shorthand, def, usage), field);
}

cmdline::Flag& FlagBinder::stringSlice(std::vector<std::string>* field, const std::string& name,
                                       const std::string& shorthand,
                                       const std::vector<std::string>& def,
                                       const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addStringSlice(name, shorthand, def, usage),
                  field);
}

cmdline::Flag& FlagBinder::stringArray(std::vector<std::string>* field, const std::string& name,
                                       const std::string& shorthand,
                                       const std::vector<std::string>& def,
                                       const std::string& usage) {
  return bindFlag(cmd_, *bindings_, cmd_.flags().addStringArray(name, shorthand, def, usage),
                  field);
}

// The binding is only recorded here. The name is resolved later, by verify over the finished tree
// and by apply at run time, because a verb is built before it is added to its group.
void FlagBinder::inherited(cmdline::Target field, const std::string& name) {
  bindings_->inherited.push_back({name, field});
}

void FlagBinder::given(bool* field, const std::string& name) {
  bindings_->given.push_back({name, field});
}

// A later call replaces the earlier target, so only one field receives the arguments.
void FlagBinder::args(std::vector<std::string>* field) { bindings_->args = field; }

void FlagBinder::argsLenAtDash(int* field) { bindings_->argsLenAtDash = field; }

// Moves the pointer out and leaves this binder's empty. bindRun calls this so the hooks hold the
// bindings.
std::shared_ptr<FlagBinder::Bindings> FlagBinder::take() { return std::move(bindings_); }

namespace verbdetail {

std::unique_ptr<cmdline::Command> newCommand(std::string use, std::string shortHelp,
                                             std::string longHelp, cmdline::ArgsRule args) {
  auto cmd =
      std::make_unique<cmdline::Command>(std::move(use), std::move(shortHelp), std::move(longHelp));
  cmd->args = std::move(args);
  return cmd;
}

// verify is installed even without a handler, so verifyTree still checks a verb that is not built.
void bindRun(cmdline::Command& cmd, FlagBinder& binder, std::function<errs::Error(Env&)> run) {
  std::shared_ptr<FlagBinder::Bindings> b = binder.take();
  cmd.verify = [b](const cmdline::Command& c) { return b->verify(c); };
  if (!run) {
    // This handler never applies the bindings. It only reports the failure, as in "tavrik probe
    // later: not built yet".
    cmd.run = [](cmdline::Command& c, const cmdline::Args&) { return notBuiltYet(c); };
    return;
  }
  cmd.run = [b, run = std::move(run)](cmdline::Command& c, const cmdline::Args& args) {
    // apply must come first, because the options record the handler reads is only filled here.
    if (auto err = b->apply(c, args)) return err;
    Env& env = envOf(c);
    // Set on each run, so the shared Env names the verb actually running.
    env.commandPath = c.commandPath();
    return run(env);
  };
}

}  // namespace verbdetail

// Any context that is not an Env aborts the process, so callers always get a reference back.
Env& envOf(const cmdline::Command& cmd) {
  auto* env = dynamic_cast<Env*>(cmd.context());
  if (env == nullptr) {
    // A tree run without an environment is a programming error.
    std::cerr << "tavrik: " << cmd.commandPath() << " ran without an environment\n";
    std::abort();
  }
  return *env;
}

errs::Error notBuiltYet(const cmdline::Command& cmd) {
  // errs::User marks this as a user error, unlike the binding errors, which are built with
  // errs::New.
  return errs::User(cmd.commandPath() + ": not built yet");
}

// The copied run and verify hooks capture the same Bindings pointer, so running either command
// fills the same fields.
std::unique_ptr<cmdline::Command> deprecatedAlias(cmdline::Command& cmd, const std::string& path) {
  auto copy = std::make_unique<cmdline::Command>(cmd.use, cmd.shortHelp);
  copy->args = cmd.args;
  copy->run = cmd.run;
  copy->verify = cmd.verify;
  copy->deprecated = "use '" + path + "' instead";
  // Deferred like a verb's own flags. Reading original->flags() runs the original's deferred
  // definition, and each flag the copy lacks by exact name is then added to it.
  copy->deferFlags([original = &cmd](cmdline::Command& c) {
    for (const auto& flag : original->flags().flags()) {
      if (c.flags().lookupExact(flag->name) == nullptr) c.flags().addFlag(flag);
    }
  });
  return copy;
}

// Depth first, with a parent checked before its children. It stops at the first error, so later
// commands go unchecked.
errs::Error verifyTree(const cmdline::Command& root) {
  if (root.verify) {
    if (auto err = root.verify(root)) return err;
  }
  for (const auto& child : root.commands()) {
    if (auto err = verifyTree(*child)) return err;
  }
  return {};
}

}  // namespace tavrik
