// The station, controller, session, data, part, unit, auth, role, user and
// org groups as declared: argument rules, handlers, flags, aliases, the
// bench copies and the system-admin-only commands.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/commands.h"

namespace tavrik {


namespace {

// The groups under a root named "tavrik", with a bench group for the copies.
struct Tree {
  // Owns the whole tree, including the bench group once it has been moved in.
  std::unique_ptr<Command> root;
  // Points into the root's children, so it is valid only while root is alive.
  Command* bench = nullptr;
};

// The order of the add calls sets the order of children. Controller is built before station, and
// both add copies into bench before bench joins the root. That is why bench lists adopt, list and
// logs ahead of reserve and the other station copies.
Tree buildGroups() {
  Tree tree;
  tree.root = std::make_unique<Command>("tavrik");
  auto bench = std::make_unique<Command>("bench");
  // The reference is taken before the move. Moving a unique_ptr does not move the Command it owns,
  // so benchRef stays bound to the same object.
  Command& benchRef = *bench;
  tree.root->add(newAuthCommand());
  tree.root->add(newControllerCommand(benchRef));
  tree.root->add(newStationCommand(benchRef));
  // add returns a reference to the command it took, so the pointer can be taken after ownership
  // passes to the root.
  tree.bench = &tree.root->add(std::move(bench));
  tree.root->add(newSessionCommand());
  tree.root->add(newDataCommand());
  tree.root->add(newRoleCommand());
  tree.root->add(newPartCommand());
  tree.root->add(newUnitCommand());
  tree.root->add(newUserCommand());
  tree.root->add(newOrgCommand());
  return tree;
}

// Splits on whitespace. An empty path gives no words, so find then returns the root itself.
std::vector<std::string> splitWords(const std::string& path) {
  std::istringstream in(path);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Walks one findChild call per word and returns nullptr at the first word that has no child.
// Aliases resolve here too, which the Aliases test relies on. The const_cast lets tests read
// mutable fields through the result.
Command* find(const Command& root, const std::string& path) {
  const Command* cmd = &root;
  for (const std::string& word : splitWords(path)) {
    cmd = cmd->findChild(word);
    if (cmd == nullptr) return nullptr;
  }
  return const_cast<Command*>(cmd);
}

// Runs the rule with n arguments; "" when it passes, else its text.
std::string check(const Command& cmd, int n) {
  // The first argument is "x" and later ones are "w1", "w2", and so on. The kNone expectation
  // quotes the first argument, so it must be the fixed "x".
  Args args;
  for (int i = 0; i < n; ++i) args.push_back(i == 0 ? "x" : "w" + std::to_string(i));
  // The rule is a callable stored on the command. It is called with the command and the arguments,
  // and an empty error means the count passed.
  errs::Error e = cmd.args(cmd, args);
  return e ? e.text() : "";
}

// kUnset means the command has no rule at all (args is empty). kNone means a rule that rejects any
// argument as an unknown command. kAny means a rule that accepts every count.
enum class Rule { kUnset, kExactly, kAtMost, kAtLeast, kNone, kAny };

// n is the exact, maximum or minimum count for kExactly, kAtMost and kAtLeast. The other rules
// ignore it.
struct RuleCase {
  const char* path;
  Rule rule;
  int n;
};

// Every command of the groups, with its argument rule.
const RuleCase kRules[] = {
    {"auth", Rule::kUnset, 0},
    {"auth login", Rule::kAtMost, 1},
    {"auth logout", Rule::kUnset, 0},
    {"auth status", Rule::kUnset, 0},
    {"auth switch", Rule::kAtMost, 1},
    {"auth org", Rule::kAtMost, 1},
    {"controller", Rule::kUnset, 0},
    {"controller adopt", Rule::kUnset, 0},
    {"controller list", Rule::kUnset, 0},
    {"controller logs", Rule::kUnset, 0},
    {"station", Rule::kUnset, 0},
    {"station reserve", Rule::kNone, 0},
    {"station status", Rule::kNone, 0},
    {"station request", Rule::kNone, 0},
    {"station handoff", Rule::kExactly, 1},
    {"station list", Rule::kNone, 0},
    {"station use", Rule::kExactly, 1},
    {"station clear", Rule::kUnset, 0},
    {"station unit", Rule::kUnset, 0},
    {"station label", Rule::kUnset, 0},
    {"station label list", Rule::kNone, 0},
    {"station label create", Rule::kExactly, 1},
    {"station label edit", Rule::kExactly, 1},
    {"station label delete", Rule::kExactly, 1},
    {"station label add", Rule::kAtLeast, 2},
    {"station label remove", Rule::kAtLeast, 2},
    {"bench", Rule::kUnset, 0},
    {"bench adopt", Rule::kUnset, 0},
    {"bench list", Rule::kUnset, 0},
    {"bench logs", Rule::kUnset, 0},
    {"bench reserve", Rule::kNone, 0},
    {"bench status", Rule::kNone, 0},
    {"bench request", Rule::kNone, 0},
    {"bench handoff", Rule::kExactly, 1},
    {"bench use", Rule::kExactly, 1},
    {"bench clear", Rule::kUnset, 0},
    {"session", Rule::kUnset, 0},
    {"session start", Rule::kUnset, 0},
    {"session stop", Rule::kUnset, 0},
    {"session set-info", Rule::kExactly, 1},
    {"session show", Rule::kExactly, 1},
    {"session list", Rule::kUnset, 0},
    {"session logs", Rule::kExactly, 1},
    {"data", Rule::kUnset, 0},
    {"data list", Rule::kUnset, 0},
    {"data query", Rule::kExactly, 1},
    {"data sqlquery", Rule::kUnset, 0},
    {"role", Rule::kUnset, 0},
    {"role list", Rule::kNone, 0},
    {"role show", Rule::kExactly, 1},
    {"role create", Rule::kExactly, 1},
    {"role edit", Rule::kExactly, 1},
    {"role delete", Rule::kExactly, 1},
    {"role assign", Rule::kExactly, 2},
    {"role unassign", Rule::kExactly, 2},
    {"part", Rule::kUnset, 0},
    {"part list", Rule::kNone, 0},
    {"part show", Rule::kExactly, 2},
    {"part create", Rule::kExactly, 2},
    {"part edit", Rule::kExactly, 2},
    {"part new-revision", Rule::kExactly, 3},
    {"part delete", Rule::kExactly, 2},
    {"unit", Rule::kNone, 0},
    {"unit list", Rule::kAny, 0},
    {"unit info", Rule::kAtLeast, 1},
    {"unit add", Rule::kNone, 0},
    {"unit set", Rule::kAtLeast, 1},
    {"unit archive", Rule::kAtLeast, 1},
    {"unit unarchive", Rule::kAtLeast, 1},
    {"unit delete", Rule::kAtLeast, 1},
    {"unit import", Rule::kExactly, 1},
    {"user", Rule::kUnset, 0},
    {"user list", Rule::kNone, 0},
    {"user add", Rule::kExactly, 1},
    {"user edit", Rule::kExactly, 1},
    {"user enable", Rule::kExactly, 1},
    {"user disable", Rule::kExactly, 1},
    {"user reset-password", Rule::kExactly, 1},
    {"user key", Rule::kUnset, 0},
    {"user key create", Rule::kExactly, 1},
    {"user key list", Rule::kExactly, 1},
    {"user key revoke", Rule::kExactly, 2},
    {"org", Rule::kUnset, 0},
    {"org list", Rule::kUnset, 0},
    {"org add", Rule::kExactly, 1},
};

// Fills a two-%d format with n and got. The longest format here plus two ints fits well within 128
// bytes.
std::string received(const char* format, int n, int got) {
  char buf[128];
  snprintf(buf, sizeof buf, format, n, got);
  return buf;
}

// For each row, find the command and probe its rule with counts around n, comparing the error text
// word for word.
TEST(GroupTree, ArgumentRules) {
  Tree tree = buildGroups();
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(c.path);
    Command* cmd = find(*tree.root, c.path);
    ASSERT_NE(cmd, nullptr);
    if (c.rule == Rule::kUnset) {
      EXPECT_FALSE(cmd->args) << "has a rule";
      continue;
    }
    ASSERT_TRUE(cmd->args) << "has no rule";
    switch (c.rule) {
      case Rule::kExactly:
        EXPECT_EQ(check(*cmd, c.n), "");
        // For role assign (n=2), three arguments must give "accepts 2 arg(s), received 3" and one
        // must give "received 1". With n=1 the low probe is zero arguments.
        EXPECT_EQ(check(*cmd, c.n + 1), received("accepts %d arg(s), received %d", c.n, c.n + 1));
        EXPECT_EQ(check(*cmd, c.n - 1), received("accepts %d arg(s), received %d", c.n, c.n - 1));
        break;
      case Rule::kAtMost:
        // Every count from 0 up to n must pass, not just the edges.
        for (int k = 0; k <= c.n; ++k) EXPECT_EQ(check(*cmd, k), "") << k;
        EXPECT_EQ(check(*cmd, c.n + 1),
                  received("accepts at most %d arg(s), received %d", c.n, c.n + 1));
        break;
      case Rule::kAtLeast:
        EXPECT_EQ(check(*cmd, c.n), "");
        // n+3 stands for any count above the minimum. For station label add (n=2), 2 and 5 pass,
        // and 1 gives "requires at least 2 arg(s), only received 1".
        EXPECT_EQ(check(*cmd, c.n + 3), "");
        EXPECT_EQ(check(*cmd, c.n - 1),
                  received("requires at least %d arg(s), only received %d", c.n, c.n - 1));
        break;
      case Rule::kNone:
        EXPECT_EQ(check(*cmd, 0), "");
        // The message names the first argument and the full path with the root name, e.g. unknown
        // command "x" for "tavrik station list".
        EXPECT_EQ(check(*cmd, 1),
                  "unknown command \"x\" for \"tavrik " + std::string(c.path) + "\"");
        break;
      case Rule::kAny:
        EXPECT_EQ(check(*cmd, 0), "");
        // Seven is an arbitrary count well above any rule's limit.
        EXPECT_EQ(check(*cmd, 7), "");
        break;
      case Rule::kUnset:
        break;
    }
  }
}

// The table above names every command of the groups, no more; leaves run a
// handler and groups print their help, except unit, which has both.
TEST(GroupTree, EveryCommandListedAndRunnableLeaves) {
  // Checks the tree against the kRules table, and checks that each command either runs a handler
  // or is a group.
  Tree tree = buildGroups();
  std::set<std::string> listed;
  for (const RuleCase& c : kRules) listed.insert(c.path);

  std::set<std::string> built;
  // A depth-first walk with an explicit stack. Each path is built by joining names with single
  // spaces, matching the kRules keys. The root itself is never inserted.
  std::vector<std::pair<std::string, const Command*>> stack;
  for (const auto& child : tree.root->commands()) stack.emplace_back(child->name(), child.get());
  while (!stack.empty()) {
    auto [path, cmd] = stack.back();
    stack.pop_back();
    built.insert(path);
    // A command must be runnable exactly when it has no subcommands. The one exception is unit,
    // which has both.
    EXPECT_EQ(cmd->runnable(), !cmd->hasSubCommands() || path == "unit") << path;
    for (const auto& child : cmd->commands()) {
      stack.emplace_back(path + " " + child->name(), child.get());
    }
  }
  // Comparing whole sets catches commands missing from the table as well as table rows with no
  // command. Aliases never appear because the walk uses names only.
  EXPECT_EQ(built, listed);
}

// commands() must keep the order the children were added in. Help lists them in that order.
TEST(GroupTree, SubcommandOrder) {
  Tree tree = buildGroups();
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"auth", {"login", "logout", "status", "switch", "org"}},
      {"controller", {"adopt", "list", "logs"}},
      {"station",
       {"reserve", "status", "request", "handoff", "list", "use", "clear", "unit", "label"}},
      {"station label", {"list", "create", "edit", "delete", "add", "remove"}},
      {"bench",
       {"adopt", "list", "logs", "reserve", "status", "request", "handoff", "use", "clear"}},
      {"session", {"start", "stop", "set-info", "show", "list", "logs"}},
      {"data", {"list", "query", "sqlquery"}},
      {"role", {"list", "show", "create", "edit", "delete", "assign", "unassign"}},
      {"part", {"list", "show", "create", "edit", "new-revision", "delete"}},
      {"unit", {"list", "info", "add", "set", "archive", "unarchive", "delete", "import"}},
      {"user", {"list", "add", "edit", "enable", "disable", "reset-password", "key"}},
      {"user key", {"create", "list", "revoke"}},
      {"org", {"list", "add"}},
  };
  for (const auto& [path, want] : cases) {
    Command* group = find(*tree.root, path);
    ASSERT_NE(group, nullptr) << path;
    std::vector<std::string> got;
    for (const auto& child : group->commands()) got.push_back(child->name());
    EXPECT_EQ(got, want) << path;
  }
}

