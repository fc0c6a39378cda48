// The runbook, secrets, task and report groups as the tree holds them, and
// the lookup tables they read.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/tables.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {


namespace {

// Rebuilds the full tree from buildRootCommand and sends both of its streams into member buffers.
// Tests look commands up by path or execute whole command lines against that tree.
class GroupsTest : public ::testing::Test {
 protected:
  // Each test starts from a new tree.
  void SetUp() override { rebuild(); }

  // A tree keeps the flag values of its last execution, as a process runs one command.
  void rebuild() {
    // The old tree and every flag value it held are dropped. The streams are attached again
    // because they belong to the tree just replaced, and out_ and err_ are not cleared, so their
    // text builds up across rebuilds within one test.
    root_ = buildRootCommand();
    root_->setOut(&out_);
    root_->setErr(&err_);
  }

  // The command at a path below the root ("runbook image rm"); fails the test when absent.
  Command* find(const std::string& path) {
    // Splits the path with textfmt::fields. On a missing word it records a non-fatal failure and
    // returns nullptr, so callers skip the case or assert.
    Command* cmd = root_.get();
    for (const auto& word : textfmt::fields(path)) {
      Command* child = cmd->findChild(word);
      if (child == nullptr) {
        ADD_FAILURE() << "no command " << path;
        return nullptr;
      }
      cmd = child;
    }
    return cmd;
  }

  // Splits the line with textfmt::fields and executes the words on the current tree, returning
  // whatever the run reports.
  errs::Error execute(const std::string& line) { return root_->execute(textfmt::fields(line)); }

