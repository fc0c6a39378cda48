// A small command-line framework: a tree of commands with flags
// (--flag=v, --flag v, -p v, -pv, clustered booleans, persistent flags),
// argument rules, help, completion and version output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace cmdline {

class Command;
class FlagSet;

using Args = std::vector<std::string>;

// The value behind a flag.
class Value {
 public:
  virtual ~Value() = default;
  // Parses and stores text given on the command line; a repeatable value appends.
  virtual errs::Error set(const std::string& text) = 0;
  // The current value as text ("[a,b]" for lists).
  virtual std::string string() const = 0;
  // The type name shown in help and errors: "bool", "string", "int",
  // "int64", "uint32", "uint64", "float64", "duration", "stringSlice",
  // "stringArray", or a program-defined name.
  virtual std::string type() const = 0;
};

struct Flag {
  std::string name;
  std::string shorthand;  // empty or one character
  std::string usage;
  std::string defValue;     // the default as text
  std::string noOptDefVal;  // implied value when given bare ("true" for booleans)
  std::string deprecated;   // non-empty: hidden from help, warns when used
  bool hidden = false;
  bool changed = false;  // set on the command line
  std::shared_ptr<Value> value;
  std::map<std::string, std::vector<std::string>> annotations;
};

// Normalises a long flag name; gets the flag set it works on (test it with
// lookupExact: lookup would normalise again).
using NormalizeFunc = std::function<std::string(const FlagSet& set, const std::string& name)>;

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definers; each returns the new flag for further settings. A shorthand
  // is "" or one character.
  Flag& addBool(const std::string& name, const std::string& shorthand, bool def,
                const std::string& usage);
  Flag& addString(const std::string& name, const std::string& shorthand, const std::string& def,
                  const std::string& usage);
  Flag& addInt(const std::string& name, const std::string& shorthand, int def,
               const std::string& usage);
  Flag& addInt64(const std::string& name, const std::string& shorthand, int64_t def,
                 const std::string& usage);
  Flag& addUint32(const std::string& name, const std::string& shorthand, uint32_t def,
                  const std::string& usage);
  Flag& addUint64(const std::string& name, const std::string& shorthand, uint64_t def,
                  const std::string& usage);
  Flag& addFloat64(const std::string& name, const std::string& shorthand, double def,
                   const std::string& usage);
  // Durations as textfmt::parseDuration reads them ("1h30m", "500ms").
  Flag& addDuration(const std::string& name, const std::string& shorthand,
                    std::chrono::nanoseconds def, const std::string& usage);
  // Repeatable; each value is split at commas as one CSV record reads (a quoted
  // item may hold a comma); the first use replaces the default.
  Flag& addStringSlice(const std::string& name, const std::string& shorthand,
                       const std::vector<std::string>& def, const std::string& usage);
  // Repeatable; each occurrence is one item, never split.
  Flag& addStringArray(const std::string& name, const std::string& shorthand,
                       const std::vector<std::string>& def, const std::string& usage);
  // A flag with a program-defined value; defValue is taken from value->string().
  Flag& addValue(const std::string& name, const std::string& shorthand,
                 std::shared_ptr<Value> value, const std::string& usage);
  // Adds an existing flag object (shared, so two commands can own one value).
  void addFlag(std::shared_ptr<Flag> flag);
  // Adds the flag unless one of that name exists; a shorthand already taken
  // is left unbound. Returns whether the flag was added.
  bool mergeFlag(std::shared_ptr<Flag> flag);

  // Sets a flag by long name as the command line would, marking it changed.
  // A deprecated flag appends its warning line to notes.
  errs::Error set(const std::string& name, const std::string& value, std::string* notes = nullptr);
  // Parses the words (interspersed flags and arguments, "--" ends flags)
  // and stores the positional arguments; argsLenAtDash receives how many of
  // them came before a "--", or -1 when there was none.
  errs::Error parse(const Args& args, Args* positional, std::string* notes = nullptr,
                    int* argsLenAtDash = nullptr);

  // Lookup by long name, after normalisation.
  Flag* lookup(const std::string& name) const;
  // Lookup by exact stored name, without normalisation.
  Flag* lookupExact(const std::string& name) const;
  Flag* lookupShorthand(char c) const;
  std::shared_ptr<Flag> shared(const std::string& name) const;

  // Flags in the order they were added.
  const std::vector<std::shared_ptr<Flag>>& flags() const;
  bool empty() const;

  void setNormalizeFunc(NormalizeFunc fn);
  const NormalizeFunc& normalizeFunc() const;
  std::string normalize(const std::string& name) const;

  errs::Error markHidden(const std::string& name);
  errs::Error markDeprecated(const std::string& name, const std::string& note);

  // Help lines for the visible flags, sorted by name: "  -p, --name type" or
  // "      --name type", then the usage, default and any deprecation, all
  // starting three blanks past the longest of those heads.
  std::string flagUsages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A field a flag's parsed value is copied into: bool, string, int and
