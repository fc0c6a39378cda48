// The command tree: finding the command the words name, checking flags and
// arguments, and running it.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <type_traits>
#include <variant>

#include "cli/internal/cmdline/cmdline_internal.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cmdline {

namespace {

// Prints the message to standard error and aborts the process; used for programming errors in how
// the tree is built, not for user input errors.
[[noreturn]] void misuse(const std::string& what) {
  std::cerr << "cmdline: " << what << "\n";
  std::abort();
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Formats up to three integers into a 128-byte buffer; snprintf truncates longer text, and formats
// with fewer than three specifiers ignore the trailing values, so two-number messages leave c at
// its default.
std::string fmtCount(const char* format, int a, int b, int c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument rules

ArgsRule ExactArgs(int n) {
  // The rule captures n by value, so the returned function stays valid after this call; args are
  // the positional words left after flag parsing.
  return [n](const Command&, const Args& args) -> errs::Error {
    int got = static_cast<int>(args.size());
    if (got != n) return errs::New(fmtCount("accepts %d arg(s), received %d", n, got));
    return {};
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> errs::Error {
    int got = static_cast<int>(args.size());
    if (got > n) return errs::New(fmtCount("accepts at most %d arg(s), received %d", n, got));
    return {};
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> errs::Error {
    int got = static_cast<int>(args.size());
    if (got < n) {
      return errs::New(fmtCount("requires at least %d arg(s), only received %d", n, got));
    }
    return {};
  };
}

ArgsRule RangeArgs(int lo, int hi) {
  // Both bounds are inclusive: RangeArgs(1, 2) accepts 1 or 2 words and rejects 0 or 3.
  return [lo, hi](const Command&, const Args& args) -> errs::Error {
    int got = static_cast<int>(args.size());
    if (got < lo || got > hi) {
      return errs::New(fmtCount("accepts between %d and %d arg(s), received %d", lo, hi, got));
    }
    return {};
  };
}

ArgsRule NoArgs() {
  // Any positional word is reported as an unknown command, naming the first word and the full
  // command path.
  return [](const Command& cmd, const Args& args) -> errs::Error {
    if (!args.empty()) {
      return errs::New("unknown command " + textfmt::quote(args[0]) + " for " +
                       textfmt::quote(cmd.commandPath()));
    }
    return {};
  };
}

ArgsRule ArbitraryArgs() {
  return [](const Command&, const Args&) -> errs::Error { return {}; };
}

// ---------------------------------------------------------------------------
// Command record

Command::Command() : impl_(std::make_unique<Impl>()) {}

Command::Command(std::string use, std::string shortHelp, std::string longHelp)
    : use(std::move(use)),
      shortHelp(std::move(shortHelp)),
      longHelp(std::move(longHelp)),
      impl_(std::make_unique<Impl>()) {}

Command::~Command() = default;

// Aborts if the child is this command itself; otherwise it sets the parent link and passes down
// any global normalizer already set. The reference returned stays valid because the vector holds
// the child through a unique_ptr.
Command& Command::add(std::unique_ptr<Command> child) {
  if (child.get() == this) misuse("a command cannot be its own child");
  child->impl_->parent = this;
  if (impl_->globalNormalize) child->setGlobalNormalizationFunc(impl_->globalNormalize);
  impl_->commands.push_back(std::move(child));
  return *impl_->commands.back();
}

const std::vector<std::unique_ptr<Command>>& Command::commands() const { return impl_->commands; }

Command* Command::parent() const { return impl_->parent; }

Command& Command::root() {
  Command* c = this;
  while (c->impl_->parent) c = c->impl_->parent;
  return *c;
}

const Command& Command::root() const {
  const Command* c = this;
  while (c->impl_->parent) c = c->impl_->parent;
  return *c;
}

// The name is the use string up to its first space, so "get [name]" gives "get"; a use string with
// no space is the name as a whole.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::commandPath() const {
  // Built by recursion up the parents, so a child "get" of a root "app" gives "app get".
  if (impl_->parent) return impl_->parent->commandPath() + " " + name();
  return name();
}

bool Command::hasSubCommands() const { return !impl_->commands.empty(); }

bool isHelpCommand(const Command& cmd) {
  // A command is the help command only when its parent's helpCommand pointer points at it.
  return cmd.parent() && cmd.parent()->impl().helpCommand == &cmd;
}

bool Command::isAvailable() const {
  // Deprecated, hidden and help commands never count as available. A command that cannot run
  // counts only if at least one descendant, checked recursively, is available.
  if (!deprecated.empty() || hidden || isHelpCommand(*this)) return false;
  if (runnable()) return true;
  for (const auto& c : impl_->commands) {
    if (c->isAvailable()) return true;
  }
  return false;
}

Command* Command::findChild(const std::string& word) const {
  // Children are checked in the order they were added; the first whose name or any alias equals
  // the word wins.
  for (const auto& c : impl_->commands) {
    if (c->name() == word) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

namespace {

// Runs the command's deferred flag definitions, once.
void defineFlags(const Command& cmd) {
  Command::Impl& impl = cmd.impl();
  if (!impl.defineFlags) return;
  // Taken out first: the definitions read the flags they define.
  auto define = std::move(impl.defineFlags);
  // Set to null explicitly, because a moved-from std::function is left in an unspecified state;
  // with null, flags() calls made inside the definitions return at once instead of recursing.
  impl.defineFlags = nullptr;
  define(const_cast<Command&>(cmd));
}

}  // namespace

void Command::deferFlags(std::function<void(Command& cmd)> define) {
  // A second deferral does not replace the first: both run in the order they were registered.
  if (impl_->defineFlags) {
    define = [first = std::move(impl_->defineFlags), then = std::move(define)](Command& cmd) {
      first(cmd);
      then(cmd);
    };
  }
  impl_->defineFlags = std::move(define);
}

FlagSet& Command::flags() {
  // Every accessor runs any pending definitions first, so flags declared through deferFlags exist
  // before anything reads them.
  defineFlags(*this);
  return impl_->flags;
}
FlagSet& Command::persistentFlags() {
  defineFlags(*this);
  return impl_->persistent;
}
const FlagSet& Command::flags() const {
  defineFlags(*this);
  return impl_->flags;
}
const FlagSet& Command::persistentFlags() const {
  defineFlags(*this);
  return impl_->persistent;
}

std::vector<std::shared_ptr<Flag>> Command::inheritedFlags() const {
  return inheritedFlagSet(*this)->flags();
}

Flag* Command::flag(const std::string& name) const {
  // Lookup order is local flags, then this command's persistent flags, then each ancestor's
  // persistent flags from nearest to root; the first match wins.
  if (Flag* f = flags().lookup(name)) return f;
  if (Flag* f = persistentFlags().lookup(name)) return f;
  for (const Command* p = impl_->parent; p; p = p->impl_->parent) {
    if (Flag* f = p->persistentFlags().lookup(name)) return f;
  }
  return nullptr;
}

// Stored on the root only, so every command in the tree shares one context and a child setting it
// changes it for all.
void Command::setContext(RunContext* context) { root().impl_->context = context; }

RunContext* Command::context() const { return root().impl_->context; }

errs::Error copyValue(const Flag& flag, const Target& target) {
  const Value* value = flag.value.get();
  // Each pointer type in the target variant is matched with the Value subclass of the same type;
  // the last branch handles any remaining alternative as a list. On a mismatch nothing is written
  // and false is returned.
  bool copied = std::visit(
      [value](auto* field) -> bool {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, bool>) {
          auto* v = dynamic_cast<const BoolValue*>(value);
          if (v) *field = v->get();
          return v != nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          auto* v = dynamic_cast<const StringValue*>(value);
          if (v) *field = v->string();
          return v != nullptr;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto* v = dynamic_cast<const IntValue*>(value);
          if (v) *field = v->get();
          return v != nullptr;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          auto* v = dynamic_cast<const UintValue*>(value);
          if (v) *field = v->get();
          return v != nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          auto* v = dynamic_cast<const FloatValue*>(value);
          if (v) *field = v->get();
          return v != nullptr;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          auto* v = dynamic_cast<const DurationValue*>(value);
          if (v) *field = v->get();
          return v != nullptr;
        } else {
          auto* v = dynamic_cast<const ListValue*>(value);
          if (v) *field = v->get();
          return v != nullptr;
        }
      },
      target);
  if (copied) return {};
  return errs::New("flag --" + flag.name + " is a " + value->type() +
                   ", not the type of the field it is read into");
}

std::string Command::getString(const std::string& name) const {
  Flag* f = flag(name);
  // A missing flag gives an empty string; any flag type is rendered through its value's string
  // form.
  return f ? f->value->string() : "";
}

bool Command::getBool(const std::string& name) const {
  Flag* f = flag(name);
  // The remaining getters return the type's zero value when the flag is missing or holds a
  // different value type, so a wrong type cannot be told apart from an unset flag.
  auto* v = f ? dynamic_cast<const BoolValue*>(f->value.get()) : nullptr;
  return v && v->get();
}

int64_t Command::getInt(const std::string& name) const {
  Flag* f = flag(name);
  if (!f) return 0;
  if (auto* v = dynamic_cast<const IntValue*>(f->value.get())) return v->get();
  // An unsigned flag is also accepted here and converted to int64_t.
  if (auto* v = dynamic_cast<const UintValue*>(f->value.get()))
    return static_cast<int64_t>(v->get());
  return 0;
}

uint64_t Command::getUint(const std::string& name) const {
  Flag* f = flag(name);
  auto* v = f ? dynamic_cast<const UintValue*>(f->value.get()) : nullptr;
  return v ? v->get() : 0;
}

double Command::getFloat(const std::string& name) const {
  Flag* f = flag(name);
  auto* v = f ? dynamic_cast<const FloatValue*>(f->value.get()) : nullptr;
  return v ? v->get() : 0;
}

std::chrono::nanoseconds Command::getDuration(const std::string& name) const {
  Flag* f = flag(name);
  auto* v = f ? dynamic_cast<const DurationValue*>(f->value.get()) : nullptr;
  return v ? v->get() : std::chrono::nanoseconds(0);
}

std::vector<std::string> Command::getStrings(const std::string& name) const {
  Flag* f = flag(name);
  auto* v = f ? dynamic_cast<const ListValue*>(f->value.get()) : nullptr;
  return v ? v->get() : std::vector<std::string>{};
}

bool Command::changed(const std::string& name) const {
  Flag* f = flag(name);
  return f && f->changed;
}

void Command::markFlagRequired(const std::string& name) {
  // Unlike the group marks below, a missing name is ignored here without any error.
  if (Flag* f = flag(name)) f->annotations[kAnnotationRequired] = {"true"};
}

namespace {

void markGroup(Command& cmd, const std::vector<std::string>& names, const char* annotation) {
  // The group key is the names joined by spaces, e.g. {"a", "b"} gives "a b"; that same key is
  // appended to each member's annotation, which groupStatus later splits back apart.
  std::string group = textfmt::join(names, " ");
  for (const auto& n : names) {
    Flag* f = cmd.flag(n);
    if (!f)
      misuse("failed to find flag \"" + n + "\" to mark it in the flag group [" + group + "]");
    f->annotations[annotation].push_back(group);
  }
}

}  // namespace

void Command::markFlagsRequiredTogether(const std::vector<std::string>& names) {
  markGroup(*this, names, kAnnotationRequiredTogether);
}

void Command::markFlagsOneRequired(const std::vector<std::string>& names) {
  markGroup(*this, names, kAnnotationOneRequired);
}

void Command::markFlagsMutuallyExclusive(const std::vector<std::string>& names) {
  markGroup(*this, names, kAnnotationExclusive);
}

void Command::setGlobalNormalizationFunc(NormalizeFunc fn) {
  // Applies to both flag sets and recurses into existing children; children added later get it
  // from add().
  impl_->flags.setNormalizeFunc(fn);
  impl_->persistent.setNormalizeFunc(fn);
  impl_->globalNormalize = fn;
  for (auto& c : impl_->commands) c->setGlobalNormalizationFunc(fn);
}

void Command::setOut(std::ostream* out) { impl_->out = out; }
void Command::setErr(std::ostream* err) { impl_->err = err; }
void Command::setIn(std::istream* in) { impl_->in = in; }

std::ostream& Command::out() const {
  // The nearest command in the parent chain that has a stream set supplies it; the standard stream
  // is used only when none does.
  for (const Command* c = this; c; c = c->impl_->parent) {
    if (c->impl_->out) return *c->impl_->out;
  }
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c; c = c->impl_->parent) {
    if (c->impl_->err) return *c->impl_->err;
  }
  return std::cerr;
}

std::istream& Command::in() const {
  for (const Command* c = this; c; c = c->impl_->parent) {
    if (c->impl_->in) return *c->impl_->in;
  }
  return std::cin;
}

int Command::inFd() const {
  for (const Command* c = this; c; c = c->impl_->parent) {
    if (c->impl_->inFdSet) return c->impl_->inFd;
    // A command that has an input stream but no explicit descriptor returns standard input's
    // descriptor only if that stream is std::cin, and -1 for any other stream.
    if (c->impl_->in) return c->impl_->in == &std::cin ? STDIN_FILENO : -1;
  }
  return STDIN_FILENO;
}

void Command::setInFd(int fd) {
  impl_->inFd = fd;
  impl_->inFdSet = true;
}

std::ostream& outOrStderr(const Command& cmd) {
  // Uses the nearest explicit output stream, but falls back to the error stream rather than
  // std::cout when none is set.
  for (const Command* c = &cmd; c; c = c->parent()) {
    if (c->impl().out) return *c->impl().out;
  }
  return cmd.err();
}

// Held on the root and set by execute() after the command is found.
Command* Command::executed() const { return root().impl_->executed; }

int Command::argsLenAtDash() const { return impl_->argsLenAtDash; }

// ---------------------------------------------------------------------------
// Flag views

std::unique_ptr<FlagSet> mergedFlags(const Command& cmd, bool forFind) {
  auto set = std::make_unique<FlagSet>();
  // The set uses the local flags' normalizer so lookups on the merged view match names the same
  // way the command does.
  set->setNormalizeFunc(cmd.flags().normalizeFunc());
  for (const auto& f : cmd.flags().flags()) {
    // When finding commands, flags added by the framework (help and version) are left out of the
    // local part of the view.
    if (forFind && f->annotations.count(kAnnotationSetByFramework)) continue;
    set->mergeFlag(f);
  }
  // Flags go in as local, then own persistent, then ancestors' persistent from nearest to root.
  for (const auto& f : cmd.persistentFlags().flags()) set->mergeFlag(f);
  for (const Command* p = cmd.parent(); p; p = p->parent()) {
    for (const auto& f : p->persistentFlags().flags()) set->mergeFlag(f);
  }
  return set;
}

std::unique_ptr<FlagSet> localFlagSet(const Command& cmd) {
  auto set = std::make_unique<FlagSet>();
  // The local view holds this command's own flags and persistent flags, without anything from
  // ancestors.
  set->setNormalizeFunc(cmd.impl().globalNormalize);
  for (const auto& f : cmd.flags().flags()) set->mergeFlag(f);
  for (const auto& f : cmd.persistentFlags().flags()) set->mergeFlag(f);
  return set;
}

std::unique_ptr<FlagSet> inheritedFlagSet(const Command& cmd) {
  auto local = localFlagSet(cmd);
  auto set = std::make_unique<FlagSet>();
  set->setNormalizeFunc(cmd.impl().globalNormalize);
  for (const Command* p = cmd.parent(); p; p = p->parent()) {
    for (const auto& f : p->persistentFlags().flags()) {
      // An ancestor's persistent flag is inherited only if no local flag has the same name, so a
      // local definition hides it.
      if (!local->lookup(f->name)) set->mergeFlag(f);
    }
  }
  return set;
}

void initHelpFlag(Command& cmd) {
  auto merged = mergedFlags(cmd);
  // Skipped if any visible flag is already named help. The -h shorthand is given only if no
  // visible flag already uses it.
  if (merged->lookup("help")) return;
  std::string usage = "help for " + (cmd.name().empty() ? std::string("this command") : cmd.name());
  Flag& f = cmd.flags().addBool("help", merged->lookupShorthand('h') ? "" : "h", false, usage);
  // The framework mark lets mergedFlags leave this flag out when finding commands.
  f.annotations[kAnnotationSetByFramework] = {"true"};
}

void initVersionFlag(Command& cmd) {
  // A version flag is added only to commands that have a version string.
  if (cmd.version.empty()) return;
  auto merged = mergedFlags(cmd);
  if (merged->lookup("version")) return;
  std::string usage =
      "version for " + (cmd.name().empty() ? std::string("this command") : cmd.name());
  Flag& f = cmd.flags().addBool("version", merged->lookupShorthand('v') ? "" : "v", false, usage);
  f.annotations[kAnnotationSetByFramework] = {"true"};
}

// ---------------------------------------------------------------------------
// Finding the command

namespace {

bool takesValue(const std::string& s, const FlagSet& flags) {
  // A word with '=' carries its own value. A bare long or single-letter short flag takes the next
  // word unless the flag has a no-option default; unknown flags are assumed to take one. Combined
  // shorthands like "-abc" and non-flag words take none.
  if (s.find('=') != std::string::npos) return false;
  if (startsWith(s, "--")) {
    Flag* f = flags.lookup(s.substr(2));
    return !(f && !f->noOptDefVal.empty());
  }
  if (s.size() == 2 && s[0] == '-') {
    Flag* f = flags.lookupShorthand(s[1]);
    return !(f && !f->noOptDefVal.empty());
  }
  return false;
}

// The words that may name commands: flags and their values left out.
Args stripFlags(const Args& args, const FlagSet& flags) {
  Args commands;
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    // Nothing after "--" can name a command.
    if (s == "--") break;
    if (takesValue(s, flags)) {
      // Stops when at most the flag's value remains: for {"--out", "x"} the result is empty, while
      // {"--out", "x", "sub"} skips "x" and keeps "sub".
      if (args.size() - i <= 1) break;
      i++;
      continue;
    }
    // Words starting with '-' that take no value are dropped; empty words are dropped too.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// The words without the first non-flag occurrence of x.
Args argsMinusFirstX(const Args& args, const std::string& x, const FlagSet& flags) {
  for (size_t pos = 0; pos < args.size(); pos++) {
    const std::string& s = args[pos];
    if (s == "--") break;
    // Skips the value word of a flag that takes one, so a value equal to x is never removed.
    if (takesValue(s, flags)) {
      pos++;
      continue;
    }
    if (!startsWith(s, "-") && s == x) {
      // For {"-v", "sub", "a"} with x "sub" the result is {"-v", "a"}; if x occurs only after "--"
      // or not at all, the words come back unchanged.
      Args out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Edit distance over bytes.
int levenshtein(const std::string& s, const std::string& t) {
  // Two rolling rows of length t.size()+1 hold the distances from each prefix of s to every prefix
  // of t; after the final swap prev holds the last row.
  std::vector<int> prev(t.size() + 1), cur(t.size() + 1);
  for (size_t j = 0; j <= t.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= s.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= t.size(); j++) {
      cur[j] =
          s[i - 1] == t[j - 1] ? prev[j - 1] : 1 + std::min({prev[j], cur[j - 1], prev[j - 1]});
    }
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

std::string suggestionsFor(const Command& cmd, const std::string& word) {
  std::string lowWord = textfmt::asciiLower(word);
  std::string out;
  for (const auto& c : cmd.commands()) {
    if (!c->isAvailable()) continue;
    std::string lowName = textfmt::asciiLower(c->name());
    // Matching is case-insensitive and accepts a distance of at most 2 or a name that begins with
    // the word; "stauts" matches "status" at distance 2.
    if (levenshtein(lowWord, lowName) <= 2 || startsWith(lowName, lowWord)) {
      out += "\t" + c->name() + "\n";
    }
  }
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

// A command without an argument rule: leaves take anything, the root
// refuses words that name no command.
errs::Error legacyArgs(const Command& cmd, const Args& args) {
  // Leaves accept any words. Among commands with children only the root rejects words, so an
  // intermediate command silently accepts unknown words.
  if (!cmd.hasSubCommands()) return {};
  if (!cmd.parent() && !args.empty()) {
    return errs::New("unknown command " + textfmt::quote(args[0]) + " for " +
                     textfmt::quote(cmd.commandPath()) + suggestionsFor(cmd, args[0]));
  }
  return {};
}

}  // namespace

FindResult findCommand(Command& root, const Args& words) {
  Command* c = &root;
  Args args = words;
  // Each round strips flags known at the current level, so a flag defined on a child is not yet
  // known while its parent is searched; the loop stops at the first word that names no child.
  for (;;) {
    auto flags = mergedFlags(*c, true);
    Args names = stripFlags(args, *flags);
    if (names.empty()) break;
    Command* next = c->findChild(names[0]);
    if (!next) break;
    // Records the exact word used, which may be an alias.
    next->impl().calledAs = names[0];
    args = argsMinusFirstX(args, names[0], *flags);
    c = next;
  }
  FindResult r;
  r.cmd = c;
  r.args = args;
  // The legacy check runs only for commands without an args rule and sees the remaining words with
  // flags stripped.
  if (!c->args) r.err = legacyArgs(*c, stripFlags(args, *mergedFlags(*c, true)));
  return r;
}

// ---------------------------------------------------------------------------
// Running

std::vector<Flag*> sortedFlags(const FlagSet& set) {
  std::vector<Flag*> out;
  for (const auto& f : set.flags()) out.push_back(f.get());
  // Sorted by name so the error messages built from these flags list them in a fixed order.
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

namespace {

errs::Error validateRequiredFlags(const FlagSet& flags) {
  std::vector<std::string> missing;
  for (Flag* f : sortedFlags(flags)) {
    auto it = f->annotations.find(kAnnotationRequired);
    // Required means the first annotation value is "true" and the flag was not set on the command
    // line; a default value does not count as set.
    if (it != f->annotations.end() && !it->second.empty() && it->second[0] == "true" &&
        !f->changed) {
      missing.push_back(f->name);
    }
  }
  if (missing.empty()) return {};
  return errs::New("required flag(s) \"" + textfmt::join(missing, "\", \"") + "\" not set");
}

}  // namespace

GroupStatus groupStatus(const FlagSet& flags, const char* annotation) {
  GroupStatus status;
  for (Flag* f : sortedFlags(flags)) {
    auto it = f->annotations.find(annotation);
    if (it == f->annotations.end()) continue;
    for (const std::string& group : it->second) {
      // Each group is set up once, with every member false, on the first flag that carries it; the
      // changed state of each flag is then filled in as it is reached.
      if (!status.count(group)) {
        auto names = textfmt::split(group, " ");
        // A group counts only where all its flags are defined.
        bool all = std::all_of(names.begin(), names.end(),
                               [&](const std::string& n) { return flags.lookup(n) != nullptr; });
        // A group with an undefined member is skipped for every flag carrying it, since status
        // never gains the key and the check repeats each time.
        if (!all) continue;
        for (const auto& n : names) status[group][n] = false;
      }
      status[group][f->name] = f->changed;
    }
  }
  return status;
}

errs::Error validateFlagGroups(const FlagSet& flags) {
  for (const auto& [group, members] : groupStatus(flags, kAnnotationRequiredTogether)) {
    std::vector<std::string> unset;
    for (const auto& [name, set] : members) {
      if (!set) unset.push_back(name);
    }
    // Passes when all members or none are set; only a partial set fails, listing the unset
    // members.
    if (unset.empty() || unset.size() == members.size()) continue;
    return errs::New("if any flags in the group [" + group +
                     "] are set they must all be set; missing " + bracketList(unset));
  }
  for (const auto& [group, members] : groupStatus(flags, kAnnotationOneRequired)) {
    // Fails when no member of a one-required group was set.
    bool any = std::any_of(members.begin(), members.end(), [](const auto& m) { return m.second; });
    if (!any) {
      return errs::New("at least one of the flags in the group [" + group + "] is required");
    }
  }
  for (const auto& [group, members] : groupStatus(flags, kAnnotationExclusive)) {
    std::vector<std::string> set;
    for (const auto& [name, isSet] : members) {
      if (isSet) set.push_back(name);
    }
    // Fails once two or more members of an exclusive group were set, listing all that were.
    if (set.size() < 2) continue;
    return errs::New("if any flags in the group [" + group +
                     "] are set none of the others can be; " + bracketList(set) + " were all set");
  }
  return {};
}

namespace {

// True only for a defined boolean flag whose value is true.
bool boolFlagSet(const FlagSet& flags, const std::string& name) {
  Flag* f = flags.lookup(name);
  auto* v = f ? dynamic_cast<const BoolValue*>(f->value.get()) : nullptr;
  return v && v->get();
}

errs::Error runCommand(Command& cmd, const Args& words) {
  if (!cmd.deprecated.empty()) {
    cmd.err() << "Command " << textfmt::quote(cmd.name()) << " is deprecated, " << cmd.deprecated
              << "\n";
  }
  // The help and version flags are added here, just before parsing, so the merged set below
  // includes them.
  initHelpFlag(cmd);
  initVersionFlag(cmd);
  auto flags = mergedFlags(cmd);
  Args args = words;
  if (!cmd.impl().disableFlagParsing) {
    std::string notes;
    // Parsing fills args with the positional words and records how many there were before "--";
    // any notes are written to the error stream only after parsing succeeds.
    if (errs::Error err = flags->parse(words, &args, &notes, &cmd.impl().argsLenAtDash)) {
      return err;
    }
    cmd.err() << notes;
  }
  // The help flag takes priority over version, the args rule and all validation.
  if (boolFlagSet(*flags, "help")) return ErrHelp();
  if (!cmd.version.empty() && boolFlagSet(*flags, "version")) {
    if (!cmd.name().empty()) cmd.out() << cmd.name() << " ";
    cmd.out() << "version " << cmd.version << "\n";
    return {};
  }
  // A command that cannot run shows its help, through ErrHelp, instead of failing.
  if (!cmd.runnable()) return ErrHelp();
  if (cmd.args) {
    if (errs::Error err = cmd.args(cmd, args)) return err;
  }
  // With flag parsing disabled the required and group checks are skipped, since no flag was marked
  // changed.
  if (!cmd.impl().disableFlagParsing) {
    if (errs::Error err = validateRequiredFlags(*flags)) return err;
    if (errs::Error err = validateFlagGroups(*flags)) return err;
  }
  return cmd.run(cmd, args);
}

// Takes a child out of its parent's list.
std::unique_ptr<Command> detach(Command& parent, Command* child) {
  auto& list = parent.impl().commands;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == child) {
      std::unique_ptr<Command> out = std::move(*it);
      list.erase(it);
      return out;
    }
  }
  // Null when the child is not in the list.
  return nullptr;
}

void initHelpCommand(Command& root) {
  // A root without children gets no help command.
  if (!root.hasSubCommands()) return;
  std::unique_ptr<Command> help;
  // An existing help command is taken out and added back at the end of the list, so it is not
  // registered twice.
  if (Command* existing = root.impl().helpCommand) help = detach(root, existing);
  if (!help) {
    help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        "Help provides help for any command in the application.\nSimply type " + root.name() +
            " help [path to command] for full details.");
    help->run = [](Command& c, const Args& args) -> errs::Error {
      Command& top = c.root();
      FindResult r = findCommand(top, args);
      // An unknown topic is not reported as an error: the message and the root's usage are printed
      // and success is returned.
      if (!r.cmd || r.err) {
        std::vector<std::string> topics;
        for (const auto& a : args) topics.push_back(backquoteOrQuote(a));
        outOrStderr(c) << "Unknown help topic " << bracketList(topics) << "\n";
        outOrStderr(top) << top.usageString();
        return {};
      }
      // The help and version flags are set up first so they appear in the printed help for the
      // target.
      initHelpFlag(*r.cmd);
      initVersionFlag(*r.cmd);
      r.cmd->out() << r.cmd->helpString();
      return {};
    };
    help->impl().complete = [](Command& c, const Args& args, const std::string& toComplete) {
      std::vector<std::string> comps;
      FindResult r = findCommand(c.root(), args);
      if (r.err) return std::make_pair(comps, static_cast<int>(kDirectiveNoFileComp));
      std::vector<Command*> subs;
      for (const auto& s : r.cmd->commands()) subs.push_back(s.get());
      // Children are offered sorted by name; the help command is included though isAvailable
      // excludes it, and file completion is turned off in every case.
      std::stable_sort(subs.begin(), subs.end(),
                       [](Command* a, Command* b) { return a->name() < b->name(); });
      for (Command* s : subs) {
        if ((s->isAvailable() || s == r.cmd->impl().helpCommand) &&
            startsWith(s->name(), toComplete)) {
          comps.push_back(s->name() + "\t" + s->shortHelp);
        }
      }
      return std::make_pair(comps, static_cast<int>(kDirectiveNoFileComp));
    };
  }
  root.impl().helpCommand = &root.add(std::move(help));
}

}  // namespace

errs::Error Command::execute(const Args& words) {
  // Any command forwards to its root, so the words are always resolved from the top of the tree.
  if (impl_->parent) return root().execute(words);
  initHelpCommand(*this);
  initCompletionCommand(*this);

  // The completion request command stays in the tree only while it serves a request.
  // It is kept aside afterwards so that executed() stays valid.
  Command* complete = &add(makeCompleteCommand());
  FindResult probe = findCommand(*this, words);
  // Unless the words name the completion request command, it is moved aside before the real search
  // so that no words can resolve to it; moving it into completeCmd keeps its pointer alive instead
  // of destroying it.
  if (probe.err || probe.cmd != complete) impl_->completeCmd = detach(*this, complete);
  struct Cleanup {
    Command& root;
    Command* complete;
    ~Cleanup() {
      // Runs on every return path and moves the completion command aside if it is still in the
      // tree.
      if (auto c = detach(root, complete)) root.impl().completeCmd = std::move(c);
    }
  } cleanup{*this, complete};

  FindResult found = findCommand(*this, words);
  // Set before the error check, so executed() names the deepest command found even when finding it
  // failed.
  impl_->executed = found.cmd;
  if (found.err) return found.err;
  // Commands reached without a word of their own, such as the root, use their name as the
  // called-as word.
  if (found.cmd->impl().calledAs.empty()) found.cmd->impl().calledAs = found.cmd->name();
  errs::Error err = runCommand(*found.cmd, found.args);
  // Every help request, from the help flag or from a command that cannot run, prints the command's
  // help and ends with no error.
  if (errs::Is(err, ErrHelp())) {
    found.cmd->out() << found.cmd->helpString();
    return {};
  }
  return err;
}

}  // namespace cmdline