  // Owns the tree under test; rebuild replaces it.
  std::unique_ptr<Command> root_;
  // Receives the tree's standard output for the whole test.
  std::ostringstream out_;
  // Receives the tree's error output for the whole test.
  std::ostringstream err_;
};

// Numbered words, so argsOf(3) gives "a1", "a2", "a3", and a count of zero or less gives none. A
// kNone refusal names the first word, "a1".
Args argsOf(int n) {
  Args args;
  for (int i = 1; i <= n; ++i) args.push_back("a" + std::to_string(i));
  return args;
}

// Calls only the validator, so no handler runs. An empty string means accepted; cmd.args must be
// set.
std::string check(const Command& cmd, int n) {
  auto err = cmd.args(cmd, argsOf(n));
  return err ? err.text() : "";
}

// kBetween covers lo through hi, both included. kRunbookRun marks a validator that no count rule
// describes; its own test checks it.
enum class Rule { kExact, kAtMost, kAtLeast, kBetween, kNone, kAny, kNoRule, kRunbookRun };

struct RuleCase {
  std::string path;
  Rule rule;
  // The count for kExact, kAtMost and kAtLeast, and the lower bound for kBetween.
  int lo = 0;
  // The upper bound, used only by kBetween.
  int hi = 0;
};

const std::vector<RuleCase>& ruleCases() {
  // A function-local static, built on the first call and shared by every test after it.
  static const std::vector<RuleCase> cases = {
      {"runbook", Rule::kNoRule},
      {"runbook push", Rule::kAtMost, 1},
      {"runbook run", Rule::kRunbookRun},
      {"runbook runs", Rule::kNoRule},
      {"runbook list", Rule::kNoRule},
      {"runbook show", Rule::kExact, 1},
      {"runbook delete", Rule::kAtMost, 1},
      {"runbook logs", Rule::kExact, 1},
      {"runbook cancel", Rule::kExact, 1},
      {"runbook files", Rule::kBetween, 1, 2},
      {"runbook image", Rule::kNoRule},
      {"runbook image list", Rule::kNoRule},
      {"runbook image rm", Rule::kExact, 1},
      {"runbook image push", Rule::kExact, 1},
      {"runbook image info", Rule::kExact, 1},
      {"runbook merge", Rule::kExact, 2},
      {"runbook source", Rule::kNoRule},
      {"runbook source list", Rule::kExact, 2},
      {"secrets", Rule::kNoRule},
      {"secrets list", Rule::kNoRule},
      {"secrets set", Rule::kExact, 1},
      {"secrets rm", Rule::kExact, 1},
      {"task", Rule::kNoRule},
      {"task plan", Rule::kAtMost, 1},
      {"task start", Rule::kAny},
      {"task stop", Rule::kAny},
      {"task pass", Rule::kNone},
      {"task fail", Rule::kAny},
      {"task skip", Rule::kAny},
      {"task abort", Rule::kAny},
      {"task end", Rule::kAny},
      {"task observe", Rule::kAtLeast, 1},
      {"task data", Rule::kAtLeast, 1},
      {"task info", Rule::kAny},
      {"task debug", Rule::kAtLeast, 1},
      {"task warn", Rule::kAtLeast, 1},
      {"task error", Rule::kAtLeast, 1},
      {"task attach", Rule::kExact, 1},
      {"task monitor", Rule::kNoRule},
      {"task monitor start", Rule::kExact, 1},
      {"task monitor stop", Rule::kExact, 1},
      {"report", Rule::kExact, 1},
  };
  return cases;
}

TEST_F(GroupsTest, ArgumentRules) {
  for (const auto& c : ruleCases()) {
    SCOPED_TRACE(c.path);
    Command* cmd = find(c.path);
    // A missing path has already been recorded as a failure inside find.
    if (cmd == nullptr) continue;
    if (c.rule == Rule::kNoRule) {
      // Groups and unconstrained verbs must have no validator.
      EXPECT_FALSE(cmd->args);
      continue;
    }
    ASSERT_TRUE(cmd->args);
    // The single limit of every rule except kBetween, which reads lo and hi itself.
    const int n = c.lo;
    switch (c.rule) {
      // For n=1, 0 and 2 are refused with "accepts 1 arg(s), received 0" and "accepts 1 arg(s),
      // received 2". The table has no exact rule of 0, so n-1 never goes negative.
      case Rule::kExact:
        EXPECT_EQ(check(*cmd, n), "");
        EXPECT_EQ(check(*cmd, n - 1),
                  "accepts " + std::to_string(n) + " arg(s), received " + std::to_string(n - 1));
        EXPECT_EQ(check(*cmd, n + 1),
                  "accepts " + std::to_string(n) + " arg(s), received " + std::to_string(n + 1));
        break;
      case Rule::kAtMost:
        // Every count from zero through the limit must pass, not only the two ends.
        for (int k = 0; k <= n; ++k) EXPECT_EQ(check(*cmd, k), "") << k;
        EXPECT_EQ(check(*cmd, n + 1), "accepts at most " + std::to_string(n) +
                                          " arg(s), received " + std::to_string(n + 1));
        break;
      case Rule::kAtLeast:
        // n+3 stands for any larger count. For n=1, 0 is refused with "requires at least 1 arg(s),
        // only received 0".
        EXPECT_EQ(check(*cmd, n), "");
        EXPECT_EQ(check(*cmd, n + 3), "");
        EXPECT_EQ(check(*cmd, n - 1), "requires at least " + std::to_string(n) +
                                          " arg(s), only received " + std::to_string(n - 1));
        break;
      case Rule::kBetween:
        // For "runbook files" (1 to 2), 1 and 2 pass, and 0 and 3 are refused with "accepts
        // between 1 and 2 arg(s), received 0" or "received 3".
        for (int k = c.lo; k <= c.hi; ++k) EXPECT_EQ(check(*cmd, k), "") << k;
        for (int k : {c.lo - 1, c.hi + 1}) {
          EXPECT_EQ(check(*cmd, k), "accepts between " + std::to_string(c.lo) + " and " +
                                        std::to_string(c.hi) + " arg(s), received " +
                                        std::to_string(k));
        }
        break;
      case Rule::kNone:
        EXPECT_EQ(check(*cmd, 0), "");
        // Two words are passed, and the message names only the first, with the path under
        // "tavrik".
        EXPECT_EQ(check(*cmd, 2), "unknown command \"a1\" for \"tavrik " + c.path + "\"");
        break;
      case Rule::kAny:
        for (int k : {0, 1, 4}) EXPECT_EQ(check(*cmd, k), "") << k;
        break;
      // runbook run is checked case by case in RunbookRunNamesTheRunbookOrRefusesArguments.
      case Rule::kRunbookRun:
      case Rule::kNoRule:
        break;
    }
  }
}

// Every command of these groups has a rule case, leaves have a handler and
// groups none, so a verb added or dropped without its rule shows here.
TEST_F(GroupsTest, EveryCommandIsCovered) {
  std::set<std::string> want;
  for (const auto& c : ruleCases()) want.insert(c.path);
  std::set<std::string> got;
  // A std::function lets the lambda call itself to walk the tree to any depth.
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& cmd,
                                                                     const std::string& path) {
    got.insert(path);
    // A command must have a handler exactly when it has no children, so a group is never runnable
    // and every leaf is.
    EXPECT_EQ(cmd.runnable(), !cmd.hasSubCommands()) << path;
    // Child paths are built from primary names, matching how the table spells them.
    for (const auto& child : cmd.commands()) walk(*child, path + " " + child->name());
  };
  // Only these four top-level commands are walked; the other groups are covered by their own test
  // files.
  for (const char* top : {"runbook", "secrets", "task", "report"}) {
    if (Command* cmd = find(top)) walk(*cmd, top);
  }
  // Equality fails both for a command with no table entry and for an entry with no command.
  EXPECT_EQ(got, want);
}

