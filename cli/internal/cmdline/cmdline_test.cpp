/*
 * Tests the command-line framework end to end by building a fresh sample command tree for each
 * case and executing word lists against it. buildTree wires every handler to one Run record and
 * both output streams to string buffers. Each case can then check which handler ran, with which
 * arguments and flag values, and what was printed. Table-driven cases cover flag syntax, argument
 * rules, flag groups, help text, deferred flag definitions and shell completion. The bash
 * completion test reruns this same binary as the program, and a static initializer serves that
 * request before any test starts.
 */
#include "cli/internal/cmdline/cmdline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace cmdline {
namespace {

using namespace std::chrono_literals;

// What the last handler saw.
struct Run {
  // Set only by a handler built with record, so it stays false when help, version, completion or
  // an error ends the run.
  bool ran = false;
  // The full command path, such as "tavrik station use", which tells which handler ran even when
  // it was reached by an alias.
  std::string path;
  // The positional arguments after flag parsing, with "--" and flags removed.
  Args args;
};

// Held through unique_ptr so its address never changes. Handlers keep a reference to run and the
// root keeps pointers to out and err, so moving a Tree would leave them dangling.
struct Tree {
  std::unique_ptr<Command> root;
  Run run;
  std::ostringstream out;
  std::ostringstream err;
};

// The returned handler captures r by reference, so r must outlive every command that holds it.
RunFunc record(Run& r) {
  return [&r](Command& c, const Args& args) -> errs::Error {
    r.ran = true;
    r.path = c.commandPath();
    r.args = args;
    return {};
  };
}

// Adds a child with its argument rule and a recording handler. It returns the child so callers can
// add aliases, flags or a deprecation.
Command& leaf(Command& parent, const std::string& use, const std::string& shortHelp, ArgsRule rule,
              Run& r) {
  Command& c = parent.add(std::make_unique<Command>(use, shortHelp));
  c.args = std::move(rule);
  c.run = record(r);
  return c;
}

// Retired "bench" names reach a command as "controller" where it has that
// flag, else as "station".
std::string legacyNames(const FlagSet& set, const std::string& name) {
  // Every other name passes through unchanged.
  if (name != "bench") return name;
  // lookupExact is used because lookup would normalise "bench" again. For example, role create has
  // a controller flag, so --bench=c1 sets controller, while station list has none and gets
  // station.
  return set.lookupExact("controller") ? "controller" : "station";
}

std::unique_ptr<Tree> buildTree() {
  auto t = std::make_unique<Tree>();
  Run& r = t->run;
  // The long help opens the root's help page.
  t->root = std::make_unique<Command>("tavrik", "TAVRIK CLI", "Command-line tool for stations.\n");
  Command& root = *t->root;
  // Set on the root only, which is what adds --version and -v there and nowhere else.
  root.version = "1.0.0 (abc)";
  root.setOut(&t->out);
  root.setErr(&t->err);
  // Persistent on the root, so every command in the tree inherits --debug.
  root.persistentFlags().addBool("debug", "", false, "print debug output");

  Command& station = root.add(std::make_unique<Command>("station", "Manage stations"));
  station.aliases = {"stations"};
  // The backquoted word in the usage becomes the value placeholder in help ("-s, --station name").
  // Completion descriptions keep the backquotes.
  station.persistentFlags().addString("station", "s", "", "station `name`");
  Command& list = leaf(station, "list", "List stations", NoArgs(), r);
  list.flags().addBool("all", "a", false, "show all");
  // A bare --color reads as "always", while --color=never still takes the given value. Help shows
  // this as string[="always"].
  list.flags().addString("color", "", "", "colour the output").noOptDefVal = "always";
  list.flags().addString("format", "", "table", "output format");
  list.flags().addStringSlice("label", "", {}, "filter by `label`");
  list.flags().addInt("limit", "n", 50, "maximum rows");
  // A usage with a newline continues on its own line in help, aligned under the usage column (see
  // kListHelp).
  list.flags().addDuration("timeout", "", 30s, "how long to wait\nbefore giving up");
  // The array's default "x" holds until the first --tag replaces it.
  list.flags().addStringArray("tag", "", {"x"}, "tag");
  list.flags().addString("secret", "", "", "secret");
  list.flags().addBool("old", "", false, "old");
  // Hidden and deprecated flags are left out of help, and kListHelp shows none of secret, tag or
  // old.
  EXPECT_TRUE(list.flags().markHidden("secret").ok());
  EXPECT_TRUE(list.flags().markHidden("tag").ok());
  EXPECT_TRUE(list.flags().markDeprecated("old", "use --all").ok());
  // The first word of use is the command name; "<station>" only appears in the usage line.
  Command& use = leaf(station, "use <station>", "Select a station", ExactArgs(1), r);
  use.aliases = {"select"};
  use.example = "  tavrik station use lab-3";

  // Hidden, but it has its own handler, so "shell abc" runs it with an argument instead of
  // failing.
  Command& shell = root.add(std::make_unique<Command>("shell", "Open a shell"));
  shell.hidden = true;
  shell.run = record(r);
  leaf(shell, "list", "List shells", NoArgs(), r);

  // Hidden and deprecated, and so is its child. Running the child still works but prints a
  // deprecation notice on err.
  Command& bench = root.add(std::make_unique<Command>("bench", "Use station"));
  bench.hidden = true;
  bench.deprecated = "use 'tavrik station' instead";
  leaf(bench, "use <station>", "Select a station", ExactArgs(1), r).deprecated =
      "use 'tavrik station use' instead";

  // Without a handler, gpio prints its help when run.
  Command& gpio = root.add(std::make_unique<Command>("gpio", "Drive GPIO pins"));
  // Defined when first read, in two steps; the tests below see them as
  // any other command's.
  Command& write = leaf(gpio, "write [pin] [value]", "Write a pin", MaximumNArgs(2), r);
  // Nothing here is defined until write's flags are first read. The host flag claims -h, so this
  // command's help is reachable only as --help.
  write.deferFlags([](Command& c) {
    c.flags().addInt("count", "c", 1, "repeat count");
    c.flags().addString("value", "", "", "value");
    c.flags().addBool("verbose", "v", false, "verbose");
  });
  // A second deferred definition runs after the first, keeping this order of flags.
  write.deferFlags([](Command& c) {
    c.flags().addBool("force", "f", false, "force");
    c.flags().addFloat64("ratio", "", 0.5, "ratio");
    c.flags().addUint32("mask", "", 0, "mask");
    c.flags().addString("host", "h", "", "host");
  });

  // One leaf for each argument rule. misc has no rule, so the framework's default applies and it
  // accepts any arguments.
  Command& part = root.add(std::make_unique<Command>("part", "Manage parts"));
  leaf(part, "show <part> <revision>", "Show a part", ExactArgs(2), r);
  leaf(part, "files", "List files", RangeArgs(1, 2), r);
  leaf(part, "info", "Show parts", MinimumNArgs(1), r);
  leaf(part, "read", "Read a part", MaximumNArgs(1), r);
  leaf(part, "misc", "Anything", nullptr, r);

  Command& role = root.add(std::make_unique<Command>("role", "Manage roles"));
  // The controller flag exists only after the deferred definition runs. legacyNames must therefore
  // see it at parse time for --bench to map to it.
  leaf(role, "create <name>", "Create a role", ExactArgs(1), r).deferFlags([](Command& c) {
    c.flags().addString("controller", "", "", "controller");
  });

  // A leaf directly on the root whose flags exercise required flags and all three kinds of flag
  // group.
  Command& report = leaf(root, "report [kind]", "Print a report", MaximumNArgs(1), r);
  for (const char* n : {"kind", "format", "from", "to", "lab", "unit"}) {
    report.flags().addString(n, "", "", n);
  }
  report.flags().addBool("yaml", "", false, "yaml");
  report.flags().addBool("json", "", false, "json");
  report.markFlagRequired("kind");
  report.markFlagRequired("format");
  report.markFlagsRequiredTogether({"from", "to"});
  report.markFlagsMutuallyExclusive({"yaml", "json"});
  report.markFlagsOneRequired({"lab", "unit"});

  // Set last, yet it reaches every flag set in the tree, including those defined later by deferred
  // definitions.
  root.setGlobalNormalizationFunc(legacyNames);
  return t;
}

// One execute call and its expected outcome. An empty err means success, and flags lists values as
// getString returns them.
struct ParseCase {
  Args words;
  std::string path;  // command whose handler ran; empty when none ran
  Args args;
  std::vector<std::pair<std::string, std::string>> flags;  // name, value as text
  std::string err{};
};

TEST(Execute, ParsesWordsIntoCommandArgsAndFlags) {
  // Worked examples from the table. In "-an9" the bool a takes no value, and n takes the rest of
  // the word, "9". In "-vc 3 4" v is a bool, c takes the next word "3", and "4" is positional.
  // "0x10" reads as 16 and "1_000" as 1000. A quoted CSV item keeps its comma, and the list prints
  // back in CSV form, as [x,"y,z"].
  const ParseCase cases[] = {
      // Flag syntaxes.
      {{"station", "list", "--all", "--limit=5"},
       "tavrik station list",
       {},
       {{"all", "true"}, {"limit", "5"}}},
      {{"station", "list", "-n", "7", "--format", "json"},
       "tavrik station list",
       {},
       {{"limit", "7"}, {"format", "json"}}},
      {{"station", "list", "-n7"}, "tavrik station list", {}, {{"limit", "7"}}},
      {{"station", "list", "-n=8"}, "tavrik station list", {}, {{"limit", "8"}}},
      {{"station", "list", "-an", "9"},
       "tavrik station list",
       {},
       {{"all", "true"}, {"limit", "9"}}},
      {{"station", "list", "-an9"}, "tavrik station list", {}, {{"all", "true"}, {"limit", "9"}}},
      {{"station", "list", "--all=false"}, "tavrik station list", {}, {{"all", "false"}}},
      {{"station", "list", "--timeout", "1m30s"},
       "tavrik station list",
       {},
       {{"timeout", "1m30s"}}},
      {{"station", "list", "--color"}, "tavrik station list", {}, {{"color", "always"}}},
      {{"station", "list", "--color=never"}, "tavrik station list", {}, {{"color", "never"}}},
      // Repeats: scalars keep the last, slices split and append, arrays append whole.
      {{"station", "list", "-n", "3", "--limit", "4"}, "tavrik station list", {}, {{"limit", "4"}}},
      {{"station", "list", "--label=a,b", "--label", "c"},
       "tavrik station list",
       {},
       {{"label", "[a,b,c]"}}},
      {{"station", "list", "--label", "x,\"y,z\""},
       "tavrik station list",
       {},
       {{"label", "[x,\"y,z\"]"}}},
      {{"station", "list", "--tag", "a,b", "--tag", "c"},
       "tavrik station list",
       {},
       {{"tag", "[\"a,b\",c]"}}},
      {{"station", "list"}, "tavrik station list", {}, {{"tag", "[x]"}, {"label", "[]"}}},
      // Persistent flags anywhere after the program name.
      {{"station", "list", "--station", "lab-3"},
       "tavrik station list",
       {},
       {{"station", "lab-3"}}},
      {{"station", "--station", "lab-3", "list"},
       "tavrik station list",
       {},
       {{"station", "lab-3"}}},
      {{"station", "-s", "lab-3", "use", "x"}, "tavrik station use", {"x"}, {{"station", "lab-3"}}},
      {{"--debug", "station", "list"}, "tavrik station list", {}, {{"debug", "true"}}},
      {{"stations", "select", "lab-1"}, "tavrik station use", {"lab-1"}, {}},
      // "--" ends flags; a lone "-" is an argument; a bool takes no next word.
      {{"station", "use", "--", "-x"}, "tavrik station use", {"-x"}, {}},
      {{"station", "use", "-"}, "tavrik station use", {"-"}, {}},
      {{"gpio", "write", "-v", "1"}, "tavrik gpio write", {"1"}, {{"verbose", "true"}}},
      {{"gpio", "write", "-vc", "3", "4"},
       "tavrik gpio write",
       {"4"},
       {{"verbose", "true"}, {"count", "3"}}},
      {{"gpio", "write", "--mask", "0x10", "--count", "1_000"},
       "tavrik gpio write",
       {},
       {{"mask", "16"}, {"count", "1000"}}},
      {{"gpio", "write", "--ratio", "2.5e3"}, "tavrik gpio write", {}, {{"ratio", "2500"}}},
      // -h belongs to a flag that claims it; --help still exists.
      {{"gpio", "write", "-h", "lab"}, "tavrik gpio write", {}, {{"host", "lab"}}},
      // The normalisation hook sees the command's whole flag set.
      {{"station", "list", "--bench", "lab-2"}, "tavrik station list", {}, {{"station", "lab-2"}}},
      {{"role", "create", "--bench=c1", "admin"},
       "tavrik role create",
       {"admin"},
       {{"controller", "c1"}}},
      // Leaves without a rule take anything; groups with a handler run it.
      {{"part", "misc", "a", "b"}, "tavrik part misc", {"a", "b"}, {}},
      {{"shell", "abc"}, "tavrik shell", {"abc"}, {}},
      {{"part", "files", "a", "b"}, "tavrik part files", {"a", "b"}, {}},
      // Groups without a handler print their help, with or without a word.
      {{"station", "nope"}, "", {}, {}},
      {{"station"}, "", {}, {}},
      {{}, "", {}, {}},
      // Help shows no matter the rule or required flags.
      {{"part", "show", "--help"}, "", {}, {}},
      {{"report", "-h"}, "", {}, {}},
      // Flag errors.
      {{"station", "list", "--nope"}, "", {}, {}, "unknown flag: --nope"},
      {{"station", "list", "-xyz"}, "", {}, {}, "unknown shorthand flag: 'x' in -xyz"},
      {{"gpio", "write", "-fx"}, "", {}, {}, "unknown shorthand flag: 'x' in -x"},
      {{"station", "list", "---all"}, "", {}, {}, "bad flag syntax: ---all"},
      {{"gpio", "write", "--value"}, "", {}, {}, "flag needs an argument: --value"},
      {{"gpio", "write", "-c"}, "", {}, {}, "flag needs an argument: 'c' in -c"},
      {{"gpio", "write", "--count", "abc"},
       "",
       {},
       {},
       "invalid argument \"abc\" for \"-c, --count\" flag: \"abc\" is not a whole number"},
      {{"gpio", "write", "--count", "1e3"},
       "",
       {},
       {},
       "invalid argument \"1e3\" for \"-c, --count\" flag: \"1e3\" is not a whole number"},
      {{"gpio", "write", "-c", "99999999999999999999"},
       "",
       {},
       {},
       "invalid argument \"99999999999999999999\" for \"-c, --count\" flag: "
       "\"99999999999999999999\" is out of range"},
      {{"gpio", "write", "-c", "-9223372036854775809"},
       "",
       {},
       {},
       "invalid argument \"-9223372036854775809\" for \"-c, --count\" flag: "
       "\"-9223372036854775809\" is out of range"},
      {{"gpio", "write", "--mask", "-1"},
       "",
       {},
       {},
       "invalid argument \"-1\" for \"--mask\" flag: \"-1\" is out of range (0 to 4294967295)"},
      {{"gpio", "write", "--mask", "4294967296"},
       "",
       {},
       {},
       "invalid argument \"4294967296\" for \"--mask\" flag: \"4294967296\" is out of range (0 "
       "to 4294967295)"},
      {{"gpio", "write", "--mask", "+7"},
       "",
       {},
       {},
       "invalid argument \"+7\" for \"--mask\" flag: \"+7\" is not a whole number without a "
       "sign"},
      {{"gpio", "write", "--mask", "-x"},
       "",
       {},
       {},
       "invalid argument \"-x\" for \"--mask\" flag: \"-x\" is not a whole number"},
      {{"gpio", "write", "--ratio", "x"},
       "",
       {},
       {},
       "invalid argument \"x\" for \"--ratio\" flag: \"x\" is not a number"},
      {{"gpio", "write", "--ratio", "1e400"},
       "",
       {},
       {},
       "invalid argument \"1e400\" for \"--ratio\" flag: \"1e400\" is out of range"},
      {{"gpio", "write", "--verbose=maybe"},
       "",
       {},
       {},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: \"maybe\" is not true or false"},
      {{"station", "list", "--timeout", "3d"},
       "",
       {},
       {},
       "invalid argument \"3d\" for \"--timeout\" flag: \"3d\" is not a duration: unknown unit "
       "\"d\" (use h, m, s, ms, us or ns, as in 1h30m)"},
      {{"station", "list", "--label", "a,\"b"},
       "",
       {},
       {},
       "invalid argument \"a,\\\"b\" for \"--label\" flag: parse error on line 1, column 5: "
       "a quoted cell without its closing double quote, or with text after it"},
      // Argument rules.
      {{"station", "list", "extra"},
       "",
       {},
       {},
       "unknown command \"extra\" for \"tavrik station list\""},
      {{"part", "show", "a"}, "", {}, {}, "accepts 2 arg(s), received 1"},
      {{"part", "files", "a", "b", "c"}, "", {}, {}, "accepts between 1 and 2 arg(s), received 3"},
      {{"part", "info"}, "", {}, {}, "requires at least 1 arg(s), only received 0"},
      {{"part", "read", "a", "b"}, "", {}, {}, "accepts at most 1 arg(s), received 2"},
      {{"station", "use", "--", "a", "b"}, "", {}, {}, "accepts 1 arg(s), received 2"},
      // The root refuses unknown words before any flag is parsed.
      {{"stattion", "--nope"},
       "",
       {},
       {},
       "unknown command \"stattion\" for \"tavrik\"\n\nDid you mean this?\n\tstation\n"},
      {{"--debug", "ro"},
       "",
       {},
       {},
       "unknown command \"ro\" for \"tavrik\"\n\nDid you mean this?\n\trole\n"},
      {{"xyzzy"}, "", {}, {}, "unknown command \"xyzzy\" for \"tavrik\""},
      {{"benc"}, "", {}, {}, "unknown command \"benc\" for \"tavrik\""},
      // Checks after parsing: the rule first, then required flags, then groups.
      {{"report", "a", "b"}, "", {}, {}, "accepts at most 1 arg(s), received 2"},
      {{"report"}, "", {}, {}, "required flag(s) \"format\", \"kind\" not set"},
      {{"report", "--kind=k", "--format=f", "--lab=l", "--from=x"},
       "",
       {},
       {},
       "if any flags in the group [from to] are set they must all be set; missing [to]"},
      {{"report", "--kind=k", "--format=f"},
       "",
       {},
       {},
       "at least one of the flags in the group [lab unit] is required"},
      {{"report", "--kind=k", "--format=f", "--unit=u", "--json", "--yaml"},
       "",
       {},
       {},
       "if any flags in the group [yaml json] are set none of the others can be; [json yaml] were "
       "all set"},
      {{"report", "--kind=k", "--format=f", "--unit=u", "--from=a", "--to=b", "--json", "y"},
       "tavrik report",
       {"y"},
       {{"json", "true"}, {"to", "b"}}},
  };
  // A fresh tree per case, because parsed values and changed marks stay on the flags.
  for (const auto& c : cases) {
    std::string line = testing::PrintToString(c.words);
    auto t = buildTree();
    errs::Error err = t->root->execute(c.words);
    EXPECT_EQ(err.text(), c.err) << line;
    EXPECT_EQ(t->run.ran, !c.path.empty()) << line;
    EXPECT_EQ(t->run.path, c.path) << line;
    EXPECT_EQ(t->run.args, c.args) << line;
    // Flag values are compared as text: getString returns any flag's value as text, such as "true"
    // for a bool or "[a,b,c]" for a slice.
    if (!c.path.empty()) {
      Command* cmd = t->root->executed();
      ASSERT_NE(cmd, nullptr) << line;
      for (const auto& [name, value] : c.flags)
        EXPECT_EQ(cmd->getString(name), value) << line << " --" << name;
    }
    // Only failures of the root's command check print nothing at all.
    if (c.path.empty() && c.err.empty()) {
      EXPECT_NE(t->out.str(), "") << line;
    }
  }
}

TEST(Execute, TypedReadsAndChangedMarks) {
  auto t = buildTree();
  // "-c -3" passes a negative number as the value of c rather than treating it as a shorthand.
  // ".25" parses without a leading digit.
  ASSERT_TRUE(t->root->execute({"gpio", "write", "-c", "-3", "--mask=7", "--ratio=.25"}).ok());
  Command* w = t->root->executed();
  EXPECT_EQ(w->getInt("count"), -3);
  EXPECT_EQ(w->getUint("mask"), 7u);
  // A uint32 flag also reads through getInt.
  EXPECT_EQ(w->getInt("mask"), 7);
  EXPECT_DOUBLE_EQ(w->getFloat("ratio"), 0.25);
  EXPECT_FALSE(w->getBool("verbose"));
  EXPECT_TRUE(w->changed("count"));
  EXPECT_FALSE(w->changed("verbose"));
  // An inherited flag that was not given reads as its default. An undefined flag reads as the
  // empty value, as the next check shows.
  EXPECT_FALSE(w->getBool("debug"));
  EXPECT_EQ(w->getString("nope"), "");

  auto u = buildTree();
  // -s is the station group's persistent flag, accepted here after the leaf's name.
  ASSERT_TRUE(u->root->execute({"station", "list", "--timeout=2h", "--label=a", "-s", "x"}).ok());
  Command* l = u->root->executed();
  EXPECT_EQ(l->getDuration("timeout"), 2h);
  EXPECT_EQ(l->getStrings("label"), (std::vector<std::string>{"a"}));
  // The array flag was not given, so its default survives.
  EXPECT_EQ(l->getStrings("tag"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(l->getString("station"), "x");
  EXPECT_TRUE(l->changed("station"));
}

TEST(Execute, NoticesForDeprecatedCommandsAndFlags) {
  auto t = buildTree();
  // A deprecated command still runs; only its own notice is printed, and to err.
  ASSERT_TRUE(t->root->execute({"bench", "use", "lab-1"}).ok());
  EXPECT_EQ(t->run.path, "tavrik bench use");
  EXPECT_EQ(t->err.str(), "Command \"use\" is deprecated, use 'tavrik station use' instead\n");

  auto u = buildTree();
  // The deprecation warning repeats for each use of the flag, and nothing goes to out.
  ASSERT_TRUE(u->root->execute({"station", "list", "--old", "--old"}).ok());
  EXPECT_EQ(
      u->err.str(),
      "Flag --old has been deprecated, use --all\nFlag --old has been deprecated, use --all\n");
  EXPECT_EQ(u->out.str(), "");
}

TEST(Execute, Version) {
  auto t = buildTree();
  // Version output is "<root name> version <version>" on out, and no handler runs.
  ASSERT_TRUE(t->root->execute({"--version"}).ok());
  EXPECT_EQ(t->out.str(), "tavrik version 1.0.0 (abc)\n");
  EXPECT_FALSE(t->run.ran);

  auto u = buildTree();
  // Only the root defines --version, so on a child it is an unknown flag.
  EXPECT_EQ(u->root->execute({"station", "--version"}).text(), "unknown flag: --version");
}

// A flag set of its own has no help flag: -h and --help fail, in words a
// user can read should the failure be shown.
TEST(FlagSet, HelpWithoutAHelpFlag) {
  // The third word list shows -h is caught even after a positional argument.
  for (const Args& words : {Args{"-h"}, Args{"--help"}, Args{"a", "-h"}}) {
    FlagSet set;
    set.addString("name", "n", "", "name");
    Args positional;
    errs::Error err = set.parse(words, &positional);
    // The error matches ErrHelp through errs::Is, which is how callers tell a help request from a
    // parse failure.
    EXPECT_TRUE(errs::Is(err, ErrHelp())) << testing::PrintToString(words);
    EXPECT_EQ(err.text(), "help requested with -h or --help");
  }
}

// The framework added the completion and help commands. The hidden shell and the deprecated bench
// are absent, commands and flags are sorted by name, and usages start three blanks past the
// longest flag head.
const char kRootHelp[] = R"(Command-line tool for stations.

Usage:
  tavrik [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  gpio        Drive GPIO pins
  help        Help about any command
  part        Manage parts
  report      Print a report
  role        Manage roles
  station     Manage stations

Flags:
      --debug     print debug output
  -h, --help      help for tavrik
  -v, --version   version for tavrik

Use "tavrik [command] --help" for more information about a command.
)";

// The Aliases section comes from the aliases field. The root's persistent --debug appears under
// Global Flags.
const char kStationHelp[] = R"(Manage stations

Usage:
  tavrik station [command]

Aliases:
  station, stations

Available Commands:
  list        List stations
  use         Select a station

Flags:
  -h, --help           help for station
  -s, --station name   station name

Global Flags:
      --debug   print debug output

Use "tavrik station [command] --help" for more information about a command.
)";

// Defaults are shown only when they are not false, empty or an empty list, so all, color and label
// show none. The label placeholder comes from the backquoted word in its usage.
const char kListHelp[] = R"(List stations

Usage:
  tavrik station list [flags]

Flags:
  -a, --all                       show all
      --color string[="always"]   colour the output
      --format string             output format (default "table")
  -h, --help                      help for list
      --label label               filter by label
  -n, --limit int                 maximum rows (default 50)
      --timeout duration          how long to wait
                                  before giving up (default 30s)

Global Flags:
      --debug          print debug output
  -s, --station name   station name
)";

// The Examples section prints the example field as given.
const char kUseHelp[] = R"(Select a station

Usage:
  tavrik station use <station> [flags]

Aliases:
  use, select

Examples:
  tavrik station use lab-3

Flags:
  -h, --help   help for use

Global Flags:
      --debug          print debug output
  -s, --station name   station name
)";

