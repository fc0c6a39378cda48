// What holds for every command of the tree.
#include <gtest/gtest.h>

#include <functional>
#include <set>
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

}  // namespace
}  // namespace tavrik
