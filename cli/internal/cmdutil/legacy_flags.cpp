// Retired "bench" flag names: warned about before parsing, mapped while parsing.
#include <ostream>

#include "cli/internal/cmdutil/startup.h"

namespace tavrik {

namespace {

// Each search resumes just past the inserted text, so a replacement that contains from is never
// scanned again.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

// The plural goes first: "benches" becomes word plus "s" (e.g. "stations"), where replacing
// "bench" first would give "stationes".
std::string renameBench(const std::string& name, const std::string& word) {
  return replaceAll(replaceAll(name, "benches", word + "s"), "bench", word);
}

bool hasFlag(const cmdline::FlagSet& set, const std::string& name) {
  return set.lookupExact(name) != nullptr;
}

// The controller spelling wins only if the set defines it exactly; otherwise the station spelling
// is returned, defined or not. Names without "bench" come back unchanged.
std::string legacyFlagNames(const cmdline::FlagSet& set, const std::string& name) {
  if (name.find("bench") == std::string::npos) return name;
  std::string controller = renameBench(name, "controller");
  if (hasFlag(set, controller)) return controller;
  return renameBench(name, "station");
}

// The replacement word is "controller" only when the first argument is "role". Scanning stops at
// "--", considers only "--" flags and drops any "=value" part, so "--bench=x" warns about "bench".
void warnLegacyFlags(std::ostream& w, const std::vector<std::string>& args) {
  const std::string word = (!args.empty() && args[0] == "role") ? "controller" : "station";
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) continue;
    std::string name = arg.substr(2);
    if (auto eq = name.find('='); eq != std::string::npos) name.resize(eq);
    if (name.find("bench") == std::string::npos) continue;
    w << "Flag --" << name << " has been deprecated, use --" << renameBench(name, word)
      << " instead\n";
  }
}

}  // namespace tavrik