// int64 (int64_t), uint32 and uint64 (uint64_t), float64, duration, and the
// string lists.
using Target = std::variant<bool*, std::string*, int64_t*, uint64_t*, double*,
                            std::chrono::nanoseconds*, std::vector<std::string>*>;
// Copies the flag's value into target; fails when their types differ.
errs::Error copyValue(const Flag& flag, const Target& target);

// What parse returns for -h or --help when no such flag is defined.
const errs::Error& ErrHelp();

// Checks the positional arguments before the handler runs.
using ArgsRule = std::function<errs::Error(const Command& cmd, const Args& args)>;
// A command's handler.
using RunFunc = std::function<errs::Error(Command& cmd, const Args& args)>;

// Argument rules with their conventional failure texts.
ArgsRule ExactArgs(int n);           // "accepts %d arg(s), received %d"
ArgsRule MaximumNArgs(int n);        // "accepts at most %d arg(s), received %d"
ArgsRule MinimumNArgs(int n);        // "requires at least %d arg(s), only received %d"
ArgsRule RangeArgs(int lo, int hi);  // "accepts between %d and %d arg(s), received %d"
ArgsRule NoArgs();                   // "unknown command %q for %q"
ArgsRule ArbitraryArgs();

// What the program hands its handlers; the root holds it for the whole tree.
class RunContext {
 public:
  virtual ~RunContext() = default;
};

class Command {
 public:
  Command();
  explicit Command(std::string use, std::string shortHelp = {}, std::string longHelp = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Record fields, set while the tree is built.
  std::string use;  // first word is the name
  std::vector<std::string> aliases;
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  std::string version;  // root only: enables --version
  std::string deprecated;
  bool hidden = false;
  ArgsRule args;  // empty: the framework's no-rule behaviour
  RunFunc run;    // empty: the command prints its help
  // Checks the command's declarations once the tree is complete (flags it
  // reads from its ancestors); empty when there is nothing to check.
  std::function<errs::Error(const Command& cmd)> verify;
  // Words offered by shell completion for the positional arguments.
  std::vector<std::string> validArgs;
  std::map<std::string, std::string> annotations;

  // Adds a child and returns it.
  Command& add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const;
  Command* parent() const;
  Command& root();
  const Command& root() const;

  std::string name() const;
  // "tavrik station list"
  std::string commandPath() const;
  bool hasSubCommands() const;
  bool runnable() const { return static_cast<bool>(run); }
  // Not hidden, not deprecated, and runnable or with available children.
  bool isAvailable() const;
  // The first child whose name or alias equals word exactly.
  Command* findChild(const std::string& word) const;

  FlagSet& flags();            // local flags
  FlagSet& persistentFlags();  // flags also seen by descendants
  const FlagSet& flags() const;
  const FlagSet& persistentFlags() const;
  // Defines flags when something first reads them (parsing, help,
  // completion, a lookup) instead of now: a command line runs one command
  // of a tree that has hundreds. Definitions deferred twice run in order.
  void deferFlags(std::function<void(Command& cmd)> define);
  // Persistent flags of the ancestors (what this command inherits).
  std::vector<std::shared_ptr<Flag>> inheritedFlags() const;
  // A flag as this command sees it: local, own persistent, then inherited.
  Flag* flag(const std::string& name) const;

  // The root's run context; nullptr when none was set.
  void setContext(RunContext* context);
  RunContext* context() const;

  // Typed reads of a flag's value; an undefined flag reads as the empty value.
  std::string getString(const std::string& name) const;
  bool getBool(const std::string& name) const;
  int64_t getInt(const std::string& name) const;    // int, int64, uint32
  uint64_t getUint(const std::string& name) const;  // uint32, uint64
  double getFloat(const std::string& name) const;
  std::chrono::nanoseconds getDuration(const std::string& name) const;
  std::vector<std::string> getStrings(const std::string& name) const;  // slices and arrays
  // Whether the flag was set on the command line.
  bool changed(const std::string& name) const;

  // Flag groups, checked after parsing.
  void markFlagRequired(const std::string& name);
  void markFlagsRequiredTogether(const std::vector<std::string>& names);
  void markFlagsOneRequired(const std::vector<std::string>& names);
  void markFlagsMutuallyExclusive(const std::vector<std::string>& names);

  // Applies to every flag set of the tree, present and future.
  void setGlobalNormalizationFunc(NormalizeFunc fn);

  // Streams; children use their parent's unless set.
  void setOut(std::ostream* out);
  void setErr(std::ostream* err);
  void setIn(std::istream* in);
  std::ostream& out() const;
  std::ostream& err() const;
  std::istream& in() const;
  // The standard input as a file descriptor when it is the process's stdin, else -1.
  int inFd() const;
  void setInFd(int fd);

  std::string useLine() const;
  std::string usageString() const;
  std::string helpString() const;

  // Root only: parse the words, find the command, check flags and
  // arguments and run it. Help, version and completion are served here.
  errs::Error execute(const Args& words);

  // The command found by the last execute (for tests).
  Command* executed() const;
  // How many positional arguments of the last run came before a "--" on
  // the command line; -1 when there was none.
  int argsLenAtDash() const;

  // Framework internals.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cmdline
