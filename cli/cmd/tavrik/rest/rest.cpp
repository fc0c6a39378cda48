// The rest group: its verbs are declared but not built yet.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

// Flag targets for one rest verb. body stays empty for get and delete, because their binder never
// binds it.
struct RestOptions {
  std::string path;
  std::vector<std::string> headers;
  int64_t expectStatus = 0;
  std::string expectJSON;
  std::chrono::nanoseconds timeout{};
  std::string body;  // post and put only
  PeripheralTarget target;
};

// Binds the flags all four verbs share. It marks --path required on the command the binder builds,
// then adds the peripheral target flags into o.target.
void bindRestRequest(FlagBinder& f, RestOptions& o) {
  f.string(&o.path, "path", "", "", "URL path appended to the peripheral's base_url (required)");
  f.stringArray(&o.headers, "header", "", {}, "additional header as key:value (repeatable)");
  f.integer(&o.expectStatus, "expect-status", "", 0, "expected HTTP status code");
  f.string(&o.expectJSON, "expect-json", "", "",
           "jq-style expression to evaluate on JSON response");
  f.duration(&o.timeout, "timeout", "", std::chrono::nanoseconds(0),
             "request timeout (overrides peripheral default)");
  f.command().markFlagRequired("path");
  bindPeripheralTarget(f, o.target);
}

// Binder for post and put only. It binds the shared flags first and then --body, so --body exists
// on no other verb.
void bindRestRequestWithBody(FlagBinder& f, RestOptions& o) {
  bindRestRequest(f, o);
  f.string(&o.body, "body", "", "", "request body (JSON)");
}

// The run ignores its options and only calls the stub. No .args rule is set, and the test's
// "delete --path /x extra words" case shows stray positional words are accepted.
std::unique_ptr<Command> newRestVerb(const char* use, const char* shortHelp, bool hasBody) {
  return makeVerb<RestOptions>({
      .use = use,
      .shortHelp = shortHelp,
      .flags = hasBody ? bindRestRequestWithBody : bindRestRequest,
      .run = [](const RestOptions&, Env& env) { return stubNotImplemented(env); },
  });
}

}  // namespace

// Each verb is built separately with its own flag set; hasBody is true only for post and put.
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
