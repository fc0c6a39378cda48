// The task group: what a runbook's scripts record about the run they are in.
#include <string>

#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// The levels of task messages, lowest first.
constexpr const char* kLogLevels[] = {"debug", "info", "warn", "error"};

// Long help of the task group, passed to the group Command in newTaskCommand. Its verb lists are
// plain text, so they need editing by hand when verbs are added there.
constexpr char kTaskLong[] =
    "Record the structure and results of a runbook run.\n"
    "\n"
    "A task is a node run: it opens with 'start', records observations and\n"
    "messages, and closes with one outcome. Starting a task while another is open\n"
    "nests it. 'plan' declares every node the run may execute, with the units and\n"
    "limits of its observations, so the run page can show what did not run.\n"
    "\n"
    "Structure:  plan, start, stop, pass, fail, skip, abort, end\n"
    "Results:    observe, data\n"
    "Messages:   debug, info, warn, error\n"
    "\n"
    "Each verb writes log records to the Controller's collector, which delivers\n"
    "them to TAVRIK. Intended to run inside a runbook, where the runner sets\n"
    "TAVRIK_RUN_ID, TAVRIK_SESSION_ID and TAVRIK_TASK_STATE, but usable anywhere:\n"
    "with no collector a verb prints what it would record. Using tasks is optional:\n"
    "commands outside a task still log normally.";

// The plan text is the long help of 'task plan'. It also fixes the rule that a plan may be
// replaced until the first node closes.
constexpr char kPlanLong[] =
    "Declare the plan: every node the run may execute, with its key, kind, name,\n"
    "parent and the units and limits of the observations it records. Nodes in the\n"
    "plan that never start are reported as not run.\n"
    "\n"
    "The plan is a JSON object with a \"nodes\" array. A start that gives only --key\n"
    "takes the node's kind and name from it, and an observation takes its unit and\n"
    "limits from it. The CLI writes the plan in canonical form (RFC 8785), so runs\n"
    "that declare the same plan share it. A plan may be replaced until the first\n"
    "node closes.";

// The attempt rule here matches the --attempt usage in newTaskStartCommand, whose default of 0
// stands for "not given".
constexpr char kStartLong[] =
    "Open a node run. If a node is already open, the new one is its child.\n"
    "\n"
    "With a plan, --key alone is enough: kind and name come from the plan. Without\n"
    "one, the name is required and the key defaults to its slug. Starting the same\n"
    "key again in one run is a retry: --attempt says which, and defaults to one\n"
    "more than the last attempt of that key.";

// The pass-refused rule is repeated in kObserveLong, which says a later pass on a node with a
// failed observation is sent as fail.
constexpr char kStopLong[] =
    "Close the innermost open node run with the given outcome: pass, fail, error,\n"
    "aborted, skipped or inconclusive. pass, fail, skip and abort are shorthands\n"
    "for this verb. It is the only way to send error or inconclusive, because\n"
    "'error' is the message verb.\n"
    "\n"
    "pass is refused, and sent as fail, when an observation in the node failed or a\n"
    "child node failed or errored.";

// Only 'abort' gets --all; the other closing verbs share addStopFlags without it.
constexpr char kAbortLong[] =
    "Close the innermost open node run as aborted. With --all, close every open\n"
    "node run, innermost first, as a trap handler would.";

// 'end' registers its own --outcome and --marginal instead of calling addStopFlags, so it takes no
// --source or --code.
constexpr char kEndLong[] =
    "Close the run itself. Optional: without it, the run's outcome is the one the\n"
    "runner reports from the script's exit status. Any node still open is closed as\n"
    "aborted first.\n"
    "\n"
    "The outcome defaults to the worst outcome of the top-level nodes, or pass, and\n"
    "the run is marginal when a top-level node was.";

// The exit-status rule matters to scripts: observe exits zero even when a value is out of limits.
constexpr char kObserveLong[] =
    "Record one or more measurements against the open node. A value is a number,\n"
    "true or false, or text. A value the plan declares takes its unit and limits from\n"
    "the plan, and the flags override them for one value.\n"
    "\n"
    "The verdict is computed here and printed on stderr when it is not pass. The\n"
    "exit status stays zero: the script decides what a failed check means, and a\n"
    "later pass on the node is sent as fail. If no node is open, one is started.";

constexpr char kDataLong[] =
    "Record one or more key=value values against the open node, with no verdict.\n"
    "If no node is open, one is started.";

// Appended to logCmdLong("info"), whose text ends without a newline, so the two leading newlines
// open a separate paragraph.
constexpr char kInfoNoArgs[] =
    "\n\nWith no arguments, 'info' instead prints the open node runs without logging\nanything.";

// The variables named here are the ones runReportConn in attach.cpp requires.
constexpr char kAttachLong[] =
    "Upload a file and attach it to the innermost open node run, or to the run\n"
    "itself with --run or when no node run is open. The bytes go to the Controller's\n"
    "daemon, which holds the credential. Runs only inside a runbook, which sets\n"
    "TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN.";