TEST_F(GroupsTest, RunbookRunNamesTheRunbookOrRefusesArguments) {
  Command* run = find("runbook run");
  ASSERT_NE(run, nullptr);
  struct Case {
    Args args;
    std::string want;  // empty: accepted
  } cases[] = {
      {{}, "name the Runbook to run: tavrik runbook run <slug>[@version] | <manifest-path>"},
      {{"acme/fw/flash@beta"}, ""},
      {{"flash", "FW=1"},
       "a Runbook takes no arguments: pass values as inputs with -p KEY=VALUE (see 'tavrik "
       "runbook show flash')"},
      {{"flash", "x", "y"},
       "a Runbook takes no arguments: pass values as inputs with -p KEY=VALUE (see 'tavrik "
       "runbook show flash')"},
  };
  // A refused call with arguments quotes the first one, the Runbook name, in the hint it gives.
  for (const auto& c : cases) {
    SCOPED_TRACE(textfmt::join(c.args, " "));
    // Calls the validator directly, so only its rule is tested.
    auto err = run->args(*run, c.args);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    // The refusals are user errors, not internal failures.
    EXPECT_TRUE(err.isUser());
    EXPECT_EQ(err.text(), c.want);
  }
  // The rule is what execution checks: the handler is not reached.
  auto err = execute("runbook run");
  // Executing with no name returns the validator's message rather than the stub's "not built yet".
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "name the Runbook to run: tavrik runbook run <slug>[@version] | <manifest-path>");
}

TEST_F(GroupsTest, SubcommandOrderAndAliases) {
  // Lists a command's children by primary name, or returns an empty list when the path is missing.
  auto names = [&](const std::string& path) {
    std::vector<std::string> got;
    if (Command* cmd = find(path)) {
      for (const auto& child : cmd->commands()) got.push_back(child->name());
    }
    return got;
  };
  EXPECT_EQ(names("runbook"),
            (std::vector<std::string>{"push", "run", "runs", "list", "show", "delete", "logs",
                                      "cancel", "files", "image", "merge", "source"}));
  EXPECT_EQ(names("runbook image"), (std::vector<std::string>{"list", "rm", "push", "info"}));
  EXPECT_EQ(names("task"),
            (std::vector<std::string>{"plan", "start", "stop", "pass", "fail", "skip", "abort",
                                      "end", "observe", "data", "info", "debug", "warn", "error",
                                      "attach", "monitor"}));

  // Each pair gives a path spelled through an alias and the same path spelled with primary names.
  struct Alias {
    std::string alias;  // path through the alias
    std::string path;
  } aliases[] = {
      {"runbook rm", "runbook delete"},
      {"runbook image ls", "runbook image list"},
      {"runbook image delete", "runbook image rm"},
      {"secrets delete", "secrets rm"},
  };
  // Compares pointers, so an alias must lead to the very same Command object, not to a look-alike.
  for (const auto& a : aliases) EXPECT_EQ(find(a.alias), find(a.path)) << a.alias;
}