// Each alias word must lead find to the very same Command object as the real name. "units rm"
// combines a group alias with a child alias.
TEST(GroupTree, Aliases) {
  Tree tree = buildGroups();
  const std::pair<const char*, const char*> cases[] = {
      {"roles", "role"},           {"role rm", "role delete"}, {"parts", "part"},
      {"part rm", "part delete"},  {"units", "unit"},          {"unit edit", "unit set"},
      {"units rm", "unit delete"},
  };
  for (const auto& [alias, path] : cases) {
    Command* want = find(*tree.root, path);
    ASSERT_NE(want, nullptr) << path;
    EXPECT_EQ(find(*tree.root, alias), want) << alias;
  }
}

// Rows that stop after type keep the defaults. For example, "controller list" --label still checks
// an empty shorthand and hidden being false.
struct FlagCase {
  const char* path;
  const char* name;
  const char* type;  // nullptr: the command must not have the flag
  const char* def = "";
  const char* shorthand = "";
  bool hidden = false;
  const char* usage = nullptr;  // checked when given
};

// Checks each listed flag's type, default, shorthand, hidden state and, where given, usage text. A
// row with a null type checks that the flag is absent.
TEST(GroupTree, Flags) {
  Tree tree = buildGroups();
  const FlagCase cases[] = {
      {"station list", "label", "stringArray", "[]", "", false,
       "list only Stations that carry this label; repeat to require several"},
      {"station list", "format", "string", "text", "", false, "output format: text or json"},
      {"controller list", "label", "stringArray", "[]"},
      {"controller list", "format", "string", "text"},
      {"station use", "format", nullptr},
      {"station reserve", "timeout", "string", ""},
      {"station reserve", "wait", "bool", "false"},
      {"station reserve", "free", "bool", "false"},
      {"station reserve", "force", "bool", "false"},
      {"station reserve", "station", "string", "", "", false,
       "Station name or ID (defaults to the selected Station)"},
      {"station handoff", "station", "string", ""},
      {"station handoff", "format", "string", "text"},
      {"station request", "message", "string", ""},
      {"station unit", "clear", "bool", "false"},
      {"station label create", "color", "string", "#6b7280"},
      {"station label edit", "description", "string", "", "", false,
       "new description; pass \"\" to clear it"},
      {"station label delete", "force", "bool", "false"},
      {"station label remove", "format", "string", "text"},
      {"controller adopt", "hostname", "string", ""},
      {"controller adopt", "name", "string", ""},
      {"controller logs", "follow", "bool", "false", "f"},
      {"controller logs", "format", "string", "text", "", false,
       "output format: text or json (NDJSON — one entry per line, includes attributes)"},
      {"controller logs", "severity", "string", ""},
      {"controller logs", "unit", "string", ""},
      {"session start", "info", "string", ""},
      {"session start", "name", "string", ""},
      {"session logs", "follow", "bool", "false", "f"},
      {"session logs", "format", "string", "text"},
      {"session show", "format", nullptr},
      {"data list", "format", nullptr},
      {"data query", "since", "string", "1h"},
      {"data query", "until", "string", "now"},
      {"data query", "limit", "int", "1000", "", false, "maximum number of rows (max 10000)"},
      {"data query", "output", "string", "", "o"},
      {"data query", "format", "string", "table", "", false, "output format: table, csv, json"},
      {"data query", "show-sql", "bool", "false"},
      {"data sqlquery", "limit", "int", "1000", "", false,
       "maximum number of rows to return (max 10000)"},
      {"data sqlquery", "format", "string", "table"},
      {"data sqlquery", "show-sql", nullptr},
      {"part list", "format", "string", "text"},
      {"part create", "port", "stringArray", "[]"},
      {"part create", "choices", "stringArray", "[]"},
      {"part create", "part-number", "string", ""},
      {"part create", "rename", nullptr},
      {"part edit", "rename", "string", ""},
      {"part edit", "revision", "string", ""},
      {"part edit", "part-number", "string", "", "", false, "new part number"},
      {"part new-revision", "part-number", "string", ""},
      {"part new-revision", "port", nullptr},
      {"part delete", "force", "bool", "false"},
      {"unit list", "archived", "bool", "false"},
      {"unit list", "all", "bool", "false"},
      {"unit add", "value", "stringArray", "[]"},
      {"unit add", "part", "string", ""},
      {"unit set", "value", "stringArray", "[]"},
      {"unit set", "reference", "string", ""},
      {"unit delete", "force", "bool", "false"},
      {"unit import", "map", "stringArray", "[]"},
      {"unit import", "no-header", "bool", "false"},
      {"unit import", "check", "bool", "false"},
      {"unit import", "format", "string", "text"},
      {"auth login", "issuer", "string", "", "", false},
      {"auth login", "client-id", "string", "", "", false},
      {"auth login", "service-account", "string", "", "", true},
      {"auth login", "insecure", "bool", "false", "", true},
      {"auth switch", "server", "string", ""},
      {"auth org", "clear", "bool", "false"},
      {"role list", "format", "string", "text"},
      {"role show", "full", "bool", "false"},
      {"role create", "controller", "stringArray", "[]"},
      {"role create", "copy-from", "stringArray", "[]"},
      {"role edit", "all-controllers", "bool", "false"},
      {"role edit", "add-controller", "stringArray", "[]", "", false,
       "add a controller (repeatable)"},
      {"role edit", "remove-inherit", "stringArray", "[]", "", false,
       "remove an inherited role (repeatable)"},
      {"role edit", "add-copy-from", "stringArray", "[]", "", false,
       "add a role to copy permissions from (repeatable)"},
      {"role edit", "format", "string", "text"},
      {"role delete", "force", "bool", "false"},
      {"role assign", "controller", "stringArray", "[]"},
      {"role unassign", "controller", "stringArray", "[]"},
      {"user add", "role", "stringSlice", "[]"},
      {"user add", "api-user", "bool", "false"},
      {"user edit", "name", "string", ""},
      {"user key create", "expires-in", "duration", "0s"},
      {"user key revoke", "format", "string", "text"},
      {"org list", "format", nullptr},
      {"org add", "format", nullptr},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " --" + c.name);
    Command* cmd = find(*tree.root, c.path);
    ASSERT_NE(cmd, nullptr);
    // Lookup is by exact long name, so a shorthand or a prefix would not match.
    cmdline::Flag* flag = cmd->flags().lookupExact(c.name);
    if (c.type == nullptr) {
      EXPECT_EQ(flag, nullptr);
      continue;
    }
    ASSERT_NE(flag, nullptr);
    // The type name and default are compared as strings. An empty array default reads "[]" and a
    // zero duration reads "0s".
    EXPECT_EQ(flag->value->type(), c.type);
    EXPECT_EQ(flag->defValue, c.def);
    EXPECT_EQ(flag->shorthand, c.shorthand);
    EXPECT_EQ(flag->hidden, c.hidden);
    if (c.usage != nullptr) {
      EXPECT_EQ(flag->usage, c.usage);
    }
  }
}

