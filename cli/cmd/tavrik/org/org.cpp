// The org group: every organization of the cloud, for system administrators.
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/access.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Admin = v1::AdminService::Stub;
using textfmt::terminalSafe;

// There are no fields and no argument binding, so list ignores stray words.
struct OrgListOptions {};

// Every organisation of the cloud, page after page.
errs::Result<std::vector<v1::Organization>> listAllOrgs(Env& env) {
  std::vector<v1::Organization> orgs;
  // The first call gets an empty token and so sends no page field. Each later call gets the
  // next_page_token of the page before it.
  errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
    v1::ListOrgsRequest req;
    if (!token.empty()) req.mutable_page()->set_page_token(token);
    v1::ListOrgsResponse resp;
    // A failed page ends the listing with that error, and the organisations already gathered are
    // dropped.
    if (auto failed = env.cloud().call("ListOrgs", &Admin::ListOrgs, req, &resp)) return failed;
    for (auto& o : *resp.mutable_orgs()) orgs.push_back(std::move(o));
    return resp.page().next_page_token();
  });
  if (err) return err;
  return orgs;
}

// The creation date in UTC; empty without one.
std::string createdDate(const v1::Organization& o) {
  if (!o.has_created_at()) return "";
  // The final argument asks for UTC, so the date does not move with the local time zone.
  return textfmt::formatTime(o.created_at().seconds(), "%Y-%m-%d", true);
}

errs::Error runOrgList(const OrgListOptions&, Env& env) {
  // The role on the stored account is checked before any cloud call.
  if (auto err = requireSystemAdmin(env.accounts)) return err;
  auto orgs = listAllOrgs(env);
  if (!orgs) return orgs.error();
  if (orgs->empty()) {
    env.out << "No organizations found.\n";
    return {};
  }
  std::vector<Row> rows;
  for (const auto& o : *orgs) {
    // Every string from the cloud goes through terminalSafe, so escape bytes in a name print as
    // visible text instead of reaching the terminal.
    rows.push_back({terminalSafe(o.name()), terminalSafe(o.primary_domain()),
                    terminalSafe(cloudtypes::orgStateText(o.state())), createdDate(o),
                    terminalSafe(o.org_id())});
  }
  renderTable({"NAME", "DOMAIN", "STATE", "CREATED", "ORG ID"}, rows, env.out);
  return {};
}

std::unique_ptr<Command> newOrgListCommand() {
  return makeVerb<OrgListOptions>({
      .use = "list",
      .shortHelp = "List all organizations",
      .run = runOrgList,
  });
}

struct OrgAddOptions {
  std::vector<std::string> args;
};

errs::Error runOrgAdd(const OrgAddOptions& o, Env& env) {
  if (auto err = requireSystemAdmin(env.accounts)) return err;
  v1::CreateOrgRequest req;
  // ExactArgs(1) rejects any other count before run, so args[0] exists here.
  req.set_name(o.args[0]);
  v1::CreateOrgResponse resp;
  if (auto err = env.cloud().call("CreateOrg", &Admin::CreateOrg, req, &resp)) return err;
  // The name comes from the cloud's reply, not the request, and is quoted with its quotes and
  // newlines escaped.
  env.out << "Organization " << textfmt::quote(resp.org().name())
          << " created (ID: " << terminalSafe(resp.org().org_id()) << ")\n";
  return {};
}

std::unique_ptr<Command> newOrgAddCommand() {
  return makeVerb<OrgAddOptions>({
      .use = "add <name>",
      .shortHelp = "Create a new organization",
      .args = cmdline::ExactArgs(1),
      .flags = [](FlagBinder& f, OrgAddOptions& o) { f.args(&o.args); },
      .run = runOrgAdd,
  });
}

}  // namespace

std::unique_ptr<Command> newOrgCommand() {
  auto org = std::make_unique<Command>("org", "Manage organizations (system_admin only)");
  org->add(newOrgListCommand());
  org->add(newOrgAddCommand());
  return org;
}

}  // namespace tavrik