TEST(Help, PrintsTheCommandsHelp) {
  const std::pair<Args, const char*> cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"station"}, kStationHelp},
      {{"station", "nope"}, kStationHelp},
      {{"help", "station"}, kStationHelp},
      {{"station", "list", "-h", "--nope-is-not-reached"}, nullptr},
      {{"station", "list", "--help"}, kListHelp},
      {{"help", "station", "list"}, kListHelp},
      {{"station", "use", "--help"}, kUseHelp},
  };
  // A nullptr want marks the case that must fail rather than print help.
  for (const auto& [words, want] : cases) {
    auto t = buildTree();
    errs::Error err = t->root->execute(words);
    if (!want) {
      EXPECT_EQ(err.text(), "unknown flag: --nope-is-not-reached");
      continue;
    }
    // Help goes to out with success, and nothing is printed on err.
    EXPECT_TRUE(err.ok()) << testing::PrintToString(words) << ": " << err.text();
    EXPECT_EQ(t->out.str(), want) << testing::PrintToString(words);
    EXPECT_EQ(t->err.str(), "");
  }
}

TEST(Help, UnknownTopicPrintsTheRootUsage) {
  // The root did not run, so its help and version flags do not exist yet.
  auto t = buildTree();
  // The unknown topic words are listed in backquotes, and "a b" stays one item.
  ASSERT_TRUE(t->root->execute({"help", "nope", "a b"}).ok());
  EXPECT_EQ(t->out.str(), R"(Unknown help topic [`nope` `a b`]
Usage:
  tavrik [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  gpio        Drive GPIO pins
  help        Help about any command
  part        Manage parts
  report      Print a report
  role        Manage roles
  station     Manage stations

Flags:
      --debug   print debug output

Use "tavrik [command] --help" for more information about a command.
)");
}

TEST(Help, HiddenMarksAreReadWhenExecuting) {
  auto t = buildTree();
  // The hidden mark is read at execution time, so clearing it after the tree is built shows shell
  // in the root's help.
  t->root->findChild("shell")->hidden = false;
  ASSERT_TRUE(t->root->execute({}).ok());
  EXPECT_NE(t->out.str().find("\n  shell       Open a shell\n"), std::string::npos) << t->out.str();
}

// Deferred definitions run once, when something first reads the command's
// flags, and not for a line that never reaches them.
TEST(DeferredFlags, DefinedOnFirstRead) {
  struct Case {
    Args words;
    int runs;             // of the definitions
    std::string station;  // the deferred flag's value after the run
    std::string out{};    // "": not checked
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"gpio"}, 0, ""},
      {{"station", "list"}, 0, ""},
      // The tree's normalisation applies to flags defined after it was set.
      {{"gpio", "write", "--bench", "lab-3"}, 1, "lab-3"},
      {{"gpio", "write", "--help"}, 1, ""},
      {{"__complete", "gpio", "write", "--st"}, 1, "", "--station\tstation name\n:4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto t = buildTree();
    int runs = 0;
    Command* write = t->root->findChild("gpio")->findChild("write");
    // A third deferred definition counts how often definitions run and adds a flag checked below.
    write->deferFlags([&runs](Command& cmd) {
      ++runs;
      cmd.flags().addString("station", "", "", "station name");
    });
    // The gpio write --bench case maps bench to station, because write has no controller flag, and
    // sets the deferred flag.
    ASSERT_TRUE(t->root->execute(c.words).ok()) << t->err.str();
    EXPECT_EQ(runs, c.runs);
    // This read itself triggers the definitions when the line never reached write, which is why
    // runs is then 1 in every case.
    EXPECT_EQ(write->getString("station"), c.station);
    EXPECT_EQ(runs, 1) << "read once more, defined once";
    if (!c.out.empty()) {
      EXPECT_EQ(t->out.str(), c.out);
    }
  }
}

