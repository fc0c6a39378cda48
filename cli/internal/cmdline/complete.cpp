// Shell completion: the hidden request command, the completion command and
// the scripts it prints.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "cli/internal/cmdline/cmdline_internal.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cmdline {

namespace {

// Matching runs with the typed text as the prefix, as in hasPrefix("--verbose", "--ve"), which is
// true. A prefix longer than s never matches, and an empty prefix always matches, so an empty word
// being typed accepts every candidate.
bool hasPrefix(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// This is the completion callback for the completion command and each of its shell subcommands. It
// offers nothing and sets the no-file directive, so the shell does not fall back to file names for
// them.
std::pair<std::vector<std::string>, int> noFileCompletions(Command&, const Args&,
                                                           const std::string&) {
  return {{}, kDirectiveNoFileComp};
}

// Builds the readable form of a directive mask for the trace that runComplete writes to the error
// stream. It lists the name of each set bit, in table order, joined by ", ".
std::string directiveString(int d) {
  static const std::pair<int, const char*> names[] = {
      {kDirectiveError, "error"},
      {kDirectiveNoSpace, "no space after"},
      {kDirectiveNoFileComp, "no file names"},
      {kDirectiveFilterFileExt, "file names by extension"},
      {kDirectiveFilterDirs, "folder names"},
      {kDirectiveKeepOrder, "keep the order"},
  };
  // Any value of 64 or more is reported as unexpected instead of being split into names.
  if (d >= 64) return "ERROR: unexpected directive value: " + std::to_string(d);
  std::vector<std::string> parts;
  for (const auto& [bit, name] : names) {
    if (d & bit) parts.push_back(name);
  }
  // A mask with no named bit set reads as "default".
  if (parts.empty()) return "default";
  return textfmt::join(parts, ", ");
}

// What the flag groups change for completion: flags to offer as if
// required, and flags to leave out.
struct GroupHints {
  // Flag names to offer as if marked required, even though no required annotation is on them.
  std::set<std::string> required;
  // Flag names to drop from flag-name candidates.
  std::set<std::string> hidden;
};

// Keeps the command's inherited and local flag sets apart, so that each list of candidates shows
// inherited flags before local ones, each sorted. It also holds the group hints that add required
// flags and hide others.
struct Completer {
  Command& cmd;
  std::unique_ptr<FlagSet> inherited;
  std::unique_ptr<FlagSet> local;
  GroupHints hints;

  // Hidden flags, deprecated flags and flags hidden by an exclusive group yield nothing. Otherwise
  // the long and short forms are each offered when they start with the typed text, with the usage
  // after a tab. For a flag "output" with shorthand "o", typing "-" gives both forms, while "--o"
  // gives only "--output", since "-o" does not start with "--o".
  std::vector<std::string> flagNameCompletions(const Flag& f, const std::string& toComplete) const {
    std::vector<std::string> out;
    if (f.hidden || !f.deprecated.empty() || hints.hidden.count(f.name)) return out;
    if (hasPrefix("--" + f.name, toComplete)) out.push_back("--" + f.name + "\t" + f.usage);
    if (!f.shorthand.empty() && hasPrefix("-" + f.shorthand, toComplete)) {
      out.push_back("-" + f.shorthand + "\t" + f.usage);
    }
    return out;
  }

  // Offers only flags that are still unset and are required, either by annotation or by a group
  // hint. A required flag that has already been given is not offered again.
  std::vector<std::string> requiredFlags(const std::string& toComplete) const {
    std::vector<std::string> out;
    for (const FlagSet* set : {inherited.get(), local.get()}) {
      for (Flag* f : sortedFlags(*set)) {
        bool required = f->annotations.count(kAnnotationRequired) || hints.required.count(f->name);
        if (required && !f->changed) {
          auto c = flagNameCompletions(*f, toComplete);
          out.insert(out.end(), c.begin(), c.end());
        }
      }
    }
    return out;
  }

  // A flag that has already been given is offered again only when its value type name contains
  // "Slice" or "Array". Such types take repeated use, so "--tag" stays a candidate after one
  // "--tag x".
  std::vector<std::string> allFlags(const std::string& toComplete) const {
    std::vector<std::string> out;
    for (const FlagSet* set : {inherited.get(), local.get()}) {
      for (Flag* f : sortedFlags(*set)) {
        std::string type = f->value->type();
        bool repeatable =
            type.find("Slice") != std::string::npos || type.find("Array") != std::string::npos;
        if (!f->changed || repeatable) {
          auto c = flagNameCompletions(*f, toComplete);
          out.insert(out.end(), c.begin(), c.end());
        }
      }
    }
    return out;
  }
};

// Result of checkIfFlagCompletion. flag is the flag whose value is being typed, or null. args are
// the words left for parsing, and toComplete is the text that candidates must match.
struct FlagCheck {
  Flag* flag = nullptr;
  Args args;
  std::string toComplete;
  errs::Error err;
  // Marks that err comes from an unknown flag name. getCompletions ignores such an error once a
  // "--" has been seen.
  bool unsupportedFlag = false;
};

// True for "--x" of three or more characters and for "-x" with a single dash. A lone "-" and a
// "--" are not flag words.
bool isFlagArg(const std::string& a) {
  return (a.size() >= 3 && a[0] == '-' && a[1] == '-') ||
         (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

// Whether the word being completed is the value of a flag.
FlagCheck checkIfFlagCompletion(const Command& cmd, const FlagSet& flags, const Args& args,
                                const std::string& lastArg) {
  // The defaults mean that no flag value is being completed, so the words and the typed text are
  // passed on unchanged.
  FlagCheck r{nullptr, args, lastArg, {}, false};
  // With flag parsing disabled, every word is an argument, including words that start with '-'.
  if (cmd.impl().disableFlagParsing) return r;
  std::string flagName;
  bool withEqual = false;
  // A value typed after '=' names its flag in the same word. "--out=x" gives "out" and the text
  // "x". "-vo=x" gives the single letter before '=', which here is "o".
  if (!lastArg.empty() && lastArg[0] == '-') {
    size_t eq = lastArg.find('=');
    if (eq == std::string::npos) return r;  // a flag name being typed
    flagName = hasPrefix(lastArg, "--") ? lastArg.substr(2, eq - 2) : lastArg.substr(eq - 1, 1);
    r.toComplete = lastArg.substr(eq + 1);
    withEqual = true;
  }
  // Otherwise the word before may be a flag still waiting for its value. "--out" gives "out", and
  // a shorthand cluster such as "-vo" gives its last letter "o". That word is dropped from the
  // words to parse, since its value is the word still being typed.
  if (flagName.empty() && !args.empty()) {
    const std::string& prev = args.back();
    if (isFlagArg(prev) && prev.find('=') == std::string::npos) {
      flagName = hasPrefix(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
      r.args.pop_back();
    }
  }
  if (flagName.empty()) return r;
  // A one-letter name is tried as a shorthand first and only then as a long name.
  Flag* f = flagName.size() == 1 ? flags.lookupShorthand(flagName[0]) : nullptr;
  if (!f) f = flags.lookup(flagName);
  // For an unknown flag, the original words and text are restored. If the error is later ignored
  // after a "--", argument completion then sees the command line as it was typed.
  if (!f) {
    r.args = args;
    r.toComplete = lastArg;
    r.err = errs::New("Subcommand '" + cmd.name() + "' does not support flag '" + flagName + "'");
    r.unsupportedFlag = true;
    return r;
  }
  // An '=' form such as "--color=" still completes the value, even for a flag that has an implied
  // value.
  if (!withEqual && !f->noOptDefVal.empty()) {
    // A flag with an implied value takes no next word: complete an argument.
    r.args = args;
    return r;
  }
  r.flag = f;
  return r;
}

// Each group key is a space-separated list of flag names, and each member pairs a name with
// whether it is set. If any member of a required-together group is set, every member becomes
// required. If no member of a one-required group is set, every member is offered as required. A
// set member of an exclusive group hides the other members, so with "json yaml" and json set, yaml
// is hidden.
GroupHints groupHints(const FlagSet& flags) {
  GroupHints h;
  for (const auto& [group, members] : groupStatus(flags, kAnnotationRequiredTogether)) {
    if (std::any_of(members.begin(), members.end(), [](const auto& m) { return m.second; })) {
      for (const auto& n : textfmt::split(group, " ")) h.required.insert(n);
    }
  }
  for (const auto& [group, members] : groupStatus(flags, kAnnotationOneRequired)) {
    if (std::none_of(members.begin(), members.end(), [](const auto& m) { return m.second; })) {
      for (const auto& n : textfmt::split(group, " ")) h.required.insert(n);
    }
  }
  for (const auto& [group, members] : groupStatus(flags, kAnnotationExclusive)) {
    for (const auto& [name, set] : members) {
      if (!set) continue;
      for (const auto& n : textfmt::split(group, " ")) {
        if (n != name) h.hidden.insert(n);
      }
    }
  }
  return h;
}

// The command whose output and error streams receive the result, the candidates ("name" or
// "name\tdescription"), the directive mask and any error.
struct Completions {
  Command* cmd;
  std::vector<std::string> items;
  int directive = kDirectiveDefault;
  errs::Error err;
};

// The last word in args is the one being typed, possibly empty, and every word before it is used
// to find the command. args must not be empty.
Completions getCompletions(Command& requester, const Args& args) {
  std::string toComplete = args.back();
  Args trimmed(args.begin(), args.end() - 1);
  Command& root = requester.root();

  // A root whose only child is the requester must not refuse arguments for it.
  std::unique_ptr<Command> parked;
  // The requester is moved out only for the lookup and pushed back right after it, before the
  // error return. The command tree is therefore the same whatever findCommand returns.
  auto& children = root.impl().commands;
  if (children.size() == 1 && children[0].get() == &requester) {
    parked = std::move(children[0]);
    children.clear();
  }
  FindResult found = findCommand(root, trimmed);
  if (parked) children.push_back(std::move(parked));
  // When no command matches, the result stays on the requester with no candidates and the default
  // directive.
  if (found.err) {
    return {&requester,
            {},
            kDirectiveDefault,
            errs::New("unable to find a command for arguments: " + bracketList(trimmed))};
  }
  Command& cmd = *found.cmd;
  // The help and version flags are set up here so that they can be offered as candidates and
  // detected as given below.
  if (!cmd.impl().disableFlagParsing) {
    initHelpFlag(cmd);
    initVersionFlag(cmd);
  }
  auto flags = mergedFlags(cmd);
  FlagCheck check = checkIfFlagCompletion(cmd, *flags, found.args, toComplete);
  Args finalArgs = check.args;
  toComplete = check.toComplete;

  // lenAtDash stays -1 unless a "--" is found. The parse reports it as the number of words before
  // it.
  Args positional;
  int lenAtDash = -1;
  std::string notes;
  if (errs::Error err = flags->parse(finalArgs, &positional, &notes, &lenAtDash)) {
    return {&cmd,
            {},
            kDirectiveDefault,
            errs::New("Error while parsing flags from args " + bracketList(finalArgs) + ": " +
                      err.text())};
  }
  // Notes from parsing go to the error stream, never to the output, so they cannot mix with
  // candidates.
  cmd.err() << notes;
  // After a "--" every word is an argument, flags included.
  bool flagCompletion = lenAtDash < 0;
  // An unknown-flag error is reported only before a "--". After it, the restored words fall
  // through to argument completion.
  if (check.err && !(check.unsupportedFlag && !flagCompletion)) {
    return {&cmd, {}, kDirectiveDefault, check.err};
  }
  // When the framework's own --version or --help has been given, running the command would only
  // print that text. So nothing is offered, and file names are suppressed as well.
  for (const char* name : {"version", "help"}) {
    Flag* f = flags->lookup(name);
    if (f && f->annotations.count(kAnnotationSetByFramework) && f->changed) {
      return {&cmd, {}, kDirectiveNoFileComp, {}};
    }
  }
  // Only positional words reach the custom completer when flags are parsed. With flag parsing
  // disabled, it gets the raw words, flags included.
  if (!cmd.impl().disableFlagParsing) finalArgs = positional;

  Completer c{cmd, inheritedFlagSet(cmd), localFlagSet(cmd), groupHints(*flags)};
  Completions r{&cmd, {}, kDirectiveDefault, {}};
  // Before a "--" only. After it, a pending flag value is treated as a plain argument.
  Flag* flag = flagCompletion ? check.flag : nullptr;
  // This branch handles a flag name being typed: a word starting with '-' and holding no '=', with
  // no flag value pending and no "--" seen. Required flags come first, and all flags are offered
  // only when no required flag matches.
  if (!check.flag && !toComplete.empty() && toComplete[0] == '-' &&
      toComplete.find('=') == std::string::npos && flagCompletion) {
    r.items = c.requiredFlags(toComplete);
    if (r.items.empty()) r.items = c.allFlags(toComplete);
    r.directive = kDirectiveNoFileComp;
    // When the one candidate ends in '=', the no-space directive replaces the no-file one.
    if (r.items.size() == 1 && !r.items[0].empty() && r.items[0].back() == '=') {
      r.directive = kDirectiveNoSpace;
    }
    // With flag parsing disabled, the custom completer below still runs and may add to these flag
    // names.
    if (!cmd.impl().disableFlagParsing) return r;
  } else if (!check.flag) {
    // A local flag is one in the command's own flags that is set and not found among its
    // persistent flags. Giving one means the words are for this command, so subcommand names are
    // not offered.
    bool localFlagGiven = false;
    for (const auto& f : cmd.flags().flags()) {
      if (f->changed && !cmd.persistentFlags().lookup(f->name)) localFlagGiven = true;
    }
    // Available subcommands and the help command are offered by sorted name. The no-file directive
    // is set for each eligible subcommand, even when its name does not match the typed text.
    if (finalArgs.empty() && !localFlagGiven) {
      std::vector<Command*> subs;
      for (const auto& s : cmd.commands()) subs.push_back(s.get());
      std::stable_sort(subs.begin(), subs.end(),
                       [](Command* a, Command* b) { return a->name() < b->name(); });
      for (Command* s : subs) {
        if (s->isAvailable() || s == cmd.impl().helpCommand) {
          if (hasPrefix(s->name(), toComplete)) r.items.push_back(s->name() + "\t" + s->shortHelp);
          r.directive = kDirectiveNoFileComp;
        }
      }
    }
    // Fixed argument words apply only to commands without subcommands, filtered by the typed
    // prefix.
    if (!cmd.hasSubCommands() && !cmd.validArgs.empty()) {
      for (const auto& word : cmd.validArgs) {
        if (hasPrefix(word, toComplete)) r.items.push_back(word);
      }
      r.directive = kDirectiveNoFileComp;
    }
    // Required flags are added even here. With an empty word, for example, "--name" matches
    // because every candidate starts with "". A word such as "a" matches no flag.
    auto req = c.requiredFlags(toComplete);
    r.items.insert(r.items.end(), req.begin(), req.end());
  }
  // The custom completer runs unless a flag value is being completed. Its candidates are appended,
  // and its directive replaces any directive set above.
  if (!flag && cmd.impl().complete) {
    auto [items, directive] = cmd.impl().complete(cmd, finalArgs, toComplete);
    r.items.insert(r.items.end(), items.begin(), items.end());
    r.directive = directive;
  }
  return r;
}

// Joins the program name and suffix with '_', uppercases letters and turns every other
// non-alphanumeric character into '_'. "my-app" with "COMPLETION_DESCRIPTIONS" gives
// "MY_APP_COMPLETION_DESCRIPTIONS".
std::string envName(const std::string& program, const std::string& suffix) {
  std::string out;
  for (char ch : program + "_" + suffix) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    out += alnum ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : '_';
  }
  return out;
}

// Always returns no error, so the candidates and the directive line are written even after a
// failed lookup or parse. The error goes to the error stream with an "[Error] " prefix.
errs::Error runComplete(Command& requester, const Args& args) {
  Completions r = getCompletions(requester, args);
  if (r.err) requester.err() << "[Error] " << r.err.text() << "\n";
  // Being called by the no-description alias turns descriptions off. Otherwise the environment
  // variable can turn them off with a false value, and a value parseBool cannot read is ignored.
  bool noDesc = requester.impl().calledAs == kCompleteNoDescCmd;
  if (!noDesc) {
    const char* env =
        std::getenv(envName(requester.root().name(), "COMPLETION_DESCRIPTIONS").c_str());
    if (env) {
      if (auto v = parseBool(env)) noDesc = !*v;
    }
  }
  // The streams are those of the command that was found, or of the requester when the lookup
  // failed.
  std::ostream& out = r.cmd->out();
  // Each item is copied so that it can be cut down. When it has no tab or line break, find gives
  // npos and substr keeps the whole text.
  for (std::string item : r.items) {
    if (noDesc) item = item.substr(0, item.find('\t'));
    // Only the first line; descriptions may hold line breaks.
    item = item.substr(0, item.find('\n'));
    out << textfmt::trimSpace(item) << "\n";
  }
  // The scripts read the directive from this last line, after its ':'.
  out << ":" << r.directive << "\n";
  // The trace goes to the error stream, which every script discards.
  r.cmd->err() << "Completion ended with directive: " << directiveString(r.directive) << "\n";
  return {};
}

// Text after the program name in names of shell functions.
std::string identifier(const std::string& name) {
  std::string out;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    out += ok ? ch : '_';
  }
  return out;
}

// Searching resumes after the inserted text, so a replacement that itself contains from is not
// replaced again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// @FN@ gets the identifier form of the name, and @NAME@ gets the name as given. @REQ@ gets the
// request command, or its no-description alias when descriptions are off.
std::string fill(std::string text, const std::string& name, bool descriptions) {
  text = replaceAll(std::move(text), "@FN@", identifier(name));
  text = replaceAll(std::move(text), "@REQ@", descriptions ? kCompleteCmd : kCompleteNoDescCmd);
  return replaceAll(std::move(text), "@NAME@", name);
}

}  // namespace

// The request command takes at least one word, namely the word being typed, which may be empty.
// Flag parsing is disabled so that words such as "--out" reach runComplete as arguments instead of
// being parsed as its own flags. The alias gives the no-description variant.
std::unique_ptr<Command> makeCompleteCommand() {
  auto c = std::make_unique<Command>(
      std::string(kCompleteCmd) + " [command-line]",
      "Request shell completion choices for the specified command-line",
      std::string(kCompleteCmd) +
          " is a special command that is used by the shell completion logic\n"
          "to request completion choices for the specified command-line.");
  c->aliases = {kCompleteNoDescCmd};
  c->hidden = true;
  c->args = MinimumNArgs(1);
  c->impl().disableFlagParsing = true;
  c->impl().disableFlagsInUseLine = true;
  c->run = runComplete;
  return c;
}

// Adds the command only to a root that has subcommands. It is skipped when any child already uses
// "completion" as its name or as an alias.
void initCompletionCommand(Command& root) {
  if (!root.hasSubCommands()) return;
  for (const auto& c : root.commands()) {
    if (c->name() == "completion" ||
        std::find(c->aliases.begin(), c->aliases.end(), "completion") != c->aliases.end()) {
      return;
    }
  }
  const std::string name = root.name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + name +
          " for the specified shell.\n"
          "See each sub-command's help for details on how to use the generated script.\n");
  completion->args = NoArgs();
  completion->impl().complete = noFileCompletions;

  // Each entry holds a shell's subcommand name, its long help and the function that builds its
  // script.
  struct Shell {
    const char* name;
    std::string longHelp;
    std::string (*script)(const std::string&, bool);
  };
  const Shell shells[] = {
      {"bash",
       "Generate the autocompletion script for the bash shell.\n\n"
       "This script depends on the 'bash-completion' package.\n"
       "If it is not installed already, you can install it via your OS's package manager.\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(" +
           name +
           " completion bash)\n\n"
           "To load completions for every new session, execute once:\n\n"
           "#### Linux:\n\n"
           "\t" +
           name + " completion bash > /etc/bash_completion.d/" + name +
           "\n\n"
           "#### macOS:\n\n"
           "\t" +
           name + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + name +
           "\n\n"
           "You will need to start a new shell for this setup to take effect.\n",
       bashCompletion},
      {"zsh",
       "Generate the autocompletion script for the zsh shell.\n\n"
       "If shell completion is not already enabled in your environment you will need\n"
       "to enable it.  You can execute the following once:\n\n"
       "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(" +
           name +
           " completion zsh)\n\n"
           "To load completions for every new session, execute once:\n\n"
           "#### Linux:\n\n"
           "\t" +
           name + " completion zsh > \"${fpath[1]}/_" + name +
           "\"\n\n"
           "#### macOS:\n\n"
           "\t" +
           name + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + name +
           "\n\n"
           "You will need to start a new shell for this setup to take effect.\n",
       zshCompletion},
      {"fish",
       "Generate the autocompletion script for the fish shell.\n\n"
       "To load completions in your current shell session:\n\n"
       "\t" +
           name +
           " completion fish | source\n\n"
           "To load completions for every new session, execute once:\n\n"
           "\t" +
           name + " completion fish > ~/.config/fish/completions/" + name +
           ".fish\n\n"
           "You will need to start a new shell for this setup to take effect.\n",
       fishCompletion},
      {"powershell",
       "Generate the autocompletion script for powershell.\n\n"
       "To load completions in your current shell session:\n\n"
       "\t" +
           name +
           " completion powershell | Out-String | Invoke-Expression\n\n"
           "To load completions for every new session, add the output of the above command\n"
           "to your powershell profile.\n",
       powershellCompletion},
  };
  for (const Shell& sh : shells) {
    auto sub = std::make_unique<Command>(
        sh.name, std::string("Generate the autocompletion script for ") + sh.name, sh.longHelp);
    sub->args = NoArgs();
    sub->impl().disableFlagsInUseLine = true;
    sub->impl().complete = noFileCompletions;
    sub->flags().addBool("no-descriptions", "", false, "disable completion descriptions");
    // The function pointer is captured by value because sh refers into shells, a local array that
    // ends when this function returns.
    auto script = sh.script;
    sub->run = [script](Command& c, const Args&) -> errs::Error {
      // The script is built when the subcommand runs, using the root's name, with descriptions
      // unless --no-descriptions was given.
      c.out() << script(c.root().name(), !c.getBool("no-descriptions"));
      return {};
    };
    completion->add(std::move(sub));
  }
  root.add(std::move(completion));
}

// ---------------------------------------------------------------------------
// Scripts. Each asks the program for candidates with
// "<program> __complete <words before the cursor> <word being typed>" and
// reads the directive from the last line (":<n>").

std::string bashCompletion(const std::string& name, bool descriptions) {
  // The words up to the cursor come from the bash-completion helper when it is loaded and are
  // split at blanks otherwise. They are sent to the program, and the text after the last ':' is
  // taken as the directive, falling back to 0 when it is not a number. Directive bits then return
  // early, set compopt options or switch to extension and directory filters. Candidates are
  // trimmed around '=' and ':' word breaks, and descriptions are padded to the longest name. "-o
  // default" lets bash use file names when no reply is given.
  return fill(R"BASH(# bash completion for @NAME@                              -*- shell-script -*-

__@FN@_complete() {
    local cur line="${COMP_LINE:0:COMP_POINT}"
    local -a words=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        local cword
        _get_comp_words_by_ref -n =: cur words cword
        words=("${words[@]:0:cword}")
    else
        # Without bash-completion: the line up to the cursor, split at blanks.
        read -r -a words <<< "$line"
        if [[ -z $line || $line == *[[:blank:]] ]]; then
            cur=""
        else
            cur="${words[${#words[@]}-1]}"
            words=("${words[@]:0:${#words[@]}-1}")
        fi
    fi
    local prog="${words[0]}"
    [[ $prog == "~/"* ]] && prog="$HOME/${prog:2}"

    local out directive
    out=$("$prog" @REQ@ "${words[@]:1}" "$cur" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    if [[ $directive == "$out" || ! $directive =~ ^[0-9]+$ ]]; then
        directive=0
    fi

    (( directive & 1 )) && return
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 4 )) && compopt +o default 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null

    local c f
    local -a items=()
    while IFS= read -r c; do
        [[ -n $c ]] && items+=("$c")
    done <<< "$out"

    if (( directive & 8 )); then
        # The candidates are file extensions.
        compopt -o filenames 2>/dev/null
        COMPREPLY=()
        while IFS= read -r f; do
            [[ -z $f ]] && continue
            if [[ -d $f ]]; then
                COMPREPLY+=("$f")
                continue
            fi
            for c in "${items[@]}"; do
                if [[ $f == *."$c" ]]; then
                    COMPREPLY+=("$f")
                    break
                fi
            done
        done <<< "$(compgen -f -- "$cur")"
        return
    fi
    if (( directive & 16 )); then
        # Directories, under the one named when there is one.
        compopt -o filenames 2>/dev/null
        COMPREPLY=()
        while IFS= read -r f; do
            [[ -n $f ]] && COMPREPLY+=("$f")
        done <<< "$(cd "${items[0]:-.}" 2>/dev/null && compgen -d -- "$cur")"
        return
    fi

    # A flag's value given with '=' is matched after the '='; readline
    # replaces only the text after the last word break of the word.
    local seek="$cur" prefix="" keep="" brk=""
    if [[ $cur == -*=* ]]; then
        seek="${cur#*=}"
        [[ $COMP_WORDBREAKS != *=* ]] && prefix="${cur%%=*}="
    fi
    [[ $COMP_WORDBREAKS == *=* ]] && brk+="="
    [[ $COMP_WORDBREAKS == *:* ]] && brk+=":"
    [[ -n $brk ]] && keep="${seek%"${seek##*[$brk]}"}"

    local name
    local -a names=() descs=()
    for c in "${items[@]}"; do
        name="${c%%$'\t'*}"
        [[ $name == "$seek"* ]] || continue
        names+=("$prefix${name#"$keep"}")
        if [[ $c == *$'\t'* ]]; then descs+=("${c#*$'\t'}"); else descs+=(""); fi
    done

    # Descriptions only when bash lists the candidates.
    if (( ${#names[@]} > 1 )) && [[ ${COMP_TYPE:-9} == 63 ]]; then
        local i longest=0
        for name in "${names[@]}"; do
            (( ${#name} > longest )) && longest=${#name}
        done
        for i in "${!names[@]}"; do
            if [[ -n ${descs[i]} ]]; then
                names[i]=$(printf '%-*s  (%s)' "$longest" "${names[i]}" "${descs[i]}")
            fi
        done
    fi
    COMPREPLY=("${names[@]}")
}

complete -o default -F __@FN@_complete @NAME@
)BASH",
              name, descriptions);
}

std::string zshCompletion(const std::string& name, bool descriptions) {
  // Words are unquoted with (Q) before being sent to the program. A ':' in a name is escaped
  // because _describe splits each entry at ':' into name and description. The '=' prefix and
  // no-space are passed as _describe options. File completion is the fallback unless the no-file
  // bit is set, and the function runs itself only when the completion system autoloads it.
  return fill(R"ZSH(#compdef @NAME@
compdef _@FN@ @NAME@

# zsh completion for @NAME@                               -*- shell-script -*-

_@FN@() {
    local cur out directive line item prefix=""
    local -a args comps exts opts
    # The words before the cursor without the program name, and the word typed.
    args=("${(@Q)words[2,CURRENT-1]}")
    cur="${(Q)words[CURRENT]}"

    out=$("${(Q)words[1]}" @REQ@ "${args[@]}" "$cur" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    if [[ $directive == "$out" || $directive != <-> ]]; then
        directive=0
    fi

    (( directive & 1 )) && return 1
    if (( directive & 8 )); then
        exts=(${(f)out})
        _files -g "*.(${(j:|:)exts})"
        return
    fi
    if (( directive & 16 )); then
        if [[ -n $out ]]; then
            _files -W "${${(f)out}[1]}" -/
        else
            _files -/
        fi
        return
    fi

    # A flag's value given with '=' is completed after the flag.
    [[ $cur == -*=* ]] && prefix="${cur%%=*}="
    for line in ${(f)out}; do
        item=${line%%$'\t'*}
        item=${item//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            comps+=("${item}:${line#*$'\t'}")
        else
            comps+=("$item")
        fi
    done

    if (( ${#comps} )); then
        [[ -n $prefix ]] && opts+=(-P "$prefix")
        (( directive & 2 )) && opts+=(-S '')
        if (( directive & 32 )); then
            _describe -V completions comps "${opts[@]}" && return 0
        else
            _describe completions comps "${opts[@]}" && return 0
        fi
    fi
    (( directive & 4 )) && return 1
    _files
}

# Run when loaded by the completion system, not when sourced.
if [[ $funcstack[1] == _@FN@ ]]; then
    _@FN@ "$@"
fi
)ZSH",
              name, descriptions);
}

std::string fishCompletion(const std::string& name, bool descriptions) {
  // The condition function fills a global result list and, through its exit status, decides
  // whether the entry that offers that list applies. Filter directives return 1, so the entry is
  // not used. Any '=' prefix typed with a flag is put back in front of each result. "complete -e"
  // first removes earlier entries for the program, so loading the script again does not add
  // duplicates.
  return fill(R"FISH(# fish completion for @NAME@                              -*- shell-script -*-

function __@FN@_prepare_completions
    set -g __@FN@_comp_results
    # The words before the cursor without the program name, and the word typed.
    set -l args (commandline -opc)
    set -l prog $args[1]
    set -e args[1]
    set -l cur (commandline -ct)

    set -l out ($prog @REQ@ $args "$cur" 2>/dev/null)
    set -l directive 0
    if test (count $out) -gt 0; and string match -qr -- '^:[0-9]+$' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end

    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end
    # Extension and directory filters: plain file completion.
    if test (math "bitand($directive, 24)") -ne 0
        return 1
    end

    # A flag's value given with '=' is completed after the flag.
    set -l prefix (string match -r -- '^-[^=]*=' $cur)
    for c in $out
        set -a __@FN@_comp_results "$prefix$c"
    end
    if test (count $__@FN@_comp_results) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        return 1
    end
    return 0
end

complete -c @NAME@ -e
complete -c @NAME@ -n '__@FN@_prepare_completions' -f -a '$__@FN@_comp_results'
)FISH",
              name, descriptions);
}

std::string powershellCompletion(const std::string& name, bool descriptions) {
  // The command line is cut at the cursor and split on whitespace, and the first word is the
  // program run. An empty word is added as '""' before 7.3.0 so that the native call still
  // receives it. Each item becomes a CompletionResult: the '=' prefix is put back in its text, the
  // name is shown in the list, and the description, or the name when there is none, is the
  // tooltip.
  return fill(R"PS(# powershell completion for @NAME@                        -*- shell-script -*-

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the first is the program.
    $Line = "$CommandAst"
    if ($Line.Length -gt $CursorPosition) { $Line = $Line.Substring(0, $CursorPosition) }
    $Words = @(-split $Line)
    $Program = $Words[0]
    $Request = @('@REQ@')
    if ($Words.Count -gt 1) { $Request += $Words[1..($Words.Count - 1)] }
    if ($WordToComplete -eq '') {
        # An empty word must survive the trip to a native program.
        if ($PSVersionTable.PSVersion -lt [version]'7.3.0') { $Request += '""' } else { $Request += '' }
    }

    $Out = @(& $Program @Request 2>$null)
    $Directive = 0
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        $Out = @($Out | Select-Object -SkipLast 1)
    }
    if ($Directive -band 1) { return '' }
    # Extension and directory filters: plain file completion.
    if ($Directive -band 24) { return }

    # A flag's value given with '=' is completed after the flag.
    $Prefix = ''
    $Seek = $WordToComplete
    if ($WordToComplete -match '^(-[^=]*=)(.*)$') {
        $Prefix = $Matches[1]
        $Seek = $Matches[2]
    }
    $Results = @(foreach ($Item in $Out) {
        if ($Item -eq '') { continue }
        $Name, $Desc = $Item -split "`t", 2
        if (-not $Name.StartsWith($Seek)) { continue }
        if (-not $Desc) { $Desc = $Name }
        [System.Management.Automation.CompletionResult]::new($Prefix + $Name, $Name, 'ParameterValue', $Desc)
    })
    if ($Results.Count -gt 0) { return $Results }
    if ($Directive -band 4) { return '' }
}
)PS",
              name, descriptions);
}

}  // namespace cmdline
