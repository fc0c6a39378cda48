// The rest group: its verbs are declared but not built yet.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// Builds one verb whose run is the not-implemented stub. When hasBody is true it also gets --body,
// so post and put accept a body while get and delete reject --body as an unknown flag.
std::unique_ptr<Command> newRestVerb(const char* use, const char* shortHelp, bool hasBody) {
  auto cmd = std::make_unique<Command>(use, shortHelp);
  cmd->run = stubNotImplemented;
  cmdline::FlagSet& f = cmd->flags();
  f.addString("path", "", "", "URL path appended to the peripheral's base_url (required)");
  f.addStringArray("header", "", {}, "additional header as key:value (repeatable)");
  f.addInt("expect-status", "", 0, "expected HTTP status code");
  f.addString("expect-json", "", "", "jq-style expression to evaluate on JSON response");
  f.addDuration("timeout", "", std::chrono::nanoseconds(0),
                "request timeout (overrides peripheral default)");
  if (hasBody) f.addString("body", "", "", "request body (JSON)");
  // Marks --path required, so a verb run without it fails at parse time and the stub never runs.
  cmd->markFlagRequired("path");
  return cmd;
}

}  // namespace

// --station is declared on the group's persistent flags rather than on each verb. Only post and
// put pass hasBody as true.
std::unique_ptr<Command> newRestCommand() {
  auto group = std::make_unique<Command>("rest <peripheral>", "HTTP/REST endpoint commands");
  addPeripheralFlag(*group, "api.rest0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newRestVerb("get", "HTTP GET request through the station", false));
  group->add(newRestVerb("post", "HTTP POST request through the station", true));
  group->add(newRestVerb("put", "HTTP PUT request through the station", true));
  group->add(newRestVerb("delete", "HTTP DELETE request through the station", false));
  return group;
}

}  // namespace tavrik