// Shared by 'info' and the other message verbs, where --code is a single string. The closing verbs
// instead take a repeatable --code array from addStopFlags.
constexpr char kCodeUsage[] = "Diagnosis code, appended to the node run's codes";

// --source and --code of the verbs that close a node run; --marginal where a
// pass can be closed.
void addStopFlags(Command& cmd, bool marginal) {
  auto& f = cmd.flags();
  f.addString("source", "", "", "Who caused a fail or error: unit, test or infrastructure");
  f.addStringArray("code", "", {},
                   "Diagnosis code, such as FLASH_TIMEOUT; repeatable. Also logs an error message "
                   "with the code");
  // marginal is true only for 'stop' and 'pass', the verbs that can close a node run as passed.
  // 'fail', 'skip' and 'abort' pass false.
  if (marginal)
    f.addBool("marginal", "", false, "Mark a pass as marginal even if no observation was");
}

std::unique_ptr<Command> newTaskPlanCommand() {
  // MaximumNArgs(1) allows zero arguments, because --stdin can take the place of the file.
  auto cmd = newVerb("plan <file.json>", "Declare the tree of nodes and their observation limits",
                     kPlanLong, cmdline::MaximumNArgs(1));
  cmd->example =
      "  tavrik task plan plan.json\n"
      "  generate-plan | tavrik task plan --stdin";
  cmd->flags().addBool("stdin", "", false, "Read the plan from standard input instead of a file");
  return cmd;
}

std::unique_ptr<Command> newTaskStartCommand() {
  // ArbitraryArgs because the name is optional when --key and a plan supply it.
  auto cmd = newVerb("start [name]", "Open a node run, nested in the open one", kStartLong,
                     cmdline::ArbitraryArgs());
  cmd->example =
      "  tavrik task start \"Flash slot a\"\n"
      "  tavrik task start --key flash --attempt 2\n"
      "  tavrik task start --key vbat --iter slot=a";
  auto& f = cmd->flags();
  f.addString("key", "", "", "Node key (default: the plan's, else the slug of the name)");
  f.addString("kind", "", "", "Node kind (default: the plan's, else task)");
  // 0 is the unset default, which the usage maps to one more than the last attempt of the key.
  f.addInt("attempt", "", 0,
           "Attempt number (default: one more than the last attempt of this key)");
  f.addStringArray("iter", "", {}, "Loop coordinate as key=value; repeatable");
  f.addString("parent", "", "", "Key of the open node run to nest under (default: the innermost)");
  return cmd;
}

std::unique_ptr<Command> newTaskStopCommand() {
  auto cmd =
      newVerb("stop --outcome <outcome> [reason]", "Close the innermost node run with any outcome",
              kStopLong, cmdline::ArbitraryArgs());
  // Registered before --outcome, alongside the shared flags of every closing verb.
  addStopFlags(*cmd, true);
  cmd->flags().addString("outcome", "", "", "pass, fail, error, aborted, skipped or inconclusive");
  return cmd;
}

std::unique_ptr<Command> newTaskPassCommand() {
  // NoArgs: unlike fail, skip and abort, 'pass' takes no reason argument. Its long help is empty.
  auto cmd = newVerb("pass", "Close the innermost node run as passed", "", cmdline::NoArgs());
  addStopFlags(*cmd, true);
  return cmd;
}

std::unique_ptr<Command> newTaskFailCommand() {
  auto cmd = newVerb("fail [reason]", "Close the innermost node run as failed (optional reason)",
                     "", cmdline::ArbitraryArgs());
  addStopFlags(*cmd, false);
  return cmd;
}

std::unique_ptr<Command> newTaskSkipCommand() {
  auto cmd = newVerb("skip [reason]", "Close the innermost node run as skipped (optional reason)",
                     "", cmdline::ArbitraryArgs());
  addStopFlags(*cmd, false);
  return cmd;
}

std::unique_ptr<Command> newTaskAbortCommand() {
  auto cmd = newVerb("abort [reason]", "Close the innermost node run as aborted (optional reason)",
                     kAbortLong, cmdline::ArbitraryArgs());
  // The example shows the trap-handler use that kAbortLong describes for --all.
  cmd->example = "  trap 'tavrik task abort --all \"interrupted\"' INT TERM";
  addStopFlags(*cmd, false);
  cmd->flags().addBool("all", "", false, "Close every open node run, innermost first");
  return cmd;
}

std::unique_ptr<Command> newTaskEndCommand() {
  auto cmd = newVerb("end [reason]", "Close the run itself", kEndLong, cmdline::ArbitraryArgs());
  auto& f = cmd->flags();
  f.addString("outcome", "", "",
              "The run's outcome (default: the worst top-level outcome, else pass)");
  f.addBool("marginal", "", false, "Mark the run marginal (default: if a top-level node was)");
  return cmd;
}