TEST_F(GroupsTest, MessageVerbsAreMadeFromTheLevels) {
  // For each level, the use line, short help, long help and a string --code flag must all derive
  // from the level word.
  for (const std::string level : {"debug", "warn", "error"}) {
    SCOPED_TRACE(level);
    Command* cmd = find("task " + level);
    if (cmd == nullptr) continue;
    EXPECT_EQ(cmd->use, level + " <message> [key=value ...]");
    EXPECT_EQ(cmd->shortHelp, "Log a " + level + " message with optional structured data");
    // Compared with logCmdLong's output rather than fixed text, so the shared template can change
    // without breaking this check.
    EXPECT_EQ(cmd->longHelp, logCmdLong(level));
    ASSERT_NE(cmd->flags().lookup("code"), nullptr);
    EXPECT_EQ(cmd->flags().lookup("code")->value->type(), "string");
  }
  Command* info = find("task info");
  ASSERT_NE(info, nullptr);
  // info extends the shared text with what it does when given no arguments.
  EXPECT_EQ(info->longHelp,
            logCmdLong("info") +
                "\n\nWith no arguments, 'info' instead prints the open node runs without logging\n"
                "anything.");
  // Pins part of the template itself, which the checks above only compare with itself.
  EXPECT_NE(logCmdLong("warn").find("Log a warn message"), std::string::npos);
}

TEST_F(GroupsTest, KeyFlags) {
  struct Case {
    std::string path;
    std::string name;
    std::string shorthand;
    std::string type;
    std::string def;
    std::string usage;  // empty: not checked
  } cases[] = {
      {"runbook push", "production", "", "bool", "false",
       "make the pushed version the production version; --production=false demotes the version "
       "that holds the mark"},
      {"runbook push", "format", "", "string", "text", "output format: text or json"},
      {"runbook run", "input", "p", "stringArray", "[]", ""},
      {"runbook run", "follow", "f", "bool", "false",
       "stream the run's output live and exit with its exit code"},
      {"runbook run", "station", "", "string", "", "station ID (overrides active station)"},
      {"runbook runs", "kind", "", "stringSlice", "[]",
       "only runs of this kind: production, pre-production or development; repeat the flag or "
       "separate kinds with commas for several"},
      {"runbook runs", "status", "", "string", "",
       "only runs with this status: pending, copying, running, cancelled, pass, fail, error, "
       "aborted or skipped"},
      {"runbook list", "label", "", "stringArray", "[]", ""},
      {"runbook show", "format", "", "string", "text",
       "output format: text (a runbook's versions and manifest), plain, or json"},
      {"runbook logs", "follow", "f", "bool", "false",
       "stream new output live as it arrives (Ctrl+C to stop)"},
      {"runbook files", "output", "o", "string", "",
       "where to write a downloaded file (default: its name)"},
      {"runbook image push", "as", "", "string", "",
       "destination name:tag (default: derived from the source ref)"},
      {"runbook source list", "page", "", "int", "1",
       "page to show, 10 releases or runs to a page"},
      {"secrets set", "from-file", "", "string", "",
       "read the value from a file instead of stdin ('-' means stdin)"},
      {"task start", "iter", "", "stringArray", "[]", "Loop coordinate as key=value; repeatable"},
      {"task start", "attempt", "", "int", "0", ""},
      {"task stop", "code", "", "stringArray", "[]", ""},
      {"task stop", "outcome", "", "string", "",
       "pass, fail, error, aborted, skipped or inconclusive"},
      {"task abort", "all", "", "bool", "false", "Close every open node run, innermost first"},
      {"task observe", "max", "", "float64", "0", "Upper limit, inclusive"},
      {"task data", "coord", "", "stringArray", "[]", ""},
      {"task attach", "run", "", "bool", "false",
       "Attach to the run rather than the open node run"},
      {"task monitor start", "every", "", "duration", "100ms", "Sampling interval, at least 10ms"},
      {"task monitor start", "marginal-min", "", "float64", "0", "Lower marginal limit"},
      {"report", "format", "", "string", "table", "output format: table, csv, json"},
      {"report", "output", "o", "string", "", "write output to file instead of stdout"},
      {"report", "limit", "", "int", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " --" + c.name);
    Command* cmd = find(c.path);
    if (cmd == nullptr) continue;
    // The flag must be declared on the command itself, through flags().
    cmdline::Flag* flag = cmd->flags().lookup(c.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->shorthand, c.shorthand);
    EXPECT_EQ(flag->value->type(), c.type);
    // defValue is the default as text: an empty list reads "[]", a number "0", a duration "100ms".
    EXPECT_EQ(flag->defValue, c.def);
    // An empty usage in a case means its help text is not pinned.
    if (!c.usage.empty()) {
      EXPECT_EQ(flag->usage, c.usage);
    }
  }
  // Each verb has only its own closing flags.
  EXPECT_EQ(find("task pass")->flags().lookup("outcome"), nullptr);
  EXPECT_EQ(find("task fail")->flags().lookup("marginal"), nullptr);
  EXPECT_EQ(find("task end")->flags().lookup("code"), nullptr);
}