// Each copy under bench carries the note, the use line and the very flag
// objects of the command it copies, and checks arguments as that command does.
TEST(GroupTree, BenchCopiesShareFlags) {
  // Pairs each bench copy with its original by path and compares the two.
  Tree tree = buildGroups();
  const std::pair<const char*, const char*> cases[] = {
      {"adopt", "controller adopt"},  {"list", "controller list"},  {"logs", "controller logs"},
      {"reserve", "station reserve"}, {"status", "station status"}, {"request", "station request"},
      {"handoff", "station handoff"}, {"use", "station use"},       {"clear", "station clear"},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    Command* copy = tree.bench->findChild(name);
    Command* original = find(*tree.root, path);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(original, nullptr);
    // The note is built from the original's path, e.g. "use 'tavrik controller adopt' instead".
    EXPECT_EQ(copy->deprecated, "use 'tavrik " + std::string(path) + "' instead");
    EXPECT_EQ(copy->use, original->use);
    EXPECT_EQ(copy->shortHelp, original->shortHelp);
    EXPECT_TRUE(copy->runnable());
    for (const auto& flag : original->flags().flags()) {
      // This is a pointer comparison. The copy must hold the original's Flag objects themselves,
      // not equal-looking duplicates.
      EXPECT_EQ(copy->flags().shared(flag->name), flag) << "--" << flag->name;
    }
    // Either both commands have a rule or neither does.
    ASSERT_EQ(static_cast<bool>(copy->args), static_cast<bool>(original->args));
    if (!original->args) continue;
    // Only pass or fail is compared, for 0 to 3 arguments. The error texts are not compared, since
    // the kNone text includes a command path.
    for (int n = 0; n <= 3; ++n) {
      EXPECT_EQ(check(*copy, n).empty(), check(*original, n).empty()) << n;
    }
  }
}

