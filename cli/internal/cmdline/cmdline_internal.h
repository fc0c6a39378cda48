// Pieces shared by the files of the command-line framework.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"

namespace cmdline {

// Annotation keys the framework sets on flags: a required flag, the three
// kinds of flag group, and the help and version flags it adds itself.
inline constexpr char kAnnotationRequired[] = "cmdline_required";
inline constexpr char kAnnotationRequiredTogether[] = "cmdline_required_together";
inline constexpr char kAnnotationOneRequired[] = "cmdline_one_required";
inline constexpr char kAnnotationExclusive[] = "cmdline_mutually_exclusive";
inline constexpr char kAnnotationSetByFramework[] = "cmdline_set_by_framework";

// Completion directives, printed as ":<n>" after the candidates.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
  kDirectiveFilterFileExt = 8,
  kDirectiveFilterDirs = 16,
  kDirectiveKeepOrder = 32,
};

// Candidates and directive for the positional argument being typed.
using CompleteFunc = std::function<std::pair<std::vector<std::string>, int>(
    Command& cmd, const Args& args, const std::string& toComplete)>;

struct Command::Impl {
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> commands;
  FlagSet flags;
  FlagSet persistent;
  std::function<void(Command&)> defineFlags;  // deferred, run on first read
  NormalizeFunc globalNormalize;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  int inFd = -1;
  bool inFdSet = false;
  Command* helpCommand = nullptr;        // root: the framework's help command
  Command* executed = nullptr;           // root: found by the last execute
  std::unique_ptr<Command> completeCmd;  // root: the last completion request command
  std::string calledAs;                  // the word that named the command
  int argsLenAtDash = -1;                // of the last parse; -1 without "--"
  bool disableFlagParsing = false;
  bool disableFlagsInUseLine = false;
  CompleteFunc complete;
  RunContext* context = nullptr;  // root
};

// Built-in flag values.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  errs::Error set(const std::string& text) override;
  std::string string() const override { return v_ ? "true" : "false"; }
  std::string type() const override { return "bool"; }
  bool get() const { return v_; }

 private:
  bool v_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  errs::Error set(const std::string& text) override {
    v_ = text;
    return {};
  }
  std::string string() const override { return v_; }
  std::string type() const override { return "string"; }

 private:
  std::string v_;
};

// int and int64, both 64 bits wide.
class IntValue : public Value {
 public:
  IntValue(int64_t v, std::string type) : v_(v), type_(std::move(type)) {}
  errs::Error set(const std::string& text) override;
  std::string string() const override { return std::to_string(v_); }
  std::string type() const override { return type_; }
  int64_t get() const { return v_; }

 private:
  int64_t v_;
  std::string type_;
};

// uint32 and uint64.
class UintValue : public Value {
 public:
  UintValue(uint64_t v, int bits) : v_(v), bits_(bits) {}
  errs::Error set(const std::string& text) override;
  std::string string() const override { return std::to_string(v_); }
  std::string type() const override { return bits_ == 32 ? "uint32" : "uint64"; }
  uint64_t get() const { return v_; }

 private:
  uint64_t v_;
  int bits_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double v) : v_(v) {}
  errs::Error set(const std::string& text) override;
  std::string string() const override;
  std::string type() const override { return "float64"; }
  double get() const { return v_; }

 private:
  double v_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds v) : v_(v) {}
  errs::Error set(const std::string& text) override;
  std::string string() const override;
  std::string type() const override { return "duration"; }
  std::chrono::nanoseconds get() const { return v_; }

 private:
  std::chrono::nanoseconds v_;
};

// stringSlice (split CSV-style) and stringArray (one item per use).
class ListValue : public Value {
 public:
  ListValue(std::vector<std::string> v, bool split) : v_(std::move(v)), split_(split) {}
  errs::Error set(const std::string& text) override;
  std::string string() const override;
  std::string type() const override { return split_ ? "stringSlice" : "stringArray"; }
  const std::vector<std::string>& get() const { return v_; }