std::unique_ptr<Command> newTaskObserveCommand() {
  // MinimumNArgs(1): at least one key=value must be given.
  auto cmd =
      newVerb("observe key=value [key=value ...]", "Record measurements, checked against limits",
              kObserveLong, cmdline::MinimumNArgs(1));
  cmd->example =
      "  tavrik task observe vbat=4.21\n"
      "  tavrik task observe peak_c=58.2 --unit °C --max 60";
  auto& f = cmd->flags();
  f.addString("unit", "", "", "Unit of the value");
  // The limits default to 0, the same value as an explicit 0.
  f.addFloat64("min", "", 0, "Lower limit, inclusive");
  f.addFloat64("max", "", 0, "Upper limit, inclusive");
  f.addFloat64("marginal-min", "", 0, "Lower marginal limit");
  f.addFloat64("marginal-max", "", 0, "Upper marginal limit");
  f.addBool("no-verdict", "", false, "Record only, with no verdict");
  f.addStringArray("coord", "", {}, "Dimension coordinate as key=value; repeatable");
  return cmd;
}

std::unique_ptr<Command> newTaskDataCommand() {
  auto cmd = newVerb("data key=value [key=value ...]",
                     "Record values with no verdict (observe --no-verdict)", kDataLong,
                     cmdline::MinimumNArgs(1));
  // Same --coord flag as observe, so data matches observe --no-verdict for coordinates.
  cmd->flags().addStringArray("coord", "", {}, "Dimension coordinate as key=value; repeatable");
  return cmd;
}

std::unique_ptr<Command> newTaskInfoCommand() {
  // ArbitraryArgs rather than MinimumNArgs(1) as for the other levels, because 'info' with no
  // arguments reports the open node runs.
  auto cmd = newVerb("info [message] [key=value ...]",
                     "Log an info message, or report the open node runs when given none",
                     logCmdLong("info") + kInfoNoArgs, cmdline::ArbitraryArgs());
  cmd->flags().addString("code", "", "", kCodeUsage);
  return cmd;
}

// A message verb of one level: debug, warn or error.
std::unique_ptr<Command> newTaskLogCommand(const std::string& level) {
  // The level fills all three texts. For example, "warn" gives the usage "warn <message>
  // [key=value ...]" and the short help "Log a warn message with optional structured data".
  auto cmd = newVerb(level + " <message> [key=value ...]",
                     "Log a " + level + " message with optional structured data", logCmdLong(level),
                     cmdline::MinimumNArgs(1));
  cmd->flags().addString("code", "", "", kCodeUsage);
  return cmd;
}

std::unique_ptr<Command> newTaskAttachCommand() {
  auto cmd = newVerb("attach <path>", "Upload a file and attach it to the open node run",
                     kAttachLong, cmdline::ExactArgs(1));
  auto& f = cmd->flags();
  f.addString("name", "", "", "Name to store (default: the file's base name)");
  f.addString("type", "", "", "Media type (default: from the extension, else the content)");
  f.addBool("run", "", false, "Attach to the run rather than the open node run");
  return cmd;
}

}  // namespace

// The long help of a message verb of the given level.
std::string logCmdLong(const std::string& level) {
  // Outside the anonymous namespace, so other files can call it. Every message verb, info
  // included, uses this text.
  return "Log a " + level +
         " message that the UI calls out with a severity pill. The first argument\n"
         "is the message; the rest are key=value pairs of structured data. The message\n"
         "may use template placeholders over that data, such as \"read {{.volts}} V\".\n"
         "\n"
         "Messages are attached to the innermost open node run, but never start, stop, or\n"
         "otherwise change one. --code records a diagnosis code on the node run.";
}

// Subcommands are added in this order. The message verbs follow kLogLevels, lowest first: debug,
// warn, error.
std::unique_ptr<Command> newTaskCommand() {
  auto group = std::make_unique<Command>(
      "task", "Record the structure and results of a runbook run", kTaskLong);
  group->add(newTaskPlanCommand());
  group->add(newTaskStartCommand());
  group->add(newTaskStopCommand());
  group->add(newTaskPassCommand());
  group->add(newTaskFailCommand());
  group->add(newTaskSkipCommand());
  group->add(newTaskAbortCommand());
  group->add(newTaskEndCommand());
  group->add(newTaskObserveCommand());
  group->add(newTaskDataCommand());
  group->add(newTaskInfoCommand());
  for (const char* level : kLogLevels) {
    // 'info' is skipped because it was added above with its own command, which has the no-argument
    // report.
    if (std::string(level) != "info") group->add(newTaskLogCommand(level));
  }
  group->add(newTaskAttachCommand());
  group->add(newTaskMonitorCommand());
  return group;
}

}  // namespace tavrik