TEST(DeferredFlags, DefinedInTheOrderDeferred) {
  auto t = buildTree();
  Command* write = t->root->findChild("gpio")->findChild("write");
  write->deferFlags([](Command& cmd) { cmd.flags().addBool("late", "", false, "late"); });
  std::vector<std::string> names;
  // Reading flags() runs the deferred definitions, the two from buildTree first and late last.
  for (const auto& f : write->flags().flags()) names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"count", "value", "verbose", "force", "ratio", "mask",
                                             "host", "late"}));
}

TEST(Complete, PrintsCandidatesAndDirective) {
  struct Case {
    Args words;
    std::string out;
    std::string err;
  };
  // ":4" is the no-file-names directive and ":0" the default; its description goes to err. Hidden
  // and deprecated commands are not offered. Flags already given are not offered again, except the
  // repeatable --label.
  const Case cases[] = {
      {{"__complete", ""},
       "completion\tGenerate the autocompletion script for the specified shell\ngpio\tDrive GPIO "
       "pins\n"
       "help\tHelp about any command\npart\tManage parts\nreport\tPrint a report\nrole\tManage "
       "roles\n"
       "station\tManage stations\n:4\n",
       "Completion ended with directive: no file names\n"},
      {{"__complete", "st"}, "station\tManage stations\n:4\n", ""},
      {{"__completeNoDesc", "station", ""}, "list\nuse\n:4\n", ""},
      {{"__complete", "--debug", "station", "--station", "x", "u"},
       "use\tSelect a station\n:4\n",
       ""},
      {{"__complete", "station", "use", "-"},
       "--debug\tprint debug output\n--station\tstation `name`\n-s\tstation `name`\n--help\thelp "
       "for use\n"
       "-h\thelp for use\n:4\n",
       ""},
      {{"__complete", "station", "list", "--l"},
       "--label\tfilter by `label`\n--limit\tmaximum rows\n:4\n",
       ""},
      {{"__complete", "station", "list", "--label", "a", "--l"},
       "--label\tfilter by `label`\n--limit\tmaximum rows\n:4\n",
       ""},
      {{"__complete", "station", "list", "--limit", "3", "--l"},
       "--label\tfilter by `label`\n:4\n",
       ""},
      {{"__complete", "station", "list", ""}, ":0\n", "Completion ended with directive: default\n"},
      {{"__complete", "station", "list", "--format", ""}, ":0\n", ""},
      {{"__complete", "report", "--json", "--"},
       "--format\tformat\n--kind\tkind\n--lab\tlab\n--unit\tunit\n:4\n",
       ""},
      {{"__complete", "help", "st"}, "station\tManage stations\n:4\n", ""},
      {{"__complete", "completion", ""},
       "bash\tGenerate the autocompletion script for bash\nfish\tGenerate the autocompletion "
       "script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n:4\n",
       ""},
      {{"__complete", "nope", ""},
       ":0\n",
       "[Error] unable to find a command for arguments: [nope]\n"
       "Completion ended with directive: default\n"},
  };
  for (const auto& c : cases) {
    auto t = buildTree();
    // A completion request succeeds even when it finds no command, reporting the error on err
    // instead.
    ASSERT_TRUE(t->root->execute(c.words).ok());
    EXPECT_EQ(t->out.str(), c.out) << testing::PrintToString(c.words);
    if (!c.err.empty()) {
      EXPECT_EQ(t->err.str(), c.err) << testing::PrintToString(c.words);
    }
    // Completion never runs a command's handler.
    EXPECT_FALSE(t->run.ran);
  }
  // The request command is gone again after serving.
  auto t = buildTree();
  ASSERT_TRUE(t->root->execute({"__complete", ""}).ok());
  // The root keeps the request command only while serving it.
  EXPECT_EQ(t->root->findChild("__complete"), nullptr);
}