 private:
  std::vector<std::string> v_;
  bool split_;
  bool changed_ = false;
};

// Integers: an optional sign (signed only), then 0b, 0o or 0x (either case) or
// a leading 0 for octal, or decimal; "_" only between digits or after a prefix.
// Floats: decimal or 0x...p... hex with "_" alike, or inf, infinity and nan in
// any case. Bools: 1 t T true TRUE True, 0 f F false FALSE False. Failures
// name the text and what is wrong with it: "x" is not a whole number (a
// number, true or false), "+5" is not a whole number without a sign, "300"
// is out of range (0 to 255); the range is named for integers narrower than
// 64 bits only.
errs::Result<int64_t> parseInt(const std::string& s, int bits);
errs::Result<uint64_t> parseUint(const std::string& s, int bits);
errs::Result<double> parseFloat(const std::string& s);
errs::Result<bool> parseBool(const std::string& s);
// One CSV record read by csvread's rules ("EOF" when s holds none); and fields
// as one line, a field quoted (inner quotes doubled) when it holds a comma, a
// double quote, CR or LF, begins with white space or is exactly \.
errs::Result<std::vector<std::string>> readCSVRecord(const std::string& s);
std::string writeCSVRecord(const std::vector<std::string>& fields);

// A byte as a character in single quotes: 'a', '\n', '\'', '\x01'; a byte
// from 0x80 up is U+0080-U+00FF, '\u0085' for those that do not print, 'é'
// for the others.
std::string quoteChar(unsigned char c);
// A string in backquotes unless it holds a control other than tab, "`",
// DEL, U+FEFF or bad UTF-8, else as quote gives it.
std::string backquoteOrQuote(const std::string& s);
// Items between brackets, one blank apart: "[a b c]".
std::string bracketList(const std::vector<std::string>& items);

// The flags of a set, sorted by name.
std::vector<Flag*> sortedFlags(const FlagSet& set);
// Group (names joined by blanks) -> flag name -> set on the command line, for
// the groups marked with annotation whose flags are all defined.
using GroupStatus = std::map<std::string, std::map<std::string, bool>>;
GroupStatus groupStatus(const FlagSet& flags, const char* annotation);

// The flags a command parses: local, own persistent, then the ancestors'
// persistent ones, nearest first. forFind leaves out the help and version
// flags the framework adds at execution.
std::unique_ptr<FlagSet> mergedFlags(const Command& cmd, bool forFind = false);
// Own local and persistent flags, and the inherited ones not shadowed by them.
std::unique_ptr<FlagSet> localFlagSet(const Command& cmd);
std::unique_ptr<FlagSet> inheritedFlagSet(const Command& cmd);

struct FindResult {
  Command* cmd = nullptr;
  Args args;
  errs::Error err;
};
// Walks the words from the root to the command they name.
FindResult findCommand(Command& root, const Args& words);

void initHelpFlag(Command& cmd);
void initVersionFlag(Command& cmd);
// The out stream when one is set on the command or an ancestor, else err.
std::ostream& outOrStderr(const Command& cmd);
// Whether cmd is the framework's help command of its parent.
bool isHelpCommand(const Command& cmd);

// Adds the completion command with its shell subcommands to the root.
void initCompletionCommand(Command& root);
// The hidden command serving completion requests.
std::unique_ptr<Command> makeCompleteCommand();
inline constexpr char kCompleteCmd[] = "__complete";
inline constexpr char kCompleteNoDescCmd[] = "__completeNoDesc";

// Completion scripts.
std::string bashCompletion(const std::string& name, bool descriptions);
std::string zshCompletion(const std::string& name, bool descriptions);
std::string fishCompletion(const std::string& name, bool descriptions);
std::string powershellCompletion(const std::string& name, bool descriptions);

}  // namespace cmdline
