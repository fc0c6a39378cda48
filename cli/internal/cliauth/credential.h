// The credential of a run (an API key from the environment, else the active
// account's token), the server, issuer and client id in force, and sign-in
// with a service-account key file.
#pragma once

#include <string>
#include <utility>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cliauth/store.h"
#include "common/pkg/errs/errs.h"

namespace cliauth {

// The production cloud API server (host only) and identity provider.
extern const char kDefaultServer[];
extern const char kDefaultIssuer[];

// The bearer token of this run and the server it is for.
struct Credential {
  std::string Token;
  std::string Server;
  std::string AccountName;      // empty with an API key
  bool NonInteractive = false;  // true with an API key
};

// "TAVRIK_API_KEY is set but empty: check how the key reaches the environment"
const errs::Error& ErrAPIKeyEmpty();
// "not configured: run 'tavrik auth login <server>', or set TAVRIK_API_KEY to run without a
// sign-in"
const errs::Error& ErrNotConfigured();

// TAVRIK_API_KEY trimmed, and whether the variable is set at all.
std::pair<std::string, bool> APIKeyFromEnv();
// The API key with TAVRIK_SERVER, else the active account's token (refreshed when due).
errs::Result<Credential> ResolveCredential(const callctx::Context& ctx);
// The server of this run: TAVRIK_SERVER (or the default) with an API key, else the
// active account's; "" when neither.
std::string ResolveServer();
// The address without http(s):// and one trailing "/".
std::string normalizeServer(const std::string& server);
// The first set of: given, TAVRIK_ISSUER, the active account's, the default issuer.
std::string ResolveIssuer(const std::string& given);
// The first set of: given, TAVRIK_CLIENT_ID, the active account's; may be "".
std::string ResolveClientID(const std::string& given);

// An account and its tokens, as a sign-in produced them.
struct SignIn {
  Account account;
  CachedTokens tokens;
};

// Signs a service account in with its JSON key file (JWT-bearer grant); stores nothing.
errs::Result<SignIn> ServiceAccountLogin(const callctx::Context& ctx, const std::string& server,
                                         const std::string& keyFile, bool insecureSkipVerify);
// Stores a sign-in: its tokens, then the account (made active). The account's
// key becomes the one AccountNameFor gives when an account of another server
// holds it, and is written back into signIn. Fails when either cannot be
// written, with "save tokens: %w" or "save account: %w".
errs::Error SaveSignIn(SignIn& signIn);
// The same for a sign-in the caller keeps unchanged.
errs::Error SaveSignIn(const SignIn& signIn);

}  // namespace cliauth
