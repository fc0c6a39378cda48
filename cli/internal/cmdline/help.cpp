// Use lines, usage and help texts.
#include <algorithm>

#include "cli/internal/cmdline/cmdline_internal.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cmdline {

namespace {

// The narrowest the name column of "Available Commands" and "Additional help topics" may be. A
// longer name widens it: with children "run" and "configure-all" the column is 13 wide.
constexpr size_t kMinPadding = 11;

// Drops trailing spaces, tabs and line breaks, so flag usages and help text do not leave blank
// lines before the next section.
std::string trimRight(std::string s) {
  while (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
    s.pop_back();
  }
  return s;
}

// Hidden flags do not count, so a set that holds only hidden flags adds no "[flags]" and no Flags
// section.
bool hasVisibleFlags(const FlagSet& set) {
  for (const auto& f : set.flags()) {
    if (!f->hidden) return true;
  }
  return false;
}

bool hasAvailableSubCommands(const Command& cmd) {
  for (const auto& c : cmd.commands()) {
    if (c->isAvailable()) return true;
  }
  return false;
}

// A command that only carries text: not runnable, no runnable descendants.
bool isHelpTopic(const Command& cmd) {
  // Deprecated and hidden commands are never topics. Because of the recursion, one runnable
  // descendant anywhere below disqualifies the whole subtree, while a non-runnable leaf qualifies.
  if (cmd.runnable() || !cmd.deprecated.empty() || cmd.hidden) return false;
  for (const auto& c : cmd.commands()) {
    if (!isHelpTopic(*c)) return false;
  }
  return true;
}

// Sorts a copy of the pointers, so the command's own order stays as it is; stable_sort keeps
// children with equal names in their registration order.
std::vector<const Command*> sortedChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.commands()) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

}  // namespace

// With parent path "tavrik auth" and use "login <server>", this gives "tavrik auth login
// <server>", plus " [flags]" when a merged flag is visible.
std::string Command::useLine() const {
  std::string line = parent() ? parent()->commandPath() + " " + use : use;
  if (impl().disableFlagsInUseLine) return line;
  // A use text that already names "[flags]" does not get it a second time.
  if (hasVisibleFlags(*mergedFlags(*this)) && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::usageString() const {
  const bool subs = hasAvailableSubCommands(*this);
  std::string s = "Usage:";
  if (runnable()) s += "\n  " + useLine();
  if (subs) s += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    std::vector<std::string> names{name()};
    names.insert(names.end(), aliases.begin(), aliases.end());
    s += "\n\nAliases:\n  " + textfmt::join(names, ", ");
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    // Names are padded to the longest name among all children.
    size_t pad = kMinPadding;
    for (const auto& c : commands()) pad = std::max(pad, c->name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : sortedChildren(*this)) {
      // A child named "help" is listed even when isAvailable is false.
      if (c->isAvailable() || c->name() == "help") {
        s += "\n  " + textfmt::padRight(c->name(), pad) + " " + c->shortHelp;
      }
    }
  }
  auto local = localFlagSet(*this);
  if (hasVisibleFlags(*local)) s += "\n\nFlags:\n" + trimRight(local->flagUsages());
  auto inherited = inheritedFlagSet(*this);
  if (hasVisibleFlags(*inherited)) {
    s += "\n\nGlobal Flags:\n" + trimRight(inherited->flagUsages());
  }
  std::vector<const Command*> topics;
  for (const Command* c : sortedChildren(*this)) {
    if (isHelpTopic(*c)) topics.push_back(c);
  }
  if (!topics.empty()) {
    size_t pad = kMinPadding;
    // The width comes from the command paths of all children, not only of the topics, so it can be
    // wider than any listed path.
    for (const auto& c : commands()) pad = std::max(pad, c->commandPath().size());
    s += "\n\nAdditional help topics:";
    for (const Command* c : topics) {
      s += "\n  " + textfmt::padRight(c->commandPath(), pad) + " " + c->shortHelp;
    }
  }
  if (subs) {
    s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  // A trailing newline is always added, even when only "Usage:" was written.
  return s + "\n";
}

// longHelp wins over shortHelp. A command that is neither runnable nor has subcommands gets only
// its text, with no usage.
std::string Command::helpString() const {
  std::string s;
  const std::string& text = longHelp.empty() ? shortHelp : longHelp;
  if (!text.empty()) s += trimRight(text) + "\n\n";
  if (runnable() || hasSubCommands()) s += usageString();
  return s;
}

}  // namespace cmdline
