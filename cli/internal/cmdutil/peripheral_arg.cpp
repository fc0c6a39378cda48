// The peripheral named right after a group word: the group's --peripheral flag.
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/startup.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

using cmdline::Command;

// The annotation marks the group so rewritePeripheralArgs turns a bare word after the group's name
// into --peripheral. The example is only set when the group has none.
void addPeripheralFlag(Command& group, const std::string& exampleLocation) {
  group.persistentFlags().addString("peripheral", "p", "",
                                    "peripheral name or location, e.g. " + exampleLocation +
                                        " (or give it after the command name)");
  if (group.example.empty()) {
    group.example = "  tavrik " + group.name() + " " + exampleLocation + " <command>";
  }
  group.annotations[kPeripheralGroupAnnotation] = "true";
}

void bindPeripheralTarget(FlagBinder& f, PeripheralTarget& target) {
  f.inherited(&target.peripheral, "peripheral");
  f.inherited(&target.station, "station");
  f.inherited(&target.debug, "debug");
}

// Builds its hint from the command path. For "tavrik gpio read": "name it after" the quoted
// "tavrik gpio", "as in: tavrik gpio <peripheral> read". A path with no blank is used whole for
// both parts.
errs::Result<std::string> peripheralLocation(const std::string& location, const Env& env) {
  if (!location.empty()) return location;
  const std::string& path = env.commandPath;
  const size_t cut = path.rfind(' ');
  const std::string groupPath = cut == std::string::npos ? path : path.substr(0, cut);
  const std::string verb = cut == std::string::npos ? path : path.substr(cut + 1);
  return errs::New("peripheral is required: name it after " + textfmt::quote(groupPath) +
                   ", as in: " + groupPath + " <peripheral> " + verb);
}

// Strips every leading dash and anything from the first '='. Words starting with "--" are looked
// up by long name, and any other word by the first character left: "-pfoo" finds shorthand 'p'. A
// lone "-" finds nothing.
cmdline::Flag* lookupFlag(const cmdline::FlagSet& set, const std::string& word) {
  size_t dashes = 0;
  while (dashes < word.size() && word[dashes] == '-') ++dashes;
  std::string name = word.substr(dashes);
  if (auto eq = name.find('='); eq != std::string::npos) name.resize(eq);
  if (word.compare(0, 2, "--") == 0) return set.lookup(name);
  if (name.empty()) return nullptr;
  return set.lookupShorthand(name[0]);
}

cmdline::Command* findChild(const cmdline::Command& cmd, const std::string& word) {
  return cmd.findChild(word);
}

namespace {

// A flag without a no-option default value needs a value word.
bool takesValue(const cmdline::Flag& flag) { return flag.noOptDefVal.empty(); }

// Whether the word carries the flag's value itself ("--x=v", "-xv", "-x=v").
bool carriesValue(const std::string& word) {
  // A single-dash word longer than two characters carries its value ("-xv"); "-x" and "--x" do
  // not.
  if (word.find('=') != std::string::npos) return true;
  if (word.compare(0, 2, "--") == 0) return false;
  return word.size() > 2;
}

}  // namespace

// Moves the first bare word after a marked group's name into "--peripheral=<word>" placed right
// after the group word. For example, ["gpio", "dut_io.gpio0", "read", "-n", "3"] becomes ["gpio",
// "--peripheral=dut_io.gpio0", "read", "-n", "3"]. Whenever the words can't be read with
// certainty, they are returned unchanged for normal parsing to handle.
errs::Result<std::vector<std::string>> rewritePeripheralArgs(
    const cmdline::Command& root, const std::vector<std::string>& words) {
  size_t i = 0;
  // Completion requests carry the same words after their first one, so completion sees the same
  // rewrite.
  if (!words.empty() && (words[0] == "__complete" || words[0] == "__completeNoDesc")) i = 1;

  // Leading flags of the root.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return words;
    if (w.empty() || w[0] != '-') break;
    cmdline::Flag* flag = lookupFlag(root.persistentFlags(), w);
    // When a root flag needs a value in the next word, that word is skipped too; unknown flags are
    // taken as valueless.
    if (flag != nullptr && takesValue(*flag) && !carriesValue(w)) ++i;
  }
  // There has to be a group word and at least one word after it.
  if (i + 1 >= words.size()) return words;
  const size_t groupAt = i;
  const cmdline::Command* group = findChild(root, words[groupAt]);
  if (group == nullptr) return words;
  auto mark = group->annotations.find(kPeripheralGroupAnnotation);
  if (mark == group->annotations.end() || mark->second != "true") return words;

  size_t peripheralAt = 0;
  for (i = groupAt + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.empty() && w[0] == '-') {
      if (w == "--") return words;
      cmdline::Flag* flag = lookupFlag(group->persistentFlags(), w);
      // With an unknown flag it is unclear whether the next word is that flag's value, and an
      // explicit --peripheral already names the peripheral, so both leave the words alone.
      if (flag == nullptr || flag->name == "peripheral") return words;
      if (takesValue(*flag) && !carriesValue(w)) ++i;
      continue;
    }
    // A subcommand word here means no peripheral was given positionally; normal parsing then
    // reports peripheralLocation's error.
    if (findChild(*group, w) != nullptr) return words;
    peripheralAt = i;
    break;
  }
  // The group sits at position 0 or later, so a found peripheral is at 1 or later, and zero can
  // only mean none.
  if (peripheralAt == 0) return words;

  // Only words before "--" count as flags.
  for (size_t j = peripheralAt + 1; j < words.size() && words[j] != "--"; ++j) {
    const std::string& w = words[j];
    if (w == "-p" || w.rfind("-p=", 0) == 0 || w == "--peripheral" ||
        w.rfind("--peripheral=", 0) == 0) {
      return errs::New("peripheral: give it after " + textfmt::quote(group->commandPath()) +
                       " or with --peripheral, not both");
    }
  }

  // The new order is the words through the group, the new flag, the group flags that stood before
  // the peripheral word, and then everything after it.
  std::vector<std::string> out(words.begin(), words.begin() + groupAt + 1);
  out.push_back("--peripheral=" + words[peripheralAt]);
  out.insert(out.end(), words.begin() + groupAt + 1, words.begin() + peripheralAt);
  out.insert(out.end(), words.begin() + peripheralAt + 1, words.end());
  return out;
}

}  // namespace tavrik