// The token list has a fixed order. The help line below joins the same tokens with ", " and ends
// with ".\n".
TEST(GroupTree, PartProtocolsInHelp) {
  const std::vector<std::string> want = {"gpio",     "uart", "i2c", "spi",   "jtag", "can",
                                         "ethernet", "wifi", "usb", "power", "hdmi"};
  EXPECT_EQ(partProtocolTokens(), want);

  Tree tree = buildGroups();
  const std::string line =
      "Protocols: gpio, uart, i2c, spi, jtag, can, ethernet, wifi, usb, power, hdmi.\n";
  for (const char* path : {"part create", "part edit"}) {
    Command* cmd = find(*tree.root, path);
    ASSERT_NE(cmd, nullptr) << path;
    EXPECT_NE(cmd->longHelp.find(line), std::string::npos) << path << ":\n" << cmd->longHelp;
  }
  // rfind with position 0 returning 0 is a starts-with test on part create's long help.
  EXPECT_EQ(
      find(*tree.root, "part create")->longHelp.rfind("Create a part.\n\nPorts and fields:", 0),
      0u);
  // new-revision must carry no protocol line at all.
  EXPECT_EQ(find(*tree.root, "part new-revision")->longHelp.find("Protocols:"), std::string::npos);
}

// A configuration directory for one test, with TAVRIK_CONFIG_DIR pointing to it.
class ConfigDir : public ::testing::Test {
 protected:
  // Saves any existing value so TearDown can put it back. mkdtemp replaces the X's in tmpl in
  // place, so tmpl then holds the created folder's path.
  void SetUp() override {
    if (const char* old = getenv("TAVRIK_CONFIG_DIR")) old_ = old;
    char tmpl[] = "/tmp/tavrik-groups-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TAVRIK_CONFIG_DIR", dir_.c_str(), 1);
  }
  // Restores the old variable, or removes it if there was none, then deletes the folder and
  // everything written into it.
  void TearDown() override {
    if (old_) {
      setenv("TAVRIK_CONFIG_DIR", old_->c_str(), 1);
    } else {
      unsetenv("TAVRIK_CONFIG_DIR");
    }
    std::filesystem::remove_all(dir_);
  }
  // Writes one account with the given role and marks it active. Each call overwrites both files,
  // so each loop iteration replaces the previous role.
  void signIn(const std::string& role) {
    std::ofstream(dir_ / "accounts.yaml") << "accounts:\n"
                                             "  - name: ada@api.example.com\n"
                                             "    server: api.example.com\n"
                                             "    issuer: https://id.example.com\n"
                                             "    client_id: cli\n"
                                             "    role: "
                                          << role << "\n";
    std::ofstream(dir_ / "active") << "ada@api.example.com\n";
  }

  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