TEST_F(GroupsTest, MonitorStartTakesExactlyOneSource) {
  // The stub's error text, which only a line that passes every flag check can reach.
  const std::string notBuilt = "tavrik task monitor start: not built yet";
  struct Case {
    std::string line;
    bool reachesHandler;
  } cases[] = {
      {"task monitor start vbus --software meter", true},
      {"task monitor start ready --gpio board:READY --every 50ms", true},
      {"task monitor start k --relay board:1", true},
      {"task monitor start vbus", false},
      {"task monitor start vbus --gpio board:1 --relay board:2", false},
      {"task monitor start vbus --gpio board:1 --relay board:2 --software meter", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without a rebuild, a source flag set by one case would still be set in the next.
    rebuild();
    auto err = execute(c.line);
    // Every case fails: either at the source check or at the stub.
    ASSERT_TRUE(err);
    if (c.reachesHandler) {
      EXPECT_EQ(err.text(), notBuilt);
    } else {
      EXPECT_NE(err.text(), notBuilt);
    }
  }
}

TEST(Tables, ReportKindsAndUnitReferences) {
  // Report kind words map to numbers; "station-failures" and "bench-failures" both map to 5.
  EXPECT_EQ(reportKinds(), (std::map<std::string, int>{{"yield", 1},
                                                       {"pareto", 2},
                                                       {"control-chart", 3},
                                                       {"reliability", 4},
                                                       {"station-failures", 5},
                                                       {"bench-failures", 5}}));
  // Lookup is case-sensitive, so "Yield" is not a key.
  EXPECT_EQ(reportKinds().count("Yield"), 0u);
  EXPECT_EQ(unitReferenceWords(),
            (std::map<std::string, int>{{"none", 0}, {"known-good", 1}, {"known-bad", 2}}));
}

TEST(Tables, Outcomes) {
  // Maps typed outcome words to stored values. Only "skipped" differs from the word typed, and it
  // is stored as "skip".
  EXPECT_EQ(outcomeByName(),
            (std::map<std::string, std::string>{{"pass", "pass"},
                                                {"fail", "fail"},
                                                {"error", "error"},
                                                {"aborted", "aborted"},
                                                {"skipped", "skip"},
                                                {"inconclusive", "inconclusive"}}));
  // "skip" is stored, never typed.
  EXPECT_EQ(outcomeByName().count("skip"), 0u);

  // Worst first.
  const std::vector<std::string> byRank = {"error",        "fail", "aborted",
                                           "inconclusive", "pass", "skip"};
  // The rank of an outcome is the table size minus its position, so error ranks 6, fail 5 and so
  // on down to skip at 1.
  ASSERT_EQ(outcomeRank().size(), byRank.size());
  for (size_t i = 0; i < byRank.size(); ++i) {
    ASSERT_EQ(outcomeRank().count(byRank[i]), 1u) << byRank[i];
    EXPECT_EQ(outcomeRank().at(byRank[i]), static_cast<int>(byRank.size() - i)) << byRank[i];
  }
  // Whatever a word is stored as can be ranked.
  for (const auto& [word, stored] : outcomeByName()) {
    EXPECT_EQ(outcomeRank().count(stored), 1u) << word;
  }
}

TEST(Tables, DiagnosisCodePattern) {
  // The cases accept uppercase letters, digits and underscores. They refuse lowercase, a hyphen, a
  // space, the empty string, a trailing newline and a non-ASCII byte sequence. PartialMatch
  // refuses "E42\n" and "e42", so the pattern must fix both ends of the code itself.
  struct Case {
    std::string code;
    bool ok;
  } cases[] = {
      {"E_42", true},   {"FLASH_TIMEOUT", true}, {"42", true},        {"_", true},
      {"e42", false},   {"E-42", false},         {"E 42", false},     {"", false},
      {"E42\n", false}, {"flash", false},        {"\xc3\x89", false},
  };
  for (const auto& c : cases) {
    // textfmt::quote makes the empty string, the newline and the raw bytes visible in a failure
    // message.
    EXPECT_EQ(RE2::PartialMatch(c.code, diagnosisCodePattern()), c.ok) << textfmt::quote(c.code);
  }
}

TEST(Tables, InterfaceModePattern) {
  std::string mode;
  // The mode word is captured from inside a longer RPC error message, because PartialMatch finds
  // it anywhere.
  EXPECT_TRUE(RE2::PartialMatch(
      "rpc error: code = FailedPrecondition desc = interface is in static mode; set it to dhcp",
      interfaceModePattern(), &mode));
  EXPECT_EQ(mode, "static");
  // With no word between "in" and "mode" there is no match, so a capture needs a non-empty mode.
  EXPECT_FALSE(RE2::PartialMatch("interface is in  mode", interfaceModePattern(), &mode));
  EXPECT_FALSE(RE2::PartialMatch("interface eth0 is down", interfaceModePattern(), &mode));
}

TEST(Tables, ActivityStyles) {
  const ActivityStyles& s = activityStyles();
  struct Case {
    const char* what;
    TextStyle got;
    // Each case pairs a style with its expected colour number and bold setting; only ERR is bold,
    // and time and EVT share 245.
    TextStyle want;
  } cases[] = {
      {"time", s.time, {245, false}},    {"peripheral", s.peripheral, {111, false}},
      {"IN/RX", s.inbound, {77, false}}, {"TX/OUT", s.outbound, {214, false}},
      {"ERR", s.error, {203, true}},     {"EVT", s.event, {245, false}},
  };
  for (const auto& c : cases) {
    // Colour and bold are compared field by field, each tagged with the style's label.
    EXPECT_EQ(c.got.colour, c.want.colour) << c.what;
    EXPECT_EQ(c.got.bold, c.want.bold) << c.what;
  }
}

TEST(Tables, UartNoAnswerIsAUserErrorOverTheDeadline) {
  const errs::Error& err = errUartNoAnswer();
  // Reported as a user error, with the guidance in its text.
  EXPECT_TRUE(err.isUser());
  EXPECT_EQ(err.text(),
            "cannot open the UART: the Station did not answer; it may run an older release that "
            "cannot stream a UART, so update it");
  // It also matches DeadlineExceeded, so code that checks for a deadline catches it.
  EXPECT_TRUE(errs::Is(err, errs::DeadlineExceeded()));
  // One value, so callers can test for it wherever it was wrapped.
  EXPECT_TRUE(errs::Is(errs::Wrap("uart read: ", errUartNoAnswer()), errUartNoAnswer()));
}

}  // namespace
}  // namespace tavrik
