/*
 * Looks up the organisation's users for the user verbs. listAllUsers follows ListUsers page tokens
 * and folds every page into the first response. resolveUser searches that merged list for a
 * reference, and requireAPIUserTarget narrows its result to API users. assignmentsFromRoles turns
 * --role values into assignments. Every lookup runs a full listing, so resolving one reference
 * costs one ListUsers call per page.
 */
#include "cli/cmd/tavrik/user/users.h"

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

// The callback returns the next page token, which followPages passes back in. The first response
// is kept whole, so its page metadata such as totalCount survives, while later pages contribute
// only their users.
errs::Result<v1::ListUsersResponse> listAllUsers(Env& env) {
  v1::ListUsersResponse all;
  bool first = true;
  errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
    v1::ListUsersRequest req;
    // An empty token means the first request, which is sent without a page message.
    if (!token.empty()) req.mutable_page()->set_page_token(token);
    v1::ListUsersResponse resp;
    if (auto failed =
            env.cloud().call("ListUsers", &v1::AdminService::Stub::ListUsers, req, &resp)) {
      return failed;
    }
    // The token is read before resp is moved from, because the move leaves resp's contents
    // unspecified.
    std::string next = resp.page().next_page_token();
    if (first) {
      all = std::move(resp);
      first = false;
    } else {
      for (auto& u : *resp.mutable_users()) *all.add_users() = std::move(u);
    }
    return next;
  });
  if (err) return err;
  // One answer holding every user: no further page to ask for.
  if (all.has_page()) all.mutable_page()->clear_next_page_token();
  return all;
}

errs::Result<v1::User> resolveUser(Env& env, const std::string& ref) {
  auto list = listAllUsers(env);
  if (!list) return list.error();
  std::vector<const v1::User*> candidates;
  for (const auto& u : list->users()) {
    // An id match returns at once, even if earlier users matched by e-mail or name. Those matches
    // are only collected, so u-8 wins over a user whose e-mail is "u-8".
    if (u.user_id() == ref) return u;
    if (textfmt::equalFold(u.email(), ref) || textfmt::equalFold(u.display_name(), ref)) {
      candidates.push_back(&u);
    }
  }
  if (candidates.empty()) {
    return errs::New("no user matches " + textfmt::quote(ref) + " in your organization");
  }
  if (candidates.size() > 1) {
    std::vector<std::string> ids;
    // Ids come from the cloud, so each is made terminal-safe before it goes into the error
    // message.
    for (const auto* u : candidates) ids.push_back(textfmt::terminalSafe(u->user_id()));
    return errs::New(textfmt::quote(ref) + " matches " + std::to_string(candidates.size()) +
                     " users; name one by id: " + textfmt::join(ids, ", "));
  }
  return *candidates[0];
}

errs::Result<v1::User> requireAPIUserTarget(Env& env, const std::string& ref) {
  auto user = resolveUser(env, ref);
  if (!user) return user.error();
  if (!cloudtypes::isApiUser(*user)) {
    return errs::New(textfmt::quote(ref) + " signs in with a password, so it holds no API keys");
  }
  return user;
}

// Values are trimmed, blank values are skipped, and duplicates are kept in the order given.
std::vector<v1::Assignment> assignmentsFromRoles(const std::vector<std::string>& roles) {
  std::vector<v1::Assignment> out;
  for (const auto& r : roles) {
    std::string_view role = textfmt::trimSpace(r);
    if (role.empty()) continue;
    v1::Assignment a;
    a.set_role(std::string(role));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace tavrik