// When the completion script test runs this binary as the program, it
// answers the completion request instead of running the tests.
const bool kServesCompletion = [] {
  // Without the variable the initializer does nothing and the tests run normally.
  if (!std::getenv("CMDLINE_TEST_AS_PROGRAM")) return false;
  // Reads this process's own arguments, which Linux stores NUL-separated, each one NUL-terminated.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Args words;
  // Because the last argument ends with a NUL, no empty word is added at the end. An empty
  // argument in the middle, such as the word being completed, is kept as "".
  for (size_t start = 0, end; start < all.size(); start = end + 1) {
    end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
  }
  // Drops the program path, leaving the words a root expects.
  if (!words.empty()) words.erase(words.begin());
  auto t = buildTree();
  t->root->setOut(&std::cout);
  t->root->setErr(&std::cerr);
  errs::Error err = t->root->execute(words);
  std::cout.flush();
  // Exits before the test runner starts, with status 1 on error.
  std::exit(err ? 1 : 0);
}();

std::string selfPath() {
  std::array<char, 4096> buf{};
  // readlink adds no terminator, so one byte is left free and the length n is used. An empty path
  // means the link could not be read.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
}

// Runs a bash script and returns its standard output.
std::string runBash(const std::string& script) {
  // mkstemp replaces the Xs in place and opens the file, so the name is unique.
  char path[] = "/tmp/cmdline_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  {
    // The script is written by path through a separate stream, and the descriptor from mkstemp is
    // then only closed.
    std::ofstream f(path);
    f << script;
  }
  close(fd);
  std::string out;
  // Standard error is merged into the output, so a failing script shows its messages in the
  // comparison.
  if (FILE* p = popen(("bash " + std::string(path) + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(Complete, BashScriptCompletesThroughTheProgram) {
  // Skipped where bash cannot be started.
  if (system("bash -c true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  auto t = buildTree();
  ASSERT_TRUE(t->root->execute({"completion", "bash"}).ok());
  std::string script = t->out.str();

  struct Case {
    std::string line;
    int type;  // COMP_TYPE: 9 completes, 63 lists
    std::string want;
  };
  const Case cases[] = {
      {"tavrik st", 9, "station\n"},
      {"tavrik ", 9, "completion\ngpio\nhelp\npart\nreport\nrole\nstation\n"},
      {"tavrik station l", 9, "list\n"},
      {"tavrik station list --l", 9, "--label\n--limit\n"},
      {"tavrik station list --l", 63, "--label  (filter by `label`)\n--limit  (maximum rows)\n"},
      {"tavrik --debug station --station=lab-3 u", 9, "use\n"},
      {"tavrik station list ", 9, ""},
  };
  for (const auto& c : cases) {
    // A line ending in a blank gets an empty last word, as bash gives when completing a new word.
    std::string words = c.line.back() == ' ' ? c.line + "''" : c.line;
    // The tavrik function runs this test binary as the program, and the generated script is loaded
    // into the same shell. The COMP variables imitate what bash sets before calling the completion
    // function. The script then checks that tavrik is registered and prints each COMPREPLY entry
    // on its own line.
    std::string test = "tavrik() { CMDLINE_TEST_AS_PROGRAM=1 '" + selfPath() + "' \"$@\"; }\n" +
                       script + "COMP_LINE='" + c.line + "'\nCOMP_POINT=${#COMP_LINE}\n" +
                       "COMP_WORDS=(" + words + ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n" +
                       "COMP_TYPE=" + std::to_string(c.type) + "\n" +
                       "complete -p tavrik >/dev/null || echo not registered\n"
                       "__tavrik_complete\n"
                       "(( ${#COMPREPLY[@]} )) && printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    EXPECT_EQ(runBash(test), c.want) << c.line;
  }
}

TEST(Complete, ScriptsCallTheProgramBack) {
  const std::pair<const char*, std::vector<std::string>> shells[] = {
      {"bash", {"complete -o default -F __tavrik_complete tavrik", "__complete"}},
      {"zsh", {"#compdef tavrik", "compdef _tavrik tavrik", "__complete"}},
      {"fish", {"complete -c tavrik ", "__complete"}},
      {"powershell", {"Register-ArgumentCompleter -Native -CommandName 'tavrik'", "__complete"}},
  };
  // Each script must register itself and call the program back with __complete. Only
  // --no-descriptions makes it use __completeNoDesc instead.
  for (const auto& [shell, parts] : shells) {
    auto t = buildTree();
    ASSERT_TRUE(t->root->execute({"completion", shell}).ok());
    for (const auto& p : parts)
      EXPECT_NE(t->out.str().find(p), std::string::npos) << shell << ": " << p;
    EXPECT_EQ(t->out.str().find("__completeNoDesc"), std::string::npos) << shell;

    auto u = buildTree();
    ASSERT_TRUE(u->root->execute({"completion", shell, "--no-descriptions"}).ok());
    EXPECT_NE(u->out.str().find("__completeNoDesc"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace cmdline