// org and auth org follow the account's role as read while the tree is built;
// without an account, or with another role, both are hidden.
TEST_F(ConfigDir, SystemAdminCommandsHidden) {
  // A null role means no account is written. A true second value means that role must not count as
  // system admin: "System_Admin" shows the match is case-sensitive. For "system_admin" the test
  // only requires that hidden follows activeAccountIsSystemAdmin.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true},
      {"org_user", true},
      {"System_Admin", true},
      {"system_admin", false},
  };
  for (const auto& [role, hiddenForOthers] : cases) {
    SCOPED_TRACE(role ? role : "no account");
    // The no-account case must come first. signIn's files stay in the folder across iterations, so
    // a later null row would still see the last account.
    if (role != nullptr) signIn(role);
    bool want = !activeAccountIsSystemAdmin();
    if (hiddenForOthers) {
      EXPECT_TRUE(want) << "role taken for system_admin";
    }
    // The tree is rebuilt on each iteration because the hidden state is read while it is built.
    Tree tree = buildGroups();
    EXPECT_EQ(find(*tree.root, "org")->hidden, want);
    EXPECT_EQ(find(*tree.root, "auth org")->hidden, want);
    // auth switch stays visible whatever the role.
    EXPECT_FALSE(find(*tree.root, "auth switch")->hidden);
  }
}

}  // namespace
}  // namespace tavrik
