// What holds for every command of the tree.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/root.h"
#include "cli/internal/cmdutil/verb.h"
#include "testing/cli_env.h"

namespace tavrik {
namespace {

using cmdline::Command;

// Every command below root with its path words.
void walk(Command& cmd, std::vector<std::string> path,
          const std::function<void(Command&, const std::vector<std::string>&)>& visit) {
  visit(cmd, path);
  for (const auto& child : cmd.commands()) {
    auto next = path;
    next.push_back(child->name());
    walk(*child, next, visit);
  }
}

TEST(Tree, DeclarationsHold) {
  auto root = buildRootCommand();
  EXPECT_FALSE(verifyTree(*root)) << verifyTree(*root).text();
  walk(*root, {}, [](Command& cmd, const std::vector<std::string>&) {
    const std::string where = cmd.commandPath();
    // A leaf does something, if only saying it is not built.
    if (!cmd.hasSubCommands()) {
      EXPECT_TRUE(cmd.runnable()) << where;
    }
    // No flag of a command shadows one it inherits, by name or by shorthand.
    std::set<std::string> inheritedNames;
    std::set<std::string> inheritedShort;
    for (const auto& f : cmd.inheritedFlags()) {
      inheritedNames.insert(f->name);
      if (!f->shorthand.empty()) inheritedShort.insert(f->shorthand);
    }
    for (const cmdline::FlagSet* set : {&cmd.flags(), &cmd.persistentFlags()}) {
      for (const auto& f : set->flags()) {
        EXPECT_EQ(inheritedNames.count(f->name), 0u) << where << " --" << f->name;
        if (!f->shorthand.empty()) {
          EXPECT_EQ(inheritedShort.count(f->shorthand), 0u) << where << " -" << f->shorthand;
        }
      }
    }
  });
}

TEST(Tree, EveryHelpWorks) {
  testkit::CliEnv cli;
  auto root = buildRootCommand();
  std::vector<std::vector<std::string>> paths;
  walk(*root, {}, [&](Command&, const std::vector<std::string>& path) { paths.push_back(path); });
  for (const auto& path : paths) {
    auto args = path;
    args.push_back("--help");
    auto r = cli.runWith(runWithEnv, args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    EXPECT_NE(r.out.find("Usage:\n"), std::string::npos) << testing::PrintToString(args);
  }
}

TEST(Tree, HiddenAndDeprecatedCommands) {
  auto root = buildRootCommand();
  std::set<std::string> hidden;
  std::set<std::string> deprecated;
  walk(*root, {}, [&](Command& cmd, const std::vector<std::string>&) {
    if (cmd.hidden) hidden.insert(cmd.commandPath());
    if (!cmd.deprecated.empty()) deprecated.insert(cmd.commandPath());
  });
  // org and auth org are hidden from everyone but system administrators at
  // start-up; shell until its feature is found enabled.
  EXPECT_EQ(hidden, (std::set<std::string>{"tavrik bench", "tavrik shell"}));
  std::set<std::string> wantDeprecated = {"tavrik bench"};
  for (const char* verb :
       {"reserve", "status", "request", "handoff", "use", "clear", "adopt", "list", "logs"}) {
    wantDeprecated.insert(std::string("tavrik bench ") + verb);
  }
  EXPECT_EQ(deprecated, wantDeprecated);
}

// A command's subtree as text: paths, flags with their types and defaults,
// hidden and deprecated marks.
std::string describe(Command& top) {
  std::string out;
  walk(top, {}, [&](Command& cmd, const std::vector<std::string>&) {
    out += cmd.commandPath() + (cmd.hidden ? " hidden" : "") +
           (cmd.deprecated.empty() ? "" : " deprecated") + (cmd.runnable() ? " runs" : "") + "\n";
    for (const cmdline::FlagSet* set : {&cmd.flags(), &cmd.persistentFlags()}) {
      for (const auto& f : set->flags()) {
        out += "  --" + f->name + " -" + f->shorthand + " " + f->value->type() + " " + f->defValue +
               "\n";
      }
    }
  });
  return out;
}

// A run builds only the group its first word names; that group must be
// the same as in the whole tree, by each of its names.
TEST(Tree, AGroupAloneIsTheGroupOfTheWholeTree) {
  auto whole = buildRootCommand();
  for (const auto& child : whole->commands()) {
    std::vector<std::string> names = {child->name()};
    names.insert(names.end(), child->aliases.begin(), child->aliases.end());
    for (const auto& name : names) {
      auto part = buildRootCommandFor({name, "x"});
      Command* found = part->findChild(name);
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(describe(*found), describe(*child)) << name;
      if (name != "bench") {
        EXPECT_LE(part->commands().size(), 3u) << name << ": only the group and bench";
      }
    }
  }
}

TEST(Tree, WhichLinesBuildTheWholeTree) {
  const size_t all = buildRootCommand()->commands().size();
  struct Case {
    std::vector<std::string> args;
    size_t children;    // 0: every group
    bool built = true;  // false: the groups listed, their verbs not built
  };
  const std::vector<Case> cases = {
      {{"--version"}, 1},                  // bench only
      {{"--debug", "-v"}, 1},              //
      {{"station", "list"}, 2},            // station and bench
      {{"--debug", "roles", "list"}, 2},   // an alias
      {{}, 0, false},                      // the root's help
      {{"--debug"}, 0, false},             //
      {{"help"}, 0, false},                //
      {{"--help"}, 0, false},              //
      {{"--debug=true", "-h"}, 0, false},  //
      {{"station", "--help"}, 0},          // other help lists commands
      {{"help", "station"}, 0},            //
      {{"help", "--help"}, 0},             //
      {{"-h", "-v"}, 0},                   //
      {{"completion", "bash"}, 0},         //
      {{"__complete", "st"}, 0},           //
      {{"stattion", "list"}, 0},           // suggestions need every name
      {{"--", "station"}, 0},              //
      {{"--no-such-flag", "station"}, 0},  //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto root = buildRootCommandFor(c.args);
    EXPECT_EQ(root->commands().size(), c.children == 0 ? all : c.children);
    if (const Command* station = root->findChild("station")) {
      EXPECT_EQ(station->hasSubCommands(), c.built);
    }
  }
}

// The root's help lists the groups without building them: each as the
// whole tree has it, so the help reads the same.
TEST(Tree, TheRootsHelpListsTheGroupsOfTheWholeTree) {
  auto whole = buildRootCommand();
  auto listing = buildRootCommandFor({"help"});
  ASSERT_EQ(listing->commands().size(), whole->commands().size());
  for (const auto& child : whole->commands()) {
    SCOPED_TRACE(child->name());
    const Command* listed = listing->findChild(child->name());
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->shortHelp, child->shortHelp) << "groups() in root.cpp lists it";
    EXPECT_EQ(listed->aliases, child->aliases);
    EXPECT_EQ(listed->hidden, child->hidden);
    EXPECT_EQ(listed->deprecated, child->deprecated);
    EXPECT_EQ(listed->isAvailable(), child->isAvailable());
  }

  // The program's help as printed from the whole tree (org hidden, as from
  // everyone but system administrators).
  whole->findChild("org")->hidden = true;
  std::ostringstream want;
  whole->setOut(&want);
  ASSERT_FALSE(whole->execute({"--help"}));
  testkit::CliEnv cli;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"help"}, {"-h"}}) {
    auto r = cli.runWith(runWithEnv, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want.str()) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace tavrik
